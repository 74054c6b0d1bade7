#pragma once

// The system symbols and colour roles the rule editor, the add-rule sheet and
// the dashboard's Competition Mode and Chrome cards name, drawn with
// characters the fonts here have.

#include <QString>

#include <string_view>

namespace mirelane {

QString ruleGlyph(std::string_view symbol);
// "red", "green", "orange", "purple", "blue", "secondary", "accent" as CSS colours.
QString roleColour(std::string_view role);
// The same as "r,g,b" for tinted cards.
QString roleRGB(std::string_view role);

}  // namespace mirelane
