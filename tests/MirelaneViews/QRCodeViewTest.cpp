// The QR code view: the image of exact bytes read back by zbarimg at the
// sizes that matter, the placeholder beyond a version-40 code, the same code
// at 80 and 200 points with square modules, and the mirelane-qr tool.

#include <gtest/gtest.h>

#include <QImage>

#include <fstream>

#include "Mirelane/views/setupwizard/QRCodeView.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "QrTestSupport.h"
#include "QtTestApp.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

std::string payloadOf(std::size_t size, bool text) {
    std::string bytes;
    if (text) {
        // UTF-8 with a two-byte "é" among the ASCII.
        while (bytes.size() + 2 <= size) bytes += (bytes.size() % 10 == 4) ? "\xC3\xA9" : "a";
        while (bytes.size() < size) bytes += 'z';
        return bytes;
    }
    // Every byte value, zero and newline included, in a fixed mixed order.
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes += static_cast<char>(x & 0xFF);
    }
    return bytes;
}

QByteArray bytesOf(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

class QRCodeViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::qtApp();
        if (!testing::haveZbarimg()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    }
    testing::TempDir dir;
};

TEST_F(QRCodeViewTest, ImageDecodesToExactlyTheBytesUpToAVersion40Code) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"one byte", "Q"},
        {"100 bytes of UTF-8", payloadOf(100, true)},
        {"1 KB of any bytes", payloadOf(1024, false)},
        {"2331 bytes", payloadOf(QRCodeView::kMaxBytes, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = QRCodeView::makeQRImage(bytesOf(c.bytes));
        ASSERT_TRUE(image);
        // Square, whole modules of 10 pixels, with the light margin.
        EXPECT_EQ(image->width(), image->height());
        EXPECT_EQ(image->width() % QRCodeView::kPixelsPerModule, 0);
        EXPECT_EQ(image->pixelColor(0, 0), QColor(Qt::white));
        const auto file = dir.path() / "code.png";
        ASSERT_TRUE(image->save(QString::fromStdString(file.string()), "PNG"));
        const auto decoded = testing::decodeQR(file);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, c.bytes);
    }
    // The same bytes always give the same image.
    EXPECT_EQ(*QRCodeView::makeQRImage("same"), *QRCodeView::makeQRImage("same"));
}

TEST_F(QRCodeViewTest, NoCodeGivesThePlaceholder) {
    const std::string tooMany = payloadOf(QRCodeView::kMaxBytes + 1, false);
    EXPECT_FALSE(QRCodeView::makeQRImage(bytesOf(tooMany)));
    EXPECT_FALSE(QRCodeView::makeQRImage(QByteArray()));
    QRCodeView big(bytesOf(tooMany));
    EXPECT_TRUE(big.showsPlaceholder());
    big.resize(200, 200);
    const auto file = dir.path() / "placeholder.png";
    ASSERT_TRUE(testing::grabAt(&big, 1).save(QString::fromStdString(file.string()), "PNG"));
    EXPECT_FALSE(testing::decodeQR(file));
    QRCodeView fits(bytesOf(payloadOf(QRCodeView::kMaxBytes, false)));
    EXPECT_FALSE(fits.showsPlaceholder());
}

// The dark pixels' bounding box and the top-left finder's outer edge, seen
// along its top row and its left column.
struct CodeGeometry {
    QRect box;
    int finderAcross = 0;
    int finderDown = 0;
};

CodeGeometry measure(const QImage& image) {
    CodeGeometry g;
    auto dark = [&](int x, int y) { return qGray(image.pixel(x, y)) < 128; };
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (!dark(x, y)) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return g;
    g.box = QRect(QPoint(left, top), QPoint(right, bottom));
    while (left + g.finderAcross <= right && dark(left + g.finderAcross, top)) ++g.finderAcross;
    while (top + g.finderDown <= bottom && dark(left, top + g.finderDown)) ++g.finderDown;
    return g;
}

