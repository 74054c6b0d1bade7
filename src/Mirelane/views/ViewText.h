#pragma once

#include <filesystem>
#include <string>
#include <vector>

class QWidget;

namespace mirelane {

// The texts a user can see in a widget tree: labels, buttons and menus'
// titles of visible widgets, in layout order.
std::vector<std::string> visibleTexts(const QWidget* root);

// Renders the widget into a PNG file; false when it could not be written.
bool savePNG(QWidget* widget, const std::filesystem::path& file);

}  // namespace mirelane
