#include "Mirelane/views/StartingView.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "Mirelane/viewmodels/StartingVM.h"
#include "Mirelane/views/Palette.h"

namespace mirelane {

namespace {

QLabel* text(const char* content, QWidget* parent, int pointSizeDelta, bool secondary) {
    auto* label = new QLabel(QString::fromUtf8(content), parent);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() + pointSizeDelta);
    label->setFont(font);
    // The secondary colour, not the palette's placeholder gray (3.9:1 on the window).
    if (secondary) label->setStyleSheet("color: " + palette::rgb(palette::kSecondary) + ";");
    return label;
}

QVBoxLayout* centredColumn(QWidget* owner) {
    auto* column = new QVBoxLayout(owner);
    column->setSpacing(16);
    column->setContentsMargins(32, 0, 32, 0);
    column->addStretch(1);
    return column;
}

}  // namespace

StartingView::StartingView(std::function<void(std::function<void()>)> retry, const std::string& restartCommand,
                           QWidget* parent)
    : QWidget(parent), retry_(std::move(retry)) {
    setObjectName("StartingView");
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    // Waiting: progress, title, and the waiting line from the second attempt.
    waiting_ = new QWidget(this);
    auto* column = centredColumn(waiting_);
    auto* progress = new QProgressBar(waiting_);
    progress->setRange(0, 0);  // indeterminate
    progress->setTextVisible(false);
    progress->setFixedWidth(240);
    column->addWidget(progress, 0, Qt::AlignHCenter);
    column->addWidget(text(StartingVM::kTitle, waiting_, 4, true));
    waitingLine_ = text(StartingVM::kWaitingLine, waiting_, 0, true);
    column->addWidget(waitingLine_);
    column->addStretch(1);
    outer->addWidget(waiting_);

    // Not responding: the warning, the texts, the command and Retry.
    notResponding_ = new QWidget(this);
    auto* panel = centredColumn(notResponding_);
    auto* icon = new QLabel(notResponding_);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(36, 36));
    icon->setAlignment(Qt::AlignHCenter);
    panel->addWidget(icon);
    panel->addWidget(text(StartingVM::kNotRespondingTitle, notResponding_, 4, false));
    panel->addWidget(text(StartingVM::kNotRespondingDetail, notResponding_, 0, true));
    panel->addWidget(text(StartingVM::kRestartHint, notResponding_, 0, true));
    auto* command = new QLabel(QString::fromStdString(restartCommand), notResponding_);
    command->setObjectName("restartCommand");
    command->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    command->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    command->setStyleSheet("QLabel#restartCommand { background: rgba(128,128,128,31); border-radius: 6px;"
                           " padding: 6px 12px; }");
    panel->addWidget(command, 0, Qt::AlignHCenter);
    auto* buttonRow = new QHBoxLayout();
    buttonRow->setSpacing(6);
    buttonRow->addStretch(1);
    retrySpinner_ = new QProgressBar(notResponding_);
    retrySpinner_->setRange(0, 0);
    retrySpinner_->setTextVisible(false);
    retrySpinner_->setFixedWidth(48);
    buttonRow->addWidget(retrySpinner_);
    retryButton_ = new QPushButton(notResponding_);
    retryButton_->setDefault(true);
    retryButton_->setStyleSheet("QPushButton { padding: 6px 18px; }");
    connect(retryButton_, &QPushButton::clicked, this, [this] { pressRetry(); });
    buttonRow->addWidget(retryButton_);
    buttonRow->addStretch(1);
    panel->addSpacing(4);
    panel->addLayout(buttonRow);
    panel->addStretch(1);
    outer->addWidget(notResponding_);

    render();
}

void StartingView::setState(std::optional<bool> daemonReachableAfterStartup, std::int64_t daemonRetryAttempt) {
    reachable_ = daemonReachableAfterStartup;
    attempt_ = daemonRetryAttempt;
    render();
}

void StartingView::pressRetry() {
    if (retrying_) return;
    retrying_ = true;
    render();
    QPointer<StartingView> self(this);
    // The window usually replaces this view before the retry ends; then
    // there is no flag left to reset.
    retry_([self] {
        if (!self) return;
        self->retrying_ = false;
        self->render();
    });
}

void StartingView::render() {
    const StartingVM vm = StartingVM::make(reachable_, attempt_, retrying_);
    waiting_->setVisible(!vm.notResponding);
    notResponding_->setVisible(vm.notResponding);
    waitingLine_->setVisible(vm.waitingLine.has_value());
    retryButton_->setText(QString::fromUtf8(vm.retryLabel.c_str()));
    retryButton_->setEnabled(vm.retryEnabled);
    retrySpinner_->setVisible(vm.retrySpinner);
}

}  // namespace mirelane
