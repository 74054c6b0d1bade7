#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/linux/LogindConsoleSession.h"
#include "MirelanePlatform/linux/ProcessApplications.h"
#include "MirelanePlatform/linux/X11ActiveWindow.h"
#include "MirelanePlatform/sim/SimCodeSigning.h"
#include "support/ForkedCall.h"
#include "support/TempRoot.h"
#include "support/XvfbProcess.h"

using namespace mirelane;

namespace {

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

}  // namespace

TEST(X11ActiveWindow, TheActiveWindowsClassIsTheFrontApplication) {
    mirelane::testing::Xvfb server("320x200x24");
    if (server.display().empty()) GTEST_SKIP() << "Xvfb could not be started here";
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(server.display().c_str(), &screenNumber);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t active = internAtom(c, "_NET_ACTIVE_WINDOW");

    // No window manager has named an active window yet.
    EXPECT_EQ(x11ActiveWindowClass(server.display().c_str()), std::nullopt);

    auto makeWindow = [&](const char* wmClass, std::size_t length) {
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        if (wmClass)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                static_cast<std::uint32_t>(length), wmClass);
        return w;
    };
    auto activate = [&](xcb_window_t w) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, active, XCB_ATOM_WINDOW, 32, 1, &w);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    };

    const char gameClass[] = "game\0org.example.Game";  // the instance, then the class
    const xcb_window_t game = makeWindow(gameClass, sizeof gameClass);
    const xcb_window_t bare = makeWindow(nullptr, 0);
    const char instanceOnly[] = "lonely";
    const xcb_window_t lonely = makeWindow(instanceOnly, sizeof instanceOnly - 1);

    activate(game);
    EXPECT_EQ(x11ActiveWindowClass(server.display().c_str()), "org.example.Game");
    activate(bare);
    EXPECT_EQ(x11ActiveWindowClass(server.display().c_str()), std::nullopt) << "a window without WM_CLASS";
    activate(lonely);
    EXPECT_EQ(x11ActiveWindowClass(server.display().c_str()), std::nullopt) << "WM_CLASS without a class";
    activate(XCB_WINDOW_NONE);
    EXPECT_EQ(x11ActiveWindowClass(server.display().c_str()), std::nullopt);
    xcb_disconnect(c);
}

TEST(X11ActiveWindow, AnUnreachableDisplayGivesNothing) {
    EXPECT_EQ(x11ActiveWindowClass(":9999"), std::nullopt);
}

// A game names its window's class after the browser and its _NET_WM_PID
// after another process: the front application is still the program the
// window's client runs, as the X server knows the client, named by the
// signer table, else by the system's desktop entry that starts it, else by
// its path.
TEST(X11ActiveWindow, AGameThatCallsItselfTheBrowserIsNamedByTheProgramItRuns) {
    mirelane::testing::Xvfb server("320x200x24");
    if (server.display().empty()) GTEST_SKIP() << "Xvfb could not be started here";
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(server.display().c_str(), &screenNumber);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const char browserClass[] = "google-chrome\0com.google.Chrome";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof browserClass,
                        browserClass);
    const std::uint32_t forged = 1;  // init's pid, not this process's
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, internAtom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &forged);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, internAtom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1,
                        &w);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    const auto window = x11ActiveWindow(server.display().c_str());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->serverPid, ::getpid()) << "the server knows who made the window";
    EXPECT_EQ(window->declaredPid, 1);
    EXPECT_EQ(window->windowClass, "com.google.Chrome");
    EXPECT_EQ(window->pid(), ::getpid());

    // The console session on that display, with a signer table that knows
    // this test's program.
    mirelane::testing::TempDir dir;
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto digest = SignerTable::contentDigest(self);
    ASSERT_TRUE(digest);
    std::ofstream(dir.path() / "code-signers.json") << R"({")" << *digest << R"(":{"teamId":"GAMESTUDIO","signingId":"org.example.Game"}})";
    SimCodeSigning signing(dir.path() / "code-signers.json");
    EXPECT_EQ(frontApplicationOf(*window, ProcessApplications(&signing)), "org.example.Game");
    // Where logind keeps no state, the console session reads $DISPLAY (with
    // it, the active session's own display: the daemon's end-to-end test,
    // ScreenTimeConsoleSession). Here logind's folder is hidden, in a child
    // with a mount namespace of its own, where the machine has one.
    const auto noLogind = mirelane::testing::runInChildWithin(std::chrono::seconds(30), [&] {
        if (std::filesystem::exists("/run/systemd/seats")) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", "/run/systemd", "tmpfs", 0, nullptr) != 0)
                return 77;
        }
        ::setenv("DISPLAY", server.display().c_str(), 1);
        return LogindConsoleSession(&signing).frontApplicationId() == std::optional<std::string>("org.example.Game")
                   ? 0
                   : 1;
    });
    if (noLogind != 77) EXPECT_EQ(noLogind, 0) << "the front application on $DISPLAY without logind";

    // Without a signer entry: the system's desktop entry that starts the
    // program, else the program's path.
    const auto folder = dir.path() / "applications";
    std::filesystem::create_directories(folder);
    ProcessApplications unsigned_(nullptr, {folder});
    EXPECT_EQ(frontApplicationOf(*window, unsigned_), self.string());
    std::ofstream(folder / "org.example.Game.desktop")
        << "[Desktop Entry]\nName=Game\nExec=\"" << self.string() << "\" --fullscreen %U\n";
    std::filesystem::last_write_time(folder, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(2));
    EXPECT_EQ(frontApplicationOf(*window, unsigned_), "org.example.Game");
    xcb_disconnect(c);
}

// Which process a window names decides; the class only where none is named,
// and a process that cannot be read is no application at all.
TEST(ProcessApplications, TheClassCountsOnlyWithoutAProcess) {
    ProcessApplications applications(nullptr, {});
    X11ActiveWindow classOnly;
    classOnly.windowClass = "com.google.Chrome";
    EXPECT_EQ(frontApplicationOf(classOnly, applications), "com.google.Chrome");
    X11ActiveWindow gone = classOnly;
    gone.declaredPid = 0x7ffffff0;  // no such process
    EXPECT_EQ(frontApplicationOf(gone, applications), std::nullopt);
}

TEST(ProcessApplications, ExecValuesNameTheirProgram) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/opt/game/run %U", "/opt/game/run"},
        {"\"/opt/My Game/run\" --flag", "/opt/My Game/run"},
        {"env LANG=C GDK_SCALE=2 /opt/game/run", "/opt/game/run"},
        {"sh -c 'x'", std::filesystem::exists("/usr/bin/sh") ? std::optional<std::string>("/usr/bin/sh")
                                                              : std::optional<std::string>("/bin/sh")},
        {"no-such-program-anywhere", std::nullopt},
        {"../relative/run", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [exec, program] : cases) {
        const auto found = ProcessApplications::execProgram(exec);
        EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, program) << exec;
    }
}
