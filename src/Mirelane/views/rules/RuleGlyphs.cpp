#include "Mirelane/views/rules/RuleGlyphs.h"

#include "Mirelane/views/Palette.h"

namespace mirelane {

QString roleRGB(std::string_view role) {
    if (role == "red") return palette::kRed;
    if (role == "green") return palette::kGreen;
    if (role == "orange") return palette::kOrange;
    if (role == "purple") return palette::kPurple;
    if (role == "blue" || role == "accent") return palette::kAccent;
    return palette::kSecondary;  // secondary
}

QString roleColour(std::string_view role) { return QString("rgb(%1)").arg(roleRGB(role)); }

}  // namespace mirelane
