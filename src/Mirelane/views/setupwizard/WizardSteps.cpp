#include "Mirelane/views/setupwizard/WizardSteps.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/views/SystemSymbols.h"

namespace mirelane {

namespace {

QLabel* plainLabel(const std::string& text, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

void scaleFont(QWidget* widget, double delta, QFont::Weight weight = QFont::Normal) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() + delta);
    font.setWeight(weight);
    widget->setFont(font);
}

void setSecondary(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(92, 92, 96));
    widget->setPalette(palette);
}

}  // namespace

QColor accentColor() { return QColor(0, 88, 184); }

StepNoteStep::StepNoteStep(const std::string& title, const std::string& sentence, bool clear, QWidget* parent)
    : WizardStepContent(parent) {
    setObjectName("stepNote");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    auto* mark = symbolLabel(clear ? "checkmark.circle.fill" : "info.circle",
                             clear ? QColor(22, 104, 44) : QColor(92, 92, 96), font().pointSizeF() + 24, this);
    mark->setObjectName("stepNoteMark");
    mark->setProperty("symbol", clear ? "checkmark.circle.fill" : "info.circle");
    column->addWidget(mark, 0, Qt::AlignHCenter);
    auto* heading = plainLabel(title, this);
    heading->setObjectName("stepNoteTitle");
    scaleFont(heading, 6, QFont::DemiBold);
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    auto* text = plainLabel(sentence, this);
    text->setObjectName("stepNoteText");
    text->setAlignment(Qt::AlignHCenter);
    setSecondary(text);
    column->addWidget(wizard::centred(text, 560, this));
    column->addStretch(1);
}

WelcomeStep::WelcomeStep(QWidget* parent) : WizardStepContent(parent) {
    setObjectName("welcomeStep");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);

    auto* icon = new QLabel(this);
    icon->setObjectName("appIcon");
    icon->setFixedSize(80, 80);
    icon->setPixmap(appIcon().pixmap(QSize(80, 80), devicePixelRatioF()));
    column->addWidget(icon, 0, Qt::AlignHCenter);

    auto* heading = plainLabel("Welcome to Mirelane", this);
    scaleFont(heading, 10, QFont::Bold);
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);

    auto* line = plainLabel(phrase(Phrase::welcomeLine), this);
    line->setAlignment(Qt::AlignHCenter);
    setSecondary(line);
    column->addWidget(line);

    auto* features = new QWidget(this);
    features->setFixedWidth(480);
    auto* list = new QVBoxLayout(features);
    list->setSpacing(12);
    for (const auto& feature : SetupWizardVM::welcomeFeatures()) {
        auto* row = new QHBoxLayout();
        auto* symbol = symbolLabel(feature.symbol, accentColor(), features->font().pointSizeF() + 2, features);
        symbol->setFixedWidth(24);
        symbol->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        row->addWidget(symbol, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        auto* title = plainLabel(feature.title, features);
        scaleFont(title, 0, QFont::Medium);
        texts->addWidget(title);
        auto* detail = plainLabel(feature.detail, features);
        scaleFont(detail, -2);
        setSecondary(detail);
        texts->addWidget(detail);
        row->addLayout(texts, 1);
        list->addLayout(row);
    }
    column->addWidget(features, 0, Qt::AlignHCenter);
}

ChoiceCardView::ChoiceCardView(const SetupWizardVM::ChoiceCard& card, std::function<void()> onClick, QWidget* parent)
    : QFrame(parent), onClick_(std::move(onClick)) {
    setObjectName(card.route == InstallMethod::mdm ? "quickSetupCard" : "manualSetupCard");
    setFixedWidth(600);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(14);
    symbolName_ = card.symbol;
    symbol_ = new QLabel(this);
    row->addWidget(symbol_, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout();
    column->setSpacing(6);
    auto* titleRow = new QHBoxLayout();
    auto* title = plainLabel(card.title, this);
    scaleFont(title, 2, QFont::DemiBold);
    title->setWordWrap(false);
    titleRow->addWidget(title);
    if (card.badge) {
        auto* badge = plainLabel(*card.badge, this);
        badge->setObjectName("badge");
        badge->setWordWrap(false);
        badge->setStyleSheet("QLabel#badge { color: rgb(0,88,184); background: rgba(0,88,184,31);"
                             " border-radius: 8px; padding: 1px 8px; font-weight: bold; }");
        scaleFont(badge, -2, QFont::Bold);
        titleRow->addWidget(badge);
    }
    titleRow->addStretch(1);
    column->addLayout(titleRow);
    for (const auto& [label, text] : card.rows) {
        auto* line = new QHBoxLayout();
        auto* name = plainLabel(label, this);
        name->setFixedWidth(110);
        scaleFont(name, -2, QFont::DemiBold);
        line->addWidget(name, 0, Qt::AlignTop);
        auto* value = plainLabel(text, this);
        scaleFont(value, -2);
        setSecondary(value);
        line->addWidget(value, 1, Qt::AlignTop);
        column->addLayout(line);
    }
    row->addLayout(column, 1);
    mark_ = new QLabel(this);
    row->addWidget(mark_, 0, Qt::AlignTop);
    setSelected(card.selected);
}

void ChoiceCardView::setSelected(bool selected) {
    selected_ = selected;
    setProperty("selected", selected);
    if (selected) {
        setStyleSheet("QFrame#" + objectName() +
                      " { border: 2px solid rgb(0,88,184); border-radius: 10px; background: rgba(0,88,184,15); }");
    } else {
        setStyleSheet("QFrame#" + objectName() + " { border: 1px solid rgba(128,128,128,77); border-radius: 10px; }");
    }
    showSymbol(symbol_, symbolName_, selected ? accentColor() : QColor(92, 92, 96), font().pointSizeF() + 10);
    showSymbol(mark_, selected ? "checkmark.circle.fill" : "circle", selected ? accentColor() : QColor(92, 92, 96, 102),
               font().pointSizeF() + 6);
}

void ChoiceCardView::click() {
    if (onClick_) onClick_();
}

void ChoiceCardView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) click();
    QFrame::mouseReleaseEvent(event);
}

