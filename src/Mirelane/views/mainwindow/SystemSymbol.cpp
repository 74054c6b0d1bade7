#include "Mirelane/views/mainwindow/SystemSymbol.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

#include "Mirelane/views/CardParts.h"

namespace mirelane {

QString symbolGlyph(std::string_view symbol) {
    static constexpr SymbolGlyph kKnown[] = {
        {"checkmark.seal.fill", "✔"}, {"arrow.down.circle", "⇩"}, {"questionmark.circle", "?"},
        {"info.circle", "ℹ"},         {"trash", "✕"},             {"qrcode", "▦"},
        {"gearshape", "⚙"},
        {"exclamationmark.triangle.fill", "⚠"}, {"arrow.triangle.2.circlepath", "↻"},
        {"checkmark.shield.fill", "✔"},         {"gearshape.arrow.triangle.2.circlepath", "⚙"},
        {"globe", "◍"},                         {"app.badge.checkmark", "▣"},
        {"slider.horizontal.3", "☰"},           {"chevron.right", "›"},
        {"chevron.down", "▾"},                  {"chevron.up", "▴"},
        {"envelope.fill", "✉"},                 {"bubble.left.and.bubble.right.fill", "❞"},
    };
    return glyphIn(kKnown, symbol, "•");
}

QIcon symbolIcon(std::string_view symbol, const QColor& colour) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QFont font = painter.font();
    font.setPixelSize(24);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, symbolGlyph(symbol));
    painter.end();
    return QIcon(pixmap);
}

QFont styledFont(const QFont& base, TextStyle style) {
    QFont font = base;
    const double size = base.pointSizeF() > 0 ? base.pointSizeF() : 10;
    switch (style) {
    case TextStyle::caption: font.setPointSizeF(size - 1.5); break;
    case TextStyle::caption2: font.setPointSizeF(size - 2.5); break;
    case TextStyle::callout: font.setPointSizeF(size - 0.5); break;
    case TextStyle::body: break;
    case TextStyle::title2: font.setPointSizeF(size + 5); break;
    case TextStyle::title3: font.setPointSizeF(size + 3); break;
    }
    return font;
}

}  // namespace mirelane
