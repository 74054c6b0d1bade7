#pragma once

#include <QWidget>

#include <cstdint>

class QLabel;

namespace mirelane {

class LockdownModel;

// The content of one lock screen: a symbol, a title and a message on a
// near-black backdrop, chosen by the model's reason and redrawn in place
// when the reason changes (and only then).
class LockdownOverlayView final : public QWidget {
public:
    // The model outlives the view.
    explicit LockdownOverlayView(LockdownModel& model, QWidget* parent = nullptr);
    ~LockdownOverlayView() override;

    QLabel* symbol() const { return symbol_; }
    QLabel* title() const { return title_; }
    QLabel* message() const { return message_; }
    // How often the content was drawn (the first time included).
    int redraws() const { return redraws_; }

private:
    void render();

    LockdownModel& model_;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    int redraws_ = 0;
    std::uint64_t observer_ = 0;
};

}  // namespace mirelane
