#pragma once

// The contrast of each text on screen against what is really painted behind
// it: the colour the text is drawn in is the one its widget's palette holds
// for the widget's state (a style sheet's colours, its :disabled rule and an
// ancestor's palette land there), composed over the background when it is
// translucent; the background is the colour most of the widget's pixels have
// in the window's picture, so a translucent tint is measured as composed
// over whatever its parents painted.

#include <QAbstractButton>
#include <QCheckBox>
#include <QColor>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace mirelane::testing {

// The contrast ratio of two colours as WCAG 2 defines it (1 to 21).
inline double contrastRatio(const QColor& a, const QColor& b) {
    auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    auto luminance = [&](const QColor& c) {
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The least contrast WCAG AA asks of text, and of large text.
inline constexpr double kLeastTextContrast = 4.5;
inline constexpr double kLeastLargeTextContrast = 3.0;

// `colour` with its own alpha over the opaque `below`, as the window composes it.
inline QColor composedOver(const QColor& colour, const QColor& below) {
    const double a = colour.alphaF();
    auto mix = [a](double top, double bottom) { return top * a + bottom * (1 - a); };
    return QColor::fromRgbF(static_cast<float>(mix(colour.redF(), below.redF())),
                            static_cast<float>(mix(colour.greenF(), below.greenF())),
                            static_cast<float>(mix(colour.blueF(), below.blueF())));
}

// Whether `font` is large text as WCAG counts it: 24 px, or 18.66 px bold.
inline bool largeText(const QFont& font) {
    const double pixels = QFontInfo(font).pixelSize();
    return pixels >= 24 || (pixels >= 18.66 && font.weight() >= QFont::Bold);
}

// The colour the text of `widget` is drawn in, or an invalid colour when it
// shows no text.
inline QColor drawnTextColour(const QWidget* widget) {
    QPalette::ColorRole role = QPalette::NoRole;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        if (!label->text().isEmpty()) role = label->foregroundRole();
    } else if (qobject_cast<const QCheckBox*>(widget) || qobject_cast<const QRadioButton*>(widget)) {
        // Their label is drawn beside the box, in the window's text colour.
        if (!static_cast<const QAbstractButton*>(widget)->text().isEmpty()) role = QPalette::WindowText;
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        if (!button->text().isEmpty()) role = QPalette::ButtonText;
    } else if (const auto* line = qobject_cast<const QLineEdit*>(widget)) {
        if (!line->text().isEmpty()) role = QPalette::Text;
    } else if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) {
        if (!plain->toPlainText().isEmpty()) role = QPalette::Text;
    } else if (const auto* rich = qobject_cast<const QTextEdit*>(widget)) {
        if (!rich->toPlainText().isEmpty()) role = QPalette::Text;
    }
    if (role == QPalette::NoRole) return {};
    const QPalette::ColorGroup group = !widget->isEnabled()        ? QPalette::Disabled
                                       : widget->isActiveWindow() ? QPalette::Active
                                                                  : QPalette::Inactive;
    return widget->palette().color(group, role);
}

// The colour most pixels of `area` in `picture` (premultiplied) have,
// counted in steps of 16 per channel so that a gradient's rows (a button's
// fill) count as one colour and outweigh its one-pixel border and the text;
// the mean of the pixels of that step. What a window leaves translucent shows
// what is under it on the screen: black, on a display without a compositor;
// premultiplied colours are composed over black already.
inline QColor commonColour(const QImage& picture, const QRect& area) {
    struct Sum {
        int count = 0;
        long r = 0, g = 0, b = 0;
    };
    std::unordered_map<QRgb, Sum> steps;
    const Sum* best = nullptr;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb c = line[x];
            Sum& sum = steps[c & 0x00f0f0f0u];
            ++sum.count;
            sum.r += qRed(c);
            sum.g += qGreen(c);
            sum.b += qBlue(c);
            if (!best || sum.count > best->count) best = &sum;
        }
    }
    if (!best) return {};
    return QColor(static_cast<int>((best->r + best->count / 2) / best->count),
                  static_cast<int>((best->g + best->count / 2) / best->count),
                  static_cast<int>((best->b + best->count / 2) / best->count));
}

