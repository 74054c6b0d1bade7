#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Mirelane/viewmodels/setupwizard/PairingStepVM.h"
#include "Mirelane/views/setupwizard/WizardSteps.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace mirelane {

class QRCodeView;

// The pairing step's screens: unpaired (the code or its progress, the text
// fallback, pair later, the phone-app code) with the pair-later alert over
// it, and paired (the first parent). Building it is the step's appearance:
// it fetches fresh pairing data.
class PairingStep final : public WizardStepContent {
public:
    explicit PairingStep(SetupWizardVM& model, QWidget* parent = nullptr);
    ~PairingStep() override;
    void refresh() override;

    PairingStepVM& viewModel() { return vm_; }
    // The parts tests press and read.
    QWidget* unpairedScreen() const { return unpaired_; }
    QWidget* pairedScreen() const { return paired_; }
    // The pairing code's view, while one shows.
    QRCodeView* pairingCode() const { return code_; }
    QRCodeView* appPageCode() const { return appCode_; }
    QPushButton* textButton() const { return textButton_; }
    QPushButton* pairLaterButton() const { return pairLaterButton_; }
    QWidget* textBox() const { return textBox_; }
    QPushButton* copyButton() const { return copyButton_; }
    QWidget* alert() const { return alert_; }
    QPushButton* alertPairLater() const { return alertPairLater_; }
    QPushButton* alertStayHere() const { return alertStayHere_; }
    QLabel* parentEmoji() const { return parentEmoji_; }
    QLabel* parentName() const { return parentName_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildUnpaired();
    void buildPaired();
    void buildAlert();

    SetupWizardVM& model_;
    PairingStepVM vm_;
    QWidget* unpaired_ = nullptr;
    QWidget* paired_ = nullptr;
    QWidget* codeArea_ = nullptr;
    QVBoxLayout* codeAreaLayout_ = nullptr;
    QWidget* progress_ = nullptr;
    QRCodeView* code_ = nullptr;
    std::optional<std::string> codeShown_;
    QRCodeView* appCode_ = nullptr;
    QPushButton* textButton_ = nullptr;
    QPushButton* pairLaterButton_ = nullptr;
    QWidget* textBox_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    QWidget* alert_ = nullptr;
    QPushButton* alertPairLater_ = nullptr;
    QPushButton* alertStayHere_ = nullptr;
    QLabel* parentEmoji_ = nullptr;
    QLabel* parentName_ = nullptr;
};

}  // namespace mirelane
