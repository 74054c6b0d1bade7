#pragma once

#include "Mirelane/views/setupwizard/WizardSteps.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace mirelane {

// Shared pieces of the wizard's step screens.
namespace wizardparts {
// A label for a fixed text whose "**" runs show in bold.
QLabel* boldMarkupLabel(const std::string& fixed, QWidget* parent);
// A screenshot from the app's resources (the "-light" one first in a light
// scheme), scaled to fit, with rounded corners and a soft shadow; none when
// neither picture exists. Without lightVariant only "<name>.png" is used.
QLabel* screenshot(const SetupWizardVM& model, const std::string& baseName, int maxWidth, int maxHeight,
                   QWidget* parent, bool lightVariant = true);
// Whether the widget's palette is a light one.
bool lightScheme(const QWidget* widget);
}  // namespace wizardparts

// The quick route's profile step: the confirmation panel when the profile was
// already there, otherwise the install guide with its live status.
class ProfileInstallStep final : public WizardStepContent {
public:
    explicit ProfileInstallStep(SetupWizardVM& model, QWidget* parent = nullptr);
    void refresh() override;

private:
    void buildConfirmation();
    void buildGuide();

    SetupWizardVM& model_;
    QWidget* mainButtonRow_ = nullptr;
    QWidget* smallButtonRow_ = nullptr;
    QWidget* status_ = nullptr;
    QLabel* statusMark_ = nullptr;
    QLabel* statusText_ = nullptr;
    QLabel* statusDetail_ = nullptr;
    QProgressBar* statusSpinner_ = nullptr;
    QProgressBar* statusBar_ = nullptr;
};

// The system-setup step: header, the route's description and the status
// area (progress, the quick route's failure panel, or the done label).
class SystemSetupStep final : public WizardStepContent {
public:
    explicit SystemSetupStep(SetupWizardVM& model, QWidget* parent = nullptr);
    void refresh() override;

private:
    SetupWizardVM& model_;
    QLabel* description_ = nullptr;
    QWidget* progress_ = nullptr;
    QLabel* progressText_ = nullptr;
    QPushButton* cancelWait_ = nullptr;
    QWidget* cancelled_ = nullptr;
    QWidget* failure_ = nullptr;
    QWidget* protectionFailure_ = nullptr;
    QLabel* protectionFailureText_ = nullptr;
    QPushButton* continueWithout_ = nullptr;
    QWidget* done_ = nullptr;
    QLabel* doneMark_ = nullptr;
    QLabel* doneText_ = nullptr;
};

}  // namespace mirelane
