#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "MirelanePlatform/base/Clock.h"
#include "mirelaned/http/RouteTable.h"

namespace mirelane {

class DaemonState;
class OpLog;

// What the status, rule and disarm routes hold, from registration for the
// life of the daemon.
struct StateRouteServices {
    DaemonState& state;
    OpLog& opLog;
    // The shared event log read by GET /events.
    std::filesystem::path eventsPath;
    const Clock* clock = nullptr;  // default: Clock::system()
};

// Adds GET /status, /events, /rules, /policy-snapshot, /screen-time,
// /diag/why-blocked (no proof), POST /rules/add, /rules/toggle, /rules/remove,
// /disarm (a single-use admin challenge) and POST /debug-disarm (a challenge
// or a fresh session challenge).
void registerStateRoutes(RouteTable& table, const StateRouteServices& services);

// The handlers, for tests; the proof is the route table's.
HTTPResponse handleStatus(DaemonState& state, OpLog& opLog, const Clock& clock);
HTTPResponse handleEvents(const HTTPRequest& request, const std::filesystem::path& eventsPath);
HTTPResponse handleRules(DaemonState& state);
HTTPResponse handlePolicySnapshot(DaemonState& state);
HTTPResponse handleScreenTime(DaemonState& state);
HTTPResponse handleWhyBlocked(const HTTPRequest& request, DaemonState& state);
HTTPResponse handleRulesAdd(const HTTPRequest& request, DaemonState& state, const Clock& clock);
HTTPResponse handleRulesToggle(const HTTPRequest& request, DaemonState& state);
HTTPResponse handleRulesRemove(const HTTPRequest& request, DaemonState& state);
HTTPResponse handleDisarm(const HTTPRequest& request, DaemonState& state);
HTTPResponse handleDebugDisarm(const HTTPRequest& request, DaemonState& state);

// The bytes of the file from `offset` to its end (from its start when the
// file has become shorter than offset) and the offset just past them; no
// bytes and the offset unchanged when the file cannot be opened. At most
// `maxBytes` are read in one call; the rest comes with the next.
std::pair<std::string, std::uint64_t> readAppendedData(const std::filesystem::path& path, std::uint64_t offset,
                                                       std::uint64_t maxBytes = 8u << 20);

}  // namespace mirelane
