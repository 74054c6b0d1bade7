#include "Mirelane/views/mainwindow/DetailsAreaView.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Mirelane/views/mainwindow/MainWindowParts.h"
#include "Mirelane/views/mainwindow/ProtectionsCardView.h"
#include "Mirelane/views/mainwindow/SystemExtensionsCard.h"

namespace mirelane {

DetailsAreaView::DetailsAreaView(MainWindowVM& model, MainWindowParts& parts, QWidget* parent)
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

    // 3. The tabs.
    auto* tabsColumn = new QVBoxLayout();
    tabsColumn->setContentsMargins(0, 0, 0, 0);
    tabsColumn->setSpacing(0);
    auto* picker = new QWidget(this);
    picker->setObjectName("detailsTabPicker");
    auto* pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(20, 16, 20, 8);
    pickerRow->setSpacing(0);
    auto* group = new QButtonGroup(picker);
    group->setExclusive(true);
    MainWindowVM* vm = &model_;
    const auto& labels = DetailsActions::tabLabels();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto* tab = new QPushButton(QString::fromStdString(labels[i]), picker);
        tab->setObjectName("detailsTab");
        tab->setCheckable(true);
        tab->setStyleSheet("QPushButton { border: 1px solid rgba(128,128,128,90); padding: 3px 12px; }"
                           "QPushButton:checked { background: rgb(0,122,255); color: white; }");
        group->addButton(tab, static_cast<int>(i));
        pickerRow->addWidget(tab, 1);
        tabs_.push_back(tab);
        connect(tab, &QPushButton::clicked, this, [vm, i] { vm->details().setSelectedTab(static_cast<std::int64_t>(i)); });
    }
    tabsColumn->addWidget(picker);
    auto* barHolder = new QWidget(this);
    auto* barRow = new QVBoxLayout(barHolder);
    barRow->setContentsMargins(20, 0, 20, 8);
    privacyBar_ = parts.privacyBar(model_.state().privacyMode, [vm](bool on) { vm->setPrivacyMode(on); }, barHolder);
    barRow->addWidget(privacyBar_);
    tabsColumn->addWidget(barHolder);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    content_ = new QStackedWidget(scroll);
    content_->setObjectName("detailsTabContent");
    content_->setContentsMargins(20, 0, 20, 20);
    for (int i = 0; i < 4; ++i) content_->addWidget(parts.activityTab(i, content_));
    scroll->setWidget(content_);
    tabsColumn->addWidget(scroll, 1);
    row->addLayout(tabsColumn, 1);
    render();
}

void DetailsAreaView::render() {
    card_->render();
    const std::int64_t selected = model_.state().selectedTab;
    const int shown = DetailsActions::shownTab(selected);
    for (std::size_t i = 0; i < tabs_.size(); ++i) tabs_[i]->setChecked(static_cast<int>(i) == shown);
    privacyBar_->parentWidget()->setVisible(DetailsActions::privacyBarShown(selected));
    content_->setCurrentIndex(shown);
}

}  // namespace mirelane
