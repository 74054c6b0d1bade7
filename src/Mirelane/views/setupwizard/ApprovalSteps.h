#pragma once

#include <optional>

#include <vector>

#include "Mirelane/views/setupwizard/WizardSteps.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace mirelane {

// The manual route's "Set up web filtering": what dialog to expect, then
// the hint to click OK once it is time.
class NetworkExtensionStep final : public WizardStepContent {
public:
    explicit NetworkExtensionStep(SetupWizardVM& model, QWidget* parent = nullptr);
    void refresh() override;

private:
    SetupWizardVM& model_;
    QWidget* ready_ = nullptr;
    QWidget* waiting_ = nullptr;
};

// "Allow web filter": the permission request's outcome, with "Try again".
class ContentFilterStep final : public WizardStepContent {
public:
    explicit ContentFilterStep(SetupWizardVM& model, QWidget* parent = nullptr);
    void refresh() override;

private:
    SetupWizardVM& model_;
    QWidget* enabled_ = nullptr;
    QWidget* denied_ = nullptr;
    QWidget* allowed_ = nullptr;
    QWidget* notActive_ = nullptr;
    QWidget* waiting_ = nullptr;
    QPushButton* deniedRetry_ = nullptr;
    QPushButton* notActiveRetry_ = nullptr;
};

// "Turn on web filtering" and "Block unsafe apps": the System Settings
// instructions beside the two pictures, the live status and the button.
class ExtensionSettingsStep final : public WizardStepContent {
public:
    // security false: the network filter; true: the app launch guard.
    ExtensionSettingsStep(SetupWizardVM& model, bool security, QWidget* parent = nullptr);
    void refresh() override;

private:
    SetupWizardVM& model_;
    bool security_ = false;
    QWidget* statusRow_ = nullptr;
    QLabel* statusMark_ = nullptr;
    QLabel* status_ = nullptr;
    QWidget* instructions_ = nullptr;
    QWidget* pending_ = nullptr;
    QPushButton* open_ = nullptr;
};

// "Detect app launches": the Full Disk Access instructions, the status rows,
// the button and picture until granted, and the extension diagnostic.
class FullDiskAccessStep final : public WizardStepContent {
public:
    explicit FullDiskAccessStep(SetupWizardVM& model, QWidget* parent = nullptr);
    void refresh() override;

private:
    void rebuildDiagnostic();

    SetupWizardVM& model_;
    QLabel* sysextMark_ = nullptr;
    QLabel* sysextRow_ = nullptr;
    QLabel* fdaMark_ = nullptr;
    QLabel* fdaRow_ = nullptr;
    QWidget* checking_ = nullptr;
    QWidget* granted_ = nullptr;
    QPushButton* open_ = nullptr;
    QWidget* picture_ = nullptr;
    QVBoxLayout* diagnostic_ = nullptr;
    std::vector<SetupWizardVM::DiagnosticLine> shown_;
};

// "Browser protection": what the browser protection does. The Family DNS
// line follows the background service's word: a tick only while it says
// Family DNS is on, a warning when it is off (or the parent went on without
// it), a plain mark before it has said anything.
class BrowserStep final : public WizardStepContent {
public:
    explicit BrowserStep(const SetupWizardVM& model, QWidget* parent = nullptr);
    void refresh() override;

private:
    const SetupWizardVM& model_;
    QLabel* text_ = nullptr;
    QVBoxLayout* list_ = nullptr;
    QWidget* dns_ = nullptr;
    std::optional<bool> shownDNS_;
};

}  // namespace mirelane
