#pragma once

#include <QWidget>

#include <memory>
#include <optional>

#include "Mirelane/viewmodels/setupwizard/SetupStep.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace mirelane {

class SetupWizardVM;

// The first-run setup wizard's window content: the 860 x 780 frame with the
// progress header, the scrolling step area with the error panel under the
// step, and the Back and Next/Finish bar. Every decision is the view-model's;
// this only draws it and forwards clicks. It owns its view-model, so the
// wizard's state and tick end with the widget.
class SetupWizardView final : public QWidget {
public:
    explicit SetupWizardView(std::unique_ptr<SetupWizardVM> model, QWidget* parent = nullptr);
    ~SetupWizardView() override;

    SetupWizardVM& model() { return *model_; }
    // Redraws from the view-model (it calls this after each change).
    void render();

    // The buttons, for tests and the menus.
    QPushButton* nextButton() const { return next_; }
    QPushButton* backButton() const { return back_; }
    QWidget* stepWidget() const { return step_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void renderHeader();
    void renderStep();

    std::unique_ptr<SetupWizardVM> model_;
    bool appeared_ = false;
    QWidget* frame_ = nullptr;
    QWidget* header_ = nullptr;
    QHBoxLayout* segments_ = nullptr;
    QLabel* stepText_ = nullptr;
    QLabel* stepTitle_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* stepColumn_ = nullptr;
    QWidget* step_ = nullptr;
    std::optional<SetupStep> stepShown_;
    QWidget* errorPanel_ = nullptr;
    QPushButton* exportLogs_ = nullptr;
    QPushButton* openLogs_ = nullptr;
    QLabel* removalNotice_ = nullptr;
    QLabel* errorText_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* next_ = nullptr;
};

}  // namespace mirelane
