// The browser's managed preferences: write, clear, read and the drift check.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxBrowserPolicy.h"
#include "MirelanePlatform/sim/SimBrowserPolicy.h"
#include "ProtectionsWorld.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/DaemonState.h"

namespace mirelane {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::ProtectionsWorld;

// Each key of a policy file as Python reads it: [type name, value]. Property
// lists must be binary ones; JSON is read by Python's json module.
json readByPython(const std::filesystem::path& file, bool binaryPlist) {
    static const char* script = R"PY(
import json, plistlib, sys
with open(sys.argv[2], "rb") as f:
    d = plistlib.load(f, fmt=plistlib.FMT_BINARY) if sys.argv[1] == "plist" else json.load(f)
print(json.dumps({k: [type(v).__name__, v] for k, v in d.items()}))
)PY";
    ProcessRequest request;
    request.argv = {"/usr/bin/python3", "-c", script, binaryPlist ? "plist" : "json", file.string()};
    auto result = ProcessRunner::shared().run(request);
    if (!result || !result->succeeded()) {
        ADD_FAILURE() << "python3 could not read " << file << ": " << (result ? result->standardError : "no python3");
        return nullptr;
    }
    return json::parse(result->standardOutput, nullptr, false);
}

// The browser policies of the lock-down, with their types as Python names them.
json expectedPolicies(const json& blocklist) {
    return json{{"ForceGoogleSafeSearch", {"bool", true}},
                {"ForceYouTubeRestrict", {"int", 2}},
                {"IncognitoModeAvailability", {"int", 1}},
                {"BrowserGuestModeEnabled", {"bool", false}},
                {"BrowserGuestModeEnforced", {"bool", false}},
                {"DeveloperToolsAvailability", {"int", 1}},
                {"AllowDeletingBrowserHistory", {"bool", false}},
                {"DnsOverHttpsMode", {"str", "off"}},
                {"ProxyMode", {"str", "direct"}},
                {"QuicAllowed", {"bool", false}},
                {"ExtensionInstallBlocklist", {"list", blocklist}}};
}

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

TEST(BrowserPrefs, EveryBackendInstallsTheElevenPoliciesAndClearsThemToAnEmptyObject) {
    testing::TempRoot root;
    SimBrowserPolicy sim;
    LinuxBrowserPolicy linuxPolicy;
    struct Backend {
        const char* name;
        BrowserPolicy* policy;
        std::vector<std::filesystem::path> files;
        bool plist;
    };
    const Backend backends[] = {{"sim", &sim, {SystemProtections::chromeManagedPrefsPath()}, true},
                                {"linux", &linuxPolicy, LinuxBrowserPolicy::policyPaths(), false}};
    for (const Backend& b : backends) {
        FakeClock clock;
        OpLog opLog{clock};
        SystemProtections prefs{clock, SystemProtections::Facilities{.browser = b.policy, .opLog = &opLog}};
        const std::string payload = SystemProtections::chromeManagedPrefsPayload({});
        ASSERT_TRUE(prefs.writeChromeManagedPrefs(payload)) << b.name;
        for (const auto& file : b.files) {
            EXPECT_EQ(readByPython(file, b.plist), expectedPolicies(json::array())) << b.name << " " << file;
            EXPECT_EQ(testing::modeOf(file), 0644u) << b.name << " " << file;
        }
        EXPECT_TRUE(prefs.readChromeManagedPrefs()) << b.name;
        EXPECT_TRUE(prefs.chromeManagedPrefsMatch(payload)) << b.name;
        EXPECT_FALSE(prefs.chromeManagedPrefsMatch(SystemProtections::chromeManagedPrefsPayload({"*"}))) << b.name;

        ASSERT_TRUE(prefs.writeChromeManagedPrefs(SystemProtections::chromeManagedPrefsPayload({"*"}))) << b.name;
        EXPECT_EQ(readByPython(b.files.front(), b.plist), expectedPolicies(json::array({"*"}))) << b.name;

        ASSERT_TRUE(prefs.clearChromeManagedPrefs()) << b.name;
        for (const auto& file : b.files) EXPECT_EQ(readByPython(file, b.plist), json::object()) << b.name << " " << file;
        EXPECT_FALSE(prefs.readChromeManagedPrefs()) << b.name;
        EXPECT_FALSE(prefs.chromeManagedPrefsMatch(payload)) << b.name;
    }
    // No policy for a Linux browser is nothing written: the match fails, a
    // reinstall puts both back.
    FakeClock clock;
    OpLog opLog{clock};
    SystemProtections prefs{clock, SystemProtections::Facilities{.browser = &linuxPolicy, .opLog = &opLog}};
    EXPECT_FALSE(prefs.readChromeManagedPrefs()) << "still the cleared object";
    std::filesystem::remove_all(root.path() / "etc");
    EXPECT_FALSE(prefs.readChromeManagedPrefs());
    const std::string payload = SystemProtections::chromeManagedPrefsPayload({});
    ASSERT_TRUE(prefs.writeChromeManagedPrefs(payload)) << "the folders are created";
    EXPECT_TRUE(prefs.chromeManagedPrefsMatch(payload));
}

TEST(BrowserPrefs, TheLinuxPolicyCountsAsInstalledOnlyWhileBothBrowsersHaveIt) {
    testing::TempRoot root;
    LinuxBrowserPolicy linuxPolicy;
    FakeClock clock;
    OpLog opLog{clock};
    SystemProtections prefs{clock, SystemProtections::Facilities{.browser = &linuxPolicy, .opLog = &opLog}};
    const std::string payload = SystemProtections::chromeManagedPrefsPayload({});
    const auto paths = LinuxBrowserPolicy::policyPaths();
    struct Case {
        const char* name;
        std::function<void()> change;
        bool readable;
    };
    const Case cases[] = {
        {"as written", [] {}, true},
        {"Chrome's extra key", [&] {
             json p = json::parse(testing::fileContents(paths[0]));
             p["HomepageLocation"] = "https://example.com";
             testing::overwriteFile(paths[0], p.dump());
             testing::overwriteFile(paths[1], p.dump());
         }, true},
        {"Chromium's QuicAllowed removed", [&] {
             json p = json::parse(testing::fileContents(paths[1]));
             p.erase("QuicAllowed");
             testing::overwriteFile(paths[1], p.dump());
         }, false},
        {"Chromium's file gone", [&] { std::filesystem::remove(paths[1]); }, false},
        {"Chrome's file not JSON", [&] { testing::overwriteFile(paths[0], "{\"QuicAllowed\": fal"); }, false},
        {"Chrome's file an array", [&] {
             testing::overwriteFile(paths[0], "[1]");
             testing::overwriteFile(paths[1], "[1]");
         }, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(prefs.writeChromeManagedPrefs(payload)) << c.name;
        c.change();
        EXPECT_EQ(prefs.readChromeManagedPrefs(), c.readable) << c.name;
        EXPECT_EQ(prefs.chromeManagedPrefsMatch(payload), c.readable) << c.name;
    }
    // Bytes that are no property-list dictionary are refused, and nothing is
    // written.
    ASSERT_TRUE(prefs.clearChromeManagedPrefs());
    EXPECT_FALSE(linuxPolicy.writeManagedPreferences("not a plist"));
    EXPECT_EQ(testing::fileContents(paths[0]), "{}\n");
}

}  // namespace
}  // namespace mirelane
