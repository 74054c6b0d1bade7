#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <unistd.h>
#include <vector>

#include "MirelanePlatform/base/Paths.h"
#include "support/TempRoot.h"

using namespace mirelane;

TEST(Paths, EverySystemPathLiesUnderTheRoot) {
    mirelane::testing::TempRoot root;
    const auto r = root.path().string();
    struct Case {
        std::filesystem::path got;
        std::string rel;
    };
    const Case cases[] = {
        {Paths::appSupport(), "/Library/Application Support/Mirelane"},
        {Paths::systemLogs(), "/Library/Logs/Mirelane"},
        {Paths::daemonSocket(), "/var/run/mirelane/mirelaned.sock"},
        {Paths::dbDir(), "/var/db/mirelane"},
        {Paths::eventsFile(), "/Library/Application Support/Mirelane/events.jsonl"},
        {Paths::applications(), "/Applications"},
        {Paths::codeSignerTable(), "/etc/mirelane/code-signers.json"},
        {Paths::homeOf(0), "/var/root"},
        {Paths::userLogs(0), "/var/root/Library/Logs/Mirelane"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.string(), r + c.rel);
    EXPECT_TRUE(Paths::isSandboxed());
    auto home = Paths::homeOf(::getuid()).string();
    EXPECT_EQ(home.rfind(r, 0), 0u) << home;
}

TEST(Paths, RootFallsBackToEnvironmentThenSlash) {
    ::setenv("MIRELANE_ROOT", "/tmp/some-root", 1);
    EXPECT_EQ(Paths::root(), "/tmp/some-root");
    EXPECT_EQ(Paths::under("/var/run/mirelane").string(), "/tmp/some-root/var/run/mirelane");
    ::unsetenv("MIRELANE_ROOT");
    EXPECT_EQ(Paths::root(), "/");
    EXPECT_EQ(Paths::appSupport().string(), "/Library/Application Support/Mirelane");
    EXPECT_FALSE(Paths::isSandboxed());
}

// The installed Linux system keeps its files where Debian expects them: the
// Mac's folders mapped in one table, whole path components only; a sandbox
// root (or the simulated platform) keeps the Mac's layout under the root.
TEST(Paths, TheLinuxPlatformOnTheRealRootUsesDebianFolders) {
    ::unsetenv("MIRELANE_ROOT");
    ::setenv("MIRELANE_PLATFORM", "linux", 1);
    struct Case {
        std::filesystem::path got;
        std::string expected;
    };
    const Case cases[] = {
        {Paths::appSupport(), "/var/lib/mirelane"},
        {Paths::eventsFile(), "/var/lib/mirelane/events.jsonl"},
        {Paths::dbDir(), "/var/lib/mirelane/db"},
        {Paths::runDir(), "/run/mirelane"},
        {Paths::daemonSocket(), "/run/mirelane/mirelaned.sock"},
        {Paths::systemLogs(), "/var/log/mirelane"},
        // The daemon's readable log goes with the other logs, once.
        {Paths::daemonLog(), "/var/log/mirelane/mirelaned.log"},
        {Paths::under("/Library/Application Support/Mirelane/mirelaned.log"), "/var/log/mirelane/mirelaned.log"},
        {Paths::codeSignerTable(), "/etc/mirelane/code-signers.json"},
        {Paths::under("/Library/Caches/Mirelane/updates"), "/var/cache/mirelane/updates"},
        {Paths::under("/Library/Group Containers/group.local.mirelane"),
         "/var/lib/mirelane/group-containers/group.local.mirelane"},
        {Paths::under("/Applications/Mirelane.app/Contents/MacOS/Mirelane"),
         "/usr/lib/mirelane/Mirelane.app/Contents/MacOS/Mirelane"},
        {Paths::daemonJob(), "/lib/systemd/system/mirelaned.service"},
        {Paths::appBundle(), "/usr/lib/mirelane/Mirelane.app"},
        // Whole components only, and what the table does not name stays.
        {Paths::under("/var/run/mirelane-other"), "/var/run/mirelane-other"},
        {Paths::under("/Applications/Mirelane.apps"), "/Applications/Mirelane.apps"},
        {Paths::under("/Applications/Chess.app"), "/Applications/Chess.app"},
        {Paths::under("/etc/resolver"), "/etc/resolver"},
        {Paths::under("/Library/Application Support/Mirelane/"), "/var/lib/mirelane/"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.string(), c.expected);
    EXPECT_FALSE(Paths::isSandboxed());

    // A sandbox root keeps the Mac's folders under it, on either platform.
    ::setenv("MIRELANE_ROOT", "/tmp/some-root", 1);
    EXPECT_EQ(Paths::appSupport().string(), "/tmp/some-root/Library/Application Support/Mirelane");
    EXPECT_EQ(Paths::daemonSocket().string(), "/tmp/some-root/var/run/mirelane/mirelaned.sock");
    ::unsetenv("MIRELANE_ROOT");
    // The simulated platform on the real root is the Mac's layout.
    ::setenv("MIRELANE_PLATFORM", "sim", 1);
    EXPECT_EQ(Paths::appSupport().string(), "/Library/Application Support/Mirelane");
    ::unsetenv("MIRELANE_PLATFORM");
    EXPECT_EQ(Paths::runDir().string(), "/var/run/mirelane");
}

// A Linux home has no Library: the app's files go to the XDG base
// directories — logs are state ($XDG_STATE_HOME, ~/.local/state), its own
// files data ($XDG_DATA_HOME, ~/.local/share), its preferences
// configuration ($XDG_CONFIG_HOME, ~/.config) — each variable the caller's
// own and only when absolute; the Mac's layout keeps them in the Library.
TEST(Paths, ALinuxHomeKeepsTheAppsFilesInItsXdgFolders) {
    const char* const variables[] = {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
    std::vector<std::optional<std::string>> saved;
    for (const char* variable : variables) {
        const char* value = std::getenv(variable);
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::unsetenv("MIRELANE_ROOT");
    ::setenv("MIRELANE_PLATFORM", "linux", 1);
    const uid_t me = ::getuid();
    const uid_t other = me == 65534 ? 0 : 65534;
    const auto home = Paths::homeOf(me);
    struct Case {
        std::optional<std::string> base;  // the three variables' value
        uid_t uid;
        std::filesystem::path logs, data, config;
    };
    const auto defaults = [](const std::filesystem::path& h) {
        return std::array{h / ".local/state/mirelane", h / ".local/share/mirelane", h / ".config/mirelane"};
    };
    const auto mine = defaults(home);
    const auto others = defaults(Paths::homeOf(other));
    const Case cases[] = {
        {"/tmp/xdg", me, "/tmp/xdg/mirelane", "/tmp/xdg/mirelane", "/tmp/xdg/mirelane"},
        {std::nullopt, me, mine[0], mine[1], mine[2]},
        // A relative value is no base directory: the XDG default.
        {"relative/xdg", me, mine[0], mine[1], mine[2]},
        {"", me, mine[0], mine[1], mine[2]},
        // The variables speak for their own user only.
        {"/tmp/xdg", other, others[0], others[1], others[2]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base.value_or("(unset)") + " uid " + std::to_string(c.uid));
        for (const char* variable : variables) {
            if (c.base) ::setenv(variable, c.base->c_str(), 1);
            else ::unsetenv(variable);
        }
        EXPECT_EQ(Paths::userLogs(c.uid), c.logs);
        EXPECT_EQ(Paths::appLog(c.uid), c.logs / "mirelane-app.log");
        EXPECT_EQ(Paths::userAppSupport(c.uid), c.data);
        EXPECT_EQ(Paths::userPreferences(c.uid), c.config / "local.mirelane.mac.json");
        for (const auto& folder : {Paths::userLogs(c.uid), Paths::userAppSupport(c.uid), Paths::userPreferences(c.uid)})
            for (const auto& part : folder) EXPECT_NE(part, "Library") << folder;
    }
    // The Mac's layout (the simulated platform, or a sandbox root).
    ::setenv("MIRELANE_PLATFORM", "sim", 1);
    for (const char* variable : variables) ::setenv(variable, "/tmp/xdg", 1);
    EXPECT_EQ(Paths::userLogs(me), home / "Library/Logs/Mirelane");
    EXPECT_EQ(Paths::userAppSupport(me), home / "Library/Application Support/Mirelane");
    EXPECT_EQ(Paths::userPreferences(me), home / "Library/Preferences/local.mirelane.mac.json");
    EXPECT_EQ(Paths::appLog(me), Paths::userAppSupport(me) / "mirelane-app.log");
    EXPECT_EQ(Paths::daemonLog(), "/Library/Application Support/Mirelane/mirelaned.log");
    ::unsetenv("MIRELANE_PLATFORM");
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i]) ::setenv(variables[i], saved[i]->c_str(), 1);
        else ::unsetenv(variables[i]);
    }
}
