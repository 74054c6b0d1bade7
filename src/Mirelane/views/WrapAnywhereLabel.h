#pragma once

#include <QLabel>

class QTextLayout;

namespace mirelane {

// A plain-text label whose lines break between words. A word that fits a
// line of its own (a version number, a file name) moves to the next line
// whole; only a word longer than the line (a domain, a path, an identifier)
// breaks, after a dot, a slash, a hyphen or an underscore (never between a
// version's digits), and where it is still too long anywhere inside: every
// character stays on screen at any width.
class WrapAnywhereLabel final : public QLabel {
public:
    explicit WrapAnywhereLabel(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // The lines as drawn at the label's present width.
    QStringList shownLines() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the text out in lines `width` pixels wide; the height they take.
    int layOut(QTextLayout& layout, int width) const;
    // The room the frame, the style sheet and the margin take around the text.
    QSize extras() const;
};

}  // namespace mirelane
