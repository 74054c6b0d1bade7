#pragma once

// The payload records of the alert, screen-time and open-tabs reports, with
// the tab record and the two closed sets they use.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// An app reached its daily time limit.
struct TimeLimitReport {
    std::string appName;
    std::int64_t limitMinutes = 0;
    std::int64_t usedMinutes = 0;
};

// The state of the child's screen time and of lockdown.
struct ScreenTimeStatusReport {
    bool lockdownActive = false;
    std::optional<std::string> reason;
    std::optional<Date> lockedSince;
    std::optional<std::int64_t> budgetMinutes;
    std::int64_t usedMinutes = 0;
    std::optional<std::int64_t> minutesRemaining;
    std::optional<Date> downtimeEndsAt;
    std::optional<Date> grantedUntil;
    std::optional<bool> kidActive;
    std::optional<bool> configured;
};

// A site the child spends time on and the parent may want to act on.
struct SiteAttentionReport {
    std::string host;
    std::int64_t minutesToday = 0;
    std::int64_t thresholdMinutes = 0;
    std::optional<std::string> category;
    std::optional<std::string> label;
    std::optional<std::string> blurb;
    std::optional<std::int64_t> visitCountToday;
    std::optional<std::string> routeURL;
    std::optional<bool> autoCloseSupported;
};

// An updated system extension awaits the user's approval.
struct SysextApprovalAlert {
    std::optional<std::string> currentVersion;
    std::string newVersion;
};

// One open browser tab. The members are declared in the order of its
// initialiser (tab id, browser, host, URL, then profile, title, opening time,
// window id, fidelity and dwell seconds); the wire form reads them in the
// order tabId, browser, profile, host, url, title, openedAt, windowId,
// fidelity, dwellSeconds.
struct TabEntry {
    enum class Fidelity { confirmed, approx };

    std::string tabId;
    std::string browser;
    std::string host;
    std::string url;
    std::optional<std::string> profile;
    std::optional<std::string> title;
    std::optional<Date> openedAt;
    std::optional<std::int64_t> windowId;
    Fidelity fidelity = Fidelity::approx;
    std::optional<std::int64_t> dwellSeconds;  // set by the report sender just before sending
};

// The browsers' open tabs.
struct OpenTabsReport {
    enum class Trigger { requested, longSession };

    std::vector<TabEntry> tabs;
    std::optional<std::int64_t> sessionMinutes;
    Trigger triggeredBy = Trigger::requested;
    Date snapshotAt{};
};

// Both closed sets convert with wireText / fromWireText (exact texts only).
template <>
struct ClosedSet<TabEntry::Fidelity> {
    static constexpr std::string_view typeName = "Fidelity";
    static constexpr std::array cases{std::pair{TabEntry::Fidelity::confirmed, std::string_view("confirmed")},
                                      std::pair{TabEntry::Fidelity::approx, std::string_view("approx")}};
};

template <>
struct ClosedSet<OpenTabsReport::Trigger> {
    static constexpr std::string_view typeName = "Trigger";
    static constexpr std::array cases{std::pair{OpenTabsReport::Trigger::requested, std::string_view("requested")},
                                      std::pair{OpenTabsReport::Trigger::longSession, std::string_view("longSession")}};
};

MIRELANE_DECLARE_CODABLE(TimeLimitReport);
MIRELANE_DECLARE_CODABLE(ScreenTimeStatusReport);
MIRELANE_DECLARE_CODABLE(SiteAttentionReport);
MIRELANE_DECLARE_CODABLE(SysextApprovalAlert);
MIRELANE_DECLARE_CODABLE(TabEntry);
MIRELANE_DECLARE_CODABLE(OpenTabsReport);

}  // namespace mirelane
