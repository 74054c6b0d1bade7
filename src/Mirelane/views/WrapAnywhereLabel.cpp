#include "Mirelane/views/WrapAnywhereLabel.h"

#include <QFontMetricsF>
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

namespace {

constexpr QChar kBreakHere(0x200B);   // zero-width space: a line may break here
constexpr QChar kNeverBreak(0x2060);  // word joiner: no line breaks here

bool isMark(QChar c) { return c == '.' || c == '/' || c == '-' || c == '_'; }

// `word` as laid out: a word that fits a line stays whole (Qt's own rules
// would break a file name after its hyphen or a path after a slash); a longer
// one may break after each mark, but never between a version's digits.
QString shownWord(const QString& word, bool fits) {
    QString out;
    out.reserve(word.size() * 2);
    for (qsizetype i = 0; i < word.size(); ++i) {
        out += word[i];
        if (!isMark(word[i]) || i + 1 == word.size()) continue;
        const bool betweenDigits = word[i] == '.' && i > 0 && word[i - 1].isDigit() && word[i + 1].isDigit();
        out += fits || betweenDigits ? kNeverBreak : kBreakHere;
    }
    return out;
}

}  // namespace

int WrapAnywhereLabel::layOut(QTextLayout& layout, int width) const {
    const QFontMetricsF metrics(font());
    QString shown;
    QString word;
    const auto endWord = [&] {
        shown += shownWord(word, metrics.horizontalAdvance(word) <= width);
        word.clear();
    };
    for (const QChar c : text()) {
        if (!c.isSpace()) {
            word += c;
            continue;
        }
        endWord();
        shown += c == '\n' ? QChar(QChar::LineSeparator) : c;
    }
    endWord();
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
        lines << shown.mid(line.textStart(), line.textLength()).remove(kBreakHere).remove(kNeverBreak);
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
