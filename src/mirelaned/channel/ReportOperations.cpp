// The report operations of the report sender: what each report gathers, how
// it is built, and where it goes.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelaneApple/policy/AppSignature.h"
#include "MirelanePlatform/base/HTTPClient.h"
#include "mirelaned/activity/DwellSampler.h"
#include "mirelaned/channel/ReportSender.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/DaemonState.h"

namespace mirelane {

namespace {

constexpr const char* kEllipsis = "\u2026";
constexpr std::size_t kTopApps = 10;
constexpr std::uint64_t kMaxSummaryReplyBytes = 1u << 20;

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

std::optional<KeyPair> deviceKeyOf(const DaemonState& state) {
    return state.read([](const DaemonState::Fields& f) { return f.keyPair; });
}

}  // namespace

MLReport ReportSender::envelope(const KeyPair& key, MLReport::ReportType type, ReportData data) const {
    MLReport report;
    report.deviceId = key.publicKeyBase64();
    report.timestamp = clock_.now();
    report.type = type;
    report.data = std::move(data);
    return report;
}

std::string ReportSender::normalizedTabURL(std::string_view url) {
    std::string a = lowered(url);
    a = a.substr(0, a.find('#'));
    if (a.starts_with("https://"))
        a.erase(0, 8);
    else if (a.starts_with("http://"))
        a.erase(0, 7);
    if (a.ends_with("/")) a.pop_back();
    return a;
}

std::string ReportSender::summaryCacheSigningText(std::string_view body, std::int64_t timestamp) {
    return "summary-cache:" + sha256Hex(body) + ":" + std::to_string(timestamp);
}

// ---- Screen-time status and the summary cache ----

void ReportSender::sendScreenTimeStatus(const ScreenTimeStatusReport& status, std::int64_t ttlSeconds) {
    const std::string locked = status.lockdownActive ? "true" : "false";
    const auto key = deviceKeyOf(state_);
    if (!key) {
        diag("sendScreenTimeStatus skipped (keyPair not loaded) locked=" + locked);
        return;
    }
    deliver(envelope(*key, MLReport::ReportType::screenTimeStatus, ReportData(status)), std::nullopt, ttlSeconds);
    diag("sendScreenTimeStatus sent locked=" + locked + " reason=" + status.reason.value_or("-") + " remaining=" +
         (status.minutesRemaining ? std::to_string(*status.minutesRemaining) : std::string("-")) +
         " ttl=" + std::to_string(ttlSeconds) + "s");
}

DailySummaryReport ReportSender::buildDailySummary() {
    const auto usage = state_.appUsageMinutesToday();
    std::vector<std::pair<std::string, std::int64_t>> apps(usage.begin(), usage.end());
    std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    DailySummaryReport summary;
    for (const auto& [bundleId, minutes] : usage) summary.totalScreenMinutes += minutes;
    const Date now = clock_.now();
    for (std::size_t i = 0; i < apps.size() && i < kTopApps; ++i)
        summary.topApps.push_back(AppUsageEntry{inputs_.displayName(apps[i].first), apps[i].first, apps[i].second, now});
    auto domains = inputs_.loadTopDomains();
    summary.topDomains = std::move(domains.top);
    summary.topDomainsLast5m = std::move(domains.last5m);
    summary.topDomainsLast30m = std::move(domains.last30m);
    summary.topDomainsNotice = std::move(domains.notice);
    auto blocks = inputs_.blockStatsToday();
    summary.blockedAttempts = blocks.blockedAttempts;
    summary.topBlocked = std::move(blocks.topBlocked);
    return summary;
}

void ReportSender::uploadSummaryCache() {
    const auto [key, roster] =
        state_.read([](const DaemonState::Fields& f) { return std::pair{f.keyPair, f.familyParents}; });
    const auto pairs = queuePairs();
    diag(std::string("uploadSummaryCache: start, keyPair=") + (key ? "true" : "false") +
         ", familyParents=" + std::to_string(roster.size()) + ", queuePairs=" + std::to_string(pairs.size()));
    if (!key) {
        diag("uploadSummaryCache: no keyPair, skipping");
        return;
    }
    if (roster.empty()) {
        diag("uploadSummaryCache: no familyParents, skipping");
        return;
    }

    const MLReport report = envelope(*key, MLReport::ReportType::dailySummary, ReportData(buildDailySummary()));
    auto plaintext = wireJSONEncoder().encode(report);
    if (!plaintext) {
        const std::string error = plaintext.error().description;
        diag("uploadSummaryCache: encode FAILED error=" + error);
        log_.error("uploadSummaryCache: encode FAILED: " + error);
        return;
    }

    nlohmann::json summaries = nlohmann::json::array();
    for (const auto& parent : roster) {
        const std::string p12 = parent.substr(0, 12);
        auto raw = base64::decode(parent);
        if (!raw) {
            diag("uploadSummaryCache: invalid base64 pubkey parent=" + p12 + kEllipsis);
            log_.error("uploadSummaryCache: invalid base64 pubkey " + parent.substr(0, 16) + kEllipsis);
            continue;
        }
        // Every roster parent gets one: the server keeps the summary for the
        // parent's phone to fetch, with or without a relay queue on this Mac.
        std::string error;
        auto shared = E2ECrypto::deriveSharedSecret(*key, *raw);
        if (!shared) {
            error = describe(shared.error());
        } else if (auto sealed = E2ECrypto::encrypt(crypto::view(*plaintext), *shared); !sealed) {
            error = crypto::describe(sealed.error());
        } else {
            summaries.push_back({{"parent_key", parent}, {"encrypted_data", base64::encode(*sealed)}});
            continue;
        }
        diag("uploadSummaryCache: encrypt FAILED parent=" + p12 + kEllipsis + " error=" + error);
        log_.error("uploadSummaryCache: encrypt FAILED for " + p12 + kEllipsis + ": " + error);
    }
    if (summaries.empty()) return;
    const std::size_t blobs = summaries.size();

    auto postFailed = [&](const std::string& error) {
        diag("uploadSummaryCache: POST FAILED error=" + error);
        log_.error("uploadSummaryCache: POST FAILED: " + error);
    };
    std::string body;
    try {
        body = nlohmann::json{{"device_key", key->publicKeyBase64()}, {"summaries", std::move(summaries)}}.dump();
    } catch (const std::exception& e) {
        postFailed(e.what());
        return;
    }
    const std::int64_t timestamp = toUnixSecondsFloor(clock_.now());
    const auto signature = key->sign(crypto::view(summaryCacheSigningText(body, timestamp)));

    HTTPClient::Request call;
    call.method = "POST";
    call.url = relay_.baseURL() + kSummaryCachePath;
    call.body = std::move(body);
    call.headers = {{"Content-Type", "application/json"},
                    {"X-Mirelane-Timestamp", std::to_string(timestamp)},
                    {"X-Mirelane-Signature", base64::encode(signature)}};
    call.connectTimeout = std::chrono::seconds(RelayClient::kConnectTimeoutSeconds);
    call.totalTimeout = std::chrono::seconds(60);
    call.maxBodyBytes = kMaxSummaryReplyBytes;
    call.sink = [](std::string_view) { return true; };  // the answer's body is not used
    const auto reply = HTTPClient::send(call);
    if (!reply) {
        postFailed(reply.error().description);
        return;
    }
    const std::string status = std::to_string(reply->status);
    log_.info("uploadSummaryCache: posted " + std::to_string(blobs) + " blob(s), HTTP " + status);
    diag("uploadSummaryCache: posted " + std::to_string(blobs) + " blob(s), HTTP " + status);
    health_.setLastSummaryUpload(clock_.now());
}

// ---- Rule acknowledgements and focused stats ----

void ReportSender::sendRuleAck(const std::optional<std::string>& toolId, const std::string& tool,
                               const std::string& status, const std::string& summary,
                               const std::optional<std::string>& target,
                               const std::optional<std::string>& requestedBy) {
    const auto key = deviceKeyOf(state_);
    if (!key) return;
    const DaemonState::PolicySnapshot snapshot = state_.policySnapshot();
    std::string text = summary;
    auto line = [&](const char* label, const std::vector<std::string>& items) {
        if (!items.empty()) text += "\n" + std::string(label) + joined(items);
    };
    if (tool == "block_app" || tool == "unblock_app") {
        line("Apps blocked: ", snapshot.blockedApps);
    } else if (tool == "block_domain" || tool == "unblock_domain") {
        line("Domains blocked: ", snapshot.blockedDomains);
    } else if (tool == "auto_close_recreational" || tool == "remove_auto_close_recreational") {
        line("Auto-closing games on: ", snapshot.autoCloseDomains);
    } else if (tool == "policy_snapshot") {
        line("Apps blocked: ", snapshot.blockedApps);
        line("Domains blocked: ", snapshot.blockedDomains);
        line("Apps allowed: ", snapshot.allowedApps);
        line("Auto-closing games on: ", snapshot.autoCloseDomains);
    }
    RuleAckReport ack{toolId,
                      tool,
                      status,
                      std::move(text),
                      target,
                      snapshot.blockedApps,
                      snapshot.blockedDomains,
                      snapshot.blockedCategories,
                      snapshot.allowedApps,
                      snapshot.timeLimits};
    deliver(envelope(*key, MLReport::ReportType::ruleAck, ReportData(std::move(ack))), requestedBy);
}

void ReportSender::sendFocusedStat(const std::string& metric, const std::string& unit, const std::string& target,
                                   std::int64_t value, const std::optional<std::string>& requestedBy) {
    const auto key = deviceKeyOf(state_);
    if (!key) return;
    FocusedStatReport stat{metric, target, value, unit, 1, std::nullopt};
    deliver(envelope(*key, MLReport::ReportType::focusedStat, ReportData(std::move(stat))), requestedBy);
}

void ReportSender::sendBlockCount(const std::string& metric, const std::string& target, bool withSubdomains,
                                  const std::optional<std::string>& requestedBy) {
    if (!deviceKeyOf(state_)) return;
    const std::string wanted = lowered(target);
    // Counted over every target of the day, not only the most blocked ones.
    std::int64_t value = 0;
    for (const auto& [blocked, count] : inputs_.blockStatsToday().countsByTarget) {
        const std::string t = lowered(blocked);
        if (t == wanted || (withSubdomains && t.ends_with("." + wanted))) value += count;
    }
    sendFocusedStat(metric, "times", target, value, requestedBy);
}

void ReportSender::sendAppBlockCount(const std::string& target, const std::optional<std::string>& requestedBy) {
    sendBlockCount("block_count", target, false, requestedBy);
}

void ReportSender::sendDomainBlockCount(const std::string& target, const std::optional<std::string>& requestedBy) {
    sendBlockCount("domain_block_count", target, true, requestedBy);
}

void ReportSender::sendMinutesUsed(const std::string& target, const std::optional<std::string>& requestedBy) {
    if (!deviceKeyOf(state_)) return;
    const std::string wanted = lowered(target);
    std::set<std::string> catalogueIds;
    for (const auto& app : AppSignature::knownApps())
        if (lowered(app.appName) == wanted) catalogueIds.insert(app.bundleId);
    std::int64_t value = 0;
    for (const auto& [bundleId, minutes] : state_.appUsageMinutesToday()) {
        if (catalogueIds.contains(bundleId) || (!wanted.empty() && lowered(bundleId).find(wanted) != std::string::npos))
            value += minutes;
    }
    sendFocusedStat("minutes_used", "minutes", target, value, requestedBy);
}

// ---- Open tabs ----

void ReportSender::sendOpenTabs(OpenTabsReport::Trigger trigger, std::optional<std::int64_t> sessionMinutes,
                                const std::optional<std::string>& requestedBy) {
    const auto key = deviceKeyOf(state_);
    if (!key) return;
    const auto snapshot = loadDetailedTabs_ ? loadDetailedTabs_() : OpenTabsLoader::loadDetailed(clock_);
    if (!snapshot) {
        log_.info("sendOpenTabs: no detail snapshot available (sysex not running / FDA off / stale); skipping");
        return;
    }
    std::vector<TabEntry> tabs = snapshot->tabs;

    // The snapshot can lag behind: on a managed Mac the browsers are asked
    // which tabs they still show.
    if (mdmEnrolled_ && mdmEnrolled_() == std::optional<bool>(true) && liveOpenTabHosts_) {
        if (const auto live = liveOpenTabHosts_()) {
            const std::size_t before = tabs.size();
            std::erase_if(tabs, [&](const TabEntry& tab) { return !live->contains(normalizedTabURL(tab.url)); });
            const std::size_t after = tabs.size();
            if (after != before)
                diag("sendOpenTabs: live-filtered " + std::to_string(before) + "\u2192" + std::to_string(after) +
                     " tabs (dropped closed/stale rows)");
            log_.info("sendOpenTabs: live-filter " + std::to_string(before) + "\u2192" + std::to_string(after));
        }
    }

    const auto sampler = state_.read([](const DaemonState::Fields& f) { return f.dwellSampler; });
    if (sampler) {
        std::size_t stamped = 0;
        for (TabEntry& tab : tabs) {
            std::int64_t seconds = 0;
            sampler->queue().sync([&] { seconds = sampler->dwellSeconds(tab.host, tab.host + "#"); });
            if (seconds >= 1) {
                tab.dwellSeconds = seconds;
                ++stamped;
            }
        }
        log_.info("sendOpenTabs: dwell-stamped " + std::to_string(stamped) + "/" + std::to_string(tabs.size()) +
                  " tabs");
    } else {
        diag("sendOpenTabs: no dwellSampler on state \u2014 tabs sent without per-site durations");
    }

    const std::size_t count = tabs.size();
    OpenTabsReport openTabs{std::move(tabs), sessionMinutes, trigger, snapshot->snapshotAt};
    MLReport report = envelope(*key, MLReport::ReportType::openTabs, ReportData(std::move(openTabs)));
    report.deviceName = displayName();
    log_.info("sendOpenTabs: tabs=" + std::to_string(count) + " trigger=" + std::string(wireText(trigger)));
    deliver(std::move(report), requestedBy);
}

// ---- Daily summary and app list ----

void ReportSender::sendDailySummary(const std::optional<std::string>& requestedBy) {
    const auto key = deviceKeyOf(state_);
    if (!key) return;
    if (requestedBy) {
        bool claimed = false;
        summaryThrottleQueue_.sync([&] { claimed = claimSummarySlot(*requestedBy, clock_.now()); });
        if (!claimed) {
            diag("sendDailySummary: throttled \u2014 " + requestedBy->substr(0, 12) + kEllipsis + " got a summary <" +
                 std::to_string(perParentSummaryCooldown.count()) + "s ago");
            return;
        }
    }
    log_.info("sendDailySummary: start");
    deliver(envelope(*key, MLReport::ReportType::dailySummary, ReportData(buildDailySummary())), requestedBy);
}

void ReportSender::sendAppList(const std::optional<std::string>& filter, const std::optional<std::string>& requestedBy) {
    const auto key = deviceKeyOf(state_);
    if (!key) return;
    const bool blockedOnly = filter == std::optional<std::string>("blocked");
    // Blocked means blocked by a rule or by an exhausted time limit.
    const auto blocked = state_.read([](const DaemonState::Fields& f) {
        std::set<std::string> ids = f.blockedApps;
        ids.insert(f.timeLimitBlockedApps.begin(), f.timeLimitBlockedApps.end());
        return ids;
    });
    const auto usage = state_.appUsageMinutesToday();
    AppUsageReport list;
    for (const auto& app : AppSignature::knownApps()) {
        if (blockedOnly && !blocked.contains(app.teamId)) continue;
        const auto minutes = usage.find(app.bundleId);
        list.entries.push_back(
            AppUsageEntry{app.appName, app.bundleId, minutes == usage.end() ? 0 : minutes->second, clock_.now()});
    }
    deliver(envelope(*key, MLReport::ReportType::appUsage, ReportData(std::move(list))), requestedBy);
}

}  // namespace mirelane
