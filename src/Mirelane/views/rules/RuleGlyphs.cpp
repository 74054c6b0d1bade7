#include "Mirelane/views/rules/RuleGlyphs.h"

#include "Mirelane/views/CardParts.h"

namespace mirelane {

QString ruleGlyph(std::string_view symbol) {
    static constexpr SymbolGlyph kKnown[] = {
        {"app.dashed", "\u25A2"},   {"globe", "\u25CE"},      {"folder", "\u25A4"},
        {"hourglass", "\u29D6"},    {"plus.circle.fill", "\u2295"}, {"trash", "\u2715"},
        {"trophy", "\u2606"},       {"trophy.fill", "\u2605"}, {"arrow.triangle.2.circlepath", "\u21BB"},
    };
    return glyphIn(kKnown, symbol, "\u2022");
}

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
