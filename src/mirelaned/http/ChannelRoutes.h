#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "MirelanePlatform/base/Clock.h"
#include "mirelaned/activity/OpenTabsLoader.h"
#include "mirelaned/http/RouteTable.h"

namespace mirelane {

class BlocklistUpdater;
class DaemonState;
class EventAlertBudget;
class ReportSender;

// True for advertising, tracking, content-delivery and infrastructure hosts
// (the site categoriser's noise test).
using NoiseHostTest = std::function<bool(std::string_view host)>;

// What the parent-channel routes hold, from registration for the life of the
// daemon.
struct ChannelRouteServices {
    DaemonState& state;
    ReportSender& reportSender;
    BlocklistUpdater& blocklistUpdater;
    // The browsing monitor's tab snapshot and noise test: without a
    // snapshot GET /web-activity lists nothing; without the test no host
    // counts as noise.
    OpenTabsLoad loadOpenTabs;
    NoiseHostTest isNoiseHost;
    const Clock* clock = nullptr;  // default: Clock::system()
    // Told each time POST /pairing-data hands out a pairing code.
    std::function<void()> onPairingCodeShown;
    // The daemon's own uid: a peer running as it (or as root) may raise
    // block alerts for the parents. Default: the process's effective uid.
    std::optional<uid_t> daemonUID;
};

// Adds POST /export-key, POST /pairing-data (both with an admin challenge once
// setup is complete), POST /blocklist/refresh, GET /web-activity and
// POST /api/event-alert.
void registerChannelRoutes(RouteTable& table, const ChannelRouteServices& services);

// The handlers, for tests; the proof is the route table's.
// Stores the app's 32-byte device seed as device.key (atomically, 0600) and
// tells the server link; any other body is refused with 400.
HTTPResponse handleExportKey(const HTTPRequest& request, DaemonState& state);
// A pairing token (600 s, nonce a new UUID) in a pairing envelope.
HTTPResponse handlePairingData(const HTTPRequest& request, DaemonState& state, const Clock& clock);
// Queues a blocklist run and answers at once what it did: 200
// {"status":"queued"} when it queued a run, {"status":"running"} when the
// request joined a run queued or running. Another user (a `caller` neither
// root nor `daemonUID`) starts a run at most once a minute (`requests` keeps
// when, per user): each run writes its lines, and a route open to all writes
// a kind of line at most once a minute. Within that user's minute, with no
// run to join, the answer is 429 {"error":...,"retryAfterSeconds":N} and
// nothing is queued.
struct BlocklistRefreshRequests {
    static constexpr std::chrono::seconds kInterval{60};
    std::mutex mutex;
    std::map<uid_t, std::chrono::steady_clock::time_point> lastStart;  // guarded by mutex
};
HTTPResponse handleBlocklistRefresh(BlocklistUpdater& updater, const std::optional<PeerCredentials>& caller = std::nullopt,
                                    uid_t daemonUID = 0, BlocklistRefreshRequests* requests = nullptr);
HTTPResponse handleWebActivity(const HTTPRequest& request, const OpenTabsLoad& loadOpenTabs,
                               const NoiseHostTest& isNoiseHost, const Clock& clock);
// Appends the event for any caller; forwards a "block" event to the parents
// only when the peer runs as root or as daemonUID. Another caller's event is
// marked, its texts capped, and recorded only within its `budget` (when
// given); beyond it the reply is the same and nothing is written.
HTTPResponse handleEventAlert(const HTTPRequest& request, ReportSender& sender, DaemonState& state,
                              uid_t daemonUID, const Clock& clock, EventAlertBudget* budget = nullptr);

}  // namespace mirelane
