#include "Mirelane/views/dashboard/ActivityTabsView.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/dashboard/ActivityTabViews.h"
#include "Mirelane/views/dashboard/DashboardWidgets.h"
#include "Mirelane/views/dashboard/PrivacyToggleBar.h"
#include "Mirelane/views/rules/RuleEditorView.h"

namespace mirelane {

using namespace dashboard;

namespace {

constexpr int kRulesTab = 3;

// Any value but 0, 1 and 2 is the Rules tab.
int tabIndex(std::int64_t selected) { return selected >= 0 && selected < kRulesTab ? int(selected) : kRulesTab; }

}  // namespace

ActivityTabsView::ActivityTabsView(MainWindowVM& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("activityTabs");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* pickerRow = new QWidget(this);
    pickerRow->setObjectName("tabPicker");
    auto* row = new QHBoxLayout(pickerRow);
    row->setContentsMargins(20, 16, 20, 8);
    row->setSpacing(0);
    picker_ = new QButtonGroup(this);
    picker_->setExclusive(true);
    for (int i = 0; i < int(kTabTitles.size()); ++i) {
        auto* button = new QPushButton(kTabTitles[i], pickerRow);
        button->setCheckable(true);
        button->setObjectName("tabButton");
        picker_->addButton(button, i);
        row->addWidget(button, 1);
    }
    column->addWidget(pickerRow);

    barHolder_ = new QWidget(this);
    auto* barRow = new QVBoxLayout(barHolder_);
    barRow->setContentsMargins(20, 0, 20, 8);
    MainWindowVM* vm = &model_;
    bar_ = new PrivacyToggleBar(model_.state().privacyMode, [vm](bool on) { vm->setPrivacyMode(on); }, barHolder_);
    barRow->addWidget(bar_);
    column->addWidget(barHolder_);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("tabScroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* contentColumn = new QVBoxLayout(content);
    contentColumn->setContentsMargins(20, 0, 20, 20);
    stack_ = new QStackedWidget(content);
    stack_->addWidget(new EventsTabView(model_, stack_));
    stack_->addWidget(new WebActivityTabView(model_, {}, stack_));
    stack_->addWidget(new ScreenTimeTabView(model_, stack_));
    stack_->addWidget(new RuleEditorView(model_.appState(), stack_, model_.environment().details.clock));
    contentColumn->addWidget(stack_);
    contentColumn->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    connect(picker_, &QButtonGroup::idClicked, this, [vm](int id) { vm->setSelectedTab(id); });
    QPointer<ActivityTabsView> self = this;
    model_.addObserver([self] {
        if (self) self->render();
    });
    render();
}

QPushButton* ActivityTabsView::tabButton(int index) const { return qobject_cast<QPushButton*>(picker_->button(index)); }
QWidget* ActivityTabsView::currentTab() const { return stack_->currentWidget(); }

void ActivityTabsView::render() {
    const auto& state = model_.state();
    const int tab = tabIndex(state.selectedTab);
    if (auto* button = picker_->button(tab); button && !button->isChecked()) button->setChecked(true);
    stack_->setCurrentIndex(tab);
    barHolder_->setVisible(tab != kRulesTab);
    if (bar_->privacyMode() != state.privacyMode) bar_->setPrivacyMode(state.privacyMode);
}

}  // namespace mirelane
