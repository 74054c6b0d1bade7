#pragma once

// Whether the fonts installed here draw a character: a character no font
// has is drawn as an empty box.

#include <QChar>
#include <QFont>
#include <QFontDatabase>
#include <QRawFont>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace mirelane::testing {

// Characters that draw nothing of their own: white space, controls, format
// characters (joiners, marks of direction) and the variation selectors that
// pick an emoji or a text form.
inline bool drawsNothing(char32_t c) {
    if (c >= 0xFE00 && c <= 0xFE0F) return true;
    const QChar::Category category = QChar::category(c);
    return QChar::isSpace(c) || category == QChar::Other_Control || category == QChar::Other_Format;
}

// Whether some installed font family has a glyph for `c`.
inline bool someFontDraws(char32_t c) {
    static const std::vector<QRawFont> fonts = [] {
        std::vector<QRawFont> out;
        for (const QString& family : QFontDatabase::families()) {
            QRawFont raw = QRawFont::fromFont(QFont(family));
            if (raw.isValid()) out.push_back(raw);
        }
        return out;
    }();
    static std::map<char32_t, bool> known;
    if (auto it = known.find(c); it != known.end()) return it->second;
    bool drawn = false;
    for (const QRawFont& font : fonts) {
        if (font.supportsCharacter(c)) {
            drawn = true;
            break;
        }
    }
    known.emplace(c, drawn);
    return drawn;
}

// "U+XXXX" of each character of `text` that no installed font draws, once each.
inline std::vector<std::string> charactersWithoutFont(const QString& text) {
    std::vector<std::string> out;
    for (const char32_t c : text.toUcs4()) {
        if (drawsNothing(c) || someFontDraws(c)) continue;
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
        if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
    }
    return out;
}

}  // namespace mirelane::testing
