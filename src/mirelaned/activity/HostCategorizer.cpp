#include "mirelaned/activity/HostCategorizer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelaneApple/report/DeviceIdentitySource.h"
#include "MirelaneApple/report/MLReport.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/DaemonMain.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateSupport.h"
#include "MirelanePlatform/base/HTTPClient.h"
#include "mirelaned/core/OpLog.h"
#include "MirelanePlatform/base/ServerURL.h"
#include "mirelaned/enforcement/CategoriesMap.h"

using namespace mirelane;

MIRELANE_RECORD_CODING(HostCategorizer::CategorizeResponse,
    field("category", &HostCategorizer::CategorizeResponse::category),
    field("label", &HostCategorizer::CategorizeResponse::label),
    field("blurb", &HostCategorizer::CategorizeResponse::blurb),
    field("suggested_action", &HostCategorizer::CategorizeResponse::suggestedAction),
    field("source", &HostCategorizer::CategorizeResponse::source),
    optionalField("recreational", &HostCategorizer::CategorizeResponse::recreational));

MIRELANE_RECORD_CODING(HostCategorizer::DedupSnapshot,
    field("day", &HostCategorizer::DedupSnapshot::day),
    field("counts", &HostCategorizer::DedupSnapshot::counts));

namespace mirelane {

namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(300);
constexpr auto kRequestTimeout = std::chrono::seconds(60);

std::filesystem::path blocklistsDir() { return Paths::appSupport() / "blocklists"; }
std::filesystem::path dedupPath() { return Paths::appSupport() / "host-categorizer-dedup.json"; }

std::string lower(std::string_view s) { return PolicyText::lowercased(s); }

std::size_t characterCount(std::string_view s) {
    // Code points; a host name has no combining sequences that matter here.
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

HostCategorizer::HostCategorizer(DaemonState& state, ReportSending& reportSender)
    : HostCategorizer(state, reportSender, Options{}) {}

HostCategorizer::HostCategorizer(DaemonState& state, ReportSending& reportSender, Options options)
    : state_(state),
      reportSender_(reportSender),
      options_(std::move(options)),
      serverBaseURL_(options_.serverBaseURL.value_or(apiBaseURL())),
      fetcher_(options_.fetcher),
      queue_("local.mirelane.daemon.host-categorize") {
    if (!options_.mdmEnrolled) options_.mdmEnrolled = [] { return std::optional<bool>(); };
    if (!options_.loadOpenTabs) options_.loadOpenTabs = [] { return OpenTabsLoader::load(); };
    if (!options_.categories) options_.categories = &CategoriesMap::shared();
    if (!options_.diagLog) options_.diagLog = [](std::string_view m) { ::mirelane::diagLog(m); };
    if (!options_.clock) options_.clock = &Clock::system();
    while (serverBaseURL_.ends_with('/')) serverBaseURL_.pop_back();
}

HostCategorizer::~HostCategorizer() {
    *alive_ = false;
    if (blocklistRefreshTimer_) blocklistRefreshTimer_->cancel();
    queue_.sync([] {});  // the start work, if queued, has finished
}

std::string HostCategorizer::apiBaseURL() {
    const char* env = std::getenv("MIRELANE_API_BASE");
    if (env && *env && splitURL(env)) return env;
    return std::string(kDefaultServerBaseURL);
}

void HostCategorizer::diag(const std::string& line) const { options_.diagLog(line); }

void HostCategorizer::start() {
    std::weak_ptr<bool> alive = alive_;
    blocklistRefreshTimer_ = Timer::every(queue_, kRefreshInterval, kRefreshInterval, [this, alive] {
        if (auto a = alive.lock(); a && *a) refreshKnownBlocklistDomains();
    });
    queue_.async([this, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        loadDedupState();
        refreshKnownBlocklistDomains();
    });
    diag("HostCategorizer: started (count-trigger retired; classification is dwell-driven)");
}

void HostCategorizer::refreshKnownBlocklistDomains() {
    std::error_code ec;
    if (!std::filesystem::is_directory(blocklistsDir(), ec)) return;
    // The lists live once, in the daemon's shared index; the categoriser only
    // counts them (it never consults the union), so it keeps no copy.
    const auto lists = ServerBlocklists::shared().current();
    knownBlocklistDomainCount_ =
        lists->distinctNames([](const std::string& category) { return !category.starts_with("_"); });
    diag("HostCategorizer: known-blocklist union = " + std::to_string(knownBlocklistDomainCount_) + " hosts");
}

std::size_t HostCategorizer::knownBlocklistDomainCount() {
    std::size_t out = 0;
    queue_.sync([&] { out = knownBlocklistDomainCount_; });
    return out;
}

void HostCategorizer::loadDedupState() {
    const std::string today = LocalCalendar::dayString(options_.clock->now());
    const auto content = files::readFile(dedupPath(), 16u << 20);
    std::optional<DedupSnapshot> snapshot;
    if (content) {
        if (auto decoded = plainJSONDecoder().decode<DedupSnapshot>(*content)) snapshot = std::move(*decoded);
    }
    if (!snapshot || snapshot->day != today) {
        currentDay_ = today;
        return;
    }
    currentDay_ = snapshot->day;
    lastClassifiedAtCount_ = std::move(snapshot->counts);
    diag("HostCategorizer: loaded dedup state \u2014 " + std::to_string(lastClassifiedAtCount_.size()) +
         " hosts already classified today");
}

void HostCategorizer::handleCategorizedDwell(const std::string& host, const std::string& category,
                                             bool recreational, std::int64_t minutes,
                                             const std::optional<std::string>& route) {
    if (!recreational) {
        diag("HostCategorizer.dwell: " + host + " dual-use slice=" + category + " (not recreational) \u2014 no suggestion");
        return;
    }
    diag("HostCategorizer.dwell: " + host + " dual-use recreational slice=" + category + " route=" +
         route.value_or(host) + " dwell=" + std::to_string(minutes) + "m \u2014 suggesting");
    // The enrollment is asked before the key is looked at.
    const bool autoClose = options_.mdmEnrolled() == std::optional<bool>(true);
    SiteAttentionReport report;
    report.host = host;
    report.minutesToday = minutes;
    report.thresholdMinutes = minutes;
    report.category = category;
    report.blurb = "blocking " + host + " also blocks its other sections";
    report.routeURL = route;
    report.autoCloseSupported = autoClose;
    sendSiteAttentionAlert(std::move(report), minutes);
}

void HostCategorizer::handleUncategorizedDwell(const std::string& host, std::int64_t minutes) {
    const auto known = options_.categories->hostCategory(lower(host));
    if (known) {
        diag("HostCategorizer.dwell: " + host + " from served map \u2192 " + known->category +
             " recreational=" + (known->recreational ? "true" : "false") + " dwell=" + std::to_string(minutes) + "m");
        if (known->recreational) {
            SiteAttentionReport report;
            report.host = host;
            report.minutesToday = minutes;
            report.thresholdMinutes = minutes;
            report.category = known->category;
            sendSiteAttentionAlert(std::move(report), minutes);
        }
        return;
    }
    if (!state_.read([](const DaemonState::Fields& f) { return f.keyPair.has_value(); })) return;
    const auto page = fetcher_.fetch(host);
    const auto reply = requestCategorization(host, page ? page->title : std::nullopt,
                                             page ? page->description : std::nullopt);
    if (!reply) return;
    actOnCategorization(host, *reply, 0);
    if (reply->recreational.value_or(false)) {
        diag("HostCategorizer.dwell: " + host + " recreational=" + reply->category + " dwell=" +
             std::to_string(minutes) + "m \u2014 suggesting");
        SiteAttentionReport report;
        report.host = host;
        report.minutesToday = minutes;
        report.thresholdMinutes = minutes;
        report.category = reply->category;
        report.label = reply->label;
        report.blurb = reply->blurb;
        sendSiteAttentionAlert(std::move(report), minutes);
    } else {
        diag("HostCategorizer.dwell: " + host + " \u2192 " + reply->category + " (not recreational) \u2014 no suggestion");
    }
}

std::optional<HostCategorizer::CategorizeResponse> HostCategorizer::requestCategorization(
    const std::string& host, const std::optional<std::string>& pageTitle,
    const std::optional<std::string>& pageDescription) {
    const auto key = state_.read([](const DaemonState::Fields& f) { return f.keyPair; });
    if (!key) return std::nullopt;
    const std::int64_t timestamp = toUnixSecondsFloor(options_.clock->now());
    const std::string signed_ = "categorize:" + host + ":" + std::to_string(timestamp);
    const auto signature = key->sign(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(signed_.data()), signed_.size()));
    nlohmann::ordered_json body;
    body["sender_public_key"] = key->publicKeyBase64();
    body["host"] = host;
    body["timestamp"] = timestamp;
    body["signature"] = base64::encode(std::span<const std::uint8_t>(signature.data(), signature.size()));
    if (pageTitle) body["page_title"] = *pageTitle;
    if (pageDescription) body["page_description"] = *pageDescription;
    HTTPClient::Request request;
    request.method = "POST";
    request.url = serverBaseURL_ + "/api/v1/categorize_site";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.totalTimeout = kRequestTimeout;
    request.followHTTPSRedirects = false;
    const auto response = HTTPClient::send(request);
    if (!response) {
        diag("HostCategorizer.dwell: " + host + " request failed: " + response.error().description);
        return std::nullopt;
    }
    if (response->status != 200) return std::nullopt;
    auto reply = plainJSONDecoder().decode<CategorizeResponse>(response->body);
    if (!reply) {
        diag("HostCategorizer.dwell: " + host + " request failed: " + reply.error().text());
        return std::nullopt;
    }
    return std::move(*reply);
}

void HostCategorizer::actOnCategorization(const std::string& host, const CategorizeResponse& reply,
                                          std::int64_t visitCount) {
    const std::string c = lower(reply.category);
    const Date now = options_.clock->now();
    const bool temporarilyAllowed = state_.read([&](const DaemonState::Fields& f) {
        return std::any_of(f.rules.begin(), f.rules.end(), [&](const PolicyRule& r) {
            return r.type == PolicyRule::RuleType::category && r.action == PolicyRule::RuleAction::allow &&
                   lower(r.target) == c && !r.isExpired(now);
        });
    });
    if (temporarilyAllowed) {
        diag("HostCategorizer: " + host + " \u2192 " + c + "/" + reply.suggestedAction + " suppressed \u2014 " + c +
             " temporarily allowed");
        return;
    }
    const std::string lowerHost = lower(host);
    auto saveAllowed = [&](bool allowed) {
        state_.update([&](DaemonState::Fields& f) {
            if (allowed) f.aiClassifiedAllowedDomains.insert(host);
            else f.aiClassifiedAllowedDomains.erase(host);
        });
        (void)state_.saveState();
    };
    if (reply.suggestedAction == "block") {
        const bool ruled = state_.read([&](const DaemonState::Fields& f) {
            return std::any_of(f.rules.begin(), f.rules.end(), [&](const PolicyRule& r) {
                return r.type == PolicyRule::RuleType::domain && r.action == PolicyRule::RuleAction::block &&
                       lower(r.target) == lowerHost;
            });
        });
        if (!ruled) {
            PolicyRule rule;
            rule.id = newUUIDString();
            rule.type = PolicyRule::RuleType::domain;
            rule.target = host;
            rule.action = PolicyRule::RuleAction::block;
            rule.createdAt = now;
            rule.enabled = true;
            (void)state_.addRule(std::move(rule));
        }
        saveAllowed(false);
        return;
    }
    if (reply.suggestedAction == "allow") {
        saveAllowed(true);
        return;
    }
    if (reply.suggestedAction != "ask") {
        diag("HostCategorizer: unexpected action '" + reply.suggestedAction + "' for " + host);
        return;
    }
    if (reply.category == "unknown") {
        saveAllowed(true);
        return;
    }
    const auto snapshot = options_.loadOpenTabs();
    if (snapshot && !snapshot->fdaBlocked && !snapshot->incomplete && !snapshot->todayHosts.contains(host)) {
        diag("HostCategorizer: suppressing ask-alert (host len=" + std::to_string(characterCount(host)) +
             ") \u2014 not in open-tabs snapshot, treating as embed/CDN");
        return;
    }
    SiteAttentionReport report;
    report.host = host;
    report.minutesToday = 0;
    report.thresholdMinutes = 0;
    report.category = reply.category;
    report.label = reply.label;
    report.blurb = reply.blurb;
    report.visitCountToday = visitCount;
    sendSiteAttentionAlert(std::move(report), 0);
}

void HostCategorizer::sendSiteAttentionAlert(SiteAttentionReport data, std::int64_t minutesForLog) {
    const auto key = state_.read([](const DaemonState::Fields& f) { return f.keyPair; });
    if (!key) {
        diag("sendSiteAttentionAlert skipped (keyPair not loaded): host=" + data.host +
             " minutes=" + std::to_string(minutesForLog));
        return;
    }
    MLReport report;
    report.deviceId = key->publicKeyBase64();
    report.timestamp = options_.clock->now();
    report.type = MLReport::ReportType::siteAttentionAlert;
    report.data = ReportData(std::move(data));
    reportSender_.encryptAndSend(std::move(report), std::nullopt, std::nullopt);
}

}  // namespace mirelane
