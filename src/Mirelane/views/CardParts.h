#pragma once

// The parts the dashboard's, the main window's and the rule editor's cards
// share: the characters standing in for system symbols, the rule between a
// card's rows and the card's header row.

#include <QString>

#include <span>
#include <string_view>

class QFrame;
class QHBoxLayout;
class QLabel;
class QWidget;

namespace mirelane {

// A system symbol's name and the character, one every font here has, drawn for it.
struct SymbolGlyph {
    std::string_view symbol;
    const char* glyph;
};

// The character `table` gives `symbol`; `fallback` for a symbol it does not name.
QString glyphIn(std::span<const SymbolGlyph> table, std::string_view symbol, const char* fallback);

// A one-pixel gray line across a card; `alpha` (of 255) sets how faint.
QFrame* cardDivider(QWidget* parent, int alpha = 60);

// Fills a card's header row: inset 12, 10, 12 and 6, `title` in semibold,
// then flexible space before the caller's right-hand items.
QHBoxLayout* cardHeaderRow(QHBoxLayout* row, QLabel* title);

}  // namespace mirelane
