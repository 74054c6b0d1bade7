#include "Mirelane/views/setupwizard/PairingStep.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/setupwizard/QRCodeView.h"

namespace mirelane {

namespace {

constexpr int kCodeSide = 200;
constexpr int kAppCodeSide = 80;

QLabel* textLabel(const QString& text, QWidget* parent, double pointDelta = 0, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() + pointDelta);
    font.setWeight(weight);
    label->setFont(font);
    return label;
}

void setColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

const QColor kSecondary(92, 92, 96);
const QColor kGreen(22, 104, 44);

QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() - 2);
    button->setFont(font);
    button->setStyleSheet("QPushButton { border: none; color: rgb(0,88,184); padding: 2px; }");
    return button;
}

}  // namespace

PairingStep::PairingStep(SetupWizardVM& model, QWidget* parent)
    : WizardStepContent(parent), model_(model), vm_(model, [](const std::string& code) {
          QClipboard* clipboard = QGuiApplication::clipboard();
          clipboard->clear();
          clipboard->setText(QString::fromStdString(code));
      }) {
    setObjectName("pairingStep");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    buildUnpaired();
    buildPaired();
    column->addWidget(unpaired_);
    column->addWidget(paired_);
    buildAlert();
    vm_.onPairingStepAppear();
    refresh();
}

PairingStep::~PairingStep() = default;

