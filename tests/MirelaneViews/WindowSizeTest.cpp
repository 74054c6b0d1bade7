// The main window opens within the screen's available area, whatever the
// screen: its own 900 x 950 where that fits, else as much of it as fits.

#include <gtest/gtest.h>

#include <QRect>
#include <QSize>

#include "Mirelane/app/MirelaneApp.h"

namespace mirelane {
namespace {

TEST(WindowSize, TheMainWindowOpensWithinTheScreensAvailableArea) {
    struct Case {
        QRect available;
        QSize expected;
    };
    const Case cases[] = {
        {QRect(0, 0, 1920, 1080 - 40), QSize(900, 950)},
        // 1440 x 900 less a 32-pixel panel: the window's frame (its title
        // bar) must fit too.
        {QRect(0, 32, 1440, 900 - 32), QSize(900, 868 - MirelaneApp::kFrameAllowance)},
        {QRect(0, 0, 1366, 768 - 28), QSize(900, 740 - MirelaneApp::kFrameAllowance)},
        {QRect(0, 0, 800, 600), QSize(800, 600 - MirelaneApp::kFrameAllowance)},
    };
    for (const Case& c : cases) {
        const QSize size = MirelaneApp::openingSize(c.available);
        EXPECT_EQ(size, c.expected) << c.available.width() << "x" << c.available.height();
        EXPECT_LE(size.height() + MirelaneApp::kFrameAllowance, c.available.height());
        EXPECT_LE(size.width(), c.available.width());
    }
}

}  // namespace
}  // namespace mirelane
