// The table from system symbols to icon-theme icons: every entry has an
// icon in the installed themes, drawn in the colour asked for, and a symbol
// stays visible without any theme.

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QPixmapCache>

#include <set>
#include <string>

#include "Mirelane/views/SystemSymbols.h"
#include "QtTestApp.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

// The number of pixels of `picture` that are at least half opaque, and
// whether each of them has `colour`.
std::pair<int, bool> paintedIn(const QPixmap& picture, const QColor& colour) {
    const QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
    int painted = 0;
    bool allColour = true;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            if (c.alpha() < 128) continue;
            ++painted;
            if (std::abs(c.red() - colour.red()) > 2 || std::abs(c.green() - colour.green()) > 2 ||
                std::abs(c.blue() - colour.blue()) > 2)
                allColour = false;
        }
    }
    return {painted, allColour};
}

TEST(SystemSymbols, EveryEntryHasAThemeIconDrawnInTheColourAsked) {
    testing::qtApp();
    std::set<std::string_view> names;
    const QColor orange(255, 149, 0);
    for (const SystemSymbol& entry : systemSymbols()) {
        SCOPED_TRACE(std::string(entry.symbol));
        EXPECT_TRUE(names.insert(entry.symbol).second) << "named twice";
        EXPECT_FALSE(entry.fallback.empty());
        EXPECT_TRUE(symbolHasThemeIcon(entry.symbol)) << "no installed theme has " << entry.iconName;
        const auto [painted, allOrange] = paintedIn(symbolPixmap(entry.symbol, orange, 24), orange);
        EXPECT_GT(painted, 20);
        EXPECT_TRUE(allOrange);
    }
}

TEST(SystemSymbols, WithoutAnyThemeTheSymbolsCharacterIsDrawn) {
    testing::qtApp();
    // The table's icons resolve first (the themes' folders are added then).
    ASSERT_TRUE(symbolHasThemeIcon("trophy"));
    const QStringList paths = QIcon::themeSearchPaths();
    testing::TempDir empty;
    QIcon::setThemeSearchPaths({QString::fromStdString(empty.path().string())});
    QPixmapCache::clear();
    const QColor red(255, 59, 48);
    EXPECT_FALSE(symbolHasThemeIcon("trophy"));
    for (const char* symbol : {"trophy", "qrcode", "checkmark.circle.fill", "no.such.symbol"}) {
        SCOPED_TRACE(symbol);
        const auto [painted, allRed] = paintedIn(symbolPixmap(symbol, red, 32), red);
        EXPECT_GT(painted, 10);
        EXPECT_TRUE(allRed);
    }
    QIcon::setThemeSearchPaths(paths);
    QPixmapCache::clear();
    EXPECT_TRUE(symbolHasThemeIcon("trophy"));
}

TEST(SystemSymbols, ColoursAsTheStyleSheetsWriteThem) {
    testing::qtApp();
    EXPECT_EQ(colourOf("rgb(0,122,255)"), QColor(0, 122, 255));
    EXPECT_EQ(colourOf("color: rgb(255, 149, 0);"), QColor(255, 149, 0));
    EXPECT_EQ(colourOf("52,199,89"), QColor(52, 199, 89));
    EXPECT_EQ(colourOf("rgba(255,59,48,178)").alpha(), 178);
    EXPECT_EQ(colourOf("#ff3b30"), QColor(255, 59, 48));
    EXPECT_EQ(colourOf("palette(text)"), QApplication::palette().color(QPalette::WindowText));
}

}  // namespace
}  // namespace mirelane
