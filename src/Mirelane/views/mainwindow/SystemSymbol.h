#pragma once

// The system symbols the main window's parts name, drawn with characters
// that the fonts here have, as text or as a small menu icon.

#include <QColor>
#include <QIcon>
#include <QString>

#include <string_view>

namespace mirelane {

QString symbolGlyph(std::string_view symbol);
QIcon symbolIcon(std::string_view symbol, const QColor& colour);

// Text styles relative to the application's font.
enum class TextStyle { caption, caption2, callout, body, title2, title3 };
QFont styledFont(const QFont& base, TextStyle style);

}  // namespace mirelane
