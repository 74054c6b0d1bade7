#include "Mirelane/views/setupwizard/ProtectionSetupSteps.h"

#include <QClipboard>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/ViewText.h"

namespace mirelane {

namespace {

const QColor kSecondary(92, 92, 96);
const QColor kGreen(22, 104, 44);
const QColor kOrange(150, 60, 0);

const char* kProminentStyle =
    "QPushButton { background: rgb(0,88,184); color: white; border: none; border-radius: 6px; padding: 8px 18px; }";
const char* kSmallBorderedStyle =
    "QPushButton { border: 1px solid rgba(128,128,128,120); border-radius: 5px; padding: 3px 10px; }";

using wizard::plain;
using wizard::resizeFont;
using wizard::setColor;

QLabel* glyph(const std::string& symbol, const QColor& color, double size, QWidget* parent) {
    return symbolLabel(symbol, color, size, parent);
}

QPushButton* button(const std::string& symbol, const std::string& title, const char* style, QWidget* parent) {
    auto* b = new QPushButton(buttonText(title), parent);
    b->setStyleSheet(style);
    // The prominent style's text is white, the others' the palette's.
    const bool prominent = std::string_view(style).find("color: white") != std::string_view::npos;
    setButtonSymbol(b, symbol, prominent ? QColor(Qt::white) : b->palette().color(QPalette::ButtonText),
                    b->font().pointSizeF());
    return b;
}

// An indeterminate bar standing in for the system's spinner.
QProgressBar* spinner(QWidget* parent, int width) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(width, 6);
    return bar;
}

// The step header: the symbol beside the title.
QWidget* header(const std::string& symbol, int symbolSize, const std::string& title, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(glyph(symbol, accentColor(), symbolSize, row));
    auto* heading = plain(title, row);
    heading->setWordWrap(false);
    resizeFont(heading, 8, QFont::DemiBold);
    layout->addWidget(heading);
    layout->addStretch(1);
    return row;
}

}  // namespace

namespace wizardparts {

QLabel* boldMarkupLabel(const std::string& fixed, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The markup is the fixed text's own; everything else is escaped.
    label->setTextFormat(Qt::RichText);
    label->setText(QString::fromStdString(SetupWizardVM::boldMarkupHTML(fixed, "")));
    label->setWordWrap(true);
    return label;
}

bool lightScheme(const QWidget* widget) { return widget->palette().color(QPalette::Window).lightness() >= 128; }

QLabel* screenshot(const SetupWizardVM& model, const std::string& baseName, int maxWidth, int maxHeight,
                   QWidget* parent, bool lightVariant) {
    const auto file = model.screenshotImage(baseName, lightVariant && lightScheme(parent));
    if (!file) return nullptr;
    const QPixmap source(QString::fromStdString(file->string()));
    if (source.isNull()) return nullptr;
    const QPixmap scaled = source.scaled(maxWidth, maxHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap rounded(scaled.size());
    rounded.fill(Qt::transparent);
    {
        QPainter painter(&rounded);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rounded.rect()), 12, 12);
        painter.setClipPath(clip);
        painter.drawPixmap(0, 0, scaled);
    }
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromStdString("screenshot-" + baseName));
    label->setPixmap(rounded);
    auto* shadow = new QGraphicsDropShadowEffect(label);
    shadow->setColor(QColor(0, 0, 0, 84));
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 0);
    label->setGraphicsEffect(shadow);
    return label;
}

}  // namespace wizardparts

// --- The profile step -------------------------------------------------------

ProfileInstallStep::ProfileInstallStep(SetupWizardVM& model, QWidget* parent)
    : WizardStepContent(parent), model_(model) {
    setObjectName("profileInstallStep");
    // The panel is chosen once: nothing on this step changes the flag.
    if (model_.state().mdmProfileAlreadyInstalled) buildConfirmation();
    else buildGuide();
    refresh();
}

