#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MirelaneApple/report/DailySummaryReport.h"
#include "MirelanePlatform/base/Clock.h"
#include "mirelaned/activity/OpenTabsLoader.h"

namespace mirelane {

class AppNames;
class OpLog;
struct MirelaneEvent;

// What the summary and statistics reports share, each computed afresh from
// the monitoring files every time a report is built: an app's display name,
// today's dwell minutes per site, the top web domains of today and of the
// last 5 and 30 minutes, and today's blocked attempts. Nothing is cached or
// written; a missing, stale or unreadable file gives an empty result.
class ReportInputs {
public:
    struct Dependencies {
        const AppNames* appNames = nullptr;  // none: every name is the identifier's last label
        // The open-tabs snapshot (default: OpenTabsLoader::load with the clock).
        std::function<std::optional<OpenTabsLoader::Snapshot>()> loadOpenTabs;
        // Advertising, tracking and infrastructure hosts (default: HostCategorizer::isNoiseHost).
        std::function<bool(const std::string&)> isNoiseHost;
        OpLog* opLog = nullptr;          // default: OpLog::shared()
        const Clock* clock = nullptr;    // default: Clock::system()
    };

    struct TimedVisit {
        Date ts{};
        std::string domain;
    };

    struct TopDomains {
        std::vector<WebActivityEntry> last5m;
        std::vector<WebActivityEntry> last30m;
        std::vector<WebActivityEntry> top;
        std::optional<std::string> notice;
    };

    struct BlockStats {
        std::int64_t blockedAttempts = 0;
        // The day's 10 most blocked targets.
        std::vector<BlockedEntry> topBlocked;
        // Every target blocked today with its count ("?" for events without one).
        std::map<std::string, std::int64_t> countsByTarget;
    };

    static constexpr const char* kFullDiskAccessNotice =
        "Top-sites unavailable: Mirelane needs Full Disk Access on this Mac. Open System Settings \u2192 Privacy & "
        "Security \u2192 Full Disk Access and turn on Mirelane.";

    explicit ReportInputs(Dependencies deps);

    // The installed app's own name, else the identifier's last non-empty
    // "."-separated piece, else the identifier itself.
    std::string displayName(const std::string& bundleId) const;
    // dwell-today.json of today: key -> whole minutes, keys under a minute left out.
    std::map<std::string, std::int64_t> dwellMinutesToday() const;
    TopDomains loadTopDomains() const;
    // The at most 5 non-noise hosts of `hosts` with the most visits strictly
    // after now - seconds.
    std::vector<WebActivityEntry> windowTopDomains(Date now, const std::optional<std::vector<TimedVisit>>& recent,
                                                   const std::set<std::string>& hosts,
                                                   const std::map<std::string, std::int64_t>& minutesByHost,
                                                   double seconds) const;
    // Today's block events of the event log (those appended from outside the
    // system through the local API are not the system's and are left out).
    BlockStats blockStatsToday() const;

    static std::set<std::string> normalizedBlockCategories(const MirelaneEvent& event);
    // The parent's word for a dwell category ("gaming" -> "games", ...).
    static std::string categoryLabel(std::string_view category);

private:
    void diag(const std::string& line) const;

    Dependencies deps_;
    const Clock& clock_;
};

}  // namespace mirelane
