#include "Mirelane/views/mainwindow/ParentsStrip.h"

#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "Mirelane/viewmodels/mainwindow/PairedParents.h"
#include "Mirelane/views/SystemSymbols.h"

namespace mirelane {

namespace {

QLabel* plainLabel(const std::string& text, const char* objectName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(text));
    return label;
}

}  // namespace

ParentKeyPopover::ParentKeyPopover(const AppState::PairedParentInfo& parent, const std::string& label, QWidget* owner)
    : QFrame(owner, Qt::Popup), publicKey_(parent.publicKeyBase64) {
    setObjectName("parentKeyPopover");
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);

    auto* heading = new QHBoxLayout();
    heading->setSpacing(6);
    heading->addWidget(plainLabel(parentEmoji(parent), "popoverEmoji", this));
    QLabel* name = plainLabel(label, "popoverName", this);
    QFont semibold = name->font();
    semibold.setWeight(QFont::DemiBold);
    name->setFont(semibold);
    heading->addWidget(name);
    heading->addStretch(1);
    column->addLayout(heading);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet("color: rgba(128,128,128,80);");
    column->addWidget(line);

    QLabel* caption = plainLabel("Public key", "popoverKeyCaption", this);
    caption->setFont(styledFont(caption->font(), TextStyle::caption));
    caption->setStyleSheet("color: rgb(92,92,96);");
    column->addWidget(caption);

    // A read-only text box: the key breaks anywhere (base64 has no spaces),
    // stays selectable whole, and shows at most four lines.
    key_ = new QTextEdit(this);
    key_->setObjectName("popoverKey");
    key_->setReadOnly(true);
    key_->setAcceptRichText(false);
    key_->setFrameShape(QFrame::NoFrame);
    key_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    key_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    key_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    key_->setWordWrapMode(QTextOption::WrapAnywhere);
    key_->viewport()->setAutoFillBackground(false);
    QFont mono = styledFont(key_->font(), TextStyle::caption);
    mono.setFamily("monospace");
    mono.setStyleHint(QFont::Monospace);
    key_->setFont(mono);
    key_->document()->setDefaultFont(mono);
    key_->setPlainText(QString::fromStdString(publicKey_));
    key_->setFixedWidth(kKeyWidth);
    QTextDocument* document = key_->document();
    document->setTextWidth(kKeyWidth);
    // The whole key when it fits in four lines, else down to the fourth
    // line's bottom, as the document itself lays the lines out.
    double height = document->size().height();
    const QTextBlock block = document->firstBlock();
    if (const QTextLayout* layout = block.layout(); layout && layout->lineCount() > kKeyLines) {
        const double top = document->documentLayout()->blockBoundingRect(block).top();
        height = top + layout->lineAt(kKeyLines - 1).rect().bottom() + document->documentMargin();
    }
    key_->setFixedHeight(static_cast<int>(std::ceil(height)));
    column->addWidget(key_);

    copy_ = new QPushButton("Copy", this);
    copy_->setObjectName("copyKeyButton");
    copy_->setFont(styledFont(copy_->font(), TextStyle::caption));
    QObject::connect(copy_, &QPushButton::clicked, this, [this] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(QString::fromStdString(publicKey_));
    });
    column->addWidget(copy_, 0, Qt::AlignLeft);
}

void ParentKeyPopover::openBelow(QWidget* anchor) {
    adjustSize();
    const QPoint below = anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height()));
    move(below.x() - width() / 2, below.y() + 4);
    show();
}

void ParentKeyPopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    if (onClose_) onClose_();
}

ParentsStrip::ParentsStrip(const std::vector<AppState::PairedParentInfo>& parents,
                           const std::optional<std::string>& selectedKey, Select select, QWidget* parent)
    : QWidget(parent), select_(std::move(select)) {
    setObjectName("parentsStripContent");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(24, 6, 24, 6);
    row->setSpacing(8);
    QLabel* title = plainLabel(kPairedWithLabel, "pairedWithLabel", this);
    title->setFont(styledFont(title->font(), TextStyle::caption));
    title->setStyleSheet("color: rgb(92,92,96);");
    row->addWidget(title);

    const std::vector<ParentBadge> badges = parentBadges(parents);
    for (std::size_t i = 0; i < badges.size(); ++i) {
        const ParentBadge& badge = badges[i];
        // A button with two plain labels: the emoji, then the name.
        auto* button = new QPushButton(this);
        button->setObjectName("parentBadge");
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTip(kParentBadgeTooltip);
        button->setStyleSheet("QPushButton#parentBadge { background: rgba(0,88,184,31); border: none; "
                              "border-radius: 10px; padding: 3px 8px; }");
        auto* inner = new QHBoxLayout(button);
        inner->setContentsMargins(8, 3, 8, 3);
        inner->setSpacing(5);
        QLabel* emoji = plainLabel(badge.emoji, "parentBadgeEmoji", button);
        emoji->setVisible(!badge.emoji.empty());
        inner->addWidget(emoji);
        QLabel* name = plainLabel(badge.label, "parentBadgeLabel", button);
        name->setFont(styledFont(name->font(), TextStyle::caption));
        inner->addWidget(name);
        for (QLabel* label : {emoji, name}) label->setAttribute(Qt::WA_TransparentForMouseEvents);
        button->setMinimumSize(inner->sizeHint());
        const std::string key = badge.publicKeyBase64;
        QObject::connect(button, &QPushButton::clicked, this, [this, key] { sendSelection(key); });
        row->addWidget(button);
        badges_.push_back(button);

        if (selectedKey && *selectedKey == key && !popover_) {
            selectedBadge_ = button;
            popover_ = new ParentKeyPopover(parents[i], badge.label, this);
            popover_->setOnClose([this] { sendSelection(std::nullopt); });
        }
    }
    row->addStretch(1);
}

ParentsStrip::~ParentsStrip() {
    // Going away with the strip is not the user closing it.
    if (popover_) {
        popover_->setOnClose({});
        delete popover_;
    }
}

void ParentsStrip::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (popover_ && selectedBadge_ && !popover_->isVisible()) {
        QTimer::singleShot(0, this, [this] {
            if (popover_ && selectedBadge_ && isVisible()) popover_->openBelow(selectedBadge_);
        });
    }
}

void ParentsStrip::sendSelection(std::optional<std::string> key) {
    // The choice may rebuild the window's strip, this one included: the
    // callback travels by value.
    QTimer::singleShot(0, this, [select = select_, key = std::move(key)] {
        if (select) select(key);
    });
}

}  // namespace mirelane
