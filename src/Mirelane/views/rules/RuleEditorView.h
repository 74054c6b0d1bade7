#pragma once

#include <QFrame>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

#include "Mirelane/viewmodels/rules/RuleEditorVM.h"

class QDialog;
class QMessageBox;
class QVBoxLayout;

namespace mirelane {

class AppState;
class Clock;

// The rule editor: a list card with the "Manage Rules" header and its "+",
// then the empty state or one row per rule (icon by type in the action's
// colour, target, summary, switch and trash). The switch shows the app
// state's value: a click starts the change and the switch returns at once to
// that value until a poll brings the daemon's. "+" presents the add-rule
// sheet, window-modal. Embeddable anywhere: give it the app's state.
class RuleEditorView final : public QFrame {
public:
    // `clock` dates the rules the sheet builds; none: the system's.
    explicit RuleEditorView(AppState& appState, QWidget* parent = nullptr, const Clock* clock = nullptr);
    RuleEditorView(std::unique_ptr<RuleEditorVM> model, QWidget* parent = nullptr, const Clock* clock = nullptr);
    ~RuleEditorView() override;

    RuleEditorVM& model() { return *model_; }
    // The add-rule sheet while it is up.
    QDialog* addRuleSheet() const { return sheet_; }
    // The trash button's question while it is up.
    QMessageBox* deleteConfirmation() const { return confirm_; }
    void render();

private:
    void rebuildRows(const std::vector<PolicyRule>& rules);

    std::unique_ptr<RuleEditorVM> model_;
    const Clock* clock_;
    QVBoxLayout* rows_ = nullptr;
    QWidget* rowsHolder_ = nullptr;
    std::vector<std::string> drawn_;
    bool drawnOnce_ = false;
    QPointer<QDialog> sheet_;
    QPointer<QMessageBox> confirm_;
};

}  // namespace mirelane
