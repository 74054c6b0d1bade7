// The colours the views draw text in read at 4.5:1 or better on every
// background the views lay under them; the contrast measure itself is
// checked against known pairs.

#include <gtest/gtest.h>

#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>

#include "Mirelane/views/Palette.h"
#include "Mirelane/views/SystemSymbols.h"
#include "ScreenShots.h"

namespace mirelane {
namespace {

QColor fromRGBText(std::string_view text) {
    const QStringList parts = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).split(',');
    return QColor(parts.value(0).toInt(), parts.value(1).toInt(), parts.value(2).toInt());
}

// `colour` at `alpha` (of 255) over `below`, as the window composes it.
QColor over(const QColor& colour, int alpha, const QColor& below) {
    auto mix = [&](int a, int b) { return (a * alpha + b * (255 - alpha) + 127) / 255; };
    return QColor(mix(colour.red(), below.red()), mix(colour.green(), below.green()), mix(colour.blue(), below.blue()));
}

TEST(Palette, ContrastRatioMatchesKnownPairs) {
    struct Case {
        QColor a, b;
        double ratio;
    };
    const Case cases[] = {
        {Qt::black, Qt::white, 21.0},
        {Qt::white, Qt::white, 1.0},
        {QColor(255, 149, 0), Qt::white, 2.20},  // the bright orange text that was unreadable
        {QColor(52, 199, 89), Qt::white, 2.22},
        {QColor(118, 118, 118), Qt::white, 4.54},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(testing::contrastRatio(c.a, c.b), c.ratio, 0.01) << c.a.name().toStdString();
        EXPECT_NEAR(testing::contrastRatio(c.b, c.a), c.ratio, 0.01);
    }
}

TEST(Palette, EveryTextColourReadsOnTheBackgroundsTheViewsUse) {
    const QColor white(Qt::white);
    const QColor window = testing::qtApp().palette().color(QPalette::Window);
    for (const std::string_view text : palette::kTextColours) {
        SCOPED_TRACE(std::string(text));
        const QColor colour = fromRGBText(text);
        for (const QColor& base : {white, window}) {
            for (int alpha = 0; alpha <= palette::kMostOpaqueTint; alpha += 5) {
                const QColor background = over(colour, alpha, base);
                EXPECT_GE(testing::contrastRatio(colour, background), testing::kLeastTextContrast)
                    << "on " << background.name().toStdString();
            }
        }
        // White text on a button filled with it.
        EXPECT_GE(testing::contrastRatio(white, colour), testing::kLeastTextContrast);
    }
}

// A field's placeholder reads on the field and on the window, as other text does.
TEST(Palette, PlaceholdersReadOnTheirFields) {
    const QPalette palette = testing::qtApp().palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        const QColor placeholder = palette.color(group, QPalette::PlaceholderText);
        const QColor field = palette.color(group, QPalette::Base);
        EXPECT_GE(testing::contrastRatio(testing::composedOver(placeholder, field), field), testing::kLeastTextContrast)
            << placeholder.name(QColor::HexArgb).toStdString() << " on " << field.name().toStdString();
        const QColor window = palette.color(group, QPalette::Window);
        EXPECT_GE(testing::contrastRatio(testing::composedOver(placeholder, window), window), testing::kLeastTextContrast);
    }
}

// A tint laid under text is opaque and composed over the application's window
// colour, also for a widget whose own style sheet has already made its palette
// the translucent tint (the card that restyles itself on each state).
TEST(Palette, TintsAreOpaqueAndComposedOverTheWindow) {
    const QColor window = testing::qtApp().palette().color(QPalette::Window);
    QWidget restyled;
    restyled.setObjectName("card");
    restyled.setStyleSheet("#card { background: rgba(150,60,0,20); }");
    restyled.ensurePolished();
    for (const QWidget* widget : {static_cast<const QWidget*>(nullptr), static_cast<const QWidget*>(&restyled)}) {
        const QColor drawn = colourOf(palette::tint(palette::kOrange, palette::kMostOpaqueTint, widget).toStdString());
        EXPECT_EQ(drawn.alpha(), 255);
        EXPECT_EQ(drawn, over(fromRGBText(palette::kOrange), palette::kMostOpaqueTint, window)) << drawn.name().toStdString();
    }
}

}  // namespace
}  // namespace mirelane
