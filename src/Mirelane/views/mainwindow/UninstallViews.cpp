#include "Mirelane/views/mainwindow/UninstallViews.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/CardParts.h"
#include "Mirelane/views/SystemSymbols.h"

namespace mirelane {

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent, const char* objectName) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

void resizeFont(QLabel* label, double delta, QFont::Weight weight = QFont::Normal) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() + delta);
    font.setWeight(weight);
    label->setFont(font);
}

const char* kSecondary = "color: rgb(92,92,96);";

}  // namespace

UninstallProgressOverlay::UninstallProgressOverlay(QWidget* window) : QWidget(window) {
    setObjectName("uninstallProgressOverlay");
    setFocusPolicy(Qt::StrongFocus);
    auto* outer = new QVBoxLayout(this);
    auto* card = new QFrame(this);
    card->setObjectName("uninstallProgressCard");
    card->setStyleSheet("#uninstallProgressCard { background: palette(window); border-radius: 16px; }");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(14);
    auto* spinner = new QProgressBar(card);
    spinner->setObjectName("uninstallSpinner");
    spinner->setRange(0, 0);  // busy
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* title = plainLabel(MainWindowVM::kProgressTitle, card, "uninstallProgressTitle");
    resizeFont(title, 1, QFont::DemiBold);
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* message = plainLabel(fromStd(phrase(Phrase::uninstallProgressMessage)), card, "uninstallProgressMessage");
    resizeFont(message, -1.5);
    message->setStyleSheet(kSecondary);
    message->setWordWrap(true);
    message->setAlignment(Qt::AlignHCenter);
    message->setFixedWidth(360);
    // A wrapped label in a centred slot keeps its one-line height otherwise.
    message->setMinimumHeight(message->heightForWidth(360));
    column->addWidget(message, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    outer->addWidget(card, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    window->installEventFilter(this);
    hide();
}

void UninstallProgressOverlay::showOver() {
    setGeometry(parentWidget()->rect());
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
}

bool UninstallProgressOverlay::event(QEvent* event) {
    switch (event->type()) {
    // Keys (Tab included) and shortcuts stop here: nothing under the overlay
    // can be reached while the removal runs.
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
        event->accept();
        return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
        event->accept();
        return true;
    default: return QWidget::event(event);
    }
}

bool UninstallProgressOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void UninstallProgressOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 115));  // 45 %
}

UninstallSummarySheet::UninstallSummarySheet(const UninstallSummary& summary, QWidget* parent) : QDialog(parent) {
    setObjectName("uninstallSummarySheet");
    setWindowModality(Qt::WindowModal);
    setWindowTitle("Mirelane removed");
    setFixedWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    auto* head = new QHBoxLayout();
    head->setSpacing(12);
    auto* seal = symbolLabel("checkmark.seal.fill", QColor(22, 104, 44), font().pointSizeF() + 8, this);
    seal->setObjectName("summarySeal");
    head->addWidget(seal, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    auto* title = plainLabel(fromStd(phrase(Phrase::uninstallSummaryTitle)), this, "summaryTitle");
    resizeFont(title, 3, QFont::Bold);
    titles->addWidget(title);
    auto* subtitle = plainLabel(fromStd(MainWindowVM::summarySubtitle(summary.rebootRequired)), this, "summarySubtitle");
    resizeFont(subtitle, -1.5);
    subtitle->setStyleSheet(kSecondary);
    titles->addWidget(subtitle);
    head->addLayout(titles, 1);
    column->addLayout(head);
    column->addWidget(cardDivider(this, 80));

    auto* rows = new QVBoxLayout();
    rows->setSpacing(6);
    for (const UninstallStep& step : summary.steps) {
        auto* row = new QWidget(this);
        row->setObjectName("summaryStep");
        row->setProperty("ok", step.ok);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto* mark = symbolLabel(step.ok ? "checkmark.circle.fill" : "xmark.circle.fill",
                                 step.ok ? QColor(22, 104, 44) : QColor(176, 32, 28), font().pointSizeF(), row);
        mark->setObjectName("stepMark");
        line->addWidget(mark, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(1);
        auto* label = plainLabel(fromStd(step.label), row, "stepLabel");
        label->setWordWrap(true);
        texts->addWidget(label);
        if (step.detail) {
            auto* detail = plainLabel(fromStd(*step.detail), row, "stepDetail");
            resizeFont(detail, -1.5);
            detail->setStyleSheet(kSecondary);
            detail->setWordWrap(true);
            texts->addWidget(detail);
        }
        line->addLayout(texts, 1);
        rows->addWidget(row);
    }
    column->addLayout(rows);
    column->addWidget(cardDivider(this, 80));

    auto* closing = plainLabel(fromStd(MainWindowVM::summaryClosingLine(summary.rebootRequired)), this, "summaryClosing");
    resizeFont(closing, 0, QFont::DemiBold);
    column->addWidget(closing);
    if (summary.rebootRequired) {
        auto* caption = plainLabel(fromStd(phrase(Phrase::uninstallRebootCaption)), this, "summaryRebootCaption");
        resizeFont(caption, -1.5);
        caption->setStyleSheet(kSecondary);
        caption->setWordWrap(true);
        column->addWidget(caption);
    }
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    quit_ = new QPushButton("Quit and delete Mirelane app", this);
    quit_->setObjectName("quitButton");
    quit_->setDefault(true);
    quit_->setAutoDefault(true);
    buttons->addWidget(quit_);
    column->addLayout(buttons);
}

}  // namespace mirelane
