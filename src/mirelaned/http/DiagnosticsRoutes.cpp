#include "mirelaned/http/DiagnosticsRoutes.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "MirelaneApple/api/FileVaultStatusResponse.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/Base64.h"
#include "MirelanePlatform/DiagnosticTools.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/ProfileInspector.h"
#include "mirelaned/protections/SystemProtections.h"
#include "mirelaned/http/DiagCommandRunner.h"
#include "mirelaned/http/HTTPText.h"
#include "MirelaneApple/coding/JSONParse.h"

namespace mirelane {

namespace {

using nlohmann::json;

constexpr const char* kRedacted = "<redacted>";
constexpr std::size_t kTailLines = 200;
constexpr std::uint64_t kMaxStateBytes = 64ull << 20;
constexpr std::array<const char*, 5> kPinnedPolicies = {"IncognitoModeAvailability", "DnsOverHttpsMode", "ProxyMode",
                                                        "ForceGoogleSafeSearch", "ForceYouTubeRestrict"};

std::string pretty(const json& value) {
    try {
        return value.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        return "{}";
    }
}

std::string sorted(const json& value) {
    try {
        return value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        return "{}";
    }
}

struct FileTimes {
    Date modified;
    std::int64_t size;
    uid_t owner;
};

std::optional<FileTimes> attributes(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const Date modified(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return FileTimes{modified, static_cast<std::int64_t>(st.st_size), st.st_uid};
}

// Whole seconds from `modified` to now, truncated toward zero.
std::int64_t ageSeconds(Date modified, const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - modified).count();
}

json plistToJSON(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return b != 0;
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return v;
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return v;
    }
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        json out = s ? std::string(s) : std::string();
        free(s);
        return out;
    }
    case PLIST_DATA: {
        char* d = nullptr;
        uint64_t n = 0;
        plist_get_data_val(node, &d, &n);
        json out = base64::encode(std::string_view(d ? d : "", d ? n : 0));
        free(d);
        return out;
    }
    case PLIST_ARRAY: {
        json out = json::array();
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i) out.push_back(plistToJSON(plist_array_get_item(node, i)));
        return out;
    }
    case PLIST_DICT: {
        json out = json::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key) break;
            out[key] = plistToJSON(value);
            free(key);
        }
        free(it);
        return out;
    }
    default:
        return nullptr;
    }
}

json inspectChromeManagedPrefs(const Clock& clock) {
    const auto path = SystemProtections::chromeManagedPrefsPath();
    std::error_code ec;
    const bool installed = std::filesystem::exists(path, ec);
    json map = {{"installed", installed}, {"path", path.string()}};
    if (!installed) return map;
    if (auto attrs = attributes(path)) {
        map["mtimeISO"] = OpLog::iso8601(attrs->modified);
        map["ageSec"] = ageSeconds(attrs->modified, clock);
        map["sizeBytes"] = attrs->size;
        if (auto owner = Paths::userName(attrs->owner)) map["owner"] = *owner;
    }
    auto data = files::readFile(path, 4u << 20);
    plist_t root = nullptr;
    if (data && !data->empty()) plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
    std::unique_ptr<void, void (*)(plist_t)> guard(root, [](plist_t p) {
        if (p) plist_free(p);
    });
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        map["nonEmpty"] = false;
        map["error"] = "plist parse failed";
        return map;
    }
    const uint32_t count = plist_dict_get_size(root);
    map["nonEmpty"] = count > 0;
    json pinned = json::object();
    for (const char* name : kPinnedPolicies) {
        if (plist_t value = plist_dict_get_item(root, name)) pinned[name] = plistToJSON(value);
    }
    map["pinnedPolicies"] = pinned;
    map["policyKeyCount"] = count;
    return map;
}

}  // namespace

HTTPResponse handleDiagState(const Clock& clock) {
    const HTTPResponse unreadable{500, R"({"error":"daemon-state unreadable"})"};
    const auto stateFile = Paths::appSupport() / "daemon-state.json";
    auto data = files::readFile(stateFile, kMaxStateBytes);
    if (!data) {
        // A fresh install has saved nothing yet.
        if (data.error().code == ENOENT)
            return {404, R"({"error":"no daemon state yet","reason":"the daemon has saved no state: nothing is set up"})"};
        return unreadable;
    }
    auto parsed = parseJSON(*data);
    if (!parsed || !parsed->is_object()) return unreadable;
    json state = std::move(*parsed);
    // The relay queues carry each parent's shared secrets.
    if (state.contains("queuePairs")) state["queuePairs"] = kRedacted;
    if (auto it = state.find("keyPair"); it != state.end() && it->is_object()) {
        (*it)["privateKey"] = kRedacted;
        (*it)["secret"] = kRedacted;
    }
    state["chromeManagedPrefs"] = inspectChromeManagedPrefs(clock);
    return {200, pretty(state)};
}

