// The Active Protections card as tables over its inputs: the two filter
// predicates, every row's status, colour and mark, the count texts and
// badges, the Competition Mode row, row taps and the repair panel's texts.

#include <gtest/gtest.h>

#include <functional>

#include "Mirelane/viewmodels/mainwindow/ProtectionsCard.h"
#include "Mirelane/viewmodels/PlatformWording.h"

namespace mirelane {
namespace {

using Card = ProtectionsCard;
using C = EventReader::Category;
using S = ExtensionApprovalState;
using Colour = Card::Colour;
using Mark = Card::Mark;
using Published = SystemExtensionManager::Published;

constexpr const char* kFilter = "local.mirelane.mac.Siftwall";

Published filter(std::optional<S> state, bool bound = false, bool failedConfirmed = false, bool retrying = false) {
    Published p;
    if (state) p.approvalStates[kFilter] = *state;
    p.filterBound = bound;
    p.filterBindingFailedConfirmed = failedConfirmed;
    if (retrying) p.retryInProgress.insert(kFilter);
    return p;
}

// Loaded, everything in force, nothing counted.
Card::Inputs healthy() {
    Card::Inputs in;
    in.fields.hasLoadedDaemonState = true;
    in.fields.daemonReachable = true;
    in.fields.isBrowserLockedDown = true;
    in.fields.isAppLaunchBlockingActive = true;
    in.extensions = filter(S::upToDate, true);
    in.gamingDomainCount = 68;
    return in;
}

const Card::Row& row(const Card::Card& card, C category) {
    for (const auto& r : card.rows) {
        if (r.category == category) return r;
    }
    ADD_FAILURE() << "no row";
    return card.rows.front();
}

TEST(ProtectionsCardPredicates, BoundAndRepairFromTheExtensionFields) {
    struct Case {
        const char* name;
        Published extensions;
        bool bound;
        bool repair;
    };
    const Case cases[] = {
        {"no state yet", filter(std::nullopt, true, true), false, false},
        {"up to date and bound", filter(S::upToDate, true), true, false},
        {"up to date, not bound", filter(S::upToDate, false), false, false},
        {"up to date, bound, failure confirmed", filter(S::upToDate, true, true), true, true},
        {"up to date, failure confirmed, not bound", filter(S::upToDate, false, true), false, true},
        {"activation failed", filter(S::activationFailed, true), false, true},
        {"retrying a failed activation", filter(S::activationFailed, true, true, true), false, false},
        {"retrying while up to date", filter(S::upToDate, true, true, true), false, false},
        {"pending update with failure confirmed", filter(S::pendingUpdate, true, true), false, false},
        {"cancelled", filter(S::cancelled, true), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Card::filterConfirmedBound(c.extensions), c.bound) << c.name;
        EXPECT_EQ(Card::filterNeedsRepair(c.extensions), c.repair) << c.name;
    }
    // Another extension's state says nothing of the filter.
    Published other;
    other.approvalStates["local.mirelane.mac.Execwarden"] = S::activationFailed;
    other.filterBound = true;
    EXPECT_FALSE(Card::filterConfirmedBound(other));
    EXPECT_FALSE(Card::filterNeedsRepair(other));
}

TEST(ProtectionsCardRows, ContentFilterAndGameBlockingFollowTheFilter) {
    struct Expect {
        std::string status;
        Colour icon;
        Mark mark;
        bool warning;
    };
    struct Case {
        const char* name;
        Published extensions;
        bool disarmed;
        bool recovering;
        Expect content;
        Expect games;
        bool panel;
    };
    const std::string confirming = Card::kConfirming;
    const std::string notActive = "Not active — macOS needs your permission to filter web content";
    const std::string reEnable = "Not active — re-enable the Content Filter above";
    const std::string disarmed = Card::kDisarmed;
    const Case cases[] = {
        {"no approval state yet", filter(std::nullopt), false, false,
         {confirming, Colour::secondary, Mark::progress, false}, {confirming, Colour::secondary, Mark::progress, false},
         false},
        {"a retry runs", filter(S::activationFailed, true, true, true), false, false,
         {confirming, Colour::secondary, Mark::progress, false}, {confirming, Colour::secondary, Mark::progress, false},
         false},
        {"confirmed bound", filter(S::upToDate, true), false, false,
         {"Blocking restricted domains and apps", Colour::accent, Mark::checkGreen, false},
         {"68 sites blocked", Colour::accent, Mark::checkGreen, false}, false},
        {"disarmed and bound", filter(S::upToDate, true), true, false,
         {disarmed, Colour::orange, Mark::triangleOrange, true}, {disarmed, Colour::orange, Mark::triangleOrange, true},
         false},
        {"disarmed, not yet bound: the override wins", filter(S::applying), true, false,
         {confirming, Colour::orange, Mark::triangleOrange, true},
         {confirming, Colour::orange, Mark::triangleOrange, true}, false},
        // Bound and broken at once: never a green check beside "Not active".
        {"up to date, bound, failure confirmed", filter(S::upToDate, true, true), false, false,
         {notActive, Colour::orange, Mark::xmarkOrange, false}, {reEnable, Colour::orange, Mark::xmarkOrange, false},
         true},
        {"activation failed", filter(S::activationFailed), false, false,
         {notActive, Colour::orange, Mark::xmarkOrange, false}, {reEnable, Colour::orange, Mark::xmarkOrange, false},
         true},
        {"a recovery runs while bound", filter(S::upToDate, true), false, true,
         {"Blocking restricted domains and apps", Colour::accent, Mark::checkGreen, false},
         {"68 sites blocked", Colour::accent, Mark::checkGreen, false}, true},
    };
    for (const auto& c : cases) {
        Card::Inputs in = healthy();
        in.extensions = c.extensions;
        in.fields.filterDebugDisarmed = c.disarmed;
        in.filterRecoverInProgress = c.recovering;
        const auto card = Card::build(in);
        const auto& content = row(card, C::contentFilter);
        const auto& games = row(card, C::gameBlocking);
        EXPECT_EQ(content.status, c.content.status) << c.name;
        EXPECT_EQ(content.iconColour, c.content.icon) << c.name;
        EXPECT_EQ(content.mark, c.content.mark) << c.name;
        EXPECT_EQ(content.statusWarning, c.content.warning) << c.name;
        EXPECT_EQ(content.repairPanel, c.panel) << c.name;
        EXPECT_EQ(games.status, c.games.status) << c.name;
        EXPECT_EQ(games.iconColour, c.games.icon) << c.name;
        EXPECT_EQ(games.mark, c.games.mark) << c.name;
        EXPECT_EQ(games.statusWarning, c.games.warning) << c.name;
        EXPECT_FALSE(games.repairPanel) << c.name;
    }
}

TEST(ProtectionsCardRows, CountTextsPerRowWithAndWithoutATarget) {
    struct Case {
        C category;
        std::string withTarget;
        std::string withoutTarget;
    };
    const Case cases[] = {
        {C::contentFilter, "3 blocked today · last: ads.example", "3 blocked today"},
        {C::safeSearch, "3 blocked today · last: ads.example", "3 blocked today"},
        {C::familyDNS, "3 blocked today · last: ads.example", "3 blocked today"},
        {C::gameBlocking, "3 blocked today · last: ads.example", "3 blocked today"},
        {C::browserLockdown, "3 blocked today · last: ads.example", "3 unapproved browser launches blocked"},
        {C::appLaunchBlocking, "3 blocked today · last: ads.example", "3 app launches blocked today"},
        {C::tamper, "3 blocked today · last: ads.example", "3 blocked today"},
    };
    for (const auto& c : cases) {
        Card::Inputs in = healthy();
        in.counts[c.category] = {3, 0, 3, true, "ads.example"};
        EXPECT_EQ(row(Card::build(in), c.category).status, c.withTarget);
        // A last block without a target, and no last block at all.
        in.counts[c.category] = {3, 0, 3, true, std::nullopt};
        EXPECT_EQ(row(Card::build(in), c.category).status, c.withoutTarget);
        in.counts[c.category] = {3, 0, 3, false, std::nullopt};
        EXPECT_EQ(row(Card::build(in), c.category).status, c.withoutTarget);
        EXPECT_EQ(row(Card::build(in), c.category).badge, 3);
    }
    // The target is shown verbatim, however long.
    const std::string longTarget(300, 'x');
    Card::Inputs in = healthy();
    in.counts[C::safeSearch] = {12, 0, 12, true, longTarget};
    EXPECT_EQ(row(Card::build(in), C::safeSearch).status, "12 blocked today · last: " + longTarget);
    EXPECT_EQ(Card::countText(C::safeSearch, {0, 4, 4, true, "x"}), std::nullopt);
}

TEST(ProtectionsCardRows, BadgesAndTamperWithoutBlocks) {
    Card::Inputs in = healthy();
    in.counts[C::tamper] = {0, 2, 2, false, std::nullopt};
    const auto card = Card::build(in);
    const auto& tamper = row(card, C::tamper);
    EXPECT_EQ(tamper.status, "Prefs / file tamper protection");
    EXPECT_EQ(tamper.badge, 2);
    EXPECT_EQ(tamper.iconColour, Colour::orange);
    EXPECT_EQ(tamper.mark, Mark::checkGreen);
    // Other rows: no badge without incidents.
    for (const auto& r : card.rows) {
        if (r.category != C::tamper) {
            EXPECT_FALSE(r.badge) << r.title;
        }
    }
    // Tamper events on another category give that row its badge only.
    in = healthy();
    in.counts[C::safeSearch] = {0, 1, 1, false, std::nullopt};
    const auto other = Card::build(in);
    EXPECT_EQ(row(other, C::safeSearch).badge, 1);
    EXPECT_EQ(row(other, C::safeSearch).status, "Enforced on Google, YouTube, Bing");
    EXPECT_EQ(row(other, C::tamper).iconColour, Colour::accent);
}

// Every layer row but the filter's two, by the state of its layer: status,
// icon colour, mark, warning, and the line limit (two for the long statuses
// of Browser Lockdown and App Launch Blocking, none for the others).
TEST(ProtectionsCardRows, LayerRowsDisarmedLoadingInForceOrOff) {
    struct Case {
        const char* name;
        std::function<void(Card::Inputs&)> set;
        C category;
        std::string status;
        Colour icon;
        Mark mark;
        bool warning;
        int maxLines;
    };
    const Case cases[] = {
        {"SafeSearch", [](auto&) {}, C::safeSearch, "Enforced on Google, YouTube, Bing", Colour::accent,
         Mark::checkGreen, false, 0},
        {"SafeSearch disarmed", [](auto& in) { in.fields.chromePrefsDebugDisarmed = true; }, C::safeSearch,
         Card::kDisarmed, Colour::orange, Mark::triangleOrange, true, 0},
        {"Family DNS healthy", [](auto&) {}, C::familyDNS, "Healthy · Family DNS", Colour::accent, Mark::checkGreen,
         false, 0},
        // Off as the daemon finds it, with what brings it back (on this
        // platform, what to install).
        {"Family DNS off", [](auto& in) { in.fields.isFamilyDNSHealthy = false; }, C::familyDNS,
         "Off · " + phrase(Phrase::familyDNSStaysOff), Colour::orange, Mark::xmarkOrange, false, 0},
        {"Family DNS off, with blocks",
         [](auto& in) {
             in.fields.isFamilyDNSHealthy = false;
             in.counts[C::familyDNS] = {2, 0, 2, true, "a.example"};
         },
         C::familyDNS, "Off · " + phrase(Phrase::familyDNSStaysOff), Colour::orange, Mark::xmarkOrange, false, 0},
        {"Family DNS disarmed and off",
         [](auto& in) {
             in.fields.isFamilyDNSHealthy = false;
             in.fields.dnsDebugDisarmed = true;
         },
         C::familyDNS, Card::kDisarmed, Colour::orange, Mark::triangleOrange, true, 0},
        {"Tamper disarmed", [](auto& in) { in.fields.esDebugDisarmed = true; }, C::tamper, Card::kDisarmed,
         Colour::orange, Mark::triangleOrange, true, 0},
        {"browser: loading", [](auto& in) { in.fields.hasLoadedDaemonState = false; }, C::browserLockdown,
         "Checking…", Colour::secondary, Mark::progress, false, 0},
        {"browser: loading but disarmed",
         [](auto& in) {
             in.fields.hasLoadedDaemonState = false;
             in.fields.esDebugDisarmed = true;
         },
         C::browserLockdown, Card::kDisarmed, Colour::orange, Mark::triangleOrange, true, 0},
        {"browser: locked down", [](auto&) {}, C::browserLockdown, "Incognito, DevTools, DoH disabled", Colour::accent,
         Mark::checkGreen, false, 0},
        {"browser: locked down with blocks",
         [](auto& in) { in.counts[C::browserLockdown] = {4, 0, 4, false, std::nullopt}; }, C::browserLockdown,
         "4 unapproved browser launches blocked", Colour::accent, Mark::checkGreen, false, 0},
        {"browser: prefs disarmed", [](auto& in) { in.fields.chromePrefsDebugDisarmed = true; }, C::browserLockdown,
         Card::kDisarmed, Colour::orange, Mark::triangleOrange, true, 0},
        {"browser: disarmed, restart pending",
         [](auto& in) {
             in.fields.chromePrefsDebugDisarmed = true;
             in.fields.chromeRestartPending = true;
         },
         C::browserLockdown, "Disarm pending — restart Chrome to apply", Colour::orange, Mark::triangleOrange, true,
         0},
        {"browser: restart pending, not disarmed", [](auto& in) { in.fields.chromeRestartPending = true; },
         C::browserLockdown, "Incognito, DevTools, DoH disabled", Colour::orange, Mark::checkGreen, false, 0},
        {"browser: not locked down, error",
         [](auto& in) {
             in.fields.isBrowserLockedDown = false;
             in.fields.browserLockdownError = "Daemon error (500): <b>policy</b>";
         },
         C::browserLockdown, "Daemon error (500): <b>policy</b>", Colour::orange, Mark::retryButton, false, 0},
        {"browser: managed prefs missing", [](auto& in) { in.fields.isBrowserLockedDown = false; }, C::browserLockdown,
         "Managed prefs missing", Colour::orange, Mark::retryButton, false, 0},
        {"apps: loading", [](auto& in) { in.fields.hasLoadedDaemonState = false; }, C::appLaunchBlocking, "Checking…",
         Colour::secondary, Mark::progress, false, 0},
        {"apps: inactive", [](auto& in) { in.fields.isAppLaunchBlockingActive = false; }, C::appLaunchBlocking,
         "Full Disk Access needed (resets after each update) · network blocks still apply", Colour::orange,
         Mark::grantButton, false, 0},
        {"apps: active", [](auto&) {}, C::appLaunchBlocking, "Endpoint Security active", Colour::accent,
         Mark::checkGreen, false, 0},
        {"apps: active with a block",
         [](auto& in) { in.counts[C::appLaunchBlocking] = {1, 0, 1, true, "Steam.app"}; }, C::appLaunchBlocking,
         "1 blocked today · last: Steam.app", Colour::accent, Mark::checkGreen, false, 0},
        {"apps: disarmed", [](auto& in) { in.fields.esDebugDisarmed = true; }, C::appLaunchBlocking, Card::kDisarmed,
         Colour::orange, Mark::triangleOrange, true, 0},
        // The guard runs but reports what it cannot watch on this system: an
        // attention line that names it, not "active".
        {"apps: degraded", [](auto& in) { in.appBlockingDegraded = {"user namespaces"}; }, C::appLaunchBlocking,
         "Degraded \u2014 can't watch: user namespaces", Colour::orange, Mark::triangleOrange, true, 0},
        {"apps: degraded twice",
         [](auto& in) { in.appBlockingDegraded = {"user namespaces", "memory files"}; }, C::appLaunchBlocking,
         "Degraded \u2014 can't watch: user namespaces, memory files", Colour::orange, Mark::triangleOrange, true, 0},
        // Disarmed says so first; a stopped guard is off, whatever it reported.
        {"apps: degraded and disarmed",
         [](auto& in) {
             in.appBlockingDegraded = {"user namespaces"};
             in.fields.esDebugDisarmed = true;
         },
         C::appLaunchBlocking, Card::kDisarmed, Colour::orange, Mark::triangleOrange, true, 0},
        {"apps: degraded and inactive",
         [](auto& in) {
             in.appBlockingDegraded = {"user namespaces"};
             in.fields.isAppLaunchBlockingActive = false;
         },
         C::appLaunchBlocking, "Full Disk Access needed (resets after each update) · network blocks still apply",
         Colour::orange, Mark::grantButton, false, 0},
    };
    for (const auto& c : cases) {
        Card::Inputs in = healthy();
        c.set(in);
        const auto card = Card::build(in);
        const auto& r = row(card, c.category);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.iconColour, c.icon) << c.name;
        EXPECT_EQ(r.mark, c.mark) << c.name;
        EXPECT_EQ(r.statusWarning, c.warning) << c.name;
        EXPECT_EQ(r.statusMaxLines, c.maxLines) << c.name;
    }
    Card::Inputs in = healthy();
    in.fields.browserLockdownRetrying = true;
    EXPECT_TRUE(Card::build(in).retryBusy);
    EXPECT_FALSE(Card::build(healthy()).retryBusy);
}

// With the background service stopped, no row keeps a tick, a count or a
// disarm from the last status it sent: each says its state is unknown.
TEST(ProtectionsCardRows, EveryLayerIsUnknownWhileTheServiceDoesNotAnswer) {
    const std::function<void(Card::Inputs&)> lastHeard[] = {
        [](Card::Inputs&) {},
        [](Card::Inputs& in) { in.fields.hasLoadedDaemonState = false; },
        [](Card::Inputs& in) {
            in.fields.esDebugDisarmed = true;
            in.fields.isFamilyDNSHealthy = false;
            in.counts[C::contentFilter] = {3, 0, 0, true, "a.example"};
        },
        [](Card::Inputs& in) { in.extensions = filter(S::activationFailed); },
    };
    for (const auto& set : lastHeard) {
        Card::Inputs in = healthy();
        set(in);
        in.fields.daemonReachable = false;
        const auto card = Card::build(in);
        ASSERT_EQ(card.rows.size(), 7u);
        for (const auto& r : card.rows) {
            EXPECT_EQ(r.status, Card::kUnknown) << r.title;
            EXPECT_EQ(r.mark, Mark::unknown) << r.title;
            EXPECT_EQ(r.iconColour, Colour::secondary) << r.title;
            EXPECT_FALSE(r.statusWarning) << r.title;
            EXPECT_FALSE(r.repairPanel) << r.title;
        }
    }
}

TEST(ProtectionsCardLayout, OrderCompetitionModeAndSelection) {
    Card::Inputs in = healthy();
    auto card = Card::build(in);
    std::vector<std::string> titles;
    for (const auto& r : card.rows) titles.push_back(r.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Content Filter", "SafeSearch", "Family DNS", "Game Blocking",
                                                "Browser Lockdown", "App Launch Blocking", "Tamper Protection"}));
    EXPECT_FALSE(card.clearFilterShown);
    for (const auto& r : card.rows) EXPECT_FALSE(r.selected) << r.title;

    in.fields.competitionMode = true;
    in.fields.selectedCategoryFilter = C::familyDNS;
    card = Card::build(in);
    ASSERT_EQ(card.rows.size(), 8u);
    const auto& competition = card.rows.back();
    EXPECT_FALSE(competition.category);
    EXPECT_EQ(competition.title, "Competition Mode");
    EXPECT_EQ(competition.symbol, "trophy");
    EXPECT_EQ(competition.status, "Filtering temporarily relaxed");
    EXPECT_EQ(competition.iconColour, Colour::orange);
    EXPECT_EQ(competition.mark, Mark::xmarkOrange);
    EXPECT_FALSE(competition.badge);
    EXPECT_FALSE(competition.selected);
    EXPECT_TRUE(card.clearFilterShown);
    for (const auto& r : card.rows) EXPECT_EQ(r.selected, r.category == C::familyDNS) << r.title;

    // Taps: select, clear on a second tap, move to another row, ignore Competition Mode.
    using Sel = Card::Selection;
    EXPECT_EQ(Card::selectionAfterTap(C::safeSearch, false), (Sel{true, C::safeSearch}));
    EXPECT_EQ(Card::selectionAfterTap(C::safeSearch, true), (Sel{true, std::nullopt}));
    EXPECT_EQ(Card::selectionAfterTap(C::tamper, false), (Sel{true, C::tamper}));
    EXPECT_EQ(Card::selectionAfterTap(std::nullopt, false), Sel{});
    EXPECT_EQ(Card::selectionAfterTap(std::nullopt, true), Sel{});
}

