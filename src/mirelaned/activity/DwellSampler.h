#pragma once

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"

namespace mirelane {

class BrowserControl;
class CategoriesMap;
class ConsoleSession;
class DaemonState;

// Counts, per site and local day, the seconds the child spends on the front
// browser tab. Every tick it asks which application is in front for the user
// at the screen; when that is a known browser on an unlocked, awake screen it
// asks the browser for its front tab's address, reduces it to a host (or, for
// a site the category map splits by path, to a slice "host#category") and
// credits the tick to that key. The counters are saved after each counted
// tick to dwell-today.json, so a restart on the same day continues them.
//
// Crossing a rung of the nudge ladder (1, 15, 30, 60 minutes, then every
// hour) on a site no rule covers raises onThreshold; a site the category map
// does not know raises one event a day, after its first minute. A
// recreational slice of a site with an auto-close rule has its tabs closed.
//
// Everything runs on the sampler's serial queue; dwellSeconds() must be
// reached through queue().sync().
class DwellSampler final : public std::enable_shared_from_this<DwellSampler> {
public:
    struct HostCategory {
        std::string category;
        bool recreational = false;
        bool operator==(const HostCategory&) const = default;
    };
    // (host, minutes today, the slice's category when a dual-use slice, route)
    using ThresholdCallback =
        std::function<void(const std::string&, std::int64_t, const std::optional<HostCategory>&,
                           const std::optional<std::string>&)>;

    struct Browser {
        std::string_view bundleId;
        std::string_view appName;
        std::string_view tabNoun;
    };

    // dwell-today.json
    struct Persisted {
        std::string day;
        std::map<std::string, std::int64_t> dwell;
        std::optional<std::map<std::string, std::int64_t>> nudgeMark;
    };

    struct Dependencies {
        // The daemon state; none: every tick ends before counting.
        DaemonState* state = nullptr;
        const ConsoleSession& console;
        BrowserControl& browsers;
        CategoriesMap* categories = nullptr;                        // default: CategoriesMap::shared()
        std::function<void(const std::string&)> scheduleAutoClose;  // route "host/path"
        std::function<void(std::string_view)> diagLog;              // default: diagLog
        const Clock* clock = nullptr;                               // default: Clock::system()
        Dispatcher* dispatcher = nullptr;                           // default: the shared one
    };

    static constexpr std::int64_t kUncategorisedMark = INT64_MAX;

    DwellSampler(Dependencies deps, std::chrono::seconds tickInterval);
    ~DwellSampler();

    ThresholdCallback onThreshold;

    // Restores today's counters on the queue and starts the tick timer
    // (first tick after one interval). Call once.
    void start();
    // One sample; runs on the queue (tests call it through queue().sync()).
    void tick();
    // The seconds of keys equal to host or beginning with keyPrefix. On the queue only.
    std::int64_t dwellSeconds(const std::string& host, const std::string& keyPrefix) const;
    SerialQueue& queue() { return queue_; }
    std::chrono::seconds tickInterval() const { return tickInterval_; }

    static const std::array<Browser, 8>& browsers();
    static std::filesystem::path filePath();
    // "yyyy-MM-dd" in the local time zone.
    static std::string dayKey(Date when);
    // The lower-cased host of an http(s) address, without "www.", port, path
    // and query; none for other addresses.
    static std::optional<std::string> host(std::string_view url);
    // The lower-cased path without query and fragment; "/" when empty.
    static std::string routePath(std::string_view url);
    static std::int64_t nextNudgeRung(std::int64_t after);
    // On the queue: records and answers true when minutes reached the key's next rung.
    bool shouldNudge(const std::string& key, std::int64_t minutes);
    // The front tab's address, or none; blocks the queue while the script runs.
    std::optional<std::string> frontTabURL(const std::string& appName, const std::string& tabNoun);

private:
    void restoreFromDisk();
    void saveToDisk();
    void diag(const std::string& line) const;

    Dependencies deps_;
    std::chrono::seconds tickInterval_;
    const Clock& clock_;
    SerialQueue queue_;
    std::shared_ptr<Timer> timer_;
    // On queue_ only.
    std::map<std::string, std::int64_t> dwellByHost_;
    std::map<std::string, std::int64_t> nudgeMark_;
    std::string currentDay_;
};

MIRELANE_DECLARE_CODABLE(DwellSampler::Persisted);

}  // namespace mirelane
