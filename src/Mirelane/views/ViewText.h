#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

class QString;
class QWidget;

namespace mirelane {

// The texts a user can see in a widget tree: labels, buttons and menus'
// titles of visible widgets, in layout order.
std::vector<std::string> visibleTexts(const QWidget* root);

// `text` for a button or a menu entry, shown as it stands: Qt takes a lone
// "&" there for the mark of a keyboard shortcut, so each one is doubled.
QString buttonText(std::string_view text);
// What a button or menu entry whose text is `text` shows: "&&" is an
// ampersand, a lone "&" marks the next character as its shortcut and is not drawn.
std::string shownButtonText(const QString& text);

// Renders the widget into a PNG file; false when it could not be written.
bool savePNG(QWidget* widget, const std::filesystem::path& file);

}  // namespace mirelane
