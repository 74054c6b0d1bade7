// The real app under Xvfb with several monitors (made with xrandr, which Qt
// sees as screens) against a stand-in daemon reporting a lockdown: one
// override-redirect lock screen per monitor, each with its monitor's
// geometry, following monitors added and deleted, and all gone when the
// lockdown ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "MirelaneApple/api/DaemonStatus.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "QtTestApp.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"
#include "XvfbServer.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;

#if defined(MIRELANE_APP_BINARY)

using Rect = std::tuple<int, int, int, int>;  // x, y, width, height



using testing::installed;
using testing::Xvfb;

// The lock screens take a while on a loaded machine; poll gently.
template <class Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds bound = 20s) {
    return testing::waitFor(predicate, bound, 100ms);
}

class LockdownOnXvfb : public ::testing::Test {
protected:
    // The tool's output; none when it failed.
    std::optional<std::string> tryX11(std::vector<std::string> argv) {
        ProcessRequest request;
        request.argv = std::move(argv);
        request.environment = {{"DISPLAY", x.display()}};
        request.timeout = 10s;
        auto result = ProcessRunner::shared().run(request);
        if (!result || !result->succeeded()) return std::nullopt;
        return result->standardOutput;
    }
    std::string x11(std::vector<std::string> argv) {
        const std::string tool = argv[0];
        auto output = tryX11(std::move(argv));
        EXPECT_TRUE(output.has_value()) << tool << " failed";
        return output.value_or("");
    }
    // "xrandr --listmonitors": " 0: +*M1 1280/300x1024/200+0+0  M1"
    std::multiset<Rect> monitors() {
        std::multiset<Rect> rects;
        const std::regex line(R"(^\s*\d+: \S+ (\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+))");
        std::istringstream in(x11({"xrandr", "--listmonitors"}));
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            if (std::regex_search(text, m, line)) {
                rects.insert({std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])});
            }
        }
        return rects;
    }
    // The mapped override-redirect windows named as lock screens, by geometry.
    std::multiset<Rect> lockScreens() {
        std::multiset<Rect> rects;
        const std::regex entry(R"(^\s*(0x[0-9a-f]+) "Mirelane lock screen")");
        // The walk fails when a window goes while it is being listed (the app
        // makes and drops panels as monitors change): list again.
        std::optional<std::string> listing;
        for (int attempt = 0; attempt < 5 && !listing; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(100ms);
            listing = tryX11({"xwininfo", "-root", "-tree"});
        }
        EXPECT_TRUE(listing.has_value()) << "xwininfo -root -tree failed five times";
        std::istringstream tree(listing.value_or(""));
        for (std::string text; std::getline(tree, text);) {
            std::smatch m;
            if (!std::regex_search(text, m, entry)) continue;
            // A window may go between the listing and this look.
            const auto looked = tryX11({"xwininfo", "-id", m[1]});
            if (!looked) continue;
            const std::string& info = *looked;
            auto number = [&](const char* key) {
                const auto at = info.find(key);
                return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(key));
            };
            if (info.find("Map State: IsViewable") == std::string::npos) continue;
            EXPECT_NE(info.find("Override Redirect State: yes"), std::string::npos) << info;
            rects.insert({number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Width:"),
                          number("Height:")});
        }
        return rects;
    }
    std::string statusBody() {
        DaemonStatus status;
        status.connectionStatus = "connected";
        status.lockdownActive = locked.load();
        status.lockdownReason = "paused";
        return *wireJSONEncoder().encode(status);
    }

    testing::TempRoot root;
    testing::TempDir work;
    Xvfb x{"2560x1024x24", {"-noreset"}};
    std::atomic<bool> locked = true;
};

TEST_F(LockdownOnXvfb, OneLockScreenPerMonitorFollowingThemUntilTheLockdownEnds) {
    for (const char* tool : {"Xvfb", "xrandr", "xwininfo"}) {
        if (!installed(tool)) GTEST_SKIP() << tool << " is not installed; the multi-monitor lockdown test needs it";
    }
    if (x.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    root.makeSystemFolders();
    x11({"xrandr", "--setmonitor", "Left", "1280/300x1024/200+0+0", "none"});
    x11({"xrandr", "--setmonitor", "Right", "1280/300x800/200+1280+0", "none"});

    testing::UnixHttpListener::Options options;
    options.respond = [this](const std::string& raw) {
        if (raw.starts_with("GET /status")) return testing::httpReply(statusBody());
        return testing::httpReply("404 Not Found", R"({"error":"not here"})");
    };
    testing::UnixHttpListener daemon(Paths::daemonSocket(), options);
    const std::vector<std::string> env = {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", "MIRELANE_PLATFORM=sim"};
    testing::ProgramLaunch launch{MIRELANE_APP_BINARY, root.path(), work.path() / "app.err", std::nullopt, {}, env, {}};
    testing::DaemonProcess app(launch);

    std::multiset<Rect> expected = monitors();
    ASSERT_EQ(expected.size(), 3u);  // the two made here and the screen's own
    ASSERT_TRUE(waitFor([&] { return lockScreens() == expected; })) << app.errorOutput();

    x11({"xrandr", "--setmonitor", "Corner", "640/100x480/100+1920+544", "none"});
    expected = monitors();
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_TRUE(waitFor([&] { return lockScreens() == expected; }, 10s)) << app.errorOutput();

    x11({"xrandr", "--delmonitor", "Left"});
    expected = monitors();
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_TRUE(waitFor([&] { return lockScreens() == expected; }, 10s)) << app.errorOutput();

    locked = false;
    EXPECT_TRUE(waitFor([&] { return lockScreens().empty(); }, 15s)) << app.errorOutput();

    // The app ends cleanly on SIGTERM; a fault found while it ran or ended
    // (a sanitizer build's report, say) shows in its exit status.
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(15s), 0) << app.errorOutput();
}

#endif

}  // namespace
}  // namespace mirelane
