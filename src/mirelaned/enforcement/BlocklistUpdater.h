#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirelanePlatform/base/Dispatch.h"
#include "mirelaned/enforcement/BlocklistFiles.h"

namespace mirelane {

class DaemonState;
class NotifyCenter;
class OpLog;

// Keeps a local copy of the server's category blocklists
// (blocklists/<category>.json) and of its categories map (categories.json).
// A run asks the server for each list's version, downloads a list only when
// its version differs from the one recorded in DaemonState.blocklistVersions,
// writes it, records and saves the version and posts the policy-changed
// notification; it ends with the categories map. Runs start once at start-up,
// every interval, and on request (POST /blocklist/refresh).
//
// Runs are serialised on the updater's own queue: a run asked for while
// another works waits its turn, so two runs never race on one file, version
// or save. The queue has a thread of its own, since a run blocks on the
// network for up to a minute per request. Progress goes to the operation log
// ("diag_log" entries).
//
// A list comes from outside and may be huge or hostile: it streams to a
// scratch file and is read back in one pass, never held whole; only entries
// that are host names a list may hold (BlocklistEntry) are kept, in their
// lower-case ASCII form and order, every one of them up to the download's
// kMaxListBytes, and what was dropped is logged ("blocklist <cat> dropped ...").
// The start-up run first cleans the stored lists the same way.
class BlocklistUpdater final {
public:
    static constexpr std::array<std::string_view, 8> kCategories{
        "gaming", "messaging", "malware", "adult", "gambling", "adult_mixed", "torrents", "proxy_vpn"};
    // A list or the map; a version probe.
    static constexpr std::uint64_t kMaxListBytes = BlocklistFiles::kMaxListBytes;
    static constexpr std::uint64_t kMaxProbeBytes = 64u << 10;

    struct Options {
        // Scheme and host of the server's REST API, no trailing "/".
        std::string serverBaseURL;
        // Processed in this order; empty: kCategories.
        std::vector<std::string> categories;
        // Holds and saves the recorded versions. None: every version counts
        // as 0 and nothing is recorded (files are still written and announced).
        DaemonState* state = nullptr;
        // Where the policy-changed notification goes; none: not posted.
        NotifyCenter* notifyCenter = nullptr;
        OpLog* opLog = nullptr;  // default: OpLog::shared()
        std::chrono::milliseconds probeTimeout{std::chrono::seconds(10)};
        std::chrono::milliseconds fetchTimeout{std::chrono::seconds(60)};
    };

    explicit BlocklistUpdater(Options options);
    // Stops the timer, abandons a request in flight, and waits for the queue.
    ~BlocklistUpdater();
    BlocklistUpdater(const BlocklistUpdater&) = delete;
    BlocklistUpdater& operator=(const BlocklistUpdater&) = delete;

    const std::string& serverBaseURL() const { return serverBaseURL_; }
    const std::vector<std::string>& categories() const { return categories_; }

    // Logs the start, queues the start-up run (forced when debugForceDownload)
    // and arms the repeating timer (its runs are never forced). Returns at once.
    void start(int intervalHours);
    // Queues a run that is not forced, unless one queued this way has not
    // finished yet (the request joins that one); returns at once: true when
    // it queued a run, false when it joined one.
    bool refresh();
    // Whether a run refresh() queued has not finished yet.
    bool refreshPending() const { return refreshing_.load(); }

    // One run: every category in order, then the categories map. Waits for a
    // run in progress first; returns when done. Never throws.
    void updateAll(bool force);
    // One category, as a run does it. With force the version probe is skipped.
    void update(const std::string& category, bool force);
    // The server's current version of a list; none on any failure.
    std::optional<std::int64_t> probeVersion(const std::string& category);
    // Writes blocklists/<category>.json: the domains as one compact JSON array,
    // atomically, mode 0644 (the folder created with 0755 when missing).
    std::expected<void, std::string> writeBlocklistFile(const std::string& category,
                                                        const std::vector<std::string>& domains);
    // Rewrites a stored list without the entries no list may hold (and past
    // the cap); true when it dropped any. cleanStoredLists() does it for every
    // category and posts the policy-changed notification when one changed.
    bool cleanStoredList(const std::string& category);
    void cleanStoredLists();
    // The categories map: fetched when the server's version differs from the
    // stored one (or none is stored), stored only when it decodes as a map.
    void updateCategoriesMap();
    // The server's current map version; none on any failure, without logging.
    std::optional<std::string> probeCategoriesVersion();

    // True exactly when MIRELANE_DEBUG_FORCE_BLOCKLIST is "1"; read once per process.
    static bool debugForceDownload();
    // The rule debugForceDownload applies to the variable's value (none: unset).
    static bool forcesDownload(const char* value);

    // The base the daemon gives the updater: its fixed product URL, or, under
    // a sandbox root only, MIRELANE_BLOCKLIST_BASE when that passes the URL
    // check (for tests against a loopback stand-in).
    static std::string baseURLForDaemon(std::string_view productBase);

    static std::filesystem::path blocklistFolder();
    static std::filesystem::path blocklistPath(const std::string& category);
    static std::filesystem::path categoriesMapPath();

private:
    void runAll(bool force);
    void updateOnQueue(const std::string& category, bool force);
    void updateCategoriesMapOnQueue();
    void diag(const std::string& text) const;
    std::int64_t storedVersion(const std::string& category) const;
    static std::expected<void, std::string> ensureFolder();

    std::string serverBaseURL_;
    std::vector<std::string> categories_;
    DaemonState* state_;
    NotifyCenter* notifyCenter_;
    OpLog* opLog_;
    std::chrono::milliseconds probeTimeout_;
    std::chrono::milliseconds fetchTimeout_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> refreshing_{false};  // a refresh() run is queued or running
    Dispatcher dispatcher_{1};
    SerialQueue queue_{"local.mirelane.daemon.blocklist", dispatcher_};
    std::shared_ptr<Timer> updateTimer_;  // touched on queue_ only
};

}  // namespace mirelane
