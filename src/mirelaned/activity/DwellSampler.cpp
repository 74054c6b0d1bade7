#include "mirelaned/activity/DwellSampler.h"


#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/BrowserControl.h"
#include "MirelanePlatform/ConsoleSession.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/activity/TabControl.h"
#include "mirelaned/core/ConsoleUser.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/enforcement/CategoriesMap.h"

using namespace mirelane;

MIRELANE_RECORD_CODING(DwellSampler::Persisted,
    field("day", &DwellSampler::Persisted::day),
    field("dwell", &DwellSampler::Persisted::dwell),
    optionalField("nudgeMark", &DwellSampler::Persisted::nudgeMark));

namespace mirelane {

namespace {

const SystemLogger& logger() {
    static const SystemLogger log("local.mirelane.daemon", "dwell");
    return log;
}

constexpr std::array<std::int64_t, 4> kNudgeLadder{1, 15, 30, 60};

// The address without its "https://" or "http://"; none for other schemes.
std::optional<std::string> withoutScheme(std::string_view url) {
    std::string lower = PolicyText::lowercased(url);
    if (lower.starts_with("https://")) return lower.substr(8);
    if (lower.starts_with("http://")) return lower.substr(7);
    return std::nullopt;
}

}  // namespace

DwellSampler::DwellSampler(Dependencies deps, std::chrono::seconds tickInterval)
    : deps_(std::move(deps)),
      tickInterval_(tickInterval),
      clock_(deps_.clock ? *deps_.clock : Clock::system()),
      queue_("local.mirelane.daemon.dwell", deps_.dispatcher ? *deps_.dispatcher : Dispatcher::shared()) {
    if (!deps_.categories) deps_.categories = &CategoriesMap::shared();
    if (!deps_.diagLog) deps_.diagLog = [](std::string_view m) { ::mirelane::diagLog(m); };
}

DwellSampler::~DwellSampler() {
    if (timer_) timer_->cancel();
}

const std::array<DwellSampler::Browser, 8>& DwellSampler::browsers() {
    static constexpr std::array<Browser, 8> table{{
        {"com.google.Chrome", "Google Chrome", "active tab"},
        {"com.google.Chrome.canary", "Google Chrome Canary", "active tab"},
        {"com.brave.Browser", "Brave Browser", "active tab"},
        {"com.microsoft.edgemac", "Microsoft Edge", "active tab"},
        {"com.operasoftware.Opera", "Opera", "active tab"},
        {"com.vivaldi.Vivaldi", "Vivaldi", "active tab"},
        {"company.thebrowser.Browser", "Arc", "active tab"},
        {"com.apple.Safari", "Safari", "current tab"},
    }};
    return table;
}

std::filesystem::path DwellSampler::filePath() { return Paths::appSupport() / "dwell-today.json"; }

std::string DwellSampler::dayKey(Date when) { return LocalCalendar::dayString(when); }

std::optional<std::string> DwellSampler::host(std::string_view url) {
    auto rest = withoutScheme(url);
    if (!rest) return std::nullopt;
    std::string h = *rest;
    for (char cut : {'/', '?', ':'})
        if (const auto at = h.find(cut); at != std::string::npos) h.resize(at);
    if (h.starts_with("www.")) h.erase(0, 4);
    if (h.empty()) return std::nullopt;
    return h;
}

std::string DwellSampler::routePath(std::string_view url) {
    auto rest = withoutScheme(url);
    if (!rest) return "/";
    const auto slash = rest->find('/');
    if (slash == std::string::npos) return "/";
    std::string path = rest->substr(slash);
    for (char cut : {'?', '#'})
        if (const auto at = path.find(cut); at != std::string::npos) path.resize(at);
    return path.empty() ? "/" : path;
}

std::int64_t DwellSampler::nextNudgeRung(std::int64_t after) {
    for (std::int64_t rung : kNudgeLadder)
        if (rung > after) return rung;
    return (after / 60 + 1) * 60;
}

bool DwellSampler::shouldNudge(const std::string& key, std::int64_t minutes) {
    const auto it = nudgeMark_.find(key);
    const std::int64_t mark = it == nudgeMark_.end() ? 0 : it->second;
    if (mark == kUncategorisedMark) return false;
    const std::int64_t rung = nextNudgeRung(mark);
    if (rung > minutes) return false;
    nudgeMark_[key] = rung;
    return true;
}

std::int64_t DwellSampler::dwellSeconds(const std::string& hostName, const std::string& keyPrefix) const {
    std::int64_t sum = 0;
    for (const auto& [key, seconds] : dwellByHost_)
        if (key == hostName || key.starts_with(keyPrefix)) sum += seconds;
    return sum;
}

void DwellSampler::diag(const std::string& line) const { deps_.diagLog(line); }

void DwellSampler::start() {
    std::weak_ptr<DwellSampler> weak = weak_from_this();
    queue_.async([weak] {
        if (auto self = weak.lock()) {
            self->currentDay_ = dayKey(self->clock_.now());
            self->restoreFromDisk();
        }
    });
    timer_ = Timer::every(queue_, tickInterval_, tickInterval_, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    char interval[32];
    std::snprintf(interval, sizeof interval, "%f", static_cast<double>(tickInterval_.count()));
    logger().info(std::string("DwellSampler started: tick=") + interval + "s nudge-ladder=[1, 15, 30, 60]m");
}

void DwellSampler::restoreFromDisk() {
    const auto content = files::readFile(filePath(), 16u << 20);
    if (!content) return;
    auto record = plainJSONDecoder().decode<Persisted>(*content);
    if (!record || record->day != currentDay_) return;
    dwellByHost_ = std::move(record->dwell);
    nudgeMark_ = record->nudgeMark.value_or(std::map<std::string, std::int64_t>{});
    logger().info("DwellSampler restored " + std::to_string(dwellByHost_.size()) + " hosts for " + currentDay_);
}

void DwellSampler::saveToDisk() {
    const Persisted record{currentDay_, dwellByHost_, nudgeMark_};
    const auto encoded = plainJSONEncoder().encode(record);
    if (!encoded) return;
    // A failed write is retried at the next counted tick. Rewritten every
    // tick, the file is not flushed to disk each time: a crash costs at most
    // the last seconds counted, never a torn file.
    (void)files::writeFileAtomically(filePath(), *encoded, 0644, files::Flush::skip);
}

std::optional<std::string> DwellSampler::frontTabURL(const std::string& appName, const std::string& tabNoun) {
    const auto uid = consoleUserUID(deps_.console);
    if (!uid) return std::nullopt;
    const auto result = deps_.browsers.run(
        *uid, BrowserControl::Script{BrowserControl::ScriptKind::frontTab, appName,
                                     TabControl::frontTabScript(appName, tabNoun)});
    if (!result) {
        logger().error("DwellSampler osascript launch failed: " + result.error());
        return std::nullopt;
    }
    if (result->exitStatus != 0) return std::nullopt;
    const std::string out = decodedScriptOutput(result->standardOutput);
    if (out.empty() || out == "ERR" || out == "NOT_RUNNING" || out == "missing value") return std::nullopt;
    return out;
}

void DwellSampler::tick() {
    // 1. A new local day empties the counters, whatever else the tick does.
    const std::string today = dayKey(clock_.now());
    if (today != currentDay_) {
        dwellByHost_.clear();
        nudgeMark_.clear();
        currentDay_ = today;
    }
    // 2-6. A known browser in front of an unlocked, awake screen.
    DaemonState* state = deps_.state;
    if (!state || !state->read([](const DaemonState::Fields& f) { return f.processTracker != nullptr; })) return;
    const auto front = deps_.console.frontApplicationId();
    if (!front) return;
    const Browser* browser = nullptr;
    for (const Browser& b : browsers())
        if (b.bundleId == *front) browser = &b;
    if (!browser) return;
    if (deps_.console.screenLocked() == std::optional<bool>(true)) return;
    if (deps_.console.displayAsleep()) return;
    // 7-8. The front tab's host.
    const auto url = frontTabURL(std::string(browser->appName), std::string(browser->tabNoun));
    if (!url) return;
    const auto hostName = host(*url);
    if (!hostName) return;
    // 9. The key: the host, or its slice on a site split by path.
    CategoriesMap& categories = *deps_.categories;
    std::string key = *hostName;
    std::optional<CategoriesMap::HostCategory> slice;
    std::string route;
    if (categories.isDualUse(*hostName)) {
        const std::string path = routePath(*url);
        slice = categories.dualUseCategory(*hostName, path);
        key = *hostName + "#" + (slice ? slice->category : std::string("unknown"));
        route = *hostName + path;
    }
    // 10. Credit the tick. The file is written once, when the tick ends,
    // so that it also holds a mark this tick records.
    dwellByHost_[key] += tickInterval_.count();
    struct SaveAtEnd {
        DwellSampler* self;
        ~SaveAtEnd() { self->saveToDisk(); }
    } saveAtEnd{this};
    // 11. A recreational slice the parent asked to close.
    if (slice && slice->recreational && state->isAutoCloseRecreational(*hostName)) {
        diag("dwell auto-close: " + *hostName + " recreational route " + route.substr(hostName->size()) +
             " \u2014 closing tab");
        if (deps_.scheduleAutoClose) deps_.scheduleAutoClose(route);
        return;
    }
    // 12. The parent has ruled on the site: counted, nothing raised.
    if (state->isHostCoveredByRule(*hostName)) return;
    // 13-15. The ladder.
    const std::int64_t seconds = dwellByHost_[key];
    const std::int64_t minutes = seconds / 60;
    if (slice) {
        if (!slice->recreational || !shouldNudge(key, minutes)) return;
        diag("dwell nudge dual-use host=" + *hostName + " slice=" + slice->category +
             " minutes=" + std::to_string(minutes) + " mark=" + std::to_string(nudgeMark_[key]) +
             " \u2014 suggesting");
        if (onThreshold) onThreshold(*hostName, minutes, HostCategory{slice->category, true}, route);
        return;
    }
    const auto known = categories.hostCategory(*hostName);
    if (known) {
        if (!known->recreational || !shouldNudge(key, minutes)) return;
        diag("dwell nudge host=" + *hostName + " (" + known->category + ") minutes=" + std::to_string(minutes) +
             " mark=" + std::to_string(nudgeMark_[key]) + " \u2014 suggesting");
        if (onThreshold) onThreshold(*hostName, minutes, std::nullopt, std::nullopt);
        return;
    }
    if (const auto it = nudgeMark_.find(key); it != nudgeMark_.end() && it->second != 0) return;
    if (seconds < 60) return;
    nudgeMark_[key] = kUncategorisedMark;
    diag("dwell nudge host=" + *hostName + " (unknown) minutes=" + std::to_string(minutes) +
         " \u2014 classify+suggest (once)");
    if (onThreshold) onThreshold(*hostName, minutes, std::nullopt, std::nullopt);
}

}  // namespace mirelane
