#include "Mirelane/views/WrapAnywhereLabel.h"

#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace mirelane {

WrapAnywhereLabel::WrapAnywhereLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    // Height for width: the layouts ask heightForWidth for the lines' height.
    setWordWrap(true);
}

QSize WrapAnywhereLabel::extras() const {
    const QRect inner = contentsRect();
    return QSize(width() - inner.width() + 2 * margin(), height() - inner.height() + 2 * margin());
}

int WrapAnywhereLabel::layOut(QTextLayout& layout, int width) const {
    QString shown = text();
    shown.replace('\n', QChar::LineSeparator);
    // A domain or a path breaks after its dots, slashes and hyphens before
    // it breaks inside a word: each gets an invisible break opportunity.
    for (const QChar mark : {QChar('.'), QChar('/'), QChar('-'), QChar('_')})
        shown.replace(mark, QString(mark) + QChar(0x200B));
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setText(shown);
    layout.setFont(font());
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return static_cast<int>(std::ceil(y));
}

int WrapAnywhereLabel::heightForWidth(int width) const {
    const QSize around = extras();
    QTextLayout layout;
    return layOut(layout, width - around.width()) + around.height();
}

QSize WrapAnywhereLabel::minimumSizeHint() const {
    // One character a line at the narrowest.
    const QFontMetrics metrics(font());
    const QSize around = extras();
    return QSize(metrics.horizontalAdvance(QChar('W')) + around.width(), metrics.height() + around.height());
}

QSize WrapAnywhereLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString& line : text().split('\n')) widest = std::max(widest, metrics.horizontalAdvance(line));
    const int width = widest + extras().width();
    return QSize(width, heightForWidth(width));
}

QStringList WrapAnywhereLabel::shownLines() const {
    const QRect inner = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    QTextLayout layout;
    layOut(layout, inner.width());
    QStringList lines;
    const QString shown = layout.text();
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        lines << shown.mid(line.textStart(), line.textLength()).remove(QChar(0x200B));
    }
    return lines;
}

void WrapAnywhereLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect inner = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    QTextLayout layout;
    layOut(layout, inner.width());
    painter.setPen(palette().color(foregroundRole()));
    layout.draw(&painter, inner.topLeft());
}

}  // namespace mirelane
