#pragma once

// The activity tabs without their widgets: the Events tab's filtering and row
// texts, the Screen Time tab's bars and icons, and the Web tab's blocked
// domains, texts and refreshed list. Pure functions except the list, which
// lives on the app's main executor.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Mirelane/core/EventReader.h"
#include "MirelaneApple/api/WebActivityResponse.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class AppNames;
class DaemonClient;
class ExecutorTimer;
class MainExecutor;

enum class ActivityTint { orange, green, red, secondary, accent };

// ---- Events tab
namespace eventstab {

inline constexpr std::size_t kMaxRows = 60;
inline constexpr const char* kEmptyPrivate = "No blocked events yet — turn Privacy mode off to see allowed activity too";
inline constexpr const char* kEmpty = "No events recorded yet";

// The entries to list, in the reader's order: those of the selected
// category (by the reader's mapping of `cat`), and with privacy mode on
// only blocks and tamper-related kinds.
std::vector<EventReader::CountedEvent> filteredEvents(const std::vector<EventReader::CountedEvent>& recent,
                                                      std::optional<EventReader::Category> category, bool privacyMode);
// "All Events", or the selected category's title.
std::string title(std::optional<EventReader::Category> category);
// "<n> shown".
std::string shownText(std::size_t count);

// A row's texts: the app's name from a bundle path, else the target, else
// the app, else `cat` capitalised by words.
std::string rowTitle(const MirelaneEvent& event);
// "<labels> · <kind with blanks for _>[ · <detail>]".
std::string rowSubtitle(const MirelaneEvent& event);
std::string rowIconName(std::string_view cat);
ActivityTint rowTint(std::string_view kind);
// "×<n>" for 2 and more.
std::optional<std::string> countBadge(std::int64_t count);

}  // namespace eventstab

// ICU's title-casing by words (root locale): "dns" gives "Dns".
std::string capitalizedWords(std::string_view text);
// The time of `when` relative to `now`, short style ("5 min. ago", "in 2 hr.").
std::string relativeAge(Date when, Date now);

// ---- Screen Time tab
namespace screentime {

inline constexpr const char* kHint =
    "Per-app breakdown is hidden. Turn Privacy mode off to see which apps contributed to this total.";
inline constexpr const char* kNoUsage = "No app usage recorded yet";
inline constexpr double kBarSlotWidth = 80;

// "%lld" of the minutes, then "m": "42m".
std::string minutesLabel(std::int64_t minutes);
// "<total> min today".
std::string totalToday(std::int64_t minutes);

}  // namespace screentime

// The width of a bar for `value` against `scale` in a slot `slotWidth` wide:
// none for a scale of 0 or less, else clamped to the slot.
std::optional<double> usageBarWidth(std::int64_t value, std::int64_t scale, double slotWidth);
// The installed application's file, whose icon the row shows; none: the
// "app" symbol.
std::optional<std::filesystem::path> appIconFile(std::string_view bundleID, const AppNames* appNames);

// ---- Web tab
namespace webtab {

inline constexpr std::chrono::seconds kRefreshInterval{15};
inline constexpr const char* kStartWindow = "30m";
struct WindowChoice {
    const char* value;
    const char* label;
};
inline constexpr WindowChoice kWindows[] = {{"5m", "5m"}, {"30m", "30m"}, {"today", "Today"}};

// The window's empty text ("30m"'s for any unknown value).
std::string emptyText(std::string_view window);
// "<n> sites".
std::string sitesText(std::size_t count);
// "<n> requests".
std::string requestsText(std::int64_t count);
// "Couldn't read web activity: <error>".
std::string errorText(std::string_view error);

struct BlockedDomainRow {
    std::string domain;
    std::set<std::string> categories;
    std::int64_t count = 0;
    Date lastBlocked{};
    bool operator==(const BlockedDomainRow&) const = default;
};
// Blocks and drops of the content filter, game blocking and Family DNS with a
// target, one row per exact target, highest count first.
std::vector<BlockedDomainRow> blockedDomainRows(const std::vector<EventReader::CountedEvent>& recent);
// "<rows> unique · <attempts> attempts".
std::string blockedHeader(const std::vector<BlockedDomainRow>& rows);
// "gamecontroller" with the "gaming" label, else "xmark.octagon".
std::string blockedIconName(const BlockedDomainRow& row);
// "<labels> · last <age>".
std::string blockedSubtitle(const BlockedDomainRow& row, Date now);

// The list of the daemon's web activity while it is on screen: a refresh when
// it appears, every 15 s while shown and on each window change. A reply is
// applied only while its window is still the chosen one and no refresh that
// started later has been applied (so a slow "30m" reply never overwrites the
// "5m" list). Lives on the executor; destroying it stops the timer and drops
// replies still on their way.
class WebActivityList {
public:
    using Entries = std::vector<WebActivityEntryDTO>;
    using Fetch = std::function<void(std::string window, std::function<void(std::expected<Entries, std::string>)>)>;

    // `fetch` none: the client's fetchWebActivity.
    WebActivityList(DaemonClient& client, Fetch fetch = {});
    ~WebActivityList();
    WebActivityList(const WebActivityList&) = delete;
    WebActivityList& operator=(const WebActivityList&) = delete;

    const std::string& window() const;
    const Entries& entries() const;
    const std::optional<std::string>& lastError() const;
    bool timerRunning() const;

    // The list is shown while its tab is on screen with privacy mode off:
    // becoming shown refreshes and starts the timer, ceasing stops it. With
    // privacy mode on nothing is ever asked of the daemon.
    void setPresence(bool onScreen, bool privacyMode);
    void setWindow(std::string window);
    void refresh();
    // Runs after each applied outcome and window change.
    void addObserver(std::function<void()> observer);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace webtab

}  // namespace mirelane
