// The summary page's verdict and today panels without widgets: the health
// header's five rules in their order, the protected subtitle, the two tiles,
// the top-blocks tally (app names, domain keys, kinds that count, limits,
// ties, categories), the domain keys against the policy model's own matching
// on random lists, the chat-service rows and the rules count.

#include <gtest/gtest.h>

#include <random>

#include "Mirelane/viewmodels/dashboard/TodayPanels.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "support/MacTerms.h"
#include "MirelaneApple/policy/RuleMutations.h"

namespace mirelane {
namespace {

using Health = TodayPanels::Health;
using Colour = TodayPanels::Colour;
using A = ExtensionApprovalState;

constexpr const char* kFilter = "local.mirelane.mac.Siftwall";
constexpr const char* kSecurity = "local.mirelane.mac.Execwarden";

TodayPanels::HealthInputs allOn() {
    TodayPanels::HealthInputs in;
    in.hasLoadedDaemonState = true;
    in.daemonConnected = true;
    in.isBrowserLockedDown = true;
    in.isAppLaunchBlockingActive = true;
    in.isFamilyDNSHealthy = true;
    in.contentFilterEnabled = true;
    in.eventsLoaded = true;
    in.totalBlocks = 12;
    return in;
}

TEST(DashboardHealth, FirstMatchingRuleGivesTheVerdict) {
    // Installed but not running: the command that starts it, in one piece;
    // "not installed" only when the service is not.
    const Health down{"Background service not running",
                      "The Mirelane daemon is installed but not running. Start it with: "
                      "sudo systemctl restart mirelaned.service",
                      "exclamationmark.triangle.fill", Colour::red, false};
    const Health missing{"Background service not installed", "The daemon is not installed. Please reinstall Mirelane.",
                         "exclamationmark.triangle.fill", Colour::red, true};
    const Health connecting{"Connecting to background service\u2026", "Loading current status.",
                            "arrow.triangle.2.circlepath", Colour::secondary, false};
    const Health protectedMac{"Your kid is protected", "Everything is running. 12 blocks today.",
                              "checkmark.shield.fill", Colour::green, false};
    const Health finishing{"Finishing setup", "Approve the macOS system-extension prompt to turn protection on.",
                           "gearshape.arrow.triangle.2.circlepath", Colour::orange, false};
    // Each layer that is off comes with what the parent can do about it:
    // Details has a fix for the first three; Family DNS the service repairs
    // by itself, and a restart is the parent's part.
    constexpr const char* kDnsAdvice = " Mirelane puts family DNS back by itself; if it stays off, restart the "
                                       "computer.";
    auto attention = [kDnsAdvice](const std::string& off) {
        const bool dns = off.find("family DNS") != std::string::npos;
        const bool others = off != "family DNS";
        std::string text = "Some protections are off: " + off + ".";
        if (others) text += " Open Details to fix.";
        if (dns) text += kDnsAdvice;
        return Health{"Attention needed", text, "exclamationmark.triangle.fill", Colour::orange, false};
    };
    struct Case {
        const char* name;
        std::function<void(TodayPanels::HealthInputs&)> change;
        bool installed;
        Health expected;
    };
    const std::vector<Case> cases{
        {"status applied, daemon gone, definition present", [](auto& in) { in.daemonConnected = false; }, true, down},
        {"status applied, daemon gone, no definition", [](auto& in) { in.daemonConnected = false; }, false, missing},
        {"rule 1 wins over a failing protection", [](auto& in) {
             in.daemonConnected = false;
             in.contentFilterEnabled = false;
         }, true, down},
        {"connected, no status yet", [](auto& in) { in.hasLoadedDaemonState = false; }, true, connecting},
        // Rule 2 is checked before rule 1 could apply: never "not running" before the first status.
        {"no status yet and not connected", [](auto& in) {
             in.hasLoadedDaemonState = false;
             in.daemonConnected = false;
         }, false, connecting},
        {"everything on", [](auto&) {}, true, protectedMac},
        {"everything on beats a pending update", [](auto& in) { in.approvalStates = {{kFilter, A::pendingUpdate}}; },
         true, protectedMac},
        {"filter off and an extension cancelled", [](auto& in) {
             in.contentFilterEnabled = false;
             in.approvalStates = {{kFilter, A::upToDate}, {kSecurity, A::cancelled}};
         }, true, finishing},
        {"filter off and a first install pending", [](auto& in) {
             in.contentFilterEnabled = false;
             in.approvalStates = {{kSecurity, A::pendingFirstInstall}};
         }, true, finishing},
        {"filter off, nothing pending", [](auto& in) { in.contentFilterEnabled = false; }, true,
         attention("content filter")},
        {"filter off, other approval states", [](auto& in) {
             in.contentFilterEnabled = false;
             in.approvalStates = {{"a", A::idle},      {"b", A::checking},          {"c", A::applying},
                                  {"d", A::staleNeedsRestart}, {"e", A::activationFailed}, {"f", A::uninstalling},
                                  {"g", A::upToDate}};
         }, true, attention("content filter")},
        {"only family DNS off", [](auto& in) { in.isFamilyDNSHealthy = false; }, true, attention("family DNS")},
        {"all four off", [](auto& in) {
             in.contentFilterEnabled = false;
             in.isBrowserLockedDown = false;
             in.isAppLaunchBlockingActive = false;
             in.isFamilyDNSHealthy = false;
         }, true, attention("content filter, browser lockdown, app launch blocking, family DNS")},
        {"lockdown and DNS off", [](auto& in) {
             in.isBrowserLockedDown = false;
             in.isFamilyDNSHealthy = false;
         }, true, attention("browser lockdown, family DNS")},
    };
    for (const auto& c : cases) {
        auto in = allOn();
        in.restartCommand = "sudo systemctl restart mirelaned.service";
        int asked = 0;
        in.daemonInstalled = [&asked, installed = c.installed] {
            ++asked;
            return installed;
        };
        c.change(in);
        EXPECT_EQ(TodayPanels::computeHealth(in), c.expected) << c.name;
        // The definition is looked at only while the daemon is found not running.
        EXPECT_EQ(asked, c.expected.title.starts_with("Background service not ") ? 1 : 0) << c.name;
    }
}

TEST(DashboardHealth, WithoutAWayToAskTheDaemonCountsAsNotInstalled) {
    auto in = allOn();
    in.daemonConnected = false;
    EXPECT_TRUE(TodayPanels::computeHealth(in).showReinstallHint);
}

// On Linux a restart cannot bring back a resolver manager that is missing:
// the advice names what sets Family DNS there.
TEST(DashboardHealth, FamilyDNSAdviceOnLinuxSaysWhatSetsIt) {
    const testing::WordingFor onLinux(PlatformKind::linuxBackends);
    auto in = allOn();
    in.isFamilyDNSHealthy = false;
    const std::string text = TodayPanels::computeHealth(in).subtitle;
    EXPECT_EQ(text.find("restart the computer"), std::string::npos) << text;
    EXPECT_NE(text.find("NetworkManager or systemd-resolved"), std::string::npos) << text;
    EXPECT_NE(text.find("sudo apt install network-manager"), std::string::npos) << text;
}

// The banner and the health card give one fix for a stopped service: the
// restart command when it is installed, a reinstall when it is not.
TEST(DashboardHealth, TheOfflineBannerGivesTheHealthCardsFix) {
    const std::string restart = "sudo systemctl restart mirelaned.service";
    for (const bool installed : {true, false}) {
        auto in = allOn();
        in.daemonConnected = false;
        in.restartCommand = restart;
        in.daemonInstalled = [installed] { return installed; };
        const Health card = TodayPanels::computeHealth(in);
        const auto banner = MainWindowVM::daemonOfflineBanner(restart, installed);
        if (installed) {
            EXPECT_NE(card.subtitle.find(restart), std::string::npos) << card.subtitle;
            EXPECT_EQ(banner.command, restart);
        } else {
            EXPECT_EQ(card.subtitle.find("systemctl"), std::string::npos) << card.subtitle;
            EXPECT_NE(card.subtitle.find("reinstall Mirelane"), std::string::npos) << card.subtitle;
            EXPECT_FALSE(banner.command.has_value());
            EXPECT_NE(banner.message.find(TodayPanels::kReinstallHint), std::string::npos) << banner.message;
        }
    }
}

TEST(DashboardHealth, ProtectedSubtitleFollowsTheEventReader) {
    EXPECT_EQ(TodayPanels::protectedSubtitle(false, 7), "Everything is running.");
    EXPECT_EQ(TodayPanels::protectedSubtitle(true, 0), "Everything is running. No blocks needed today \u2014 yet.");
    EXPECT_EQ(TodayPanels::protectedSubtitle(true, 1), "Everything is running. 1 block today.");
    EXPECT_EQ(TodayPanels::protectedSubtitle(true, 12), "Everything is running. 12 blocks today.");
}

TEST(TodayPanels, TilesAndTheRulesCount) {
    using Tile = TodayPanels::StatTile;
    EXPECT_EQ(TodayPanels::blocksTile(false, 5), (Tile{"\u2014", "", "Today"}));
    EXPECT_EQ(TodayPanels::blocksTile(true, 0), (Tile{"0", "blocks", "Today"}));
    EXPECT_EQ(TodayPanels::blocksTile(true, 1), (Tile{"1", "block", "Today"}));
    EXPECT_EQ(TodayPanels::blocksTile(true, 30), (Tile{"30", "blocks", "Today"}));
    EXPECT_EQ(TodayPanels::screenTimeTile(95), (Tile{"1 h 35 m", "", "Screen time today"}));
    EXPECT_EQ(TodayPanels::screenTimeTile(0), (Tile{"0 min", "", "Screen time today"}));

    // Only enabled rules are active; with the service down nothing is counted.
    std::vector<PolicyRule> rules(3);
    rules[1].enabled = false;
    EXPECT_EQ(TodayPanels::activeRulesText(rules, false), "2 active");
    EXPECT_EQ(TodayPanels::activeRulesText({}, false), "0 active");
    EXPECT_EQ(TodayPanels::activeRulesText(rules, true), "\u2014");
    // The one notion of "the service is down" every part of the window uses.
    EXPECT_TRUE(TodayPanels::serviceDown(true, false));
    EXPECT_FALSE(TodayPanels::serviceDown(false, false));  // not heard from yet
    EXPECT_FALSE(TodayPanels::serviceDown(true, true));
}

EventReader::CountedEvent entry(std::string cat, std::string kind, std::optional<std::string> target,
                                std::int64_t count = 1,
                                std::optional<std::vector<std::string>> categories = std::nullopt) {
    MirelaneEvent event;
    event.t = 1'765'000'000;
    event.cat = std::move(cat);
    event.kind = std::move(kind);
    event.target = std::move(target);
    event.categories = std::move(categories);
    return {event, count};
}

using App = TodayPanels::TopBlockedApp;
using Site = TodayPanels::TopBlockedSite;

TEST(TopBlocks, AppBlocksAreNamedByTheirBundle) {
    EXPECT_EQ(TodayPanels::blockedAppName("/Applications/Foo Bar.app/Contents/MacOS/foo"), "Foo Bar");
    EXPECT_EQ(TodayPanels::blockedAppName("/Applications/Games/A.app/B.app/Contents/MacOS/b"), "A");
    EXPECT_EQ(TodayPanels::blockedAppName("Steam"), "Steam");
    EXPECT_EQ(TodayPanels::blockedAppName("relative/Foo.app/x"), "relative/Foo.app/x");
    EXPECT_EQ(TodayPanels::blockedAppName("/usr/bin/steam"), "/usr/bin/steam");

    const auto [apps, sites] = TodayPanels::topBlocks(
        {entry("launch", "block", "/Applications/Foo Bar.app/Contents/MacOS/foo", 3),
         entry("browser", "drop", "/Applications/Firefox.app/Contents/MacOS/firefox", 2),
         entry("launch", "block", "/Applications/Foo Bar.app/Contents/MacOS/helper", 1),
         // Names compare exactly.
         entry("launch", "block", "foo bar", 1)},
        {}, 4, 4);
    EXPECT_EQ(apps, (std::vector<App>{{"Foo Bar", 4}, {"Firefox", 2}, {"foo bar", 1}}));
    EXPECT_TRUE(sites.empty());
}

TEST(TopBlocks, OnlyBlocksAndDropsWithATargetCount) {
    auto posted = entry("filter", "block", "posted.example", 9);
    posted.event.via = "local";  // a local program's post, not the filter's block
    const auto [apps, sites] = TodayPanels::topBlocks(
        {posted, entry("launch", "block", "/Applications/Foo.app/Contents/MacOS/Foo", 3),
         entry("tamper", "tamper", "/Library/LaunchDaemons/x.plist", 5), entry("filter", "status", "example.com", 9),
         entry("filter", "repair", "example.com", 9), entry("filter", "block", std::nullopt, 9),
         entry("filter", "block", "", 9), entry("dns", "Block", "example.org", 9)},
        {}, 4, 4);
    EXPECT_EQ(apps, (std::vector<App>{{"Foo", 3}}));
    EXPECT_TRUE(sites.empty());
}

TEST(TopBlocks, SubdomainsOfAListedDomainFoldIntoOneRowWithTheirCategories) {
    const auto [apps, sites] = TodayPanels::topBlocks(
        {entry("filter", "block", "a.Example.com", 2, std::vector<std::string>{"category:social"}),
         entry("dns", "drop", "b.example.com.", 3, std::vector<std::string>{"games", "Social"}),
         // Not listed: its registrable domain.
         entry("filter", "block", "cdn.news.example.co.uk", 1),
         // The longest listed domain wins over a shorter one.
         entry("filter", "block", "x.deep.example.net", 1)},
        {"EXAMPLE.com", "example.net", "deep.example.net"}, 4, 4);
    EXPECT_TRUE(apps.empty());
    EXPECT_EQ(sites, (std::vector<Site>{{"example.com", 5, {"Social", "gaming", "social"}},
                                        {"example.co.uk", 1, {"blocklist"}},
                                        {"deep.example.net", 1, {"blocklist"}}}));
    // Shown by their names, not their ids.
    EXPECT_EQ(TodayPanels::siteCategoryText(sites[0]), "Gaming, Social");
    EXPECT_EQ(TodayPanels::siteCategoryText({"x.test", 1, {"socialmedia", "messaging", "proxy_vpn"}}),
              "Messaging, Proxies and VPNs, Social media");
    EXPECT_EQ(TodayPanels::siteCategoryText(sites[1]), "Blocklist");
}

TEST(TopBlocks, TheHighestCountsAreKeptAndTiesKeepTheOrderFirstSeen) {
    std::vector<EventReader::CountedEvent> recent;
    const std::vector<std::pair<std::string, int>> seen{{"one.test", 1},  {"six.test", 6},  {"three.test", 3},
                                                        {"five.test", 5}, {"two.test", 2}, {"four.test", 4}};
    for (const auto& [host, count] : seen) recent.push_back(entry("filter", "block", host, count));
    auto sites = TodayPanels::topBlocks(recent, {}, 4, 4).second;
    ASSERT_EQ(sites.size(), 4u);
    EXPECT_EQ(sites[0].domain, "six.test");
    EXPECT_EQ(sites[1].domain, "five.test");
    EXPECT_EQ(sites[2].domain, "four.test");
    EXPECT_EQ(sites[3].domain, "three.test");

    // Equal counts: first seen first; the limits cut each list on its own.
    const auto [apps, tied] = TodayPanels::topBlocks(
        {entry("filter", "block", "b.test", 2), entry("launch", "block", "Zed", 1), entry("filter", "block", "a.test", 2),
         entry("filter", "block", "c.test", 2), entry("launch", "block", "Alpha", 1)},
        {}, 1, 2);
    EXPECT_EQ(apps, (std::vector<App>{{"Zed", 1}}));
    EXPECT_EQ(tied, (std::vector<Site>{{"b.test", 2, {"blocklist"}}, {"a.test", 2, {"blocklist"}}}));
    EXPECT_TRUE(TodayPanels::topBlocks(recent, {}, 0, 0).second.empty());
}

TEST(TopBlocks, DomainKeysEqualThePolicyModelsMatchingOnRandomLists) {
    std::mt19937 random(20261214);
    const std::vector<std::string> labels{"a",    "b",   "example", "co",  "uk",           "com", "EXAMPLE",
                                          "mail", "x-y", "org",     "", "B\u00dcCHER", "b\u00fccher"};
    auto name = [&](int most) {
        std::string text;
        const int n = 1 + static_cast<int>(random() % most);
        for (int i = 0; i < n; ++i) {
            if (i) text += '.';
            text += labels[random() % labels.size()];
        }
        if (random() % 8 == 0) text += '.';
        return text;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> listed;
        const int size = static_cast<int>(random() % 12);
        for (int i = 0; i < size; ++i) listed.push_back(name(3));
        const TodayPanels::DomainKeys keys(listed);
        for (int i = 0; i < 20; ++i) {
            const std::string host = name(5);
            ASSERT_EQ(keys.key(host), RuleMutations::matchedDomain(host, listed))
                << "host " << host << " round " << round;
        }
    }
}

TEST(TodayPanels, ChatServiceRowsComeFromTheirHostsOnly) {
    EXPECT_TRUE(TodayPanels::chatServiceRows({}).empty());
    std::map<std::string, WebActivityTracker::DomainStat> stats;
    stats["mail.google.com"].estimatedMinutes = 0;
    stats["discord.com"].estimatedMinutes = 0;
    stats["example.com"].estimatedMinutes = 50;
    EXPECT_TRUE(TodayPanels::chatServiceRows(stats).empty());
    stats["mail.google.com"].estimatedMinutes = 12;
    stats["discordapp.com"].estimatedMinutes = 5;
    stats["discord.com"].estimatedMinutes = 3;
    EXPECT_EQ(TodayPanels::chatServiceRows(stats),
              (std::vector<TodayPanels::ChatServiceRow>{
                  {"Gmail", 12, "envelope.fill", "chat panel hidden"},
                  {"Discord (web)", 8, "bubble.left.and.bubble.right.fill", "browser access"}}));
}

}  // namespace
}  // namespace mirelane