void ProfileInstallStep::buildConfirmation() {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    column->addWidget(header("doc.badge.gearshape.fill", 36, "Install Mirelane Profile", this), 0, Qt::AlignHCenter);
    auto* done = new QWidget(this);
    auto* doneRow = new QHBoxLayout(done);
    doneRow->setContentsMargins(0, 0, 0, 0);
    doneRow->addWidget(glyph("checkmark.circle.fill", kGreen, 14, done));
    auto* doneText = plain("Profile already installed and verified", done);
    doneText->setWordWrap(false);
    resizeFont(doneText, 1, QFont::DemiBold);
    doneRow->addWidget(doneText);
    column->addWidget(done, 0, Qt::AlignHCenter);
    auto* text = wizardparts::boldMarkupLabel(
        "The Mirelane configuration profile from a previous setup is already on this Mac and matches this build. "
        "Nothing to install here \u2014 click **Next** to continue.",
        this);
    setColor(text, kSecondary);
    column->addWidget(wizard::centred(text, 520, this));
    auto* view = button("arrow.up.right.square", "View in System Settings", kSmallBorderedStyle, this);
    view->setObjectName("viewInSystemSettings");
    connect(view, &QPushButton::clicked, this, [this] { model_.openProfilesSettings(); });
    column->addWidget(view, 0, Qt::AlignHCenter);
}

void ProfileInstallStep::buildGuide() {
    auto* columns = new QHBoxLayout(this);
    columns->setSpacing(20);
    auto* left = new QWidget(this);
    left->setMaximumWidth(420);
    auto* column = new QVBoxLayout(left);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(header("doc.badge.gearshape.fill", 30, "Install Mirelane Profile", left));

    const std::vector<std::string> steps = {
        "Read these steps, then click the **Open Settings** button below. System Settings will open to **General "
        "\u2192 Device Management**.",
        "Under **Downloaded**, double-click **Mirelane Family Safety**",
        "Review the profile, then click **Enroll** at the bottom.",
        "Click **Install** when asked to confirm the enrollment.",
        "Enter your Mac admin password to finish installing the profile.",
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto* row = new QHBoxLayout();
        row->setSpacing(10);
        auto* number = new QLabel(QString::number(static_cast<int>(i) + 1), left);
        number->setFixedSize(22, 22);
        number->setAlignment(Qt::AlignCenter);
        number->setStyleSheet("QLabel { background: rgb(0,88,184); color: white; border-radius: 11px; "
                              "font-weight: 600; }");
        row->addWidget(number, 0, Qt::AlignTop);
        auto* text = wizardparts::boldMarkupLabel(steps[i], left);
        row->addWidget(text, 1);
        column->addLayout(row);
        if (i == 1) {
            auto* shot = new QVBoxLayout();
            shot->setContentsMargins(20, 10, 0, 10);
            if (auto* picture = wizardparts::screenshot(model_, "mdm-device-management", 380, 300, left)) {
                shot->addWidget(picture);
            }
            auto* caption = plain("Step 2 \u2014 Device Management", left);
            resizeFont(caption, -2);
            setColor(caption, kSecondary);
            shot->addWidget(caption);
            column->addLayout(shot);
        }
    }

    auto* password = new QHBoxLayout();
    password->setContentsMargins(60, 0, 0, 0);
    auto* ask = plain("If asked for a certificate password, paste:", left);
    ask->setWordWrap(false);
    resizeFont(ask, -2);
    setColor(ask, kSecondary);
    password->addWidget(ask);
    auto* copy = new QPushButton(SetupWizardVM::kCertificatePassword, left);
    copy->setObjectName("certificatePassword");
    copy->setFlat(true);
    copy->setCursor(Qt::PointingHandCursor);
    copy->setToolTip("Click to copy. macOS prompts for this once during install.");
    QFont mono("monospace");
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSizeF(copy->font().pointSizeF() - 2);
    copy->setFont(mono);
    copy->setStyleSheet("QPushButton { color: rgb(0,88,184); border: none; text-decoration: underline; }");
    connect(copy, &QPushButton::clicked, this, [] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(SetupWizardVM::kCertificatePassword);
    });
    password->addWidget(copy);
    password->addStretch(1);
    column->addLayout(password);
    column->addSpacing(10);

    mainButtonRow_ = new QWidget(left);
    auto* mainRow = new QHBoxLayout(mainButtonRow_);
    mainRow->setContentsMargins(0, 0, 0, 0);
    auto* open = button("arrow.up.right.square", "Open Settings to install Mirelane Family Safety profile",
                        kProminentStyle, mainButtonRow_);
    open->setObjectName("openProfileInstaller");
    connect(open, &QPushButton::clicked, this, [this] { model_.openProfileInstaller(); });
    mainRow->addWidget(open);
    mainRow->addStretch(1);
    column->addWidget(mainButtonRow_);

    smallButtonRow_ = new QWidget(left);
    auto* smallRow = new QHBoxLayout(smallButtonRow_);
    smallRow->setContentsMargins(0, 0, 0, 0);
    auto* settings = button("arrow.up.right.square", "Open System Settings", kSmallBorderedStyle, smallButtonRow_);
    settings->setObjectName("openSystemSettings");
    connect(settings, &QPushButton::clicked, this, [this] { model_.openProfilesSettings(); });
    auto* reopen = button("arrow.clockwise", "Reopen Profile Installer", kSmallBorderedStyle, smallButtonRow_);
    reopen->setObjectName("reopenProfileInstaller");
    connect(reopen, &QPushButton::clicked, this, [this] { model_.openBundledProfile(); });
    smallRow->addWidget(settings);
    smallRow->addWidget(reopen);
    smallRow->addStretch(1);
    column->addWidget(smallButtonRow_);

    status_ = new QWidget(left);
    status_->setObjectName("profileStatus");
    auto* statusColumn = new QVBoxLayout(status_);
    statusColumn->setContentsMargins(60, 20, 0, 20);
    statusColumn->setSpacing(6);
    auto* statusRow = new QHBoxLayout();
    statusSpinner_ = spinner(status_, 24);
    statusMark_ = new QLabel(status_);
    statusText_ = plain("", status_);
    statusText_->setObjectName("profileStatusText");
    statusText_->setWordWrap(false);
    statusRow->addWidget(statusSpinner_);
    statusRow->addWidget(statusMark_);
    statusRow->addWidget(statusText_);
    statusRow->addStretch(1);
    statusColumn->addLayout(statusRow);
    statusDetail_ = plain("", status_);
    statusDetail_->setMaximumWidth(460);
    resizeFont(statusDetail_, -2);
    setColor(statusDetail_, kSecondary);
    statusColumn->addWidget(statusDetail_);
    statusBar_ = spinner(status_, 280);
    statusColumn->addWidget(statusBar_);
    column->addWidget(status_);
    column->addStretch(1);
    columns->addWidget(left, 0, Qt::AlignTop);

    auto* right = new QWidget(this);
    auto* rightColumn = new QVBoxLayout(right);
    rightColumn->setContentsMargins(0, 2, 0, 0);
    if (auto* picture = wizardparts::screenshot(model_, "mdm-enroll-dialog", 300, 550, right)) {
        rightColumn->addWidget(picture);
    }
    auto* caption = plain("Step 3 \u2014 Enroll review", right);
    resizeFont(caption, -2);
    setColor(caption, kSecondary);
    rightColumn->addWidget(caption);
    rightColumn->addStretch(1);
    columns->addWidget(right, 0, Qt::AlignTop);
}

