#pragma once

#include <QDialog>
#include <QPointer>

#include <memory>

#include "Mirelane/viewmodels/mainwindow/PairingSheetVM.h"

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace mirelane {

class QRCodeView;

// The pairing sheet: "Paired" with Done, or the QR code of a fresh pairing
// code (a progress indicator until it arrives) with Cancel, and the
// "Pairing Error" alert over either. It asks for the code when it first
// comes on screen; closing it, any way, ends its model.
class PairingSheetView final : public QDialog {
public:
    static constexpr int kWidth = 360;
    static constexpr int kHeight = 420;
    static constexpr int kCodeSide = 200;

    explicit PairingSheetView(std::shared_ptr<PairingSheetVM> model, QWidget* parent = nullptr);
    ~PairingSheetView() override;

    PairingSheetVM& model() const { return *model_; }
    QLabel* title() const { return title_; }
    QPushButton* doneButton() const { return done_; }
    QPushButton* cancelButton() const { return cancel_; }
    QRCodeView* qrCode() const { return code_; }
    QPushButton* copyButton() const { return copy_; }
    QProgressBar* progress() const { return progress_; }
    QMessageBox* errorAlert() const { return alert_; }

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();

    std::shared_ptr<PairingSheetVM> model_;
    bool appeared_ = false;
    QLabel* title_ = nullptr;
    QPushButton* done_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QWidget* codeArea_ = nullptr;
    QVBoxLayout* codeLayout_ = nullptr;
    QWidget* progressBox_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QRCodeView* code_ = nullptr;
    QPushButton* copy_ = nullptr;
    QLabel* copyHint_ = nullptr;
    QPointer<QMessageBox> alert_;
};

}  // namespace mirelane