TEST_F(QRCodeViewTest, SmallAndLargeViewsShowTheSameCodeWithSquareModules) {
    const QByteArray bytes("https://mirelane.app/iphone");
    const struct {
        int side;
        int width;  // a frame wider than tall still fits a square code
    } frames[] = {{80, 80}, {200, 200}, {200, 260}};
    for (const auto& f : frames) {
        SCOPED_TRACE(std::to_string(f.width) + "x" + std::to_string(f.side));
        QRCodeView view(bytes);
        view.resize(f.width, f.side);
        const QImage grabbed = testing::grabAt(&view, 3);
        const auto file = dir.path() / ("view-" + std::to_string(f.width) + ".png");
        ASSERT_TRUE(grabbed.save(QString::fromStdString(file.string()), "PNG"));
        EXPECT_EQ(testing::decodeQR(file), std::optional<std::string>(bytes.toStdString()));
        const auto g = measure(grabbed);
        ASSERT_FALSE(g.box.isEmpty());
        EXPECT_LE(std::abs(g.box.width() - g.box.height()), 1);
        EXPECT_LE(std::abs(g.finderAcross - g.finderDown), 1);
        // The code fills the frame's shorter side, centred (the quiet zone
        // takes 4 of every width + 8 modules).
        EXPECT_GT(g.box.width(), f.side * 3 * 2 / 3);
        EXPECT_LE(std::abs(g.box.left() - (grabbed.width() - 1 - g.box.right())), 12);
        // Hard edges: nothing between black and white.
        int grey = 0;
        for (int y = g.box.top(); y <= g.box.bottom(); ++y)
            for (int x = g.box.left(); x <= g.box.right(); ++x) {
                const int v = qGray(grabbed.pixel(x, y));
                if (v > 10 && v < 245) ++grey;
            }
        EXPECT_EQ(grey, 0);
    }
}

// A pairing code is some 500 bytes: on a screen without scaling its
// 200-point frame would give a module about 2 pixels. The frame it asks for
// gives each module at least 4 whole pixels, and the code still reads back.
TEST_F(QRCodeViewTest, ALongCodeAsksForRoomForFourPixelsAModule) {
    const std::string token = payloadOf(500, true);
    QRCodeView view(bytesOf(token));
    const int side = view.readableSide(200, 1.0);
    EXPECT_GT(side, 200);
    EXPECT_LE(view.readableSide(200, 2.0), std::max(200, side / 2 + 1));
    view.resize(side, side);
    const QImage grabbed = testing::grabAt(&view, 1);
    const auto g = measure(grabbed);
    // The finder pattern is 7 modules across.
    EXPECT_GE(g.finderAcross, 7 * QRCodeView::kMinScreenPixelsPerModule);
    EXPECT_EQ(g.finderAcross % 7, 0);
    const auto file = dir.path() / "pairing.png";
    ASSERT_TRUE(grabbed.save(QString::fromStdString(file.string()), "PNG"));
    EXPECT_EQ(testing::decodeQR(file), std::optional<std::string>(token));
    // A short code keeps the frame it was given.
    EXPECT_EQ(QRCodeView(QByteArray("Q")).readableSide(200, 1.0), 200);
}

TEST_F(QRCodeViewTest, ToolRendersStandardInputOrWritesNothing) {
    const std::string bytes = payloadOf(300, false);
    const auto out = dir.path() / "tool.png";
    ProcessRequest request;
    request.argv = {MIRELANE_QR_BINARY, out.string()};
    request.stdinData = bytes;
    auto run = ProcessRunner::shared().run(request);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->exitStatus, 0) << run->standardError;
    EXPECT_EQ(testing::decodeQR(out), std::optional<std::string>(bytes));

    const auto none = dir.path() / "none.png";
    request.argv = {MIRELANE_QR_BINARY, none.string()};
    request.stdinData = payloadOf(QRCodeView::kMaxBytes + 1, false);
    run = ProcessRunner::shared().run(request);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exitStatus, 1);
    EXPECT_FALSE(std::filesystem::exists(none));
}

}  // namespace
}  // namespace mirelane
