// es_policy.json loading, on the daemon's announcement and by a 5-second
// poll; the heartbeat file, the heartbeat line and es-state.json.

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "Execwarden/Execwarden.h"

#include <cerrno>
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/policy/ESPolicy.h"
#include "MirelanePlatform/base/Files.h"

namespace mirelane::execwarden {

namespace {

// A policy file is refused beyond this size.
constexpr std::uint64_t kMaxPolicyBytes = 4ull << 20;

std::int64_t truncatedSeconds(Date d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d.time_since_epoch()).count();
}

std::vector<std::string> sortedTexts(const TextSet& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::ranges::sort(out);  // byte order of UTF-8 is code-point order
    return out;
}

std::string lastForm(const std::optional<std::string>& path, const std::optional<Date>& at) {
    if (!path) return "nil";
    return *path + "@" + std::to_string(at ? truncatedSeconds(*at) : 0);
}

}  // namespace

void Execwarden::loadESPolicy() {
    for (const auto& candidate : paths_.policyCandidates) {
        // Running as root, only a file root wrote is the parents' policy:
        // one another user owns, may write, or could have swapped in is not.
        auto text = files::readRootOwnedFile(candidate, kMaxPolicyBytes);
        if (!text) {
            if (text.error().code == EPERM || text.error().code == EINVAL)
                log_.error("ES policy: refusing " + candidate.string() + ": " + text.error().message());
            continue;
        }
        auto decoded = plainJSONDecoder().decode<ESPolicy>(*text);
        if (!decoded) continue;
        applyPolicy(*decoded, candidate);
        return;
    }
}

void Execwarden::applyPolicy(const ESPolicy& policy, const std::filesystem::path& source) {
    auto values = std::make_shared<const PolicyValues>(PolicyValues::fromPolicy(policy, paths_));
    storePolicy(values);
    log_.info("ES policy loaded from " + source.string() + ": " + std::to_string(values->blockedTeamIds.size()) +
                  " blocked Team IDs, " + std::to_string(values->blockedBrowserBundleIds.size()) +
                  " blocked browser bundle IDs, tamper=" + (values->tamperProtection ? "true" : "false") +
                  ", dormant=" + (values->dormantMode ? "true" : "false") +
                  ", lockdown=" + (values->lockdownMode ? "true" : "false") +
                  " (allowlist=" + std::to_string(values->lockdownAllowlist.size()) +
                  ", uid=" + (values->lockdownUID ? std::to_string(*values->lockdownUID) : std::string("all")) + ")");
}

void Execwarden::checkSignerTable() {
    if (!deps_.clearAuthCache) return;
    const std::uint64_t generation = deps_.codeSigning.identitiesGeneration();
    bool changed = false;
    {
        std::lock_guard lock(pollMutex_);
        changed = identitiesGeneration_ && *identitiesGeneration_ != generation;
        identitiesGeneration_ = generation;
    }
    if (changed) deps_.clearAuthCache();
}

void Execwarden::checkPolicyFileMtime() {
    for (const auto& candidate : paths_.policyCandidates) {
        struct stat st{};
        if (::stat(candidate.c_str(), &st) != 0) continue;
        const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        bool changed = false;
        {
            std::lock_guard lock(pollMutex_);
            if (mtime != lastPolicyMtime_) {
                lastPolicyMtime_ = mtime;
                changed = true;
            }
        }
        // The loader goes through its own candidate order.
        if (changed) loadESPolicy();
        return;
    }
}

void Execwarden::policyChanged() {
    for (const auto& candidate : paths_.policyCandidates) {
        struct stat st{};
        if (::stat(candidate.c_str(), &st) != 0) continue;
        std::lock_guard lock(pollMutex_);
        lastPolicyMtime_ = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        break;
    }
    loadESPolicy();
}

std::string Execwarden::heartbeatLine(const std::string& shortVersion, const std::string& bundleVersion) const {
    const auto policy = policy_.load();
    const Counters c = counters();
    return "Execwarden heartbeat: build=" + shortVersion + "/" + bundleVersion + " pid=" + std::to_string(::getpid()) +
           " auth_exec=" + std::to_string(c.authExecTotal) + " blocks=" + std::to_string(c.blocksTotal) +
           " blockedTeamIds=" + std::to_string(policy->blockedTeamIds.size()) +
           " blockedBrowserBundleIds=" + std::to_string(policy->blockedBrowserBundleIds.size()) +
           " dormant=" + (policy->dormantMode ? "true" : "false") +
           " tamper=" + (policy->tamperProtection ? "true" : "false") +
           " lastAuthExec=" + lastForm(c.lastAuthExecPath, c.lastAuthExecAt) +
           " lastBlock=" + lastForm(c.lastBlockedPath, c.lastBlockedAt) + degradedForm();
}

