#include "Mirelane/views/Palette.h"
#include "Mirelane/views/mainwindow/ProtectionsCardView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

#include "Mirelane/views/CardParts.h"
#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/WrapAnywhereLabel.h"

namespace mirelane {

namespace {

using Colour = ProtectionsCard::Colour;
using Mark = ProtectionsCard::Mark;

const char* rgb(Colour colour) {
    switch (colour) {
    case Colour::accent: return "rgb(0,88,184)";
    case Colour::secondary: return "rgb(92,92,96)";
    case Colour::orange: return "rgb(150,60,0)";
    case Colour::green: return "rgb(22,104,44)";
    }
    return "rgb(92,92,96)";
}

QLabel* label(const QString& text, QWidget* parent, double pointDelta = 0, bool medium = false) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    QFont font = l->font();
    if (pointDelta != 0) font.setPointSizeF(font.pointSizeF() + pointDelta);
    if (medium) font.setWeight(QFont::Medium);
    l->setFont(font);
    return l;
}

// A row header that reacts to a single tap anywhere on it.
class TapArea final : public QWidget {
public:
    TapArea(std::function<void()> tap, QWidget* parent) : QWidget(parent), tap_(std::move(tap)) {
        setAttribute(Qt::WA_StyledBackground, true);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && tap_) tap_();
        QWidget::mouseReleaseEvent(event);
    }

private:
    std::function<void()> tap_;
};

const char* markSymbol(Mark mark) {
    switch (mark) {
    case Mark::checkGreen: return "checkmark.circle.fill";
    case Mark::xmarkOrange: return "xmark.circle";
    case Mark::triangleOrange: return "exclamationmark.triangle.fill";
    case Mark::progress: return "progress";
    case Mark::retryButton: return "retry";
    case Mark::grantButton: return "grant";
    case Mark::unknown: return "questionmark.circle";
    }
    return "";
}

// The repair messages' **bold** runs as rich text; everything else escaped.
QString emphasised(const std::string& text) {
    QString html;
    for (const auto& [piece, bold] : ProtectionsCard::emphasisRuns(text)) {
        const QString escaped = QString::fromStdString(piece).toHtmlEscaped();
        html += bold ? "<b>" + escaped + "</b>" : escaped;
    }
    return html;
}

}  // namespace

ProtectionsCardView::ProtectionsCardView(DetailsActions& details, QWidget* parent) : QFrame(parent), details_(details) {
    setObjectName("protectionsCard");
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet("#protectionsCard { background: palette(base); border: 1px solid rgba(128,128,128,51); "
                  "border-radius: 8px; }");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);
    auto* header = new QWidget(this);
    auto* headerRow = cardHeaderRow(new QHBoxLayout(header), label("Active Protections", header, 0.5));
    clearFilter_ = new QPushButton("Clear filter", header);
    clearFilter_->setObjectName("clearFilterButton");
    clearFilter_->setFlat(true);
    clearFilter_->setStyleSheet("QPushButton { color: rgb(0,88,184); border: none; }");
    QFont caption = clearFilter_->font();
    caption.setPointSizeF(caption.pointSizeF() - 1.5);
    clearFilter_->setFont(caption);
    headerRow->addWidget(clearFilter_);
    column->addWidget(header);
    column->addWidget(cardDivider(this));
    rows_ = new QVBoxLayout();
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    column->addLayout(rows_);
    connect(clearFilter_, &QPushButton::clicked, this, [this] { details_.clearCategoryFilter(); });
    render();
}

void ProtectionsCardView::render() {
    const ProtectionsCard::Card card = details_.card();
    const ProtectionsCard::RepairPanel panel = details_.repairPanel();
    clearFilter_->setVisible(card.clearFilterShown);
    auto wanted = std::make_pair(card.rows, card.retryBusy);
    // The expanded row's lines are read afresh at every redraw.
    const auto expanded = details_.expandedProtection();
    auto details = std::make_pair(expanded, expanded ? details_.enforcementDetails(*expanded) : EnforcementDetails::Lines{});
    if (shownRows_ == wanted && shownPanel_ == panel && shownDetails_ == details) return;
    shownRows_ = wanted;
    shownPanel_ = panel;
    shownDetails_ = details;
    // A row may be redrawn from inside its own click: delete it later.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    headers_.clear();
    toggles_.clear();
    detailsPanel_ = nullptr;
    repairPanel_ = nullptr;
    repairMessage_ = nullptr;
    repairButton_ = nullptr;
    retryButton_ = nullptr;
    grantButton_ = nullptr;
    for (std::size_t i = 0; i < card.rows.size(); ++i) {
        if (i > 0) rows_->addWidget(cardDivider(this));
        const auto& row = card.rows[i];
        rows_->addWidget(row.category ? makeLayerRow(row, card.retryBusy, expanded == row.category)
                                      : makeRow(row, card.retryBusy));
    }
}

