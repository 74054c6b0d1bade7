#include "mirelaned/http/ChannelRoutes.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "MirelaneApple/api/PairingDataResponse.h"
#include "MirelaneApple/api/SetupResponse.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelaneApple/identity/PairEnvelope.h"
#include "MirelaneApple/identity/PairJWT.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/channel/ReportSender.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/enforcement/BlocklistUpdater.h"
#include "mirelaned/http/EventAlertBudget.h"
#include "mirelaned/http/RouteRecords.h"
#include "MirelaneApple/coding/JSONParse.h"

namespace mirelane {

namespace {

const SystemLogger& apiLog() {
    static const SystemLogger log("local.mirelane.daemon", "api");
    return log;
}

template <class T>
HTTPResponse reply(int status, const T& record) {
    auto body = daemonReplyJSONEncoder().encode(record);
    return HTTPResponse{status, body ? *body : std::string("{}")};
}

std::string newUUID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

// The "deviceName" of a body that is a JSON object of text members only.
std::optional<std::string> requestedDeviceName(const std::optional<std::string>& body) {
    if (!body) return std::nullopt;
    const auto parsed = parseJSON(*body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    for (const auto& [key, value] : parsed->items()) {
        if (!value.is_string()) return std::nullopt;
    }
    auto it = parsed->find("deviceName");
    if (it == parsed->end()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

HTTPResponse handleExportKey(const HTTPRequest& request, DaemonState& state) {
    if (!request.body) return HTTPResponse::error(400, "missing key data");
    // Only a 32-byte seed is a device key: anything else would cost the
    // device its identity at the next start, so it never reaches the file.
    auto key = KeyPair::fromSeed(crypto::view(*request.body));
    if (!key) return HTTPResponse::error(400, "invalid key data: expected 32 bytes");
    // Replaced atomically with mode 0600: a failed write leaves the old key.
    if (auto saved = key->saveDaemonDeviceKey(); !saved) {
        return reply(200, SetupResponse{.success = false, .error = saved.error().message()});
    }
    apiLog().info("device key exported by app");
    auto callback = state.read([](const DaemonState::Fields& f) { return f.onKeyExported; });
    if (callback) callback();
    return HTTPResponse::success();
}

HTTPResponse handlePairingData(const HTTPRequest& request, DaemonState& state, const Clock& clock) {
    auto key = state.read([](const DaemonState::Fields& f) { return f.keyPair; });
    if (!key) return HTTPResponse::error(503, "no device key");

    auto requested = requestedDeviceName(request.body);
    const std::string name = requested ? *requested : state.deviceDisplayName();
    const auto [previous, kidName] = state.update([&](DaemonState::Fields& f) {
        auto before = f.deviceName;
        f.deviceName = name;
        return std::pair{std::move(before), f.kidName};
    });
    if (previous != name) {
        if (auto saved = state.saveState(); !saved) {
            state.update([&](DaemonState::Fields& f) {
                if (f.deviceName == name) f.deviceName = previous;
            });
            return HTTPResponse::stateNotSaved(saved.error());
        }
    }

    // The token cannot fail to sign: the key is a valid Ed25519 key.
    const std::string token = PairJWT::sign(*key, 600, newUUID(), clock);
    const std::string text = PairEnvelope::make(token, name, kidName).encode();
    return reply(200, PairingDataResponse{text});
}

HTTPResponse handleBlocklistRefresh(BlocklistUpdater& updater, const std::optional<PeerCredentials>& caller,
                                    uid_t daemonUID, BlocklistRefreshRequests* requests) {
    const HTTPResponse running{200, R"({"status":"running"})"};
    if (requests && caller && caller->uid != 0 && caller->uid != daemonUID) {
        std::lock_guard lock(requests->mutex);
        const auto now = std::chrono::steady_clock::now();
        const auto last = requests->lastStart.find(caller->uid);
        if (last != requests->lastStart.end() && now - last->second < BlocklistRefreshRequests::kInterval) {
            if (updater.refreshPending()) return running;
            const auto left = std::chrono::ceil<std::chrono::seconds>(BlocklistRefreshRequests::kInterval -
                                                                      (now - last->second));
            nlohmann::json reply = {{"error", "a blocklist refresh was started at your request less than a minute "
                                              "ago; nothing was queued"},
                                    {"retryAfterSeconds", left.count()}};
            return HTTPResponse{429, reply.dump()};
        }
        requests->lastStart[caller->uid] = now;
    }
    return updater.refresh() ? HTTPResponse{200, R"({"status":"queued"})"} : running;
}

HTTPResponse handleWebActivity(const HTTPRequest& request, const OpenTabsLoad& loadOpenTabs,
                               const NoiseHostTest& isNoiseHost, const Clock& clock) {
    auto content = files::readFile(Paths::appSupport() / "domain_visits.json", 16ull << 20);
    if (!content) return reply(200, WebActivityResponse{"today", {}});
    auto file = wireJSONDecoder().decode<WebActivityFile>(*content);
    if (!file) return reply(200, WebActivityResponse{"today", {}});

    const std::string window = request.queryParameter("window").value_or("today");
    auto snapshot = loadOpenTabs ? loadOpenTabs() : std::nullopt;
    if (!snapshot || snapshot->fdaBlocked) return reply(200, WebActivityResponse{window, {}});
    auto noise = [&](const std::string& host) { return isNoiseHost && isNoiseHost(host); };

    std::map<std::string, std::int64_t> counts;
    std::size_t keep = 50;
    if (window == "5m" || window == "30m") {
        keep = 20;
        const double cutoff = toUnixSeconds(clock.now()) - (window == "5m" ? 300 : 1800);
        for (const auto& visit : file->recent.value_or(std::vector<WebActivityFile::TimedVisit>{})) {
            if (visit.ts > cutoff && !noise(visit.domain) && snapshot->recent30mHosts.contains(visit.domain)) {
                ++counts[visit.domain];
            }
        }
    } else {
        for (const auto& [domain, count] : file->visits) {
            if (!noise(domain) && snapshot->todayHosts.contains(domain)) counts[domain] = count;
        }
    }
    std::vector<WebActivityEntryDTO> entries;
    for (const auto& [domain, count] : counts) entries.push_back({domain, count});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.requestCount > b.requestCount; });
    if (entries.size() > keep) entries.resize(keep);
    return reply(200, WebActivityResponse{window, std::move(entries)});
}

HTTPResponse handleEventAlert(const HTTPRequest& request, ReportSender& sender, DaemonState& state, uid_t daemonUID,
                              const Clock& clock, EventAlertBudget* budget) {
    // Only the components that raise alerts (root, or the daemon's own user)
    // speak for the system; an event from any other local process, the
    // child's included, is marked so that nothing reports it to the parents.
    const bool trusted = request.peer && (request.peer->uid == 0 || request.peer->uid == daemonUID);
    const std::optional<uid_t> caller = request.peer ? std::optional<uid_t>(request.peer->uid) : std::nullopt;
    if (!trusted && budget) {
        // Each other user records within a budget of its own: a flood from
        // one of them cannot grow the log past what trims keep of the
        // system's own events.
        bool report = false;
        if (!budget->take(caller, report)) {
            if (report)
                apiLog().info("event-alert: uid " + (caller ? std::to_string(*caller) : std::string("unknown")) +
                              " is over its event budget; its events are not recorded for now");
            return HTTPResponse::success();
        }
    }
    // Decoded only once the caller is within its budget: a body over it
    // costs nothing but its reading.
    if (!request.body) return HTTPResponse::error(400, "invalid event-alert body");
    auto alert = wireJSONDecoder().decode<EventAlertRequest>(*request.body);
    if (!alert) return HTTPResponse::error(400, "invalid event-alert body");
    MirelaneEvent event;
    if (!trusted) event.via = "local";
    event.t = toUnixSecondsFloor(clock.now());
    event.cat = alert->cat;
    event.kind = alert->kind;
    event.target = alert->target;
    event.app = alert->app;
    event.detail = alert->detail;
    if (!trusted) {
        for (auto* text : {&event.cat, &event.kind}) EventAlertBudget::cap(*text);
        for (auto* text : {&event.target, &event.app, &event.detail}) EventAlertBudget::cap(*text);
    }
    if (auto made = files::makeDirectories(MirelaneEventLog::path().parent_path()); !made) {
        apiLog().error("appendEvent failed: " + made.error().message());
    } else {
        MirelaneEventLog::append(event);
    }

    if (alert->kind == "block") {
        auto key = state.read([](const DaemonState::Fields& f) { return f.keyPair; });
        if (!trusted) {
            apiLog().info("event-alert: block alert from uid " +
                          (caller ? std::to_string(*caller) : std::string("unknown")) +
                          " recorded, not forwarded to parents");
        } else if (key) {
            MLReport report;
            report.deviceId = key->publicKeyBase64();
            report.timestamp = clock.now();
            report.type = MLReport::ReportType::blockedAttempt;
            report.data = ReportData(
                BlockedAttemptReport{alert->app, alert->target, alert->detail.value_or("blocked")});
            sender.encryptAndSend(std::move(report));
        }
    }
    return HTTPResponse::success();
}

void registerChannelRoutes(RouteTable& table, const ChannelRouteServices& services) {
    DaemonState& state = services.state;
    ReportSender& sender = services.reportSender;
    BlocklistUpdater& updater = services.blocklistUpdater;
    const Clock& clock = services.clock ? *services.clock : Clock::system();
    const uid_t daemonUID = services.daemonUID.value_or(geteuid());
    auto budget = std::make_shared<EventAlertBudget>(clock);

    table.add("POST", "/export-key", AdminProof::challengeAfterSetup,
              [&state](const HTTPRequest& request) { return handleExportKey(request, state); });
    table.add("POST", "/pairing-data", AdminProof::challengeAfterSetup,
              [&state, &clock, shown = services.onPairingCodeShown](const HTTPRequest& request) {
                  HTTPResponse response = handlePairingData(request, state, clock);
                  if (response.status == 200 && shown) shown();
                  return response;
              });
    table.add("POST", "/blocklist/refresh", AdminProof::none,
              [&updater, daemonUID, requests = std::make_shared<BlocklistRefreshRequests>()](const HTTPRequest& request) {
                  return handleBlocklistRefresh(updater, request.peer, daemonUID, requests.get());
              });
    table.add("GET", "/web-activity", AdminProof::none,
              [load = services.loadOpenTabs, noise = services.isNoiseHost, &clock](const HTTPRequest& request) {
                  return handleWebActivity(request, load, noise, clock);
              });
    table.add("POST", "/api/event-alert", AdminProof::none,
              [&sender, &state, daemonUID, &clock, budget](const HTTPRequest& request) {
                  return handleEventAlert(request, sender, state, daemonUID, clock, budget.get());
              });
}

}  // namespace mirelane