SetupMethodStep::SetupMethodStep(SetupWizardVM& model, QWidget* parent) : WizardStepContent(parent), model_(model) {
    setObjectName("setupMethodStep");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(20);

    column->addWidget(symbolLabel("wand.and.stars", accentColor(), 36, this), 0, Qt::AlignHCenter);

    auto* heading = plainLabel("Choose your setup style", this);
    scaleFont(heading, 10, QFont::DemiBold);
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);

    auto* line = plainLabel(phrase(Phrase::setupStyleLine), this);
    line->setAlignment(Qt::AlignHCenter);
    line->setFixedWidth(540);
    // A centred label of fixed width is laid out at its one-line size hint:
    // it is told the height of its wrapped lines.
    line->setMinimumHeight(line->heightForWidth(540));
    setSecondary(line);
    column->addWidget(line, 0, Qt::AlignHCenter);

    banner_ = new QFrame(this);
    banner_->setObjectName("otherMDMBanner");
    banner_->setFixedWidth(600);
    banner_->setStyleSheet("QFrame#otherMDMBanner { background: rgba(150,60,0,26); border: 1px solid "
                           "rgba(150,60,0,128); border-radius: 10px; }");
    auto* bannerColumn = new QVBoxLayout(banner_);
    bannerColumn->setContentsMargins(12, 12, 12, 12);
    auto* bannerTitleRow = new QHBoxLayout();
    bannerTitleRow->addWidget(symbolLabel("exclamationmark.triangle.fill", QColor(150, 60, 0), font().pointSizeF(), banner_));
    auto* bannerTitle = plainLabel("This Mac is already enrolled with another MDM", banner_);
    scaleFont(bannerTitle, 0, QFont::DemiBold);
    bannerTitleRow->addWidget(bannerTitle, 1);
    bannerColumn->addLayout(bannerTitleRow);
    bannerDetail_ = new QLabel(banner_);
    bannerDetail_->setObjectName("otherMDMDetail");
    // The only rich text here: its markup is the fixed text's, the name escaped.
    bannerDetail_->setTextFormat(Qt::RichText);
    bannerDetail_->setWordWrap(true);
    scaleFont(bannerDetail_, -2);
    bannerColumn->addWidget(bannerDetail_);
    column->addWidget(banner_, 0, Qt::AlignHCenter);

    const auto cards = model_.choiceCards();
    quick_ = new ChoiceCardView(cards[0], [this] { model_.selectInstallMethod(InstallMethod::mdm); }, this);
    manual_ = new ChoiceCardView(cards[1], [this] { model_.selectInstallMethod(InstallMethod::manual); }, this);
    auto* cardsColumn = new QVBoxLayout();
    cardsColumn->setSpacing(12);
    cardsColumn->addWidget(quick_, 0, Qt::AlignHCenter);
    cardsColumn->addWidget(manual_, 0, Qt::AlignHCenter);
    column->addLayout(cardsColumn);
    refresh();
}

void SetupMethodStep::refresh() {
    const auto cards = model_.choiceCards();
    quick_->setSelected(cards[0].selected);
    manual_->setSelected(cards[1].selected);
    const auto banner = model_.otherMDMBanner();
    banner_->setVisible(banner.has_value());
    bannerDetail_->setText(banner ? QString::fromStdString(banner->detailHTML) : QString());
}

ChoiceCardView* SetupMethodStep::card(InstallMethod route) const {
    return route == InstallMethod::mdm ? quick_ : manual_;
}

namespace wizard {

void setColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

void resizeFont(QWidget* widget, double delta, QFont::Weight weight) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() + delta);
    font.setWeight(weight);
    widget->setFont(font);
}

QLabel* plain(const std::string& text, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QWidget* centred(QLabel* label, int maxWidth, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    label->setParent(row);
    label->setMaximumWidth(maxWidth);
    label->setAlignment(label->alignment() | Qt::AlignHCenter);
    layout->addStretch(0);
    layout->addWidget(label, 1);
    layout->addStretch(0);
    return row;
}

}  // namespace wizard

}  // namespace mirelane
