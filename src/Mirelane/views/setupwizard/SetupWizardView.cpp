#include "Mirelane/views/Palette.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/views/setupwizard/SetupWizardView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include "Mirelane/views/FailureText.h"
#include <QVBoxLayout>

#include "Mirelane/views/ViewText.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "Mirelane/views/setupwizard/ApprovalSteps.h"
#include "Mirelane/views/setupwizard/KidAccountStep.h"
#include "Mirelane/views/setupwizard/PairingStep.h"
#include "Mirelane/views/setupwizard/ProtectionSetupSteps.h"
#include "Mirelane/views/setupwizard/WizardSteps.h"

namespace mirelane {

namespace {

// The smallest wizard: on a 1366 x 768 screen, less a panel and the title
// bar, with Next in view (a taller step scrolls).
constexpr int kFrameWidth = 760;
constexpr int kFrameHeight = 560;

QString prominentStyle() { return palette::prominentButton("border-radius: 6px; padding: 6px 18px;"); }
const char* kBorderedStyle =
    "QPushButton { border: 1px solid rgba(128,128,128,120); border-radius: 6px; padding: 6px 18px; }";

}  // namespace

SetupWizardView::SetupWizardView(std::unique_ptr<SetupWizardVM> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("SetupWizardView");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    frame_ = new QWidget(this);
    frame_->setObjectName("wizardFrame");
    // At least the wizard's own size, and all of a larger window: no empty
    // bands around a step area that scrolls.
    frame_->setMinimumSize(kFrameWidth, kFrameHeight);
    outer->addWidget(frame_, 1);

    auto* column = new QVBoxLayout(frame_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new QWidget(frame_);
    header_->setObjectName("progressHeader");
    auto* headerColumn = new QVBoxLayout(header_);
    headerColumn->setContentsMargins(32, 24, 32, 0);
    headerColumn->setSpacing(6);
    segments_ = new QHBoxLayout();
    segments_->setSpacing(4);
    headerColumn->addLayout(segments_);
    auto* line = new QHBoxLayout();
    line->setSpacing(4);
    stepText_ = new QLabel(header_);
    stepText_->setObjectName("stepText");
    stepText_->setTextFormat(Qt::PlainText);
    QFont small = stepText_->font();
    small.setPointSizeF(small.pointSizeF() - 2);
    QFont semibold = small;
    semibold.setWeight(QFont::DemiBold);
    stepText_->setFont(semibold);
    stepText_->setStyleSheet("color: rgb(0,88,184);");
    auto* dot = new QLabel("\u00B7", header_);
    dot->setFont(small);
    dot->setStyleSheet("color: rgb(92,92,96);");
    stepTitle_ = new QLabel(header_);
    stepTitle_->setObjectName("stepTitle");
    stepTitle_->setTextFormat(Qt::PlainText);
    stepTitle_->setFont(small);
    stepTitle_->setStyleSheet("color: rgb(92,92,96);");
    line->addWidget(stepText_);
    line->addWidget(dot);
    line->addWidget(stepTitle_);
    line->addStretch(1);
    headerColumn->addLayout(line);
    column->addWidget(header_);

    scroll_ = new QScrollArea(frame_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The scroll bar comes only when a step is taller than the window.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* area = new QWidget();
    stepColumn_ = new QVBoxLayout(area);
    stepColumn_->setContentsMargins(32, 32, 32, 32);
    stepColumn_->setSpacing(16);

    errorPanel_ = new QWidget(area);
    errorPanel_->setObjectName("errorPanel");
    auto* errorColumn = new QVBoxLayout(errorPanel_);
    errorColumn->setSpacing(10);
    errorText_ = new QLabel(errorPanel_);
    errorText_->setObjectName("errorText");
    errorText_->setTextFormat(Qt::PlainText);
    errorText_->setWordWrap(true);
    errorText_->setAlignment(Qt::AlignHCenter);
    errorText_->setContentsMargins(24, 0, 24, 0);
    errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorText_->setStyleSheet("color: rgb(176,32,28);");
    errorColumn->addWidget(errorText_);
    auto* errorButtons = new QHBoxLayout();
    errorButtons->setSpacing(12);
    errorButtons->addStretch(1);
    // Both hand over the app log after writing a fresh extension report to it.
    auto* exportLogs = new QPushButton("Export Logs", errorPanel_);
    exportLogs_ = exportLogs;
    exportLogs->setObjectName("exportLogs");
    auto* openLogs = new QPushButton("Open Logs", errorPanel_);
    openLogs_ = openLogs;
    openLogs->setObjectName("openLogs");
    errorButtons->addWidget(exportLogs);
    errorButtons->addWidget(openLogs);
    errorButtons->addStretch(1);
    errorColumn->addLayout(errorButtons);
    stepColumn_->addWidget(errorPanel_);
    // A removal left waiting for a restart: shown above every step.
    removalNotice_ = new QLabel(area);
    removalNotice_->setObjectName("pendingRemovalNotice");
    removalNotice_->setTextFormat(Qt::PlainText);
    removalNotice_->setWordWrap(true);
    removalNotice_->setStyleSheet("color: rgb(150,60,0);");
    stepColumn_->insertWidget(0, removalNotice_);
    stepColumn_->addStretch(1);
    scroll_->setWidget(area);
    column->addWidget(scroll_, 1);

    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(32, 32, 32, 32);
    back_ = new QPushButton("Back", frame_);
    back_->setObjectName("backButton");
    back_->setStyleSheet(kBorderedStyle);
    next_ = new QPushButton(frame_);
    next_->setObjectName("nextButton");
    bar->addWidget(back_);
    bar->addStretch(1);
    bar->addWidget(next_);
    column->addLayout(bar);

    SetupWizardVM* vm = model_.get();
    connect(back_, &QPushButton::clicked, this, [vm] { vm->goBack(); });
    connect(exportLogs, &QPushButton::clicked, this, [vm] { vm->exportDiagnosticLogs(); });
    connect(openLogs, &QPushButton::clicked, this, [vm] { vm->openLogFile(); });
    connect(next_, &QPushButton::clicked, this, [vm] {
        // Only while enabled, as the button itself allows.
        if (vm->nextButton().enabled) vm->advance();
    });
    model_->addObserver([this] { render(); });
    render();
}

SetupWizardView::~SetupWizardView() = default;

void SetupWizardView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (appeared_) return;
    appeared_ = true;
    model_->onWizardAppear();
}

void SetupWizardView::render() {
    renderHeader();
    renderStep();
    const auto& error = model_->state().errorMessage;
    showFailure(errorText_, error ? std::string_view(*error) : std::string_view());
    errorPanel_->setVisible(error.has_value());
    exportLogs_->setVisible(model_->errorOffersLogs());
    openLogs_->setVisible(model_->errorOffersLogs());
    const auto& removal = model_->state().pendingSystemExtensionRemoval;
    removalNotice_->setText(removal ? QString::fromStdString(*removal) : QString());
    removalNotice_->setVisible(removal.has_value());
    back_->setVisible(model_->backVisible());
    back_->setEnabled(model_->backEnabled());
    const auto button = model_->nextButton();
    next_->setText(buttonText(button.title));
    next_->setEnabled(button.enabled);
    next_->setProperty("prominent", button.prominent);
    next_->setStyleSheet(button.prominent ? prominentStyle() : QString(kBorderedStyle));
}

void SetupWizardView::renderHeader() {
    const auto header = model_->progressHeader();
    header_->setVisible(header.has_value());
    if (!header) return;
    while (segments_->count() > header->segments) {
        QLayoutItem* item = segments_->takeAt(segments_->count() - 1);
        delete item->widget();
        delete item;
    }
    while (segments_->count() < header->segments) {
        auto* bar = new QFrame(header_);
        bar->setObjectName("segment");
        bar->setFixedHeight(4);
        bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        segments_->addWidget(bar, 1);
    }
    for (int i = 0; i < segments_->count(); ++i) {
        auto* bar = segments_->itemAt(i)->widget();
        const bool filled = i < header->filled;
        bar->setProperty("filled", filled);
        bar->setStyleSheet(filled ? "background: rgb(0,88,184); border-radius: 2px;"
                                  : "background: rgba(142,142,147,77); border-radius: 2px;");
    }
    stepText_->setText(QString::fromStdString(header->stepText));
    stepTitle_->setText(QString::fromStdString(header->title));
}

void SetupWizardView::renderStep() {
    const SetupStep step = model_->currentStepValue();
    if (stepShown_ == step && step_) {
        if (auto* content = dynamic_cast<WizardStepContent*>(step_)) content->refresh();
        return;
    }
    // The step's content is built afresh each time it comes on screen.
    if (step_) {
        stepColumn_->removeWidget(step_);
        step_->deleteLater();
        step_->hide();
    }
    stepShown_ = step;
    WizardStepContent* content = nullptr;
    if (const auto note = stepNote(step))
        content = new StepNoteStep(note->title, note->sentence, !model_->state().errorMessage.has_value());
    else switch (step) {
    case SetupStep::pairing: content = new PairingStep(*model_); break;
    case SetupStep::welcome: content = new WelcomeStep(); break;
    case SetupStep::setupMethod: content = new SetupMethodStep(*model_); break;
    case SetupStep::kidAccount: content = new KidAccountStep(*model_); break;
    case SetupStep::mdmProfileInstall: content = new ProfileInstallStep(*model_); break;
    case SetupStep::systemSetup: content = new SystemSetupStep(*model_); break;
    case SetupStep::networkExtension: content = new NetworkExtensionStep(*model_); break;
    case SetupStep::contentFilter: content = new ContentFilterStep(*model_); break;
    case SetupStep::networkExtensionSettings: content = new ExtensionSettingsStep(*model_, false); break;
    case SetupStep::appLaunchGuard: content = new ExtensionSettingsStep(*model_, true); break;
    case SetupStep::fullDiskAccess: content = new FullDiskAccessStep(*model_); break;
    case SetupStep::browser: content = new BrowserStep(*model_); break;
    }
    step_ = content;
    // Under the pending-removal notice.
    stepColumn_->insertWidget(1, content);
    model_->onStepContentAppear(step);
}

}  // namespace mirelane
