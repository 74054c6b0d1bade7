#include "Mirelane/views/dashboard/DashboardWidgets.h"

#include <QFrame>
#include <QLabel>
#include <QMessageBox>

namespace mirelane::dashboard {

QLabel* plainLabel(const QString& text, QWidget* parent, const char* objectName) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (objectName) label->setObjectName(objectName);
    return label;
}

QMessageBox* plainMessageBox(const QString& title, const QString& text, const QString& informative, QWidget* parent) {
    auto* box = new QMessageBox(parent);
    box->setWindowModality(Qt::WindowModal);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(title);
    box->setText(text);
    box->setInformativeText(informative);
    // The informative text has no format of its own: every label plain.
    for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    return box;
}

namespace {

// `card` with its name and, under that name, its style.
QFrame* frame(QFrame* card, const char* objectName, const QString& style) {
    card->setObjectName(objectName);
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setStyleSheet(QString("#%1 { %2 }").arg(objectName, style));
    return card;
}

}  // namespace

QFrame* stateCard(const char* objectName, const QString& rgb, QWidget* parent) {
    const QString style =
        QString("background: rgba(%1,20); border: 1px solid rgba(%1,64); border-radius: 12px;").arg(rgb);
    auto* card = frame(new QFrame(parent), objectName, style);
    card->setProperty("cornerRadius", 12);
    return card;
}

QFrame* listCard(const char* objectName, QWidget* parent) {
    auto* card = frame(new QFrame(parent), objectName,
                       "background: palette(base); border: 1px solid rgba(142,142,147,51); border-radius: 8px;");
    card->setProperty("cornerRadius", 8);
    return card;
}

QFrame* panelCard(const char* objectName, QWidget* parent) { return makePanelCard(new QFrame(parent), objectName); }

QFrame* makePanelCard(QFrame* card, const char* objectName) {
    frame(card, objectName, "background: palette(base); border: 1px solid rgba(142,142,147,51); border-radius: 10px;");
    card->setProperty("cornerRadius", 10);
    return card;
}

QLabel* emptyListMessage(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent, "emptyListMessage");
    label->setAlignment(Qt::AlignCenter);
    label->setContentsMargins(16, 16, 16, 16);
    label->setWordWrap(true);
    label->setStyleSheet(QString("color: %1;").arg(kSecondary));
    return label;
}

void setTextStyle(QWidget* widget, double pointDelta, bool medium) {
    QFont font = widget->font();
    if (font.pointSizeF() > 0) font.setPointSizeF(std::max(6.0, font.pointSizeF() + pointDelta));
    if (medium) font.setWeight(QFont::Medium);
    widget->setFont(font);
}

}  // namespace mirelane::dashboard
