#pragma once

// The colour roles the rule editor, the add-rule sheet and the dashboard's
// Competition Mode and Chrome cards name.

#include <QString>

#include <string_view>

namespace mirelane {

// "red", "green", "orange", "purple", "blue", "secondary", "accent" as CSS colours.
QString roleColour(std::string_view role);
// The same as "r,g,b" for tinted cards.
QString roleRGB(std::string_view role);

}  // namespace mirelane
