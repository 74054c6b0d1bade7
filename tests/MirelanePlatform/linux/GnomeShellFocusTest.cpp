#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "MirelanePlatform/linux/GnomeShellFocus.h"
#include "support/TempRoot.h"
#include "support/XvfbProcess.h"

using namespace mirelane;
using namespace std::chrono_literals;

namespace {

// A program run as `uid`, killed with the object.
class Child {
public:
    Child(uid_t uid, std::vector<std::string> args) {
        std::vector<std::string> all = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                        "--clear-groups"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid_ = -1;
};

// Stands in for the extension: owns its name on the session bus and answers
// FocusedWindow with a game's id and a process.
constexpr const char* kStandIn = R"PY(
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
class Focus(dbus.service.Object):
    @dbus.service.method("local.mirelane.ShellFocus", in_signature="", out_signature="su")
    def FocusedWindow(self):
        return ("org.example.Game.desktop", 4242)
name = dbus.service.BusName("local.mirelane.ShellFocus", bus)
Focus(bus, "/local/mirelane/ShellFocus")
GLib.MainLoop().run()
)PY";

}  // namespace

// Root reaches the user's own session bus (which lets in no one else) and
// believes the extension's name only from the shell's program run by that
// user: any program of the user's could take the name and say what it likes.
TEST(GnomeShellFocus, OnlyTheShellIsBelievedOnTheUsersBus) {
    if (::geteuid() != 0) GTEST_SKIP() << "reaching another user's session bus needs root";
    if (!mirelane::testing::installed("dbus-daemon") || !mirelane::testing::installed("setpriv"))
        GTEST_SKIP() << "dbus-daemon or setpriv is not installed";
    if (std::system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-dbus or python3-gi is not installed";
    // The bus wants its user in the password database: nobody, whose bus
    // here is this test's alone.
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    const uid_t uid = nobody->pw_uid;
    mirelane::testing::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const auto runtime = dir.path() / "run";
    std::filesystem::create_directories(runtime / std::to_string(uid));
    ASSERT_EQ(::chown((runtime / std::to_string(uid)).c_str(), uid, uid), 0);
    ::chmod((runtime / std::to_string(uid)).c_str(), 0700);
    const auto socket = runtime / std::to_string(uid) / "bus";
    const auto script = dir.path() / "focus.py";
    std::ofstream(script) << kStandIn;

    const ShellFocusSource gnome{runtime, "/usr/bin/gnome-shell"};
    EXPECT_EQ(gnomeShellFocus(uid, gnome), std::nullopt) << "no bus";

    // A session bus as dbus-daemon's own session configuration makes it,
    // less what needs the user's home (this user has none).
    const auto config = dir.path() / "session.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=)" << socket.string() << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>)";
    Child bus(uid, {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"});
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(std::filesystem::exists(socket));
    EXPECT_EQ(gnomeShellFocus(uid, gnome), std::nullopt) << "no extension on the bus";

    Child extension(uid, {"/usr/bin/python3", script.string(), "unix:path=" + socket.string()});
    const ShellFocusSource python{runtime, std::filesystem::canonical("/usr/bin/python3")};
    std::optional<ShellFocus> focus;
    for (int i = 0; i < 400 && !focus; ++i) {
        focus = gnomeShellFocus(uid, python);
        if (!focus) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(focus) << "the name's owner, run as the user, answers";
    EXPECT_EQ(*focus, (ShellFocus{"org.example.Game.desktop", 4242}));
    EXPECT_EQ(gnomeShellFocus(uid, gnome), std::nullopt) << "the name is owned by another program than the shell";
    EXPECT_EQ(gnomeShellFocus(uid + 1, ShellFocusSource{runtime, python.shell}), std::nullopt) << "another user's bus";
    EXPECT_EQ(::geteuid(), 0u) << "the calling thread is root again";
}