HTTPResponse sysextStateFileResponse(const std::string& label, const std::filesystem::path& stateFile,
                                     const Clock& clock) {
    auto data = files::readFile(stateFile, kMaxStateBytes);
    std::expected<json, DecodingError> parsed = std::unexpected(DecodingError{});
    if (data) parsed = parseJSON(*data);
    if (!parsed || !parsed->is_object()) {
        json reply = {{"label", label},
                      {"stateFile", stateFile.string()},
                      {"error", "missing or unreadable \u2014 sysex hasn't written a heartbeat"}};
        return {200, sorted(reply)};
    }
    json state = std::move(*parsed);
    if (auto attrs = attributes(stateFile)) {
        state["heartbeatFileAgeSec"] = ageSeconds(attrs->modified, clock);
        state["heartbeatFileMtime"] = OpLog::iso8601(attrs->modified);
    }
    state["label"] = label;
    return {200, pretty(state)};
}

HTTPResponse handleDiagES(const Clock& clock) {
    HTTPResponse response = sysextStateFileResponse("Execwarden", Paths::appSupport() / "es-state.json", clock);
    json state = json::parse(response.body, nullptr, false);
    if (!state.is_object()) return response;
    // The guard's last word: the newer of its heartbeat and its state file.
    std::optional<std::int64_t> lastWord;
    if (state.contains("heartbeatFileAgeSec")) lastWord = state["heartbeatFileAgeSec"].get<std::int64_t>();
    if (const auto beat = attributes(SystemProtections::esHeartbeatPath())) {
        const auto age = ageSeconds(beat->modified, clock);
        state["heartbeatAgeSec"] = age;
        lastWord = lastWord ? std::min(*lastWord, age) : age;
    }
    if (lastWord) state["lastWordAgeSec"] = *lastWord;
    // Its client is alive only while it still speaks: what the file last
    // said of it holds no longer than a heartbeat stays fresh.
    const auto freshness = std::chrono::duration_cast<std::chrono::seconds>(SystemProtections::kHeartbeatFreshness);
    if (state.contains("esClientAlive") && (!lastWord || *lastWord >= freshness.count())) state["esClientAlive"] = false;
    return {response.status, state.contains("error") ? sorted(state) : pretty(state)};
}

HTTPResponse tailJSONLinesResponse(const std::filesystem::path& path, std::size_t lineCount) {
    auto data = files::readFile(path, kMaxStateBytes);
    if (!data || !httptext::isValidUTF8(*data)) {
        return {200, sorted(json{{"count", 0}, {"error", "unreadable"}, {"lines", json::array()}})};
    }
    std::vector<std::string_view> pieces;
    std::string_view text(*data);
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const std::size_t first = pieces.size() > lineCount ? pieces.size() - lineCount : 0;
    json lines = json::array();
    for (std::size_t i = first; i < pieces.size(); ++i) lines.push_back(std::string(pieces[i]));
    return {200, sorted(json{{"count", lines.size()}, {"lines", lines}})};
}

namespace {

DiagShellTask commandTask(const DiagnosticsRouteServices& services, DiagTool tool, std::string_view service = {},
                          std::optional<std::string> filter = std::nullopt) {
    const DiagCommand command = services.tools.commands.at(tool).with(kDiagProbeHost, service);
    // A sandbox sends nothing off the machine, a probe's packets included.
    if (command.leavesMachine && Paths::isSandboxed()) {
        return {command.label, [] { return std::string(kDiagNotRunFromSandbox); }};
    }
    ProcessRunner* runner = &services.processRunner;
    return {command.label, [runner, command, filter] {
                // A tool of a package this machine does not have is not
                // run: its section says so rather than how the start failed.
                if (!command.argv.empty() && command.argv[0].starts_with('/') &&
                    ::access(command.argv[0].c_str(), F_OK) != 0 && errno == ENOENT) {
                    return "<not run: " + command.argv[0] + " is not installed" +
                           (command.package.empty() ? std::string() : " (Debian package " + command.package + ")") +
                           ">";
                }
                std::string output = DiagCommandRunner(*runner).runDiagCommand(command.argv, command.limitSeconds);
                return filter ? DiagCommandRunner::filterLines(output, *filter) : output;
            }};
}

}  // namespace

