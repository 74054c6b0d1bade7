// Every character the app may show has a font here: the texts written into
// the app's code (its string literals, escapes decoded) and the fallback
// characters of its symbols. A character no font has is drawn as an empty
// box. The screenshot checks cover what each screen shows at run time.

#include <gtest/gtest.h>

#include <QString>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "FontCoverage.h"
#include "Mirelane/viewmodels/mainwindow/PairedParents.h"
#include "Mirelane/views/SystemSymbols.h"
#include "QtTestApp.h"

namespace mirelane {
namespace {

// The characters inside the string literals of a C++ source text that are not
// plain ASCII: written as UTF-8 or as "\u"/"\U" escapes.
std::set<char32_t> literalCharacters(const std::string& source) {
    std::set<char32_t> out;
    std::string literal;
    auto flush = [&] {
        for (const char32_t c : QString::fromUtf8(literal).toUcs4())
            if (c >= 0x80) out.insert(c);
        literal.clear();
    };
    bool inString = false;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (!inString) {
            if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
                i = source.find('\n', i);
                if (i == std::string::npos) break;
            } else if (c == '\'' && i + 2 < source.size()) {
                // A character literal ('"' among them) is skipped whole.
                const std::size_t end = source.find('\'', i + (source[i + 1] == '\\' ? 3 : 2));
                if (end != std::string::npos && end - i <= 12) i = end;
            } else if (c == '"') {
                inString = true;
            }
            continue;
        }
        if (c == '"' || c == '\n') {
            inString = false;
            flush();
        } else if (c == '\\' && i + 1 < source.size()) {
            const char kind = source[i + 1];
            const int digits = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
            if (digits && i + 1 + digits < source.size()) {
                const char32_t code = static_cast<char32_t>(std::stoul(source.substr(i + 2, digits), nullptr, 16));
                literal += QString::fromUcs4(&code, 1).toStdString();
                i += 1 + digits;
            } else {
                i += 1;
            }
        } else {
            literal += c;
        }
    }
    return out;
}

TEST(FontCoverage, ReadsCharactersOfLiteralsOnly) {
    const std::string source = "// a comment with \u2260 is not shown\n"
                               "auto a = \"plain \\u24D8 and \\U0001F464\"; char q = '\"'; auto b = \"\u2014\";\n";
    EXPECT_EQ(literalCharacters(source), (std::set<char32_t>{0x24D8, 0x1F464, 0x2014}));
}

TEST(FontCoverage, EveryCharacterInTheAppsTextsHasAnInstalledFont) {
    testing::qtApp();
    const std::filesystem::path sources = std::filesystem::path(MIRELANE_SOURCE_DIR) / "src";
    std::size_t files = 0;
    for (const char* module : {"Mirelane", "MirelaneApple"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(sources / module)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
            ++files;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            QString characters;
            for (const char32_t c : literalCharacters(text.str())) characters += QString::fromUcs4(&c, 1);
            EXPECT_EQ(testing::charactersWithoutFont(characters), std::vector<std::string>{})
                << entry.path().lexically_relative(sources).string() << ": characters no installed font draws";
        }
    }
    EXPECT_GT(files, 100u);
}

TEST(FontCoverage, TheDefaultAvatarAndTheSymbolsFallbacksHaveAnInstalledFont) {
    testing::qtApp();
    EXPECT_EQ(testing::charactersWithoutFont(QString::fromUtf8(kDefaultParentEmoji)), std::vector<std::string>{});
    for (const SystemSymbol& entry : systemSymbols()) {
        const QString fallback = QString::fromUtf8(entry.fallback.data(), static_cast<qsizetype>(entry.fallback.size()));
        EXPECT_EQ(testing::charactersWithoutFont(fallback), std::vector<std::string>{}) << entry.symbol;
    }
}

}  // namespace
}  // namespace mirelane
