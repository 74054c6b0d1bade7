#pragma once

#include <QDialog>
#include <QPointer>

#include <array>
#include <memory>

#include "Mirelane/viewmodels/debugdisarm/DisarmVM.h"

class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QWidget;

namespace mirelane {

// "Debug: Disarm Protections": a modal dialog of 520 x 560 whose content
// scrolls, bound to its DisarmVM. It shows what the view-model decides and
// keeps no layer state: a switch the parent moves snaps back to the app
// state's flag until the daemon's next status moves it. The "Mirelane Error"
// alert and the Chrome restart prompt are window-modal message boxes shown
// while the view-model says so.
class DebugDisarmSheet final : public QDialog {
public:
    // Asks the daemon for the profile's state at once. Create it on the
    // view-model's executor (the main thread).
    explicit DebugDisarmSheet(std::unique_ptr<DisarmVM> model, QWidget* parent = nullptr);
    ~DebugDisarmSheet() override;

    DisarmVM& model() { return *model_; }
    QCheckBox* layerSwitch(DisarmVM::Layer layer) const { return rows_[static_cast<std::size_t>(layer)].toggle; }
    QPushButton* rearmAllButton() const { return rearmAll_; }
    QPushButton* doneButton() const { return done_; }
    // The alerts while shown, else null.
    QMessageBox* errorAlert() const { return errorBox_; }
    QMessageBox* chromePrompt() const { return chromeBox_; }

    // Redraws from the view-model (its observers call this).
    void render();

private:
    struct RowWidgets {
        QLabel* badge = nullptr;
        QLabel* note = nullptr;
        QCheckBox* toggle = nullptr;
    };
    void showAlerts();

    std::unique_ptr<DisarmVM> model_;
    std::array<RowWidgets, 4> rows_{};
    QLabel* lockdown_ = nullptr;
    QLabel* profileText_ = nullptr;
    QLabel* profileBadge_ = nullptr;
    QWidget* profileButtons_ = nullptr;
    QPushButton* rearmAll_ = nullptr;
    QPushButton* done_ = nullptr;
    QPointer<QMessageBox> errorBox_;
    QPointer<QMessageBox> chromeBox_;
};

}  // namespace mirelane