std::vector<std::string> Execwarden::degradedProtections() const {
    return deps_.degradedProtections ? deps_.degradedProtections() : std::vector<std::string>{};
}

std::string Execwarden::degradedForm() const {
    // Said only when app blocking misses something on this system.
    std::string out;
    for (std::string name : degradedProtections()) {
        std::ranges::replace(name, ' ', '-');
        out += (out.empty() ? " degraded=" : ",") + name;
    }
    return out;
}

std::string Execwarden::stateJSON(const std::string& shortVersion, const std::string& bundleVersion) const {
    using nlohmann::json;
    const auto policy = policy_.load();
    const Counters c = counters();
    json state = json::object();
    state["authExecTotal"] = c.authExecTotal;
    state["blockedBrowserBundleIds"] = sortedTexts(policy->blockedBrowserBundleIds);
    state["blockedBrowserBundleIdsCount"] = policy->blockedBrowserBundleIds.size();
    state["blockedTeamIds"] = sortedTexts(policy->blockedTeamIds);
    state["blockedTeamIdsCount"] = policy->blockedTeamIds.size();
    state["blocksTotal"] = c.blocksTotal;
    state["build"] = shortVersion + "/" + bundleVersion;
    state["dormantMode"] = policy->dormantMode;
    state["esClientAlive"] = clientAlive();
    state["lastAuthExecAt"] = c.lastAuthExecAt ? truncatedSeconds(*c.lastAuthExecAt) : -1;
    state["lastAuthExecPath"] = c.lastAuthExecPath ? json(*c.lastAuthExecPath) : json(nullptr);
    state["lastBlockedAt"] = c.lastBlockedAt ? truncatedSeconds(*c.lastBlockedAt) : -1;
    state["lastBlockedPath"] = c.lastBlockedPath ? json(*c.lastBlockedPath) : json(nullptr);
    state["pid"] = ::getpid();
    state["tamperProtectionEnabled"] = policy->tamperProtection;
    state["ts"] = truncatedSeconds(deps_.clock.now());
    // Present only when app blocking misses something on this system.
    if (const auto degraded = degradedProtections(); !degraded.empty()) state["appBlockingDegraded"] = degraded;
    // nlohmann's objects keep their members sorted, so the dump is in key order.
    return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool Execwarden::carryOver(std::string_view earlierState) {
    using nlohmann::json;
    const auto state = json::parse(earlierState, nullptr, false);
    if (!state.is_object()) return false;
    auto total = [&](const char* key) -> std::int64_t {
        const auto found = state.find(key);
        return found != state.end() && found->is_number_integer() && found->get<std::int64_t>() > 0
                   ? found->get<std::int64_t>()
                   : 0;
    };
    auto last = [&](const char* pathKey, const char* atKey) {
        LastEvent event;
        const auto path = state.find(pathKey);
        if (path == state.end() || !path->is_string()) return event;
        event.path = path->get<std::string>();
        const auto at = state.find(atKey);
        if (at != state.end() && at->is_number_integer() && at->get<std::int64_t>() >= 0)
            event.at = fromUnixSeconds(static_cast<double>(at->get<std::int64_t>()));
        return event;
    };
    authExecTotal_.fetch_add(total("authExecTotal"));
    blocksTotal_.fetch_add(total("blocksTotal"));
    LastEvent authExec = last("lastAuthExecPath", "lastAuthExecAt");
    LastEvent blocked = last("lastBlockedPath", "lastBlockedAt");
    std::lock_guard lock(lastMutex_);
    if (!lastAuthExec_.path && authExec.path) lastAuthExec_ = std::move(authExec);
    if (!lastBlocked_.path && blocked.path) lastBlocked_ = std::move(blocked);
    return true;
}

void Execwarden::writeHeartbeat() {
    const std::int64_t now = truncatedSeconds(deps_.clock.now());
    (void)files::writeFileAtomically(paths_.heartbeatFile, std::to_string(now), 0644);
    deps_.heartbeatLog(heartbeatLine(deps_.shortVersion, deps_.bundleVersion));
    writeESState(deps_.shortVersion, deps_.bundleVersion);
}

void Execwarden::writeESState(const std::string& shortVersion, const std::string& bundleVersion) {
    const std::string text = stateJSON(shortVersion, bundleVersion);
    if (!files::writeFileAtomically(paths_.stateFile, text, 0644)) return;
    std::error_code ignored;
    std::filesystem::permissions(paths_.stateFile, std::filesystem::perms(0644), ignored);
}

}  // namespace mirelane::execwarden
