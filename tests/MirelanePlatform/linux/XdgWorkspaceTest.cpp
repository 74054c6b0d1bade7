// Sharing a file on a desktop without a share picker: the file manager is
// asked to show it over the session bus, else its folder is opened.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/XdgWorkspace.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

class RecordingRunner final : public ProcessRunner {
public:
    SysResult<ProcessResult> run(const ProcessRequest& request) override {
        std::lock_guard lock(mutex);
        requests.push_back(request.argv);
        if (request.argv[0] == missingTool) return std::unexpected(SysError{2, "spawn " + request.argv[0]});
        ProcessResult r;
        r.exitStatus = request.argv[0] == failingTool ? 1 : 0;
        return r;
    }
    std::mutex mutex;
    std::vector<std::vector<std::string>> requests;
    std::string missingTool = "<none>";
    std::string failingTool = "<none>";
};

TEST(XdgWorkspaceShare, ShowsTheFileInTheFileManagerElseOpensItsFolder) {
    struct Case {
        const char* name;
        std::string missing;
        std::string failing;
        std::vector<std::string> tools;  // argv[0] of each run, in order
        bool ok;
    };
    const std::vector<Case> cases = {
        {"file manager answers", "<none>", "<none>", {"dbus-send"}, true},
        {"no file manager", "<none>", "dbus-send", {"dbus-send", "xdg-open"}, true},
        {"no dbus-send", "dbus-send", "<none>", {"dbus-send", "xdg-open"}, true},
        {"nothing works", "dbus-send", "xdg-open", {"dbus-send", "xdg-open"}, false},
    };
    for (const auto& c : cases) {
        RecordingRunner runner;
        runner.missingTool = c.missing;
        runner.failingTool = c.failing;
        XdgWorkspace workspace(runner);
        const auto shared = workspace.shareFile("/home/ann/logs/mirelane-app.log");
        EXPECT_EQ(shared.has_value(), c.ok) << c.name;
        std::vector<std::string> tools;
        for (const auto& argv : runner.requests) tools.push_back(argv[0]);
        EXPECT_EQ(tools, c.tools) << c.name;
        if (tools.size() == 2) {
            EXPECT_EQ(runner.requests[1], (std::vector<std::string>{"xdg-open", "/home/ann/logs"})) << c.name;
        }
    }
}

TEST(XdgWorkspaceShare, TheFileIsOneEscapedURIAndRelativePathsAreRefused) {
    RecordingRunner runner;
    XdgWorkspace workspace(runner);
    ASSERT_TRUE(workspace.shareFile("/tmp/a b,c%d/log.txt").has_value());
    ASSERT_EQ(runner.requests.size(), 1u);
    const auto& argv = runner.requests[0];
    EXPECT_EQ(argv, (std::vector<std::string>{"dbus-send", "--session", "--print-reply",
                                              "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1.ShowItems",
                                              "array:string:file:///tmp/a%20b%2Cc%25d/log.txt", "string:"}));
    EXPECT_FALSE(workspace.shareFile("relative/log.txt").has_value());
    EXPECT_FALSE(workspace.shareFile("--help").has_value());
    EXPECT_EQ(runner.requests.size(), 1u);
}

// Sets an environment variable for a scope, then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// "Open Users & Groups" on a Linux desktop: the desktop's own users settings,
// started without waiting for their window, or a failure the app explains.
TEST(XdgWorkspaceUsers, TheUsersPaneOpensTheDesktopsUsersSettings) {
    struct Case {
        const char* name;
        std::optional<std::string> desktop;
        std::vector<std::string> installed;
        std::vector<std::string> panel;  // what runs after "--", the program's folder left out; empty: nothing
    };
    const std::vector<Case> cases = {
        {"GNOME", "GNOME", {"gnome-control-center", "kcmshell6"}, {"gnome-control-center", "user-accounts"}},
        {"KDE prefers its own", "KDE", {"gnome-control-center", "kcmshell6"}, {"kcmshell6", "kcm_users"}},
        {"KDE without its panel", "KDE", {"gnome-control-center"}, {"gnome-control-center", "user-accounts"}},
        {"Xfce with the KDE panel only", "XFCE", {"kcmshell6"}, {"kcmshell6", "kcm_users"}},
        {"no desktop named", std::nullopt, {"gnome-control-center"}, {"gnome-control-center", "user-accounts"}},
        {"neither installed", "XFCE", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir bin;
        for (const auto& program : c.installed) {
            const auto file = bin.path() / program;
            std::ofstream(file) << "#!/bin/sh\n";
            std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        }
        // A file of the same name that cannot run is not taken.
        std::ofstream(bin.path() / "kcmshell5") << "";
        const ScopedEnv path("PATH", "relative/folder:" + bin.path().string());
        const ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
        RecordingRunner runner;
        XdgWorkspace workspace(runner);
        const auto opened = workspace.openURL(XdgWorkspace::kUsersSettingsURL);
        EXPECT_EQ(opened.has_value(), !c.panel.empty());
        if (c.panel.empty()) {
            EXPECT_TRUE(runner.requests.empty());
            continue;
        }
        ASSERT_EQ(runner.requests.size(), 1u);
        std::vector<std::string> expected{"systemd-run", "--user", "--collect", "--quiet", "--",
                                          (bin.path() / c.panel[0]).string(), c.panel[1]};
        EXPECT_EQ(runner.requests[0], expected);
    }
    // The service manager refusing is the call's failure.
    testing::TempDir bin;
    std::ofstream(bin.path() / "gnome-control-center") << "#!/bin/sh\n";
    std::filesystem::permissions(bin.path() / "gnome-control-center", std::filesystem::perms::owner_all);
    const ScopedEnv path("PATH", bin.path().string());
    RecordingRunner runner;
    runner.failingTool = "systemd-run";
    EXPECT_FALSE(XdgWorkspace(runner).openURL(XdgWorkspace::kUsersSettingsURL).has_value());
}

}  // namespace
}  // namespace mirelane