TEST(ProtectionsCardRepair, PanelStatesAndBoldRuns) {
    const auto idle = Card::repairPanel(false, false);
    EXPECT_EQ(idle.message, Card::kRepairIdle);
    EXPECT_EQ(idle.messageColour, Colour::secondary);
    EXPECT_EQ(idle.buttonText, "Re-enable web filtering");
    EXPECT_TRUE(idle.buttonEnabled);
    const auto running = Card::repairPanel(true, false);
    EXPECT_EQ(running.message, Card::kRepairWaiting);
    EXPECT_EQ(running.buttonText, "Waiting for Allow…");
    EXPECT_FALSE(running.buttonEnabled);
    EXPECT_TRUE(running.buttonBusy);
    const auto denied = Card::repairPanel(false, true);
    EXPECT_EQ(denied.message, Card::kRepairDenied);
    EXPECT_EQ(denied.messageColour, Colour::orange);
    EXPECT_TRUE(denied.buttonEnabled);

    using Runs = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(Card::emphasisRuns(Card::kRepairDenied),
              (Runs{{"You clicked ", false},
                    {"Don't Allow", true},
                    {" — web filtering can't run without it. Click ", false},
                    {"Re-enable web filtering", true},
                    {" and choose ", false},
                    {"Allow", true},
                    {" this time.", false}}));
    EXPECT_EQ(Card::emphasisRuns("plain"), (Runs{{"plain", false}}));
    EXPECT_EQ(Card::emphasisRuns("a **b"), (Runs{{"a **b", false}}));
    EXPECT_EQ(Card::emphasisRuns("**x****y**"), (Runs{{"xy", true}}));
    EXPECT_EQ(Card::emphasisRuns(""), Runs{});
}

}  // namespace
}  // namespace mirelane
