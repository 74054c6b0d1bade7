#include "Mirelane/views/rules/RuleGlyphs.h"

namespace mirelane {

QString roleRGB(std::string_view role) {
    if (role == "red") return "255,59,48";
    if (role == "green") return "52,199,89";
    if (role == "orange") return "255,149,0";
    if (role == "purple") return "175,82,222";
    if (role == "blue" || role == "accent") return "0,122,255";
    return "110,110,115";  // secondary
}

QString roleColour(std::string_view role) { return QString("rgb(%1)").arg(roleRGB(role)); }

}  // namespace mirelane