QWidget* ProtectionsCardView::makeRow(const ProtectionsCard::Row& row, bool retryBusy) {
    const auto category = row.category;
    const bool selected = row.selected;
    auto* area = new TapArea([this, category, selected] { details_.toggleCategoryFilter(category, selected); }, this);
    area->setObjectName("protectionRow");
    area->setProperty("title", QString::fromStdString(row.title));
    area->setProperty("selected", row.selected);
    area->setStyleSheet(row.selected ? "#protectionRow { background: rgba(0,88,184,26); }"
                                     : "#protectionRow { background: transparent; }");
    headers_.push_back(area);
    auto* outer = new QVBoxLayout(area);
    outer->setContentsMargins(12, 6, 12, 6);
    outer->setSpacing(6);
    auto* line = new QHBoxLayout();
    line->setSpacing(10);
    auto* icon = symbolLabel(row.symbol, colourOf(rgb(row.iconColour)), area->font().pointSizeF() + 2, area);
    icon->setObjectName("rowIcon");
    icon->setFixedWidth(20);
    icon->setAlignment(Qt::AlignCenter);
    icon->setProperty("colour", rgb(row.iconColour));
    line->addWidget(icon);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    auto* title = label(QString::fromStdString(row.title), area, 0, true);
    title->setObjectName("rowTitle");
    auto* status = label(QString::fromStdString(row.status), area, -1.5);
    status->setObjectName("rowStatus");
    status->setWordWrap(true);
    if (row.statusMaxLines > 0) {
        status->setMaximumHeight(status->fontMetrics().lineSpacing() * row.statusMaxLines + 2);
    }
    status->setStyleSheet(QString("color: %1;").arg(row.statusWarning ? rgb(Colour::orange) : rgb(Colour::secondary)));
    status->setProperty("warning", row.statusWarning);
    texts->addWidget(title);
    texts->addWidget(status);
    line->addLayout(texts, 1);
    if (row.badge) {
        auto* badge = label(QString::number(*row.badge), area, -1.5);
        badge->setObjectName("rowBadge");
        badge->setStyleSheet("QLabel { background: rgba(150,60,0,38); border-radius: 4px; padding: 2px 6px; }");
        // A pill of its own height beside the title, however many lines the
        // status wraps onto.
        badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        line->addWidget(badge, 0, Qt::AlignTop);
    }
    QWidget* mark = nullptr;
    if (row.mark == Mark::retryButton) {
        retryButton_ = new QPushButton(retryBusy ? QString::fromUtf8("\u25CC Retry") : QString("Retry"), area);
        retryButton_->setObjectName("retryButton");
        if (!retryBusy) setButtonSymbol(retryButton_, "arrow.clockwise", QColor(0, 88, 184), area->font().pointSizeF() - 1.5);
        retryButton_->setEnabled(!retryBusy);
        connect(retryButton_, &QPushButton::clicked, this, [this] { details_.confirmAndRetryBrowserLockdown(); });
        mark = retryButton_;
    } else if (row.mark == Mark::grantButton) {
        grantButton_ = new QPushButton("Grant", area);
        grantButton_->setObjectName("grantButton");
        setButtonSymbol(grantButton_, "arrow.up.right.square", QColor(0, 88, 184), area->font().pointSizeF() - 1.5);
        connect(grantButton_, &QPushButton::clicked, this, [this] { details_.openFullDiskAccessSettings(); });
        mark = grantButton_;
    } else {
        const Colour colour = row.mark == Mark::checkGreen ? Colour::green
                              : row.mark == Mark::progress || row.mark == Mark::unknown ? Colour::secondary
                                                                                        : Colour::orange;
        // A state not yet confirmed shows a progress mark, the others their symbol.
        QLabel* l = nullptr;
        if (row.mark == Mark::progress) {
            l = label(QString::fromUtf8("\u25CC"), area, 1);
            l->setStyleSheet(QString("color: %1;").arg(rgb(colour)));
        } else {
            l = symbolLabel(markSymbol(row.mark), colourOf(rgb(colour)), area->font().pointSizeF() + 1, area);
        }
        mark = l;
    }
    mark->setProperty("mark", markSymbol(row.mark));
    mark->setObjectName(mark->objectName().isEmpty() ? "trailingMark" : mark->objectName());
    if (auto* button = qobject_cast<QPushButton*>(mark)) {
        QFont caption = button->font();
        caption.setPointSizeF(caption.pointSizeF() - 1.5);
        button->setFont(caption);
    }
    line->addWidget(mark);
    outer->addLayout(line);
    if (row.repairPanel) addRepairPanel(outer);
    return area;
}

