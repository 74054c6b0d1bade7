#include "Mirelane/views/mainwindow/DetailsFooterView.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Mirelane/views/SystemSymbols.h"
#include "Mirelane/views/ViewText.h"

namespace mirelane {

namespace {

using Tool = DetailsActions::Tool;

QLabel* plainLabel(const QString& text, QWidget* parent, const char* objectName, double pointDelta) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() + pointDelta);
    label->setFont(font);
    return label;
}

QColor tintColour(DetailsActions::Tint tint) {
    switch (tint) {
    case DetailsActions::Tint::orange: return QColor(150, 60, 0);
    case DetailsActions::Tint::red: return QColor(176, 32, 28);
    default: return QApplication::palette().color(QPalette::ButtonText);
    }
}

}  // namespace

DetailsFooterView::DetailsFooterView(MainWindowVM& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("footer");
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet("#footer { background: rgba(128,128,128,20); }");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 10, 0, 10);
    column->setSpacing(6);

    // The invitation of the normal mode.
    promo_ = new QWidget(this);
    promo_->setObjectName("detailsPromo");
    promo_->setAttribute(Qt::WA_StyledBackground, true);
    promo_->setStyleSheet("#detailsPromo { background: rgba(92,92,96,20); border: 1px solid rgba(92,92,96,38); "
                          "border-radius: 8px; }");
    auto* promoRow = new QHBoxLayout(promo_);
    promoRow->setContentsMargins(16, 10, 16, 10);
    promoRow->setSpacing(10);
    auto* wrench = symbolLabel("wrench.and.screwdriver", QColor(92, 92, 96), promo_->font().pointSizeF() + 2, promo_);
    wrench->setObjectName("promoSymbol");
    promoRow->addWidget(wrench);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = plainLabel(DetailsActions::kPromoTitle, promo_, "promoTitle", -0.5);
    QFont medium = title->font();
    medium.setWeight(QFont::Medium);
    title->setFont(medium);
    auto* text = plainLabel(DetailsActions::kPromoText, promo_, "promoText", -1.5);
    text->setWordWrap(true);
    text->setStyleSheet("color: rgb(92,92,96);");
    texts->addWidget(title);
    texts->addWidget(text);
    promoRow->addLayout(texts, 1);
    showDetails_ = new QPushButton("Show details", promo_);
    showDetails_->setObjectName("showDetailsButton");
    setButtonSymbol(showDetails_, "chevron.down", Qt::white, showDetails_->font().pointSizeF() - 2);
    showDetails_->setLayoutDirection(Qt::RightToLeft);  // the chevron after the text
    showDetails_->setStyleSheet("QPushButton { background: rgb(92,92,96); color: white; border: none; "
                                "border-radius: 5px; padding: 6px 12px; }");
    promoRow->addWidget(showDetails_);
    auto* promoHolder = new QHBoxLayout();
    promoHolder->setContentsMargins(24, 0, 24, 0);
    promoHolder->addWidget(promo_);
    column->addLayout(promoHolder);

    // The tools of the details mode.
    tools_ = new QWidget(this);
    tools_->setObjectName("advancedToolsRow");
    auto* toolsRow = new QHBoxLayout(tools_);
    toolsRow->setContentsMargins(24, 0, 24, 0);
    toolsRow->setSpacing(12);
    toolsRow->addStretch(1);
    for (const auto& button : DetailsActions::toolButtons(false, false, false, false)) {
        auto* b = new QPushButton(tools_);
        b->setObjectName("toolButton");
        b->setProperty("tint", tintColour(button.tint));
        QFont callout = b->font();
        callout.setWeight(QFont::Medium);
        b->setFont(callout);
        if (button.tint == DetailsActions::Tint::orange) b->setStyleSheet("QPushButton { color: rgb(150,60,0); }");
        if (button.tint == DetailsActions::Tint::red) b->setStyleSheet("QPushButton { color: rgb(176,32,28); }");
        buttons_[button.tool] = b;
        toolsRow->addWidget(b);
    }
    toolsRow->addStretch(1);
    column->addWidget(tools_);

    versionLine_ = plainLabel(QString::fromStdString(DetailsActions::versionLine()), this, "versionLine", -2.5);
    versionLine_->setAlignment(Qt::AlignHCenter);
    versionLine_->setStyleSheet("color: rgb(92,92,96);");
    versionLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(versionLine_);

    idLine_ = new QWidget(this);
    idLine_->setObjectName("diagnosticIDLine");
    auto* idRow = new QHBoxLayout(idLine_);
    idRow->setContentsMargins(0, 0, 0, 0);
    idRow->setSpacing(6);
    idRow->addStretch(1);
    auto* idTitle = plainLabel("Diagnostic ID", idLine_, "diagnosticIDTitle", -2.5);
    idTitle->setStyleSheet("color: rgb(92,92,96);");
    idRow->addWidget(idTitle);
    idText_ = plainLabel({}, idLine_, "diagnosticIDText", -2.5);
    QFont mono = idText_->font();
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily("monospace");
    idText_->setFont(mono);
    idText_->setStyleSheet("color: rgb(92,92,96);");
    idText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    idRow->addWidget(idText_);
    copyID_ = new QToolButton(idLine_);
    copyID_->setObjectName("copyDiagnosticIDButton");
    setButtonSymbol(copyID_, "doc.on.doc", QColor(92, 92, 96, 153), copyID_->font().pointSizeF() - 1);
    copyID_->setAutoRaise(true);
    copyID_->setToolTip("Copy full Diagnostic ID");
    copyID_->setStyleSheet("color: rgb(92,92,96);");
    idRow->addWidget(copyID_);
    idRow->addStretch(1);
    column->addWidget(idLine_);

    MainWindowVM* vm = &model_;
    connect(showDetails_, &QPushButton::clicked, this, [vm] { vm->setShowAdvanced(true); });
    connect(buttons_[Tool::back], &QPushButton::clicked, this, [vm] { vm->setShowAdvanced(false); });
    connect(buttons_[Tool::debugDisarm], &QPushButton::clicked, this, [vm] { vm->authorizeDebugDisarm(); });
    connect(buttons_[Tool::updateCheck], &QPushButton::clicked, this, [vm] { vm->startUpdateCheck(); });
    connect(buttons_[Tool::exportLogs], &QPushButton::clicked, this, [vm] { vm->details().exportDiagnosticLog(); });
    connect(buttons_[Tool::remove], &QPushButton::clicked, this, [vm] { vm->setShowUninstallConfirm(true); });
    connect(copyID_, &QToolButton::clicked, this,
            [vm] { vm->details().copyDiagnosticID(vm->appState().fields().logIdPublic); });
    render();
}