void PairingStep::buildUnpaired() {
    unpaired_ = new QWidget(this);
    unpaired_->setObjectName("unpairedScreen");
    auto* column = new QVBoxLayout(unpaired_);
    column->setSpacing(16);
    column->setAlignment(Qt::AlignHCenter);

    column->addWidget(symbolLabel("qrcode", accentColor(), 48, unpaired_), 0, Qt::AlignHCenter);

    auto* title = textLabel("Pair with Parent's Phone", unpaired_, 6, QFont::DemiBold);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    auto* line = textLabel(QString::fromStdString(phrase(Phrase::pairScanLine)), unpaired_);
    line->setAlignment(Qt::AlignHCenter);
    setColor(line, kSecondary);
    column->addWidget(line);

    codeArea_ = new QWidget(unpaired_);
    codeArea_->setObjectName("pairingCodeArea");
    codeArea_->setFixedSize(kCodeSide, kCodeSide);
    codeAreaLayout_ = new QVBoxLayout(codeArea_);
    codeAreaLayout_->setContentsMargins(0, 0, 0, 0);
    progress_ = new QWidget(codeArea_);
    auto* progressColumn = new QVBoxLayout(progress_);
    progressColumn->addStretch(1);
    auto* spinner = new QProgressBar(progress_);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(120);
    progressColumn->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* generating = textLabel("Generating pairing code\u2026", progress_, -2);
    generating->setAlignment(Qt::AlignHCenter);
    progressColumn->addWidget(generating);
    progressColumn->addStretch(1);
    codeAreaLayout_->addWidget(progress_);
    column->addWidget(codeArea_, 0, Qt::AlignHCenter);

    auto* waiting = textLabel("Waiting for your phone\u2026", unpaired_, -2);
    waiting->setAlignment(Qt::AlignHCenter);
    setColor(waiting, kSecondary);
    column->addWidget(waiting);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(14);
    buttons->addStretch(1);
    textButton_ = linkButton(QString(), unpaired_);
    textButton_->setObjectName("pairingTextButton");
    pairLaterButton_ = linkButton(QString::fromStdString(phrase(Phrase::pairLaterButton)), unpaired_);
    setButtonSymbol(pairLaterButton_, "menubar.dock.rectangle", accentColor(), pairLaterButton_->font().pointSizeF());
    pairLaterButton_->setObjectName("pairLaterButton");
    buttons->addWidget(textButton_);
    buttons->addWidget(pairLaterButton_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    connect(textButton_, &QPushButton::clicked, this, [this] { vm_.toggleTextFallback(); });
    connect(pairLaterButton_, &QPushButton::clicked, this, [this] { vm_.pairLaterClicked(); });

    textBox_ = new QWidget(unpaired_);
    textBox_->setObjectName("pairingTextBox");
    auto* box = new QVBoxLayout(textBox_);
    box->setSpacing(6);
    box->setContentsMargins(0, 0, 0, 0);
    auto* hint = new QLabel(textBox_);
    // Fixed markup only: the bold run of the localisable text.
    hint->setTextFormat(Qt::RichText);
    hint->setText(QString::fromStdString(phrase(Phrase::pairTextHint)));
    QFont hintFont = hint->font();
    hintFont.setPointSizeF(hintFont.pointSizeF() - 2);
    hint->setFont(hintFont);
    setColor(hint, kSecondary);
    box->addWidget(hint, 0, Qt::AlignHCenter);
    // The code itself is never shown: some 400 characters cannot be read off
    // a screen and typed. It goes to the clipboard, to be sent to the phone.
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setFixedWidth(440);
    hint->setMinimumHeight(hint->heightForWidth(440));
    copyButton_ = new QPushButton(textBox_);
    copyButton_->setObjectName("copyPairingCode");
    copyButton_->setDefault(false);
    box->addWidget(copyButton_, 0, Qt::AlignHCenter);
    connect(copyButton_, &QPushButton::clicked, this, [this] {
        if (const auto code = vm_.textFallbackCode()) vm_.copyPairingCode(*code);
        copyButton_->setText(QString::fromStdString(vm_.copyButtonLabel()));
    });
    column->addWidget(textBox_);

    auto* divider = new QFrame(unpaired_);
    divider->setFrameShape(QFrame::HLine);
    divider->setMaximumWidth(320);
    divider->setMinimumWidth(320);
    column->addWidget(divider, 0, Qt::AlignHCenter);

    auto* appBlock = new QWidget(unpaired_);
    auto* appColumn = new QVBoxLayout(appBlock);
    appColumn->setSpacing(8);
    auto* noApp = textLabel(QString::fromStdString(phrase(Phrase::pairNoApp)), appBlock, -2);
    noApp->setAlignment(Qt::AlignHCenter);
    setColor(noApp, kSecondary);
    appColumn->addWidget(noApp);
    auto* appRow = new QHBoxLayout();
    appRow->setSpacing(12);
    appRow->addStretch(1);
    appCode_ = new QRCodeView(QByteArray(PairingStepVM::kAppPageURL), appBlock);
    appCode_->setObjectName("appPageCode");
    appCode_->setFixedSize(kAppCodeSide, kAppCodeSide);
    appRow->addWidget(appCode_);
    auto* appTexts = new QWidget(appBlock);
    appTexts->setFixedWidth(200);
    auto* appTextColumn = new QVBoxLayout(appTexts);
    appTextColumn->setSpacing(4);
    appTextColumn->setContentsMargins(0, 0, 0, 0);
    appTextColumn->addWidget(textLabel("Scan to install Mirelane", appTexts, -2, QFont::Medium));
    auto* point = textLabel("Point your phone's camera here, then come back and scan the pairing code above.",
                            appTexts, -3);
    setColor(point, kSecondary);
    appTextColumn->addWidget(point);
    appRow->addWidget(appTexts);
    appRow->addStretch(1);
    appColumn->addLayout(appRow);
    column->addWidget(appBlock);
}

void PairingStep::buildPaired() {
    paired_ = new QWidget(this);
    paired_->setObjectName("pairedScreen");
    auto* column = new QVBoxLayout(paired_);
    column->setSpacing(16);
    auto* badge = new QLabel(paired_);
    badge->setObjectName("pairedBadge");
    badge->setFixedSize(96, 96);
    badge->setAlignment(Qt::AlignCenter);
    badge->setStyleSheet("QLabel#pairedBadge { background: rgba(22,104,44,38); border-radius: 48px; }");
    // The mark fills most of the circle, as the system's symbol at its size does.
    badge->setPixmap(symbolPixmap("checkmark.circle.fill", kGreen, 64));
    badge->setProperty("symbol", "checkmark.circle.fill");
    column->addWidget(badge, 0, Qt::AlignHCenter);
    auto* title = textLabel("Paired successfully", paired_, 6, QFont::DemiBold);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addStretch(1);
    parentEmoji_ = textLabel(QString(), paired_, 3);
    parentEmoji_->setObjectName("parentEmoji");
    parentEmoji_->setWordWrap(false);
    parentName_ = textLabel(QString(), paired_, -1);
    parentName_->setObjectName("parentName");
    parentName_->setWordWrap(false);
    setColor(parentName_, kSecondary);
    row->addWidget(parentEmoji_);
    row->addWidget(parentName_);
    row->addStretch(1);
    column->addLayout(row);
    auto* line = textLabel(QString::fromStdString(phrase(Phrase::pairDoneLine)), paired_);
    setColor(line, kSecondary);
    column->addWidget(wizard::centred(line, 380, paired_));
    column->addStretch(1);
}

void PairingStep::buildAlert() {
    // Over the whole step, as a sheet-like alert: the step dimmed behind it.
    alert_ = new QWidget(this);
    alert_->setObjectName("pairLaterAlert");
    alert_->setAttribute(Qt::WA_StyledBackground);
    alert_->setStyleSheet("QWidget#pairLaterAlert { background: rgba(0,0,0,60); }");
    auto* outer = new QVBoxLayout(alert_);
    outer->setAlignment(Qt::AlignCenter);
    auto* box = new QFrame(alert_);
    box->setObjectName("pairLaterBox");
    box->setFixedWidth(300);
    box->setStyleSheet("QFrame#pairLaterBox { background: rgb(246,246,246); border-radius: 12px; }");
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(18, 18, 18, 14);
    column->setSpacing(10);
    auto* title = textLabel(QString::fromStdString(phrase(Phrase::pairLaterTitle)), box, 0, QFont::Bold);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    auto* message = textLabel(QString::fromStdString(phrase(Phrase::pairLaterMessage)), box, -2);
    message->setAlignment(Qt::AlignHCenter);
    column->addWidget(message);
    alertPairLater_ = new QPushButton("Pair later", box);
    alertPairLater_->setObjectName("alertPairLater");
    alertPairLater_->setStyleSheet("QPushButton { color: rgb(176,32,28); padding: 5px; }");
    alertStayHere_ = new QPushButton("Stay here", box);
    alertStayHere_->setObjectName("alertStayHere");
    alertStayHere_->setDefault(true);
    column->addWidget(alertPairLater_);
    column->addWidget(alertStayHere_);
    outer->addWidget(box);
    connect(alertPairLater_, &QPushButton::clicked, this, [this] { vm_.pairLaterConfirmed(); });
    connect(alertStayHere_, &QPushButton::clicked, this, [this] { vm_.stayHere(); });
    alert_->hide();
}

void PairingStep::resizeEvent(QResizeEvent* event) {
    WizardStepContent::resizeEvent(event);
    alert_->setGeometry(rect());
}

void PairingStep::refresh() {
    const auto parent = vm_.pairedParent();
    unpaired_->setVisible(!parent);
    paired_->setVisible(parent.has_value());
    if (parent) {
        parentEmoji_->setVisible(parent->emoji.has_value());
        parentEmoji_->setText(parent->emoji ? QString::fromStdString(*parent->emoji) : QString());
        parentName_->setText(QString::fromStdString(parent->name));
    }

    const auto& data = model_.state().pairingQRData;
    const bool showCode = vm_.showsCode();
    if (showCode && codeShown_ != data) {
        delete code_;
        code_ = new QRCodeView(QByteArray(data->data(), static_cast<qsizetype>(data->size())), codeArea_);
        code_->setObjectName("pairingCode");
        // A long pairing code needs more room than the frame's 200 points on
        // a screen without scaling.
        const int side = code_->readableSide(kCodeSide, devicePixelRatioF());
        codeArea_->setFixedSize(side, side);
        codeAreaLayout_->addWidget(code_);
        codeShown_ = data;
    }
    progress_->setVisible(!showCode);
    if (code_) code_->setVisible(showCode);

    textButton_->setText(buttonText(vm_.textButtonLabel()));
    setButtonSymbol(textButton_, "doc.text", accentColor(), textButton_->font().pointSizeF());
    const auto text = vm_.textFallbackCode();
    textBox_->setVisible(text.has_value());
    copyButton_->setText(QString::fromStdString(vm_.copyButtonLabel()));

    // The alert belongs to the unpaired screen.
    const bool alert = vm_.confirmingPairLater() && !parent;
    alert_->setVisible(alert);
    if (alert) {
        alert_->setGeometry(rect());
        alert_->raise();
    }
}

}  // namespace mirelane