QWidget* ProtectionsCardView::makeLayerRow(const ProtectionsCard::Row& row, bool retryBusy, bool expanded) {
    auto* block = new QWidget(this);
    block->setObjectName("protectionLayer");
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QWidget* summary = makeRow(row, retryBusy);
    summary->setParent(block);
    column->addWidget(summary);

    // The toggle line: flexible space, then the chevron and its text in the accent colour.
    auto* line = new QHBoxLayout();
    line->setContentsMargins(0, 0, 12, 4);
    line->addStretch(1);
    auto* toggle = new QPushButton(block);
    toggle->setObjectName("detailsToggle");
    toggle->setFlat(true);
    toggle->setCursor(Qt::PointingHandCursor);
    toggle->setStyleSheet("QPushButton { border: none; background: transparent; }");
    toggle->setProperty("expanded", expanded);
    const std::string_view raw = EventReader::rawValue(*row.category);
    toggle->setProperty("category", QString::fromUtf8(raw.data(), static_cast<int>(raw.size())));
    auto* inside = new QHBoxLayout(toggle);
    inside->setContentsMargins(0, 0, 0, 0);
    inside->setSpacing(4);
    const char* chevron = expanded ? "chevron.up" : "chevron.down";
    auto* mark = symbolLabel(chevron, QColor(0, 88, 184), toggle->font().pointSizeF() - 2.5, toggle);
    mark->setObjectName("chevron");
    auto* text = label(expanded ? "Hide settings" : "View settings", toggle, -1.5);
    text->setObjectName("toggleText");
    text->setStyleSheet("color: rgb(0,88,184);");
    for (QLabel* part : {mark, text}) {
        part->setAttribute(Qt::WA_TransparentForMouseEvents, true);
        inside->addWidget(part, 0, Qt::AlignVCenter);
    }
    toggle->setMinimumSize(inside->sizeHint());
    const auto category = *row.category;
    connect(toggle, &QPushButton::clicked, this,
            [this, category, expanded] { details_.toggleProtectionDetails(category, expanded); });
    toggles_.push_back(toggle);
    line->addWidget(toggle);
    column->addLayout(line);

    if (expanded) {
        detailsPanel_ = new QWidget(block);
        detailsPanel_->setObjectName("enforcementDetails");
        detailsPanel_->setProperty("category", toggle->property("category"));
        auto* lines = new QVBoxLayout(detailsPanel_);
        lines->setContentsMargins(32, 6, 32, 6 + 8);
        lines->setSpacing(6);
        for (const auto& detail : details_.enforcementDetails(category)) {
            lines->addWidget(enforcementDetailRow(QString::fromStdString(detail.label),
                                                  QString::fromStdString(detail.value), detailsPanel_));
        }
        column->addWidget(detailsPanel_);
    }
    return block;
}

QWidget* enforcementDetailRow(const QString& labelText, const QString& valueText, QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setObjectName("enforcementDetailRow");
    // The name over its value: beside a name the sidebar left a value too
    // little room, and its words broke.
    auto* row = new QVBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(1);
    auto* name = label(labelText, line, -1.5);
    name->setObjectName("detailLabel");
    name->setStyleSheet(QString("color: %1;").arg(rgb(Colour::secondary)));
    name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A value wraps between words, and inside a word (a long domain) that does not fit its line.
    auto* value = new WrapAnywhereLabel(valueText, line);
    QFont small = value->font();
    small.setPointSizeF(small.pointSizeF() - 1.5);
    value->setFont(small);
    value->setObjectName("detailValue");
    value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    value->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // It takes the card's width and wraps in it, never widening the card.
    value->setMinimumWidth(40);
    row->addWidget(name);
    row->addWidget(value);
    return line;
}

void ProtectionsCardView::addRepairPanel(QVBoxLayout* header) {
    const ProtectionsCard::RepairPanel panel = details_.repairPanel();
    repairPanel_ = new QWidget(this);
    repairPanel_->setObjectName("filterRepairPanel");
    repairPanel_->setAttribute(Qt::WA_StyledBackground, true);
    repairPanel_->setStyleSheet("#filterRepairPanel { background: rgba(150,60,0,26); }");
    auto* column = new QVBoxLayout(repairPanel_);
    column->setContentsMargins(16, 8, 16, 8);
    column->setSpacing(6);
    repairMessage_ = new QLabel(repairPanel_);
    repairMessage_->setObjectName("repairMessage");
    repairMessage_->setTextFormat(Qt::RichText);
    repairMessage_->setText(emphasised(panel.message));
    repairMessage_->setWordWrap(true);
    QFont caption = repairMessage_->font();
    caption.setPointSizeF(caption.pointSizeF() - 1.5);
    repairMessage_->setFont(caption);
    repairMessage_->setStyleSheet(QString("color: %1;").arg(rgb(panel.messageColour)));
    repairMessage_->setProperty("colour", rgb(panel.messageColour));
    column->addWidget(repairMessage_);
    repairButton_ = new QPushButton(
        (panel.buttonBusy ? QString::fromUtf8("\u25CC ") : QString()) + buttonText(panel.buttonText), repairPanel_);
    repairButton_->setObjectName("repairButton");
    if (!panel.buttonBusy) setButtonSymbol(repairButton_, "arrow.clockwise", Qt::white, repairButton_->font().pointSizeF());
    repairButton_->setEnabled(panel.buttonEnabled);
    repairButton_->setStyleSheet(palette::prominentButton("border-radius: 5px; padding: 3px 10px;"));
    connect(repairButton_, &QPushButton::clicked, this, [this] { details_.startFilterRecovery(); });
    column->addWidget(repairButton_, 0, Qt::AlignLeft);
    // The panel spans the card's width, not the header's inset.
    header->addWidget(repairPanel_);
}

}  // namespace mirelane