QPushButton* DetailsFooterView::toolButton(Tool tool) const {
    const auto found = buttons_.find(tool);
    return found == buttons_.end() ? nullptr : found->second;
}

void DetailsFooterView::render() {
    const auto& s = model_.state();
    const AppState::Fields fields = model_.appState().fields();
    promo_->setVisible(!s.showAdvanced);
    tools_->setVisible(s.showAdvanced);
    for (auto& [tool, button] : buttons_) button->setVisible(false);
    for (const auto& shown : model_.details().toolButtons()) {
        QPushButton* button = buttons_[shown.tool];
        // A busy tool shows a progress mark in place of its symbol.
        if (shown.symbol.empty()) {
            button->setIcon(QIcon());
            button->setText(QString::fromUtf8("\u25CC  ") + buttonText(shown.text));
        } else {
            setButtonSymbol(button, shown.symbol, button->property("tint").value<QColor>(), button->font().pointSizeF());
            button->setText(buttonText(shown.text));
        }
        button->setEnabled(shown.enabled);
        button->setProperty("busy", shown.busy);
        button->setVisible(true);
    }
    const auto shortID = DetailsActions::shortDiagnosticID(fields.logIdPublic);
    idLine_->setVisible(shortID.has_value());
    idText_->setText(shortID ? QString::fromStdString(*shortID) : QString());
}

}  // namespace mirelane
