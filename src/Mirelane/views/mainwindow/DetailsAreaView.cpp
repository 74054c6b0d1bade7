#include "Mirelane/views/mainwindow/DetailsAreaView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Mirelane/views/dashboard/ActivityTabsView.h"
#include "Mirelane/views/dashboard/PrivacyToggleBar.h"
#include "Mirelane/views/mainwindow/ProtectionsCardView.h"
#include "Mirelane/views/mainwindow/SystemExtensionsCard.h"

namespace mirelane {

DetailsAreaView::DetailsAreaView(MainWindowVM& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName("detailsArea");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // 1. The sidebar.
    auto* sidebarScroll = new QScrollArea(this);
    sidebarScroll->setObjectName("detailsSidebar");
    sidebarScroll->setWidgetResizable(true);
    sidebarScroll->setFrameShape(QFrame::NoFrame);
    sidebarScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sidebarScroll->setMinimumWidth(300);
    sidebarScroll->setMaximumWidth(380);
    auto* sidebar = new QWidget(sidebarScroll);
    auto* sidebarColumn = new QVBoxLayout(sidebar);
    sidebarColumn->setContentsMargins(20, 20, 20, 20);
    sidebarColumn->setSpacing(16);
    card_ = new ProtectionsCardView(model_.details(), sidebar);
    sidebarColumn->addWidget(card_);
    CardVM::Environment extensions;
    extensions.executor = model_.appState().daemonClient().executor();
    extensions.manager = model_.environment().extensionManager;
    extensions.workspace = model_.environment().workspace;
    extensions.runInBackground = model_.environment().runInBackground;
    extensionsCard_ = new SystemExtensionsCard(std::move(extensions), sidebar);
    sidebarColumn->addWidget(extensionsCard_);
    sidebarColumn->addStretch(1);
    sidebarScroll->setWidget(sidebar);
    row->addWidget(sidebarScroll, 0);

    // 2. A vertical divider.
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet("color: rgba(128,128,128,80);");
    row->addWidget(line);

    // 3. The activity tabs, their picker and the privacy bar.
    tabs_ = new ActivityTabsView(model_, this);
    row->addWidget(tabs_, 1);
    render();
}

void DetailsAreaView::render() {
    card_->render();
    tabs_->render();
}

std::vector<QPushButton*> DetailsAreaView::tabButtons() const {
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < static_cast<int>(ActivityTabsView::kTabTitles.size()); ++i) buttons.push_back(tabs_->tabButton(i));
    return buttons;
}

QWidget* DetailsAreaView::privacyBar() const { return tabs_->privacyBar(); }

QStackedWidget* DetailsAreaView::tabContent() const { return tabs_->stack(); }

}  // namespace mirelane