HTTPResponse handleDiagTunnels(const DiagnosticsRouteServices& services) {
    const auto& tools = services.tools;
    std::vector<DiagShellTask> tasks = {
        commandTask(services, DiagTool::routeDefaultIPv4),
        commandTask(services, DiagTool::routeDefaultIPv6),
        commandTask(services, DiagTool::interfaces),
        commandTask(services, DiagTool::vpnProviders),
        commandTask(services, DiagTool::systemExtensions),
        commandTask(services, DiagTool::perProcessRoutes),
        commandTask(services, DiagTool::processes, {}, tools.processSuspectPattern),
        commandTask(services, DiagTool::serviceJobs, {}, tools.jobSuspectPattern),
    };
    return {200, DiagCommandRunner::runDiagShellTasks(tasks)};
}

HTTPResponse handleDiagDNS(const DiagnosticsRouteServices& services) {
    const DiagCommand listing = services.tools.commands.at(DiagTool::networkServices).with(kDiagProbeHost);
    const std::string listed = DiagCommandRunner(services.processRunner).runDiagCommand(listing.argv, listing.limitSeconds);
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < listed.size()) {
        auto end = listed.find('\n', start);
        if (end == std::string::npos) end = listed.size();
        std::string line = listed.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        bool skip = false;
        for (const auto& prefix : services.tools.serviceListingSkipPrefixes) skip = skip || line.starts_with(prefix);
        if (!skip) names.push_back(std::move(line));
    }
    std::vector<DiagShellTask> tasks = {
        commandTask(services, DiagTool::pingNetwork),
        commandTask(services, DiagTool::pingFamilyDNS),
        commandTask(services, DiagTool::digFamilyDNS),
        commandTask(services, DiagTool::digCrossCheck),
        commandTask(services, DiagTool::systemResolver),
        commandTask(services, DiagTool::resolverConfiguration),
        {listing.label, [listed] { return listed; }},
    };
    for (const auto& name : names) tasks.push_back(commandTask(services, DiagTool::serviceDNSServers, name));
    return {200, DiagCommandRunner::runDiagShellTasks(tasks)};
}

HTTPResponse handleManagedState(const DiagnosticsRouteServices& services) {
    using Millis = std::chrono::milliseconds;
    const Clock& clock = services.clock;
    ProfileInspector& inspector = services.profileInspector;
    // Any local user may ask, as often as the request budget lets them: its
    // lines come one of a kind a minute.
    auto record = [&services](const std::string& prefix, const std::string& error) {
        diagLogUnproven(services.opLog, prefix + error);
    };
    auto elapsed = [&clock](std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<Millis>(clock.monotonicNow() - since).count();
    };
    const auto begin = clock.monotonicNow();

    auto t = clock.monotonicNow();
    std::optional<MirelaneProfileSnapshot> installed;
    if (auto r = inspector.inspectMirelaneProfile()) installed = *r;
    else record("managed-state: inspectMirelaneProfile failed: ", r.error().description());
    const auto inst = elapsed(t);

    t = clock.monotonicNow();
    std::optional<MirelaneProfileSnapshot> bundled;
    if (auto r = inspector.inspectBundledProfile()) bundled = *r;
    else record("managed-state: inspectBundledProfile failed: ", r.error().description());
    const auto bund = elapsed(t);

    const bool topicMatch = installed && bundled && installed->topic && bundled->topic && *installed->topic == *bundled->topic;
    const bool identityMatch = installed && bundled && installed->identitySHA256 && bundled->identitySHA256 &&
                               *installed->identitySHA256 == *bundled->identitySHA256;
    const bool versionMatch = topicMatch && (!(installed && installed->identitySHA256) || identityMatch);

    t = clock.monotonicNow();
    bool policies = false;
    if (auto r = inspector.isPoliciesProfileInstalled()) policies = *r;
    else record("managed-state: isPoliciesProfileInstalled failed: ", r.error().description());
    const auto pol = elapsed(t);

    t = clock.monotonicNow();
    bool webFilter = false;
    if (auto r = inspector.isWebcontentFilterProfileInstalled()) webFilter = *r;
    else record("managed-state: isWebcontentFilterProfileInstalled failed: ", r.error().description());
    const auto web = elapsed(t);

    t = clock.monotonicNow();
    std::optional<OtherMDMEnrollment> other;
    if (auto r = inspector.detectOtherMDMEnrollment()) other = *r;
    else record("managed-state: detectOtherMDMEnrollment failed: ", r.error().description());
    const auto otherMs = elapsed(t);

    auto optionalText = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    json otherJSON = nullptr;
    if (other) {
        otherJSON = {{"profile_identifier", other->profileIdentifier},
                     {"topic", other->topic},
                     {"server_url", optionalText(other->serverURL)}};
    }
    json reply = {
        {"installed", installed.has_value()},
        {"profile_identifier", installed ? json(installed->identifier) : json(nullptr)},
        {"installed_topic", installed ? optionalText(installed->topic) : json(nullptr)},
        {"bundled_topic", bundled ? optionalText(bundled->topic) : json(nullptr)},
        {"topic_matches", topicMatch},
        {"installed_identity_sha256", installed ? optionalText(installed->identitySHA256) : json(nullptr)},
        {"bundled_identity_sha256", bundled ? optionalText(bundled->identitySHA256) : json(nullptr)},
        {"identity_matches", identityMatch},
        {"version_matches", versionMatch},
        {"policies_installed", policies},
        {"webcontent_filter_installed", webFilter},
        {"other_mdm", otherJSON},
    };
    std::string body = sorted(reply);
    const auto total = elapsed(begin);
    if (total >= 1000) {
        diagLogUnproven(services.opLog, "managed-state: SLOW total=" + std::to_string(total) + "ms (inst=" + std::to_string(inst) +
                                    " bund=" + std::to_string(bund) + " pol=" + std::to_string(pol) +
                                    " web=" + std::to_string(web) + " other=" + std::to_string(otherMs) +
                                    ") installed=" + (installed ? "true" : "false") +
                                    " policies=" + (policies ? "true" : "false") +
                                    " webfilter=" + (webFilter ? "true" : "false"));
    }
    return {200, std::move(body)};
}

