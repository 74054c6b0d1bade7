#include "Mirelane/views/mainwindow/SystemExtensionsCard.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/views/CardParts.h"

namespace mirelane {

namespace {

using C = CardVM::Colour;

const char* kProminentStyle =
    "QPushButton { background: rgb(0,88,184); color: white; border: none; border-radius: 4px; padding: 2px 8px; }";
const char* kSecondaryStyle = "color: rgb(92,92,96);";

QString colourText(C colour) {
    switch (colour) {
    case C::secondary: return "rgb(92,92,96)";
    case C::yellow: return "rgb(113,88,0)";
    case C::orange: return "rgb(150,60,0)";
    case C::red: return "rgb(176,32,28)";
    case C::green: return "rgb(22,104,44)";
    }
    return "rgb(92,92,96)";
}

const char* colourName(C colour) {
    switch (colour) {
    case C::secondary: return "secondary";
    case C::yellow: return "yellow";
    case C::orange: return "orange";
    case C::red: return "red";
    case C::green: return "green";
    }
    return "secondary";
}

QLabel* plainLabel(QWidget* parent, const char* objectName, double sizeDelta = 0) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    if (sizeDelta != 0) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() + sizeDelta);
        label->setFont(font);
    }
    return label;
}

QLabel* mono(QLabel* label) {
    QFont font = label->font();
    font.setStyleHint(QFont::Monospace);
    font.setFamily("monospace");
    label->setFont(font);
    return label;
}

QProgressBar* smallSpinner(QWidget* parent) {
    auto* spinner = new QProgressBar(parent);
    spinner->setObjectName("spinner");
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 8);
    return spinner;
}

QPushButton* smallButton(const QString& text, bool prominent, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() - 1.5);
    button->setFont(font);
    if (prominent) button->setStyleSheet(kProminentStyle);
    return button;
}

// A version column: title, value and, when present and not empty, the hash.
QWidget* column(const char* title, QLabel*& value, QLabel*& hash, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* heading = plainLabel(box, "columnTitle", -2.5);
    heading->setText(title);
    heading->setStyleSheet(kSecondaryStyle);
    value = mono(plainLabel(box, "columnValue", -1.5));
    hash = mono(plainLabel(box, "columnHash", -2.5));
    hash->setStyleSheet(kSecondaryStyle);
    layout->addWidget(heading);
    layout->addWidget(value);
    layout->addWidget(hash);
    return box;
}

}  // namespace

SystemExtensionsCard::SystemExtensionsCard(CardVM::Environment environment, QWidget* parent) : QFrame(parent) {
    if (!environment.copyToClipboard) {
        environment.copyToClipboard = [](const std::string& text) {
            QClipboard* clipboard = QApplication::clipboard();
            clipboard->clear();
            clipboard->setText(QString::fromStdString(text));
        };
    }
    model_ = std::make_unique<CardVM>(std::move(environment));
    setObjectName("systemExtensionsCard");
    setStyleSheet("#systemExtensionsCard { background: palette(base); border: 1px solid rgba(128,128,128,38); "
                  "border-radius: 10px; }");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    auto* title = plainLabel(header, "cardTitle", -0.5);
    title->setText(QString::fromStdString(phrase(Phrase::servicesCardTitle)));
    cardHeaderRow(new QHBoxLayout(header), title);
    column->addWidget(header);
    column->addWidget(cardDivider(this));

    loading_ = new QWidget(this);
    loading_->setObjectName("cardLoading");
    auto* loadingRow = new QHBoxLayout(loading_);
    loadingRow->setContentsMargins(12, 12, 12, 12);
    loadingRow->setSpacing(6);
    loadingRow->addWidget(smallSpinner(loading_));
    auto* loadingText = plainLabel(loading_, "loadingText", -1.5);
    loadingText->setText(CardVM::kLoading);
    loadingText->setStyleSheet(kSecondaryStyle);
    loadingRow->addWidget(loadingText);
    loadingRow->addStretch(1);
    column->addWidget(loading_);

    body_ = new QVBoxLayout();
    body_->setContentsMargins(0, 0, 0, 0);
    body_->setSpacing(0);
    column->addLayout(body_);
    // Given more height than it needs, the card keeps its parts together at the top.
    column->addStretch(1);

    model_->addObserver([this] { render(); });
    render();
}

SystemExtensionsCard::~SystemExtensionsCard() = default;

void SystemExtensionsCard::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    model_->onAppear();
}

void SystemExtensionsCard::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    model_->onDisappear();
}

