#pragma once

// What the summary page says about the child's Mac right now, without
// widgets: the health verdict at its top, the two stat tiles, the top blocked
// apps and sites of the event reader's recent list, the chat-service rows and
// the rules row's count. Everything here is a pure function of its inputs,
// computed afresh at each drawing; nothing is kept between drawings.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Mirelane/core/EventReader.h"
#include "Mirelane/core/SystemExtensionManager.h"
#include "Mirelane/viewmodels/dashboard/WebActivityTracker.h"
#include "MirelaneApple/policy/PolicyRule.h"

namespace mirelane {

class TodayPanels {
public:
    TodayPanels() = delete;

    // ---- Health header ----
    enum class Colour { green, orange, red, secondary };
    struct Health {
        std::string title;
        std::string subtitle;
        std::string icon;
        Colour color = Colour::secondary;
        bool showReinstallHint = false;
        bool operator==(const Health&) const = default;
    };
    struct HealthInputs {
        bool hasLoadedDaemonState = false;
        bool daemonConnected = false;  // the daemon client's own flag
        bool isBrowserLockedDown = false;
        bool isAppLaunchBlockingActive = false;
        bool isFamilyDNSHealthy = false;
        bool contentFilterEnabled = false;
        std::map<std::string, ExtensionApprovalState> approvalStates;
        bool eventsLoaded = false;
        std::int64_t totalBlocks = 0;
        // Whether the daemon's service definition is installed; asked only
        // while the daemon is found not running.
        std::function<bool()> daemonInstalled;
        // The system's command that starts the installed daemon again.
        std::string restartCommand;
    };
    static constexpr const char* kReinstallHint = "Reinstall Mirelane to fix.";

    // The first of the five verdicts that applies: the daemon down, not yet
    // heard from, everything on, an extension awaiting approval, else the
    // protections that are off.
    static Health computeHealth(const HealthInputs& in);
    static std::string protectedSubtitle(bool eventsLoaded, std::int64_t totalBlocks);

    // ---- Stat tiles ----
    struct StatTile {
        std::string value;
        std::string unit;  // empty: none
        std::string label;
        bool operator==(const StatTile&) const = default;
    };
    static StatTile blocksTile(bool eventsLoaded, std::int64_t totalBlocks);
    static StatTile screenTimeTile(std::int64_t minutes);

    // ---- Top blocks ----
    struct TopBlockedApp {
        std::string name;
        std::int64_t count = 0;
        bool operator==(const TopBlockedApp&) const = default;
    };
    struct TopBlockedSite {
        std::string domain;
        std::int64_t count = 0;
        std::vector<std::string> categories;  // sorted ascending
        bool operator==(const TopBlockedSite&) const = default;
    };
    using TopBlocks = std::pair<std::vector<TopBlockedApp>, std::vector<TopBlockedSite>>;

    static constexpr int kTopAppLimit = 4;
    static constexpr int kTopSiteLimit = 4;

    // The domain keys of blocked hosts against one drawing's list of blocked
    // domains: the longest listed domain the host equals or lies under at a
    // label boundary, else the host's registrable domain; the same key as
    // RuleMutations::matchedDomain without sorting the list for each host.
    class DomainKeys {
    public:
        // `domains` must outlive the keys.
        explicit DomainKeys(const std::vector<std::string>& domains);
        std::string key(std::string_view host) const;

    private:
        // Views into the caller's list where an entry is already in its
        // compared form, else into `converted_`; the list must outlive this.
        std::vector<std::string> converted_;
        std::unordered_set<std::string_view> listed_;
    };

    // The app name of a launch or browser block: the bundle's name for a path
    // inside a bundle ("/Applications/Foo Bar.app/Contents/MacOS/foo" is
    // "Foo Bar"), else the target as it is.
    static std::string blockedAppName(std::string_view target);

    // Tallies the "block" and "drop" entries that have a target: launch and
    // browser blocks by app name, every other one by domain key with the
    // union of its category labels; each list sorted by count, highest first,
    // equal counts in the order first seen, cut to its limit.
    static TopBlocks topBlocks(const std::vector<EventReader::CountedEvent>& recent,
                               const std::vector<std::string>& blockedDomains, int appLimit, int siteLimit);
    // The site's categories by their names ("Gaming, Social media").
    static std::string siteCategoryText(const TopBlockedSite& site);

    // ---- Activity today ----
    struct ChatServiceRow {
        std::string name;
        std::int64_t minutes = 0;
        std::string icon;
        std::string note;
        bool operator==(const ChatServiceRow&) const = default;
    };
    // The hosts the chat services are recorded under.
    static constexpr const char* kGmailHost = "mail.google.com";
    static constexpr std::array<const char*, 2> kDiscordHosts{"discord.com", "discordapp.com"};
    static std::vector<ChatServiceRow> chatServiceRows(
        const std::map<std::string, WebActivityTracker::DomainStat>& stats);

    // ---- Rules row ----
    // The number of rules, enabled or not, and " active".
    // "<n> active" of the enabled rules; a dash while the service is down
    // (the rules held may be stale).
    static std::string activeRulesText(const std::vector<PolicyRule>& rules, bool serviceDown);
    // The background service is down: its status was heard once and the
    // client is no longer connected. The card, the window's header and the
    // counts all go by this.
    static bool serviceDown(bool hasLoadedDaemonState, bool daemonConnected);
};

}  // namespace mirelane
