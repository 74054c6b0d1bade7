#include "Mirelane/views/rules/AddRuleSheet.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCompleter>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "Mirelane/views/FailureText.h"
#include "Mirelane/views/dashboard/DashboardWidgets.h"

namespace mirelane {

using namespace dashboard;

namespace {

constexpr int kWidth = 360;

// A segmented picker: exclusive checkable buttons side by side, after its label.
QButtonGroup* segments(const char* label, const std::vector<const char*>& titles, QWidget* parent, QVBoxLayout* column,
                       const char* objectName) {
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    row->addWidget(plainLabel(label, parent, "pickerLabel"));
    row->addSpacing(8);
    auto* group = new QButtonGroup(parent);
    group->setExclusive(true);
    for (int i = 0; i < static_cast<int>(titles.size()); ++i) {
        auto* button = new QPushButton(titles[static_cast<std::size_t>(i)], parent);
        button->setObjectName(objectName);
        button->setCheckable(true);
        group->addButton(button, i);
        row->addWidget(button, 1);
    }
    column->addLayout(row);
    return group;
}

}  // namespace

AddRuleSheet::AddRuleSheet(std::unique_ptr<AddRuleVM> model, std::function<void(const PolicyRule&)> added,
                           QWidget* parent)
    : QDialog(parent), model_(std::move(model)), added_(std::move(added)) {
    setObjectName("addRuleSheet");
    setWindowTitle(AddRuleVM::kTitle);
    setWindowModality(Qt::WindowModal);
    // 360 wide; as tall as what it shows (the daily limit, the schedule's
    // rows, an error's lines), never cut: render() sets the height.
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    auto* title = plainLabel(AddRuleVM::kTitle, this, "addRuleTitle");
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() > 0 ? titleFont.pointSizeF() + 3 : 13);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    column->addWidget(title);

    std::vector<const char*> typeTitles;
    for (const auto& choice : AddRuleVM::typeChoices()) typeTitles.push_back(choice.label);
    typePicker_ = segments("Type", typeTitles, this, column, "typeSegment");

    target_ = new QLineEdit(this);
    QStringList categoryNames;
    for (const auto& category : AddRuleVM::categories()) categoryNames << QString::fromUtf8(category.name);
    categoryCompleter_ = new QCompleter(categoryNames, this);
    categoryCompleter_->setCaseSensitivity(Qt::CaseInsensitive);
    categoryCompleter_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    target_->setObjectName("ruleTargetField");
    column->addWidget(target_);

    std::vector<const char*> actionTitles;
    for (const auto& choice : AddRuleVM::actionChoices()) actionTitles.push_back(choice.label);
    actionPicker_ = segments("Action", actionTitles, this, column, "actionSegment");

    limitRow_ = new QWidget(this);
    limitRow_->setObjectName("dailyLimitRow");
    auto* limit = new QHBoxLayout(limitRow_);
    limit->setContentsMargins(0, 0, 0, 0);
    limit->addWidget(plainLabel("Daily limit:", limitRow_));
    limitValue_ = plainLabel("", limitRow_, "dailyLimitValue");
    limit->addWidget(limitValue_);
    stepDown_ = new QPushButton(QString::fromUtf8("\u2212"), limitRow_);
    stepDown_->setObjectName("stepDown");
    stepUp_ = new QPushButton("+", limitRow_);
    stepUp_->setObjectName("stepUp");
    for (QPushButton* step : {stepDown_, stepUp_}) {
        step->setFixedWidth(28);
        limit->addWidget(step);
    }
    limit->addStretch(1);
    column->addWidget(limitRow_);

    schedule_ = new QCheckBox("Active on schedule only", this);
    schedule_->setObjectName("scheduleToggle");
    column->addWidget(schedule_);

    daysRow_ = new QWidget(this);
    daysRow_->setObjectName("dayButtons");
    auto* daysLine = new QHBoxLayout(daysRow_);
    daysLine->setContentsMargins(0, 0, 0, 0);
    daysLine->setSpacing(4);
    for (int day = 1; day <= 7; ++day) {
        auto* button = new QPushButton(AddRuleVM::kDayLetters[static_cast<std::size_t>(day - 1)], daysRow_);
        button->setObjectName("dayButton");
        button->setFixedSize(28, 28);
        button->setFlat(true);
        days_[static_cast<std::size_t>(day - 1)] = button;
        daysLine->addWidget(button);
        AddRuleVM* vm = model_.get();
        connect(button, &QPushButton::clicked, this, [vm, day] { vm->toggleDay(day); });
    }
    daysLine->addStretch(1);
    column->addWidget(daysRow_);

    timesRow_ = new QWidget(this);
    timesRow_->setObjectName("scheduleTimes");
    auto* times = new QHBoxLayout(timesRow_);
    times->setContentsMargins(0, 0, 0, 0);
    start_ = new QLineEdit(timesRow_);
    start_->setObjectName("startTimeField");
    start_->setPlaceholderText("Start");
    start_->setAccessibleName("Start");
    end_ = new QLineEdit(timesRow_);
    end_->setObjectName("endTimeField");
    end_->setPlaceholderText("End");
    end_->setAccessibleName("End");
    start_->setFixedWidth(70);
    end_->setFixedWidth(70);
    times->addWidget(start_);
    auto* to = plainLabel("to", timesRow_);
    to->setStyleSheet(QString("color: %1;").arg(kSecondary));
    times->addWidget(to);
    times->addWidget(end_);
    times->addStretch(1);
    column->addWidget(timesRow_);

