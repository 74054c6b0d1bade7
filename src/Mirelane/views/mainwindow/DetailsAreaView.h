#pragma once

#include <QWidget>

#include <vector>

#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"

class QPushButton;
class QStackedWidget;

namespace mirelane {

class ActivityTabsView;
class ProtectionsCardView;

// The details mode's middle: a sidebar (the Active Protections card and the
// system-extension card) beside the activity tabs, their privacy toggle and
// the selected tab's content.
class DetailsAreaView final : public QWidget {
public:
    DetailsAreaView(MainWindowVM& model, QWidget* parent);
    void render();

    // For tests.
    ProtectionsCardView* protectionsCard() const { return card_; }
    QWidget* systemExtensionsCard() const { return extensionsCard_; }
    std::vector<QPushButton*> tabButtons() const;
    QWidget* privacyBar() const;
    QStackedWidget* tabContent() const;

private:
    MainWindowVM& model_;
    ProtectionsCardView* card_ = nullptr;
    QWidget* extensionsCard_ = nullptr;
    ActivityTabsView* tabs_ = nullptr;
};

}  // namespace mirelane