void ProfileInstallStep::refresh() {
    if (!status_) return;
    const bool verified = model_.profileVerified();
    mainButtonRow_->setVisible(!verified);
    smallButtonRow_->setVisible(verified);
    using P = SetupWizardVM::ProfileStatus;
    const P status = model_.profileStatus();
    status_->setVisible(status != P::nothing);
    statusSpinner_->setVisible(status == P::checking || status == P::registering);
    statusMark_->setVisible(status == P::verified || status == P::differentProfile);
    statusBar_->setVisible(status == P::registering);
    statusDetail_->setVisible(status == P::differentProfile || status == P::registering);
    switch (status) {
    case P::nothing: break;
    case P::checking: statusText_->setText("Checking profile status\u2026"); break;
    case P::verified:
        showSymbol(statusMark_, "checkmark.circle.fill", kGreen, statusText_->font().pointSizeF());
        statusText_->setText("Profile installed and verified");
        break;
    case P::differentProfile:
        showSymbol(statusMark_, "exclamationmark.triangle.fill", kOrange, statusText_->font().pointSizeF());
        statusText_->setText("A different Mirelane profile is installed");
        statusDetail_->setText("Remove it from System Settings \u2192 Profiles and re-run setup so the bundled Mirelane "
                               "profile can be installed.");
        break;
    case P::registering:
        statusText_->setText("macOS is registering Mirelane");
        statusDetail_->setText("This usually takes 15\u201360 seconds while macOS finishes the enrollment. The Next "
                               "button will enable automatically \u2014 no need to click anything.");
        break;
    }
}

