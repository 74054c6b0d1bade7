#pragma once

#include <QDialog>

#include <array>
#include <functional>
#include <memory>

#include "Mirelane/viewmodels/rules/AddRuleVM.h"

class QButtonGroup;
class QCheckBox;
class QCompleter;
class QLabel;
class QLineEdit;
class QPushButton;

namespace mirelane {

// The window-modal add-rule form, 360 wide and as tall as its content: type, target (its placeholder
// by type), action, the daily limit while the action is a time limit, the
// schedule switch with the seven day buttons and the two times, and
// "Cancel" / "Add Rule". "Add Rule" (enabled while the target is not empty)
// starts the model's save; the sheet closes once the daemon has added the
// rule (handing it to `added` first), and otherwise shows why above the
// buttons.
class AddRuleSheet final : public QDialog {
public:
    AddRuleSheet(std::unique_ptr<AddRuleVM> model, std::function<void(const PolicyRule&)> added = {},
                 QWidget* parent = nullptr);

    AddRuleVM& model() { return *model_; }
    void render();

    QButtonGroup* typePicker() const { return typePicker_; }
    QButtonGroup* actionPicker() const { return actionPicker_; }
    QLineEdit* targetField() const { return target_; }
    QPushButton* stepUp() const { return stepUp_; }
    QPushButton* stepDown() const { return stepDown_; }
    QCheckBox* scheduleToggle() const { return schedule_; }
    QPushButton* dayButton(int day) const { return days_.at(static_cast<std::size_t>(day - 1)); }
    QLineEdit* startField() const { return start_; }
    QLineEdit* endField() const { return end_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* addButton() const { return add_; }
    QLabel* errorLabel() const { return error_; }

protected:
    bool event(QEvent* event) override;

private:
    void fitSuggestions();

    std::unique_ptr<AddRuleVM> model_;
    std::function<void(const PolicyRule&)> added_;
    QButtonGroup* typePicker_ = nullptr;
    QButtonGroup* actionPicker_ = nullptr;
    QLineEdit* target_ = nullptr;
    QWidget* limitRow_ = nullptr;
    QLabel* limitValue_ = nullptr;
    QPushButton* stepUp_ = nullptr;
    QPushButton* stepDown_ = nullptr;
    QCheckBox* schedule_ = nullptr;
    QWidget* daysRow_ = nullptr;
    QWidget* timesRow_ = nullptr;
    std::array<QPushButton*, 7> days_{};
    QLineEdit* start_ = nullptr;
    QLineEdit* end_ = nullptr;
    QLabel* error_ = nullptr;
    QCompleter* categoryCompleter_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* add_ = nullptr;
};

}  // namespace mirelane