    column->addStretch(1);
    error_ = plainLabel("", this, "addRuleError");
    error_->setWordWrap(true);
    error_->setStyleSheet("QLabel#addRuleError { color: rgb(176,32,28); }");
    column->addWidget(error_);
    auto* buttons = new QHBoxLayout();
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setObjectName("cancelButton");
    add_ = new QPushButton("Add Rule", this);
    add_->setObjectName("addRuleConfirm");
    add_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    buttons->addWidget(add_);
    column->addLayout(buttons);

    AddRuleVM* vm = model_.get();
    connect(typePicker_, &QButtonGroup::idClicked, this,
            [vm](int id) { vm->setRuleType(AddRuleVM::typeChoices().at(static_cast<std::size_t>(id)).type); });
    connect(actionPicker_, &QButtonGroup::idClicked, this,
            [vm](int id) { vm->setAction(AddRuleVM::actionChoices().at(static_cast<std::size_t>(id)).action); });
    connect(target_, &QLineEdit::textEdited, this, [vm](const QString& text) { vm->setTarget(text.toStdString()); });
    connect(stepUp_, &QPushButton::clicked, this, [vm] { vm->stepDailyMinutes(+1); });
    connect(stepDown_, &QPushButton::clicked, this, [vm] { vm->stepDailyMinutes(-1); });
    connect(schedule_, &QCheckBox::clicked, this, [vm](bool on) { vm->setUseSchedule(on); });
    connect(start_, &QLineEdit::textEdited, this, [vm](const QString& text) { vm->setStartTime(text.toStdString()); });
    connect(end_, &QLineEdit::textEdited, this, [vm](const QString& text) { vm->setEndTime(text.toStdString()); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(add_, &QPushButton::clicked, this, [this] {
        if (!model_->canSave()) return;
        model_->save([this](const PolicyRule& rule) {
            if (added_) added_(rule);
            accept();
        });
    });
    model_->addObserver([this] { render(); });
    render();
}

void AddRuleSheet::render() {
    const AddRuleVM::State& s = model_->state();
    for (std::size_t i = 0; i < AddRuleVM::typeChoices().size(); ++i) {
        if (AddRuleVM::typeChoices()[i].type == s.ruleType) typePicker_->button(static_cast<int>(i))->setChecked(true);
    }
    for (std::size_t i = 0; i < AddRuleVM::actionChoices().size(); ++i) {
        if (AddRuleVM::actionChoices()[i].action == s.action) actionPicker_->button(static_cast<int>(i))->setChecked(true);
    }
    target_->setPlaceholderText(AddRuleVM::placeholder(s.ruleType));
    if (target_->text().toStdString() != s.target) target_->setText(QString::fromStdString(s.target));
    limitRow_->setVisible(model_->showsDailyLimit());
    limitValue_->setText(QString::fromStdString(model_->dailyLimitLabel()));
    schedule_->setChecked(s.useSchedule);
    daysRow_->setVisible(s.useSchedule);
    timesRow_->setVisible(s.useSchedule);
    for (int day = 1; day <= 7; ++day) {
        const bool on = s.selectedDays.contains(day);
        QPushButton* button = days_[static_cast<std::size_t>(day - 1)];
        button->setProperty("selected", on);
        button->setStyleSheet(on ? QString("QPushButton { background: %1; color: white; border: none; "
                                           "border-radius: 14px; font-weight: 500; }")
                                       .arg(kAccent)
                                 : QString("QPushButton { background: rgba(142,142,147,51); color: palette(text); "
                                           "border: none; border-radius: 14px; font-weight: 500; }"));
    }
    if (start_->text().toStdString() != s.startTime) start_->setText(QString::fromStdString(s.startTime));
    if (end_->text().toStdString() != s.endTime) end_->setText(QString::fromStdString(s.endTime));
    add_->setEnabled(model_->canSave());
    // A category the filter does not know is refused before it is sent;
    // the daemon's refusal reads as a parent's sentence.
    if (const auto problem = model_->targetProblem()) {
        error_->setText(QString::fromStdString(*problem));
        error_->setToolTip(QString());
    } else {
        showFailure(error_, s.error.value_or(""));
    }
    error_->setVisible(model_->targetProblem() || s.error);
    target_->setCompleter(s.ruleType == PolicyRule::RuleType::category ? categoryCompleter_ : nullptr);
    // The sheet follows what it shows: the layout's height for its width.
    layout()->invalidate();
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kWidth)
                                                     : layout()->totalSizeHint().height();
    setFixedSize(kWidth, std::max(height, layout()->totalMinimumSize().height()));
    layout()->activate();
    fitSuggestions();
}

bool AddRuleSheet::event(QEvent* event) {
    const bool handled = QDialog::event(event);
    // The layout has placed the rows by now (it sees these events first).
    if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) fitSuggestions();
    return handled;
}

void AddRuleSheet::fitSuggestions() {
    // The suggestions open just under the target field, as many rows tall as
    // the completer may show; past the room above the Cancel / Add Rule row
    // they would hide both buttons. So the list shows what fits there and
    // scrolls the rest.
    QAbstractItemView* list = categoryCompleter_->popup();
    int row = list->sizeHintForRow(0);
    if (row <= 0) row = list->fontMetrics().height() + 4;
    // Where the completer puts the list's top, and the frame it adds to the rows.
    constexpr int kOverlap = 2;
    constexpr int kFrame = 6;
    constexpr int kGap = 4;
    const int top = target_->geometry().bottom() + 1 - kOverlap;
    const int bottom = std::min(cancel_->geometry().top(), add_->geometry().top()) - kGap;
    categoryCompleter_->setMaxVisibleItems(std::max(1, (bottom - top - kFrame) / row));
}

}  // namespace mirelane
