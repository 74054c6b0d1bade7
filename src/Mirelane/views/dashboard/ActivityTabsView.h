#pragma once

#include <QWidget>

#include <array>

class QButtonGroup;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace mirelane {

class MainWindowVM;
class PrivacyToggleBar;

// The details view's activity tabs: the picker ("Events", "Web",
// "Screen Time", "Rules"), the privacy bar above every tab but Rules, and the
// selected tab's scrolling content. The tab and the privacy setting are the
// window's (its view-model's); this draws them and forwards clicks.
class ActivityTabsView final : public QWidget {
public:
    static constexpr std::array<const char*, 4> kTabTitles{"Events", "Web", "Screen Time", "Rules"};

    explicit ActivityTabsView(MainWindowVM& model, QWidget* parent = nullptr);

    void render();
    PrivacyToggleBar* privacyBar() const { return bar_; }
    QPushButton* tabButton(int index) const;
    QWidget* currentTab() const;
    QStackedWidget* stack() const { return stack_; }

private:
    MainWindowVM& model_;
    QButtonGroup* picker_ = nullptr;
    QWidget* barHolder_ = nullptr;
    PrivacyToggleBar* bar_ = nullptr;
    QStackedWidget* stack_ = nullptr;
};

}  // namespace mirelane
