#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "MirelanePlatform/BrowserControl.h"
#include "MirelanePlatform/sim/SimBrowserControl.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using Kind = BrowserControl::ScriptKind;

TEST(SimBrowserControl, TheSandboxFileDrivesTheModelAndEveryRunIsLogged) {
    testing::TempRoot root;
    std::filesystem::create_directories(simcontrol::folder());
    testing::overwriteFile(simcontrol::scriptPath("browsers"), R"({"browsers": [
        {"bundleId": "com.google.Chrome", "appName": "Google Chrome", "running": true,
         "windows": [{"tabs": ["https://a.test/", "https://b.test/x"], "active": 1}, {"tabs": [null]}]},
        {"bundleId": "com.brave.Browser", "appName": "Brave Browser", "installed": false},
        {"bundleId": "com.operasoftware.Opera", "appName": "Opera", "launchError": "no such tool"},
        {"bundleId": "com.vivaldi.Vivaldi", "appName": "Vivaldi", "failure": {"status": 1, "stderr": "denied"}}]})");
    SimBrowserControl sim;
    EXPECT_TRUE(sim.isInstalled("com.google.Chrome"));
    EXPECT_FALSE(sim.isInstalled("com.brave.Browser"));
    EXPECT_FALSE(sim.isInstalled("org.mozilla.firefox"));

    struct Case {
        Kind kind;
        std::string app;
        std::string text;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {Kind::frontTab, "Google Chrome", "", 0, "https://b.test/x\n", ""},
        {Kind::listTabs, "Google Chrome", "", 0, "https://a.test/, https://b.test/x, missing value\n", ""},
        {Kind::frontTab, "Brave Browser", "", 0, "NOT_RUNNING\n", ""},
        {Kind::listTabs, "Vivaldi", "", 1, "", "denied\n"},
        {Kind::closeTabs, "Google Chrome", "tabURL is in {\"https://a.test/\"} then", 0, "1\n", ""},
        {Kind::closeTabs, "Google Chrome", "tabURL contains \"a.test\" then", 1, "", "syntax error: no address list\n"},
    };
    for (const Case& c : cases) {
        const auto result = sim.run(501, BrowserControl::Script{c.kind, c.app, c.text});
        ASSERT_TRUE(result) << c.app;
        EXPECT_EQ(result->exitStatus, c.status) << c.app;
        EXPECT_EQ(result->standardOutput, c.out) << c.app;
        EXPECT_EQ(result->standardError, c.err) << c.app;
    }
    const auto launch = sim.run(501, BrowserControl::Script{Kind::frontTab, "Opera", ""});
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error(), "no such tool");
    EXPECT_EQ(sim.runs().size(), 7u);
    const std::string log = testing::fileContents(simcontrol::logPath("browsers"));
    EXPECT_NE(log.find("run front-tab \"Google Chrome\" uid=501 exit=0"), std::string::npos) << log;
    EXPECT_NE(log.find("closed https://a.test/"), std::string::npos) << log;
    EXPECT_NE(log.find("run front-tab \"Opera\" uid=501 launch failed: no such tool"), std::string::npos) << log;
}

TEST(SimBrowserControl, LinuxHasNoScriptableBrowser) {
    UnavailableBrowserControl none;
    EXPECT_FALSE(none.isInstalled("com.apple.Safari"));
    EXPECT_FALSE(none.run(1000, BrowserControl::Script{Kind::listTabs, "Safari", ""}));
}

}  // namespace
}  // namespace mirelane
