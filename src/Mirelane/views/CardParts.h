#pragma once

// The parts the dashboard's, the main window's and the rule editor's cards
// share: the rule between a card's rows and the card's header row.

class QFrame;
class QHBoxLayout;
class QLabel;
class QWidget;

namespace mirelane {

// A one-pixel gray line across a card; `alpha` (of 255) sets how faint.
QFrame* cardDivider(QWidget* parent, int alpha = 60);

// Fills a card's header row: inset 12, 10, 12 and 6, `title` in semibold,
// then flexible space before the caller's right-hand items.
QHBoxLayout* cardHeaderRow(QHBoxLayout* row, QLabel* title);

}  // namespace mirelane
