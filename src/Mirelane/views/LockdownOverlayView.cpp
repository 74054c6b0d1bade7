#include "Mirelane/views/LockdownOverlayView.h"

#include <QLabel>
#include <QVBoxLayout>

#include <string_view>

#include "Mirelane/viewmodels/lockdown/LockdownModel.h"
#include "Mirelane/views/SystemSymbols.h"

namespace mirelane {

namespace {

QLabel* label(QWidget* parent, const char* objectName) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignHCenter);
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

}  // namespace

LockdownOverlayView::LockdownOverlayView(LockdownModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("LockdownOverlayView");
    setAttribute(Qt::WA_StyledBackground, true);
    // 93 % black over the panel's own black.
    setStyleSheet("#LockdownOverlayView { background: rgba(0,0,0,237); } QLabel { color: white; }");
    setFocusPolicy(Qt::NoFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(60, 60, 60, 60);
    column->setSpacing(22);
    column->addStretch(1);
    symbol_ = label(this, "lockdownSymbol");
    column->addWidget(symbol_, 0, Qt::AlignHCenter);
    title_ = label(this, "lockdownTitle");
    QFont titleFont = title_->font();
    titleFont.setPixelSize(44);
    titleFont.setWeight(QFont::Bold);
    title_->setFont(titleFont);
    column->addWidget(title_, 0, Qt::AlignHCenter);
    message_ = label(this, "lockdownMessage");
    QFont messageFont = message_->font();
    messageFont.setPixelSize(20);
    message_->setFont(messageFont);
    message_->setWordWrap(true);
    message_->setFixedWidth(620);
    message_->setStyleSheet("color: rgba(255,255,255,217);");
    column->addWidget(message_, 0, Qt::AlignHCenter);
    column->addStretch(1);

    observer_ = model_.addObserver([this](LockdownModel::Field field) {
        if (field == LockdownModel::Field::reason || field == LockdownModel::Field::endsAt) render();
    });
    render();
}

LockdownOverlayView::~LockdownOverlayView() { model_.removeObserver(observer_); }

void LockdownOverlayView::render() {
    const LockdownModel::Content content = model_.content();
    symbol_->setPixmap(symbolPixmap(content.symbol, Qt::white, 64));
    symbol_->setProperty("symbol", QString::fromUtf8(content.symbol));
    title_->setText(QString::fromUtf8(content.title));
    message_->setText(QString::fromStdString(model_.message()));
    // A wrapped label in a centred slot keeps its one-line height otherwise.
    message_->setMinimumHeight(message_->heightForWidth(620));
    ++redraws_;
}

}  // namespace mirelane
