#include "Mirelane/views/Palette.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/views/setupwizard/ApprovalSteps.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/setupwizard/ProtectionSetupSteps.h"

namespace mirelane {

namespace {

const QColor kSecondary(92, 92, 96);
const QColor kGreen(22, 104, 44);
const QColor kOrange(150, 60, 0);
const QColor kRed(176, 32, 28);

QString prominentStyle() { return palette::prominentButton("border-radius: 6px; padding: 8px 18px;"); }
const char* kBorderedStyle =
    "QPushButton { border: 1px solid rgba(128,128,128,120); border-radius: 6px; padding: 6px 14px; }";

using wizard::plain;
using wizard::resizeFont;
using wizard::setColor;

// A wrapped text of a fixed width, as tall as all its lines (a centred
// layout item would otherwise get the height of one line).
void fixWidth(QLabel* label, int width) {
    label->setFixedWidth(width);
    label->setMinimumHeight(label->heightForWidth(width));
}

// A symbol beside a text, both in one colour.
QWidget* markedLabel(const std::string& symbol, const QColor& color, const std::string& text, QWidget* parent,
                     const char* name = nullptr) {
    auto* row = new QWidget(parent);
    if (name) row->setObjectName(name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* label = plain(text, row);
    auto* mark = mirelane::symbolLabel(symbol, color, label->font().pointSizeF(), row);
    label->setWordWrap(false);
    setColor(label, color);
    layout->addWidget(mark);
    layout->addWidget(label);
    layout->addStretch(1);
    return row;
}

QWidget* waitingIndicator(QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("waitingForDialog");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QProgressBar(row);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(24, 6);
    layout->addWidget(bar);
    layout->addWidget(plain("Waiting for the system dialog\u2026", row));
    layout->addStretch(1);
    return row;
}

// A large symbol in the accent colour over a step's title.
QLabel* stepSymbol(const std::string& symbol, double size, QWidget* parent) {
    return mirelane::symbolLabel(symbol, accentColor(), size, parent);
}

// A line of a symbol and a text; the caller sets both.
QWidget* statusLine(QLabel*& mark, QLabel*& text, const char* name, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    mark = new QLabel(row);
    text = new QLabel(row);
    text->setObjectName(name);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    layout->addWidget(mark, 0, Qt::AlignTop);
    layout->addWidget(text, 1);
    return row;
}

QLabel* title(const std::string& text, QWidget* parent) {
    auto* label = plain(text, parent);
    resizeFont(label, 8, QFont::DemiBold);
    return label;
}

QLabel* secondaryMarkup(const std::string& text, QWidget* parent) {
    auto* label = wizardparts::boldMarkupLabel(text, parent);
    setColor(label, kSecondary);
    return label;
}

QPushButton* retryButton(QWidget* parent) {
    auto* button = new QPushButton("Try again", parent);
    button->setStyleSheet(prominentStyle());
    setButtonSymbol(button, "arrow.clockwise", Qt::white, button->font().pointSizeF());
    return button;
}

// An orange panel: the label, its caption and "Try again".
QWidget* retryPanel(const char* name, const std::string& symbol, const std::string& text, const std::string& caption,
                    QPushButton*& retry, QWidget* parent) {
    auto* panel = new QWidget(parent);
    panel->setObjectName(name);
    auto* column = new QVBoxLayout(panel);
    column->setSpacing(8);
    column->addWidget(markedLabel(symbol, kOrange, text, panel), 0, Qt::AlignHCenter);
    auto* note = secondaryMarkup(caption, panel);
    note->setAlignment(Qt::AlignHCenter);
    fixWidth(note, 460);
    column->addWidget(note, 0, Qt::AlignHCenter);
    retry = retryButton(panel);
    column->addWidget(retry, 0, Qt::AlignHCenter);
    return panel;
}

}  // namespace

// --- networkExtension ------------------------------------------------------

NetworkExtensionStep::NetworkExtensionStep(SetupWizardVM& model, QWidget* parent)
    : WizardStepContent(parent), model_(model) {
    setObjectName("networkExtensionStep");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    column->addWidget(stepSymbol("network.badge.shield.half.filled", 48, this), 0, Qt::AlignHCenter);
    auto* heading = title("Set up web filtering", this);
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    auto* text = secondaryMarkup(
        "Mirelane needs to install a small system component that filters web traffic. macOS **may** ask you to allow "
        "it \u2014 click **OK** if a dialog appears. (If you've already approved it before, nothing will show.)",
        this);
    text->setAlignment(Qt::AlignHCenter);
    fixWidth(text, 560);
    column->addWidget(text, 0, Qt::AlignHCenter);
    ready_ = markedLabel("info.circle", kSecondary, "Click OK in the macOS dialog, then press Next.", this,
                         "dialogReady");
    column->addWidget(ready_, 0, Qt::AlignHCenter);
    waiting_ = waitingIndicator(this);
    column->addWidget(waiting_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    refresh();
}

void NetworkExtensionStep::refresh() {
    const bool ready = model_.state().networkExtensionDialogReady;
    ready_->setVisible(ready);
    waiting_->setVisible(!ready);
}

// --- contentFilter ------------------------------------------------------------

ContentFilterStep::ContentFilterStep(SetupWizardVM& model, QWidget* parent) : WizardStepContent(parent), model_(model) {
    setObjectName("contentFilterStep");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    column->addWidget(stepSymbol("shield.lefthalf.filled", 40, this), 0, Qt::AlignHCenter);
    auto* heading = title("Allow Mirelane to filter web pages", this);
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    auto* text = secondaryMarkup("Mirelane will turn on web filtering now. macOS **may** ask permission to filter "
                                 "network content \u2014 click **Allow** if a dialog appears.",
                                 this);
    text->setAlignment(Qt::AlignHCenter);
    fixWidth(text, 560);
    column->addWidget(text, 0, Qt::AlignHCenter);
    enabled_ = markedLabel("checkmark.circle.fill", kGreen, "Content filter enabled", this, "filterEnabled");
    column->addWidget(enabled_, 0, Qt::AlignHCenter);
    denied_ = retryPanel("filterDenied", "hand.raised.fill",
                         "You clicked Don't Allow \u2014 the content filter is required.",
                         "Mirelane can't protect this Mac without network filtering. Click **Try again** and choose "
                         "**Allow** on the macOS prompt.",
                         deniedRetry_, this);
    column->addWidget(denied_, 0, Qt::AlignHCenter);
    allowed_ = markedLabel("checkmark.circle.fill", kGreen,
                           "Allowed \u2014 click Next to finish turning on web filtering.", this, "filterAllowed");
    column->addWidget(allowed_, 0, Qt::AlignHCenter);
    notActive_ = retryPanel("filterNotActive", "exclamationmark.triangle.fill",
                            "Content filter not active \u2014 Mirelane can't continue without it.",
                            "Click **Try again** below and choose **Allow** when macOS prompts to filter network "
                            "content.",
                            notActiveRetry_, this);
    column->addWidget(notActive_, 0, Qt::AlignHCenter);
    waiting_ = waitingIndicator(this);
    column->addWidget(waiting_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    for (QPushButton* retry : {deniedRetry_, notActiveRetry_}) {
        connect(retry, &QPushButton::clicked, this, [this] { model_.startContentFilterEnable(); });
    }
    refresh();
}

void ContentFilterStep::refresh() {
    using C = SetupWizardVM::ContentFilterStatus;
    const C status = model_.contentFilterStatus();
    enabled_->setVisible(status == C::enabled);
    denied_->setVisible(status == C::denied);
    allowed_->setVisible(status == C::allowed);
    notActive_->setVisible(status == C::notActive);
    waiting_->setVisible(status == C::waiting);
    // A request that waits for its answer holds both buttons.
    const bool idle = !model_.state().contentFilterRequestInFlight;
    deniedRetry_->setEnabled(idle);
    notActiveRetry_->setEnabled(idle);
}

// --- networkExtensionSettings and appLaunchGuard ----------------------------

ExtensionSettingsStep::ExtensionSettingsStep(SetupWizardVM& model, bool security, QWidget* parent)
    : WizardStepContent(parent), model_(model), security_(security) {
    setObjectName(security ? "appLaunchGuardStep" : "networkExtensionSettingsStep");
    auto* columns = new QHBoxLayout(this);
    columns->setSpacing(24);
    auto* left = new QWidget(this);
    left->setFixedWidth(280);
    auto* column = new QVBoxLayout(left);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(title(security ? "Block unsafe apps from launching" : "Turn on web filtering in System Settings",
                            left));
    if (security) {
        instructions_ = secondaryMarkup(
            "If a macOS dialog appeared, click **OK** first. Then in Login Items & Extensions, switch to **By "
            "Category**, click the **\u24D8** next to **Endpoint Security Extensions**, and toggle on Mirelane App "
            "Launch Guard.",
            left);
        column->addWidget(instructions_);
        pending_ = new QWidget(left);
        auto* pendingColumn = new QVBoxLayout(pending_);
        pendingColumn->setContentsMargins(0, 0, 0, 0);
        pendingColumn->addWidget(secondaryMarkup("Mirelane is asking macOS to let it block apps your child shouldn't "
                                                 "run. A dialog **may** appear \u2014 click **OK** if it does.",
                                                 pending_));
        pendingColumn->addWidget(waitingIndicator(pending_));
        column->addWidget(pending_);
    } else {
        column->addWidget(secondaryMarkup("In Login Items & Extensions, switch to **By Category**, click the "
                                          "**\u24D8** next to **Network Extensions**, then toggle on Mirelane "
                                          "Network Filter.",
                                          left));
    }
    statusRow_ = statusLine(statusMark_, status_, "extensionStatus", left);
    column->addWidget(statusRow_);
    open_ = new QPushButton(security ? "Open Endpoint Security Extensions" : "Open Network Extensions", left);
    open_->setObjectName("openExtensionSettings");
    connect(open_, &QPushButton::clicked, this, [this] {
        if (security_) model_.openEndpointSecuritySettings();
        else model_.openNetworkExtensionSettings();
    });
    column->addWidget(open_, 0, Qt::AlignLeft);
    column->addStretch(1);
    columns->addWidget(left, 0, Qt::AlignTop);

    auto* right = new QWidget(this);
    right->setFixedWidth(360);
    auto* pictures = new QVBoxLayout(right);
    pictures->setContentsMargins(0, 0, 0, 0);
    pictures->setSpacing(8);
    if (auto* shot = wizardparts::screenshot(model_, "extensions-categories", 360, 260, right)) {
        pictures->addWidget(shot, 0, Qt::AlignHCenter);
    }
    auto* chevron = mirelane::symbolLabel("chevron.down", kSecondary, font().pointSizeF() + 2, right);
    pictures->addWidget(chevron, 0, Qt::AlignHCenter);
    const std::string toggle = security ? "endpoint-security-extension-toggle" : "network-extension-toggle";
    if (auto* shot = wizardparts::screenshot(model_, toggle, 360, 260, right)) pictures->addWidget(shot, 0, Qt::AlignHCenter);
    pictures->addStretch(1);
    columns->addWidget(right, 0, Qt::AlignTop);
    refresh();
}

void ExtensionSettingsStep::refresh() {
    const auto& s = model_.state();
    bool done = false;
    if (security_) {
        instructions_->setVisible(s.execwardenDialogReady);
        pending_->setVisible(!s.execwardenDialogReady);
        statusRow_->setVisible(s.execwardenEnabled);
        showSymbol(statusMark_, "checkmark.circle.fill", kGreen, status_->font().pointSizeF());
        status_->setText("App Launch Guard enabled");
        setColor(status_, kGreen);
        done = s.execwardenEnabled;
    } else {
        statusRow_->setVisible(s.filterEnabled || s.networkExtensionEnabled);
        if (s.filterEnabled) {
            showSymbol(statusMark_, "checkmark.circle.fill", kGreen, status_->font().pointSizeF());
            status_->setText("Web filtering is on");
            setColor(status_, kGreen);
        } else {
            showSymbol(statusMark_, "clock.fill", kSecondary, status_->font().pointSizeF());
            status_->setText("Extension approved \u2014 turning on the filter\u2026");
            setColor(status_, kSecondary);
        }
        done = s.networkExtensionEnabled && s.filterEnabled;
    }
    open_->setProperty("prominent", !done);
    open_->setStyleSheet(done ? QString(kBorderedStyle) : prominentStyle());
    setButtonSymbol(open_, "arrow.up.right.square", done ? open_->palette().color(QPalette::ButtonText) : QColor(Qt::white),
                    open_->font().pointSizeF());
}

// --- fullDiskAccess -------------------------------------------------------------

FullDiskAccessStep::FullDiskAccessStep(SetupWizardVM& model, QWidget* parent)
    : WizardStepContent(parent), model_(model) {
    setObjectName("fullDiskAccessStep");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    auto* row = new QHBoxLayout();
    row->setSpacing(24);
    auto* left = new QWidget(this);
    left->setMaximumWidth(280);
    auto* leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(0, 0, 0, 0);
    leftColumn->setSpacing(16);
    leftColumn->addWidget(title("Let Mirelane detect app launches", left));
    leftColumn->addWidget(secondaryMarkup("Turn on **Mirelane App Launch Guard** under Full Disk Access in System "
                                          "Settings \u2014 that's how macOS lets it see which apps your child opens.",
                                          left));
    auto* without = plain("Without this, blocked apps can still open \u2014 but network blocking (Chrome, Discord, "
                          "Roblox) and browser lockdown still work.",
                          left);
    resizeFont(without, -2);
    setColor(without, kSecondary);
    leftColumn->addWidget(without);
    auto* rows = new QVBoxLayout();
    rows->setSpacing(4);
    rows->addWidget(statusLine(sysextMark_, sysextRow_, "sysextRow", left));
    rows->addWidget(statusLine(fdaMark_, fdaRow_, "fdaRow", left));
    checking_ = new QWidget(left);
    checking_->setObjectName("fdaChecking");
    auto* checkingRow = new QHBoxLayout(checking_);
    checkingRow->setContentsMargins(0, 0, 0, 0);
    checkingRow->setSpacing(6);
    auto* bar = new QProgressBar(checking_);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(17, 5);
    checkingRow->addWidget(bar);
    auto* checkingText =
        plain("Checking\u2026 macOS may take a moment to relaunch the extension after FDA is granted.", checking_);
    resizeFont(checkingText, -2);
    setColor(checkingText, kSecondary);
    checkingRow->addWidget(checkingText, 1);
    rows->addWidget(checking_);
    leftColumn->addLayout(rows);
    granted_ = markedLabel("checkmark.seal.fill", kGreen, "App launch blocking active", left, "fdaGranted");
    leftColumn->addWidget(granted_);
    open_ = new QPushButton("Open Full Disk Access Settings", left);
    open_->setObjectName("openFullDiskAccess");
    open_->setStyleSheet(prominentStyle());
    setButtonSymbol(open_, "arrow.up.right.square", Qt::white, open_->font().pointSizeF());
    connect(open_, &QPushButton::clicked, this, [this] { model_.openFullDiskAccessSettings(); });
    leftColumn->addWidget(open_, 0, Qt::AlignLeft);
    row->addWidget(left, 0, Qt::AlignVCenter);
    // This picture has no light variant.
    picture_ = wizardparts::screenshot(model_, "fda-toggle", 360, 300, this, false);
    if (picture_) row->addWidget(picture_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    column->addLayout(row);

    auto* box = new QFrame(this);
    box->setObjectName("extensionDiagnostic");
    box->setFixedWidth(600);
    box->setStyleSheet("QFrame#extensionDiagnostic { border: 1px solid rgba(128,128,128,64); border-radius: 6px; }");
    diagnostic_ = new QVBoxLayout(box);
    diagnostic_->setContentsMargins(8, 8, 8, 8);
    diagnostic_->setSpacing(4);
    auto* heading = plain("Extension diagnostic", box);
    resizeFont(heading, -2, QFont::DemiBold);
    setColor(heading, kSecondary);
    diagnostic_->addWidget(heading);
    column->addWidget(box, 0, Qt::AlignLeft);
    column->addStretch(1);
    refresh();
}

void FullDiskAccessStep::refresh() {
    const auto& s = model_.state();
    showSymbol(sysextMark_, s.fdaSysextEnabled ? "checkmark.circle.fill" : "xmark.circle",
               s.fdaSysextEnabled ? kGreen : kRed, sysextRow_->font().pointSizeF());
    sysextRow_->setText(QString("Sysext enabled in Login Items: ") + (s.fdaSysextEnabled ? "Yes" : "No"));
    setColor(sysextRow_, s.fdaSysextEnabled ? kGreen : kRed);
    showSymbol(fdaMark_, s.fdaGranted ? "checkmark.circle.fill" : "xmark.circle", s.fdaGranted ? kGreen : kRed,
               fdaRow_->font().pointSizeF());
    fdaRow_->setText(QString("Full Disk Access: ") + (s.fdaGranted ? "Granted" : "Not granted"));
    setColor(fdaRow_, s.fdaGranted ? kGreen : kRed);
    checking_->setVisible(!s.fdaGranted && s.fdaSettingsOpened);
    granted_->setVisible(s.fdaGranted);
    open_->setVisible(!s.fdaGranted);
    if (picture_) picture_->setVisible(!s.fdaGranted);
    rebuildDiagnostic();
}

void FullDiskAccessStep::rebuildDiagnostic() {
    std::vector<SetupWizardVM::DiagnosticLine> lines;
    for (const auto& row : model_.state().fdaDiagnosticRows) lines.push_back(SetupWizardVM::diagnosticLine(row));
    // Rebuilt only when a line changed: the rows come every second.
    if (lines == shown_ && diagnostic_->count() == static_cast<int>(lines.size()) + 1) return;
    // Everything after the heading is rebuilt.
    while (diagnostic_->count() > 1) {
        QLayoutItem* item = diagnostic_->takeAt(1);
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    QWidget* box = diagnostic_->parentWidget();
    for (const auto& line : lines) {
        auto* row = new QWidget(box);
        row->setObjectName("diagnosticLine");
        row->setProperty("ok", line.ok);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* mark = mirelane::symbolLabel(line.ok ? "checkmark.circle.fill" : "exclamationmark.triangle.fill",
                                           line.ok ? kGreen : kOrange, row->font().pointSizeF(), row);
        mark->setObjectName("diagnosticMark");
        layout->addWidget(mark, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(1);
        auto* name = plain(line.name, row);
        resizeFont(name, -2, QFont::Medium);
        texts->addWidget(name);
        auto* detail = plain(line.detail, row);
        resizeFont(detail, -3);
        setColor(detail, kSecondary);
        detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(detail);
        auto* status = plain(line.status, row);
        status->setObjectName("diagnosticStatus");
        resizeFont(status, -3);
        setColor(status, line.ok ? kSecondary : kOrange);
        texts->addWidget(status);
        layout->addLayout(texts, 1);
        diagnostic_->addWidget(row);
    }
    shown_ = std::move(lines);
}

// --- browser --------------------------------------------------------------------

BrowserStep::BrowserStep(const SetupWizardVM& model, QWidget* parent) : WizardStepContent(parent), model_(model) {
    setObjectName("browserStep");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    column->addWidget(stepSymbol("globe", 40, this), 0, Qt::AlignHCenter);
    auto* heading = title("Browser Protection", this);
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    text_ = plain("", this);
    text_->setObjectName("browserStepLine");
    text_->setAlignment(Qt::AlignHCenter);
    setColor(text_, kSecondary);
    column->addWidget(text_, 0, Qt::AlignHCenter);
    auto* lines = new QWidget(this);
    list_ = new QVBoxLayout(lines);
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(8);
    for (const Phrase line : {Phrase::browserStepLockdown, Phrase::browserStepOthers}) {
        list_->addWidget(markedLabel("checkmark.circle.fill", kGreen, phrase(line), lines));
    }
    column->addWidget(lines, 0, Qt::AlignHCenter);
    column->addStretch(1);
    refresh();
}

// The Family DNS line and the browsers' line follow the daemon's health
// while the step is shown: nothing claims Family DNS while it is off.
void BrowserStep::refresh() {
    const std::optional<bool> on = model_.familyDNSOn();
    if (dns_ && shownDNS_ == on) return;
    shownDNS_ = on;
    text_->setText(QString::fromStdString(phrase(on == false ? Phrase::browserStepLineWithoutDns
                                                             : Phrase::browserStepLine)));
    fixWidth(text_, 560);
    QWidget* parent = list_->parentWidget();
    QWidget* dns = nullptr;
    if (on == false) {
        dns = markedLabel("exclamationmark.triangle.fill", kOrange,
                          "Family DNS is off — browser traffic isn't filtered by family-safe DNS yet", parent);
    } else {
        dns = markedLabel(on ? "checkmark.circle.fill" : "info.circle", on ? kGreen : kSecondary,
                          phrase(Phrase::browserStepDns), parent);
    }
    dns->setObjectName("browserStepDns");
    if (dns_) {
        // The layout hands back the item that held the old line: it is ours
        // to free, with the line.
        delete list_->replaceWidget(dns_, dns);
        delete dns_;
    } else {
        list_->insertWidget(0, dns);
    }
    dns_ = dns;
}

}  // namespace mirelane