// The text a widget shows, as drawnTextColour finds it.
inline QString shownText(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    if (const auto* line = qobject_cast<const QLineEdit*>(widget)) return line->text();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return plain->toPlainText();
    if (const auto* rich = qobject_cast<const QTextEdit*>(widget)) return rich->toPlainText();
    return {};
}

// Whether a widget drawn later covers the middle of `widget` (a dimming
// layer, an alert over the page): what it shows there is not its own.
inline bool coveredByAnother(const QWidget* root, const QWidget* widget) {
    const QPoint middle = widget->mapTo(root, widget->rect().center());
    const QWidget* top = root->childAt(middle);
    return top && top != widget && !widget->isAncestorOf(top);
}

// "objectName 'text' r:1 (colour on background)" of each visible text under
// `root` whose colour reads at less than WCAG AA asks against the pixels
// painted behind it, in the picture of `root` as it is drawn now.
inline std::vector<std::string> lowContrastTexts(const QWidget* root, const QImage& drawn) {
    std::vector<std::string> out;
    const QImage picture = drawn.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const qreal scale = picture.devicePixelRatio();
    auto visible = [root](const QWidget* w) {
        return w->isVisibleTo(root->window()) && w->width() > 0 && w->height() > 0;
    };
    std::vector<const QWidget*> widgets{root};
    for (const QWidget* w : root->findChildren<QWidget*>()) widgets.push_back(w);
    // One text: its colour, where it is drawn (in root's coordinates), its
    // font, and how the line names it.
    auto measure = [&](QColor text, QRect shown, const QFont& font, const std::string& name, bool enabled) {
        const QRect pixels = QRect(QPoint(std::lround(shown.left() * scale), std::lround(shown.top() * scale)),
                                   QSize(std::lround(shown.width() * scale), std::lround(shown.height() * scale)))
                                 .intersected(picture.rect());
        if (pixels.isEmpty()) return;
        const QColor background = commonColour(picture, pixels);
        text = composedOver(text, background);
        const double ratio = contrastRatio(text, background);
        const double least = largeText(font) ? kLeastLargeTextContrast : kLeastTextContrast;
        if (ratio + 0.005 >= least) return;
        char ratioText[16];
        std::snprintf(ratioText, sizeof ratioText, "%.2f", ratio);
        out.push_back(name + " " + ratioText + ":1 (" + text.name().toStdString() + " on " +
                      background.name().toStdString() + (enabled ? "" : ", disabled") + ", at " +
                      std::to_string(pixels.x()) + "," + std::to_string(pixels.y()) + " " +
                      std::to_string(pixels.width()) + "x" + std::to_string(pixels.height()) + ")");
    };
    for (const QWidget* widget : widgets) {
        // A child window (an alert over the page) is a picture of its own.
        if (widget != root && (!visible(widget) || widget->window() != root->window())) continue;
        if (const auto* menu = qobject_cast<const QMenu*>(widget)) {
            // Its entries are drawn in the menu's text colour, or the disabled one.
            const QPoint origin = menu->mapTo(root, QPoint(0, 0));
            for (QAction* action : menu->actions()) {
                if (!action->isVisible() || action->isSeparator() || action->text().isEmpty()) continue;
                const QPalette::ColorGroup group = action->isEnabled() ? QPalette::Active : QPalette::Disabled;
                measure(menu->palette().color(group, QPalette::Text),
                        menu->actionGeometry(action).translated(origin), action->font(),
                        "menu entry '" + action->text().toStdString() + "'", action->isEnabled());
            }
            continue;
        }
        const QColor text = drawnTextColour(widget);
        if (!text.isValid() || coveredByAnother(root, widget)) continue;
        // Where the widget shows, cut to its ancestors' frames.
        QRect shown = widget->contentsRect();
        if (shown.isEmpty()) shown = widget->rect();
        shown.translate(widget->mapTo(root, QPoint(0, 0)));
        for (const QWidget* w = widget; w != root && w->parentWidget(); w = w->parentWidget()) {
            const QWidget* up = w->parentWidget();
            shown &= QRect(up->mapTo(root, QPoint(0, 0)), up->size());
        }
        measure(text, shown, widget->font(),
                widget->objectName().toStdString() + " '" + shownText(widget).left(60).toStdString() + "'",
                widget->isEnabled());
    }
    return out;
}

}  // namespace mirelane::testing
