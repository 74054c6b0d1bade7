#pragma once

// The system symbols the screens name, drawn from a freedesktop icon theme
// (Adwaita's symbolic icons, Breeze's for the few Adwaita lacks) tinted in
// the colour the screen asks for. One table maps each symbol to its icon;
// where no installed theme has that icon, the symbol's character is drawn
// instead, so a symbol never goes missing from a screen.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <string_view>
#include <vector>

class QAbstractButton;
class QLabel;
class QWidget;

namespace mirelane {

struct SystemSymbol {
    std::string_view symbol;    // the platform's symbol name, as the screens give it
    std::string_view iconName;  // its icon in the theme
    std::string_view fallback;  // a character every font here has, drawn without the theme
};

// The whole table, in no particular order.
const std::vector<SystemSymbol>& systemSymbols();
// The table's entry for `symbol`; nullptr for a name it does not have.
const SystemSymbol* findSystemSymbol(std::string_view symbol);

// Whether an installed icon theme has `symbol`'s icon.
bool symbolHasThemeIcon(std::string_view symbol);

// `symbol` as a square picture `pixels` wide on a transparent ground, every
// painted pixel in `colour`. A symbol the table does not name, or whose icon
// no theme has, is its fallback character (a question mark for an unknown
// name) drawn in `colour`.
QPixmap symbolPixmap(std::string_view symbol, const QColor& colour, int pixels);
// The same as an icon for buttons and menus.
QIcon symbolIcon(std::string_view symbol, const QColor& colour, int pixels = 32);

// The app's own icon (the window's and the welcome screen's): the parental
// controls symbol in white on the app's blue, a rounded square `pixels` wide.
// Drawn, so it shows whatever icon theme the desktop has.
QPixmap appIconPixmap(int pixels);
QIcon appIcon();

// The pixel size of a symbol drawn at a font size of `points`.
int symbolPixels(double points);

// A label showing `symbol` at `points`, its name in the property "symbol".
QLabel* symbolLabel(std::string_view symbol, const QColor& colour, double points, QWidget* parent);
// Puts `symbol` on an existing label (replacing any text).
void showSymbol(QLabel* label, std::string_view symbol, const QColor& colour, double points);
// Puts `symbol` as a button's icon at `points`.
void setButtonSymbol(QAbstractButton* button, std::string_view symbol, const QColor& colour, double points);

// A colour written as the style sheets here write them: "rgb(r,g,b)",
// "rgba(r,g,b,a)", "r,g,b", "#rrggbb" or a colour name. "palette(…)" and
// anything unreadable give the application palette's text colour.
QColor colourOf(std::string_view text);

// Text styles relative to the application's font.
enum class TextStyle { caption, caption2, callout, body, title2, title3 };
QFont styledFont(const QFont& base, TextStyle style);

}  // namespace mirelane