SystemExtensionsCard::Block SystemExtensionsCard::makeBlock(const CardVM::Row& row, QWidget* parent) {
    Block b;
    b.block = new QWidget(parent);
    b.block->setObjectName("extensionBlock");
    b.block->setProperty("identifier", QString::fromStdString(row.identifier));
    auto* layout = new QVBoxLayout(b.block);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(6);

    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(6);
    b.name = plainLabel(b.block, "extensionName", -1.5);
    QFont bold = b.name->font();
    bold.setWeight(QFont::DemiBold);
    b.name->setFont(bold);
    b.name->setText(QString::fromStdString(row.name));
    titleRow->addWidget(b.name);
    titleRow->addStretch(1);
    b.dot = new QLabel(b.block);
    b.dot->setObjectName("stateDot");
    b.dot->setFixedSize(8, 8);
    titleRow->addWidget(b.dot);
    b.spinner = smallSpinner(b.block);
    titleRow->addWidget(b.spinner);
    b.state = plainLabel(b.block, "stateLabel", -2.5);
    titleRow->addWidget(b.state);
    layout->addLayout(titleRow);

    auto* versions = new QHBoxLayout();
    versions->setSpacing(12);
    versions->addWidget(column(CardVM::kBundled, b.bundled, b.bundledHash, b.block), 0, Qt::AlignTop);
    versions->addWidget(column(CardVM::kRunning, b.running, b.runningHash, b.block), 0, Qt::AlignTop);
    b.bundled->setText(QString::fromStdString(row.bundled));
    const bool bundledHash = row.bundledHash && !row.bundledHash->empty();
    b.bundledHash->setText(bundledHash ? QString::fromStdString(*row.bundledHash) : QString());
    b.bundledHash->setVisible(bundledHash);
    b.running->setText(QString::fromStdString(row.running.value_or(CardVM::kNoRunningBuild)));
    const bool runningHash = row.runningHash && !row.runningHash->empty();
    b.runningHash->setText(runningHash ? QString::fromStdString(*row.runningHash) : QString());
    b.runningHash->setVisible(runningHash);
    versions->addStretch(1);
    const CardVM::Action action = CardVM::action(row.state);
    if (const auto title = CardVM::actionTitle(action)) {
        b.action = smallButton(QString::fromStdString(*title), true, b.block);
        b.action->setObjectName("actionButton");
        CardVM* vm = model_.get();
        const std::string identifier = row.identifier;
        connect(b.action, &QPushButton::clicked, this, [vm, action, identifier] {
            if (action == CardVM::Action::retry) vm->retry(identifier);
            else vm->openSettings(identifier);
        });
        versions->addWidget(b.action, 0, Qt::AlignVCenter);
    }
    layout->addLayout(versions);

    if (row.state == ExtensionApprovalState::activationFailed && row.errorDetail) {
        b.errorBox = new QWidget(b.block);
        b.errorBox->setObjectName("errorBox");
        b.errorBox->setAttribute(Qt::WA_StyledBackground, true);
        b.errorBox->setStyleSheet("#errorBox { background: rgba(176,32,28,20); border-radius: 6px; }");
        auto* box = new QVBoxLayout(b.errorBox);
        box->setContentsMargins(8, 8, 8, 8);
        box->setSpacing(4);
        b.errorText = plainLabel(b.errorBox, "errorText", -2.5);
        b.errorText->setText(QString::fromStdString(CardVM::errorSentence(row)));
        b.errorText->setWordWrap(true);
        b.errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
        b.errorText->setStyleSheet("color: rgb(176,32,28);");
        box->addWidget(b.errorText);
        auto* buttons = new QHBoxLayout();
        buttons->setSpacing(8);
        b.copy = smallButton(CardVM::kCopyDiagnosticInfo, false, b.errorBox);
        b.copy->setObjectName("copyButton");
        b.retry = smallButton(CardVM::kRetry, true, b.errorBox);
        b.retry->setObjectName("retryButton");
        buttons->addWidget(b.copy);
        buttons->addWidget(b.retry);
        buttons->addStretch(1);
        box->addLayout(buttons);
        CardVM* vm = model_.get();
        const std::string identifier = row.identifier;
        connect(b.copy, &QPushButton::clicked, this, [vm, identifier] { vm->copyDiagnosticInfo(identifier); });
        connect(b.retry, &QPushButton::clicked, this, [vm, identifier] { vm->retry(identifier); });
        layout->addWidget(b.errorBox);
    }
    return b;
}

void SystemExtensionsCard::render() {
    const auto& rows = model_->rows();
    loading_->setVisible(rows.empty());
    if (rows != shown_) {
        // Every refresh brings new rows: the blocks are drawn afresh. The old
        // ones go once control is back in the event loop (a click may be on one).
        shown_ = rows;
        blocks_.clear();
        if (content_) {
            content_->hide();
            content_->deleteLater();
        }
        content_ = new QWidget(this);
        content_->setObjectName("cardRows");
        auto* layout = new QVBoxLayout(content_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i > 0) layout->addWidget(cardDivider(content_));
            blocks_.push_back(makeBlock(rows[i], content_));
            layout->addWidget(blocks_.back().block);
        }
        body_->addWidget(content_);
    }
    renderLooks();
}

void SystemExtensionsCard::renderLooks() {
    const auto& rows = model_->rows();
    for (std::size_t i = 0; i < rows.size() && i < blocks_.size(); ++i) {
        const CardVM::Row& row = rows[i];
        Block& b = blocks_[i];
        const bool retrying = model_->isRetrying(row.identifier);
        const CardVM::Look look = CardVM::look(row.state, retrying);
        const bool dot = look.marker == CardVM::Marker::dot;
        b.dot->setVisible(dot);
        b.dot->setStyleSheet(QString("background: %1; border-radius: 4px;").arg(colourText(look.colour)));
        b.dot->setProperty("colour", colourName(look.colour));
        b.spinner->setVisible(!dot);
        b.state->setText(QString::fromStdString(look.label));
        b.state->setStyleSheet(QString("color: %1;").arg(colourText(look.colour)));
        b.state->setProperty("colour", colourName(look.colour));
        if (b.errorBox) b.errorBox->setVisible(CardVM::showsErrorBox(row, retrying));
    }
}

}  // namespace mirelane
