#pragma once

#include "Mirelane/views/setupwizard/WizardSteps.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace mirelane {

// The kid-account step: the account chooser (list, administrator panel with
// the parent form or the Settings hand-off, the create form), the completion
// screen after a conversion and the already-set screen. Every widget exists
// once; a redraw shows the screen the view-model calls for and copies its
// fields into the widgets, so typing is never interrupted.
class KidAccountStep final : public WizardStepContent {
public:
    explicit KidAccountStep(SetupWizardVM& model, QWidget* parent = nullptr);
    void refresh() override;

private:
    void buildChooser(QVBoxLayout* column);
    void buildCompletion(QVBoxLayout* column);
    void buildAlreadySet(QVBoxLayout* column);
    void rebuildRows();

    SetupWizardVM& model_;
    QWidget* chooser_ = nullptr;
    QWidget* completion_ = nullptr;
    QWidget* alreadySet_ = nullptr;
    QWidget* loading_ = nullptr;
    QFrame* list_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    std::vector<MacUser> rowsShown_;
    std::optional<std::string> selectionShown_;
    bool rowsBuilt_ = false;
    bool loadingShown_ = false;
    // What the list says when it holds nobody, and the buttons under it.
    QWidget* listNotice_ = nullptr;
    QLabel* listNoticeTitle_ = nullptr;
    QLabel* listNoticeAdvice_ = nullptr;
    QLabel* usersAdvice_ = nullptr;
    QPushButton* refresh_ = nullptr;
    bool emptyShown_ = false;
    QWidget* standardSelected_ = nullptr;
    QFrame* adminPanel_ = nullptr;
    QLabel* adminTitle_ = nullptr;
    QWidget* handoff_ = nullptr;
    QPushButton* handoffContinue_ = nullptr;
    QWidget* parentForm_ = nullptr;
    QLineEdit* parentFullName_ = nullptr;
    QLineEdit* parentUsername_ = nullptr;
    QLineEdit* parentPassword_ = nullptr;
    QPushButton* convert_ = nullptr;
    QLabel* adminError_ = nullptr;
    QToolButton* disclosure_ = nullptr;
    QWidget* createForm_ = nullptr;
    QLineEdit* fullName_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* createMessage_ = nullptr;
    QPushButton* create_ = nullptr;
    QLabel* completionKid_ = nullptr;
    QLabel* completionParent_ = nullptr;
    QLabel* fileVaultNote_ = nullptr;
    QLabel* alreadySetLine_ = nullptr;
};

}  // namespace mirelane