HTTPResponse handleFileVaultStatus(SystemProtections& protections) {
    FileVaultStatusResponse status;
    status.fileVaultEnabled = protections.fileVaultStatus();
    status.bootstrapTokenEscrowed = status.fileVaultEnabled && protections.isBootstrapTokenEscrowed();
    auto body = daemonReplyJSONEncoder().encode(status);
    return {200, body ? *body : std::string("{}")};
}

void registerDiagnosticsRoutes(RouteTable& table, const DiagnosticsRouteServices& services) {
    const Clock* clock = &services.clock;
    const DiagnosticsRouteServices s = services;
    table.add("GET", "/diag/state", AdminProof::none, [clock](const HTTPRequest&) { return handleDiagState(*clock); });
    table.add("GET", "/diag/filter", AdminProof::none, [clock](const HTTPRequest&) {
        return sysextStateFileResponse("Siftwall", Paths::appSupport() / "filter-state.json", *clock);
    });
    table.add("GET", "/diag/es", AdminProof::none, [clock](const HTTPRequest&) { return handleDiagES(*clock); });
    table.add("GET", "/diag/events", AdminProof::none,
              [](const HTTPRequest&) { return tailJSONLinesResponse(Paths::appSupport() / "events.jsonl", kTailLines); });
    table.add("GET", "/diag/visits", AdminProof::none, [](const HTTPRequest&) {
        return tailJSONLinesResponse(Paths::appSupport() / "domain_visits.jsonl", kTailLines);
    });
    // Each runs a handful of commands: a request costs its user what fifty
    // ordinary ones do (on top of the processor time its handler takes).
    constexpr unsigned kCommandsCost = 50;
    table.add("GET", "/diag/dns", AdminProof::none, [s](const HTTPRequest&) { return handleDiagDNS(s); }, std::nullopt,
              RouteKind::mayBlock, kCommandsCost);
    table.add("GET", "/diag/tunnels", AdminProof::none, [s](const HTTPRequest&) { return handleDiagTunnels(s); },
              std::nullopt, RouteKind::mayBlock, kCommandsCost);
    table.add("GET", "/managed-state", AdminProof::none, [s](const HTTPRequest&) { return handleManagedState(s); });
    table.add("GET", "/filevault-status", AdminProof::none,
              [s](const HTTPRequest&) { return handleFileVaultStatus(s.systemProtections); });
}

}  // namespace mirelane
