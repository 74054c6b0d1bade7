// The browser's managed preferences: write, clear, read and the drift check.

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "MirelanePlatform/sim/SimBrowserPolicy.h"
#include "ProtectionsWorld.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/DaemonState.h"

namespace mirelane {
namespace {

using testing::ProtectionsWorld;

// The payload with `edit` applied to its dictionary, as a binary plist.
std::string edited(const std::vector<std::string>& blocklist, const std::function<void(plist_t)>& edit) {
    const std::string payload = SystemProtections::chromeManagedPrefsPayload(blocklist);
    plist_t dict = nullptr;
    plist_from_memory(payload.data(), static_cast<uint32_t>(payload.size()), &dict);
    edit(dict);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    std::string out(bin, length);
    std::free(bin);
    plist_free(dict);
    return out;
}

struct BrowserWorld : ProtectionsWorld {
    SimBrowserPolicy browser;
    SystemProtections prefs{clock, SystemProtections::Facilities{.browser = &browser, .opLog = &opLog}};
};

TEST(BrowserPrefs, MatchAsksForEveryExpectedKeyWithAnEqualValue) {
    BrowserWorld w;
    const std::string expected = SystemProtections::chromeManagedPrefsPayload({});
    EXPECT_FALSE(w.prefs.chromeManagedPrefsMatch(expected)) << "no file";
    EXPECT_FALSE(w.prefs.readChromeManagedPrefs());
    struct Case {
        const char* name;
        std::string installed;
        bool matches;
    };
    const Case cases[] = {
        {"the payload itself", expected, true},
        {"extra keys", edited({}, [](plist_t d) { plist_dict_set_item(d, "HomepageLocation", plist_new_string("x")); }),
         true},
        {"QuicAllowed missing", edited({}, [](plist_t d) { plist_dict_remove_item(d, "QuicAllowed"); }), false},
        {"QuicAllowed true", edited({}, [](plist_t d) { plist_dict_set_item(d, "QuicAllowed", plist_new_bool(1)); }),
         false},
        {"YouTube restriction 1", edited({}, [](plist_t d) { plist_dict_set_item(d, "ForceYouTubeRestrict", plist_new_uint(1)); }),
         false},
        {"every extension blocked", SystemProtections::chromeManagedPrefsPayload({"*"}), false},
        {"not a property list", "garbage", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(w.browser.writeManagedPreferences(c.installed)) << c.name;
        EXPECT_EQ(w.prefs.chromeManagedPrefsMatch(expected), c.matches) << c.name;
    }
    ASSERT_TRUE(w.prefs.clearChromeManagedPrefs());
    EXPECT_FALSE(w.prefs.readChromeManagedPrefs()) << "the cleared state";
    EXPECT_FALSE(w.prefs.chromeManagedPrefsMatch(expected));
    // Expected bytes that do not decode leave nothing to compare against.
    EXPECT_TRUE(w.prefs.chromeManagedPrefsMatch("not a plist"));
}

TEST(BrowserPrefs, ClearAndWriteCreateTheFolderAndReloadThePreferences) {
    BrowserWorld w;
    std::filesystem::remove_all(SystemProtections::chromeManagedPrefsPath().parent_path());
    ASSERT_TRUE(w.prefs.clearChromeManagedPrefs());
    EXPECT_EQ(testing::modeOf(SystemProtections::chromeManagedPrefsPath()), 0644u);
    std::filesystem::remove_all(SystemProtections::chromeManagedPrefsPath().parent_path());
    ASSERT_TRUE(w.prefs.writeChromeManagedPrefs(SystemProtections::chromeManagedPrefsPayload({})));
    EXPECT_TRUE(w.prefs.readChromeManagedPrefs());
    EXPECT_EQ(w.browser.reloadCount(), 2);
}

TEST(BrowserPrefs, TheDebugSwitchClearsAndReArmsWithEveryExtensionBlocked) {
    BrowserWorld w;
    DaemonHealth health{w.clock};
    DaemonState::Environment env;
    env.clock = &w.clock;
    env.systemProtections = &w.prefs;
    env.health = &health;
    env.opLog = &w.opLog;
    env.notifyCenter = &w.notify;
    DaemonState state(env);
    ASSERT_TRUE(w.prefs.writeChromeManagedPrefs(SystemProtections::chromeManagedPrefsPayload({})));
    state.setChromePrefsDebugDisarmed(true);
    EXPECT_FALSE(w.prefs.readChromeManagedPrefs());
    EXPECT_TRUE(state.read([](const DaemonState::Fields& f) { return f.chromePrefsDebugDisarmed; }));
    state.setChromePrefsDebugDisarmed(false);
    EXPECT_TRUE(w.prefs.chromeManagedPrefsMatch(SystemProtections::chromeManagedPrefsPayload({"*"})));
    EXPECT_FALSE(w.prefs.chromeManagedPrefsMatch(SystemProtections::chromeManagedPrefsPayload({})));

    w.browser.failNext("Managed Preferences is read-only");
    state.setChromePrefsDebugDisarmed(true);
    EXPECT_EQ(state.read([](const DaemonState::Fields& f) { return f.lastDisarmError; }),
              "Chrome: Managed Preferences is read-only");
    EXPECT_TRUE(state.read([](const DaemonState::Fields& f) { return f.chromePrefsDebugDisarmed; }));
}

}  // namespace
}  // namespace mirelane
