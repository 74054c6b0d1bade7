#pragma once

#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;

namespace mirelane {

// The bar above the activity tabs that shows whether privacy mode is on and
// switches it. It is bound to its owner's value: it draws what setPrivacyMode()
// gives it, and its switch calls `write` with the new value (the owner stores
// the setting, whose announcement redraws every bound view).
class PrivacyToggleBar final : public QWidget {
public:
    static constexpr const char* kOnText = "Only blocked activity visible — allowed visits and per-app usage hidden";
    static constexpr const char* kOffText =
        "Showing allowed activity too — kid's full browsing history and app usage visible";

    PrivacyToggleBar(bool privacyMode, std::function<void(bool)> write, QWidget* parent = nullptr);

    void setPrivacyMode(bool privacyMode);
    bool privacyMode() const { return privacyMode_; }
    QCheckBox* toggle() const { return toggle_; }

private:
    bool privacyMode_ = true;
    std::function<void(bool)> write_;
    QLabel* icon_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* detail_ = nullptr;
    QCheckBox* toggle_ = nullptr;
};

}  // namespace mirelane