// --- The system-setup step --------------------------------------------------

SystemSetupStep::SystemSetupStep(SetupWizardVM& model, QWidget* parent) : WizardStepContent(parent), model_(model) {
    setObjectName("systemSetupStep");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    column->addWidget(glyph("gearshape.2.fill", accentColor(), 40, this), 0, Qt::AlignHCenter);
    auto* title = plain("System Protection", this);
    title->setAlignment(Qt::AlignHCenter);
    resizeFont(title, 10, QFont::DemiBold);
    column->addWidget(title);
    const bool quick = model_.state().installMethod == InstallMethod::mdm;
    description_ = wizardparts::boldMarkupLabel(
        phrase(quick ? Phrase::setupQuickDescription : Phrase::setupManualDescription),
        this);
    description_->setObjectName("systemSetupDescription");
    setColor(description_, kSecondary);
    column->addWidget(wizard::centred(description_, 560, this));

    progress_ = new QWidget(this);
    progress_->setObjectName("systemSetupProgress");
    auto* progressColumn = new QVBoxLayout(progress_);
    progressColumn->addWidget(spinner(progress_, 200), 0, Qt::AlignHCenter);
    progressText_ = plain(quick ? "Activating Mirelane..." : "Configuring protections...", progress_);
    progressText_->setAlignment(Qt::AlignHCenter);
    progressColumn->addWidget(progressText_);
    // The policies wait can be left; Next starts the setup again.
    cancelWait_ = new QPushButton("Cancel", progress_);
    cancelWait_->setObjectName("cancelPoliciesWait");
    cancelWait_->setStyleSheet(kSmallBorderedStyle);
    connect(cancelWait_, &QPushButton::clicked, this, [this] { model_.cancelSystemSetup(); });
    progressColumn->addWidget(cancelWait_, 0, Qt::AlignHCenter);
    // The whole row's width: the countdown's line is long, and wraps only
    // when the window is narrow.
    column->addWidget(progress_);

    cancelled_ = new QWidget(this);
    cancelled_->setObjectName("systemSetupCancelled");
    auto* cancelledColumn = new QVBoxLayout(cancelled_);
    cancelledColumn->setSpacing(6);
    auto* cancelledTitle = plain("You stopped waiting for the policies profile. Protection is not on yet.", cancelled_);
    cancelledTitle->setAlignment(Qt::AlignHCenter);
    cancelledColumn->addWidget(wizard::centred(cancelledTitle, 560, cancelled_));
    auto* cancelledAdvice = plain("Click Next to turn on protection again when you're ready. Device management "
                                  "usually delivers the profile within a few minutes.",
                                  cancelled_);
    cancelledAdvice->setAlignment(Qt::AlignHCenter);
    setColor(cancelledAdvice, kSecondary);
    cancelledColumn->addWidget(wizard::centred(cancelledAdvice, 560, cancelled_));
    column->addWidget(cancelled_);

    failure_ = new QWidget(this);
    failure_->setObjectName("systemSetupFailure");
    auto* failureColumn = new QVBoxLayout(failure_);
    failureColumn->setSpacing(8);
    auto* failureRow = new QHBoxLayout();
    failureRow->addStretch(1);
    failureRow->addWidget(glyph("exclamationmark.triangle.fill", kOrange, 13, failure_));
    auto* failureText = plain("Content filter not active \u2014 Mirelane can't continue without it.", failure_);
    failureText->setWordWrap(false);
    failureRow->addWidget(failureText);
    failureRow->addStretch(1);
    failureColumn->addLayout(failureRow);
    auto* caption = wizardparts::boldMarkupLabel(phrase(Phrase::setupFailureCaption), failure_);
    setColor(caption, kSecondary);
    failureColumn->addWidget(wizard::centred(caption, 460, failure_));
    auto* again = button("arrow.clockwise", "Try again", kProminentStyle, failure_);
    again->setObjectName("tryAgain");
    connect(again, &QPushButton::clicked, this, [this] { model_.retryMDMFilterBinding(); });
    failureColumn->addWidget(again, 0, Qt::AlignHCenter);
    column->addWidget(failure_);

    // A protection the background service could not turn on: what failed,
    // in the parent's words, with the two honest ways from here.
    protectionFailure_ = new QWidget(this);
    protectionFailure_->setObjectName("protectionFailure");
    auto* protectionColumn = new QVBoxLayout(protectionFailure_);
    protectionColumn->setSpacing(8);
    protectionColumn->addWidget(glyph("exclamationmark.triangle.fill", kOrange, 18, protectionFailure_), 0,
                                Qt::AlignHCenter);
    protectionFailureText_ = plain("", protectionFailure_);
    protectionFailureText_->setObjectName("protectionFailureText");
    protectionFailureText_->setAlignment(Qt::AlignHCenter);
    protectionColumn->addWidget(wizard::centred(protectionFailureText_, 520, protectionFailure_));
    auto* protectionButtons = new QHBoxLayout();
    protectionButtons->addStretch(1);
    auto* retry = button("arrow.clockwise", "Try again", kProminentStyle, protectionFailure_);
    retry->setObjectName("retrySystemSetup");
    connect(retry, &QPushButton::clicked, this, [this] { model_.retrySystemSetup(); });
    protectionButtons->addWidget(retry);
    continueWithout_ = new QPushButton(protectionFailure_);
    continueWithout_->setObjectName("continueWithout");
    continueWithout_->setStyleSheet(kSmallBorderedStyle);
    connect(continueWithout_, &QPushButton::clicked, this, [this] { model_.continueWithoutFailedProtection(); });
    protectionButtons->addWidget(continueWithout_);
    protectionButtons->addStretch(1);
    protectionColumn->addLayout(protectionButtons);
    column->addWidget(protectionFailure_);

    done_ = new QWidget(this);
    done_->setObjectName("systemSetupDone");
    auto* doneRow = new QHBoxLayout(done_);
    doneMark_ = new QLabel(done_);
    doneText_ = plain("", done_);
    doneText_->setObjectName("systemSetupDoneText");
    doneText_->setWordWrap(false);
    doneRow->addWidget(doneMark_);
    doneRow->addWidget(doneText_);
    column->addWidget(done_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    refresh();
}

void SystemSetupStep::refresh() {
    const auto& s = model_.state();
    const bool processing = s.isProcessing;
    const bool failed = !processing && s.mdmFilterVerifyFailed;
    const bool done = !processing && !failed && s.systemSetupDone;
    progress_->setVisible(processing);
    const bool quick = s.installMethod == InstallMethod::mdm;
    progressText_->setText(s.policiesWaitSecondsLeft
                               ? QString::fromStdString(SetupWizardVM::policiesWaitText(*s.policiesWaitSecondsLeft))
                           : quick ? "Activating Mirelane..."
                                   : "Configuring protections...");
    cancelWait_->setVisible(processing && model_.systemSetupCancellable());
    cancelled_->setVisible(!processing && s.systemSetupCancelled);
    failure_->setVisible(failed);
    const bool protectionFailed = !processing && s.systemSetupFailure.has_value();
    protectionFailure_->setVisible(protectionFailed);
    if (protectionFailed) {
        protectionFailureText_->setText(QString::fromStdString(s.systemSetupFailure->sentence));
        continueWithout_->setText(QString::fromStdString(s.systemSetupFailure->continueLabel));
    }
    done_->setVisible(done && !protectionFailed);
    // A reply that said the installation failed is not shown as success; a
    // protection left off is named.
    const bool errors = s.systemSetupHadErrors;
    const QColor color = errors ? kOrange : kGreen;
    showSymbol(doneMark_, errors ? "exclamationmark.triangle.fill" : "checkmark.circle.fill", color,
               doneText_->font().pointSizeF());
    std::string skipped;
    for (const auto& name : s.protectionsSkipped) skipped += (skipped.empty() ? "" : ", ") + name;
    doneText_->setText(QString::fromStdString(!skipped.empty() ? "System protections configured without " + skipped
                                              : errors         ? "System protections configured with errors"
                                                               : "System protections configured"));
    setColor(doneText_, color);
}

}  // namespace mirelane
