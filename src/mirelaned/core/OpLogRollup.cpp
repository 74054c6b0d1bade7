#include "mirelaned/core/OpLogRollup.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sys/utsname.h>

#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/OpLog.h"
#include "MirelaneApple/coding/JSONParse.h"

namespace mirelane {

using nlohmann::json;

namespace {

constexpr std::uint64_t kMaxStateFileBytes = 1 << 20;

json readStateObject(const char* name) {
    auto content = files::readFile(Paths::appSupport() / name, kMaxStateFileBytes);
    if (!content) return json::object();
    auto object = parseJSON(*content);
    if (!object || !object->is_object()) return json::object();
    return std::move(*object);
}

// A member as a 64-bit integer; anything else (missing, text, fractional, out
// of range) counts as 0.
std::int64_t integerMember(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
    }
    return 0;
}

// Growth since the previous value; a total that went down (an extension
// restarted, a file unreadable) counts as no growth.
std::int64_t growth(std::int64_t current, std::int64_t previous) {
    std::int64_t d = 0;
    if (__builtin_sub_overflow(current, previous, &d)) return current > previous ? std::numeric_limits<std::int64_t>::max() : 0;
    return d > 0 ? d : 0;
}

}  // namespace

OpLogRollup::OpLogRollup(OpLog& oplog, FlagsSource flags, const DaemonHealth& health)
    : log_("local.mirelane.daemon", "oplog-rollup"),
      oplog_(oplog),
      flags_(std::move(flags)),
      health_(health),
      queue_("local.mirelane.daemon.oplog-rollup") {}

OpLogRollup::~OpLogRollup() {
    {
        std::lock_guard lock(timerMutex_);
        if (timer_) timer_->cancel();
        timer_.reset();
    }
    // Waits out a tick that already started; later firings see the cancel.
    queue_.sync([] {});
}

void OpLogRollup::start(std::int64_t windowSeconds) {
    if (windowSeconds < 1) windowSeconds = 1;
    const auto window = std::chrono::milliseconds(std::chrono::seconds(windowSeconds));
    {
        std::lock_guard lock(timerMutex_);
        if (timer_) timer_->cancel();
        timer_ = Timer::every(queue_, window, window, [this, windowSeconds] { tickOnQueue(windowSeconds); });
    }
    log_.info("OpLogRollup started (window=" + std::to_string(windowSeconds) + "s)");
}

void OpLogRollup::tick(std::int64_t windowSeconds) {
    queue_.sync([&] { tickOnQueue(windowSeconds); });
}

OpLogRollup::FilterCounters OpLogRollup::readFilterCounters() {
    const json o = readStateObject("filter-state.json");
    return {integerMember(o, "flowsTotal"), integerMember(o, "blocksTotal"), integerMember(o, "sniSniffsAttempted"),
            integerMember(o, "sniSniffsResolved")};
}

OpLogRollup::ESCounters OpLogRollup::readESCounters() {
    const json o = readStateObject("es-state.json");
    return {integerMember(o, "authExecTotal"), integerMember(o, "blocksTotal")};
}

OpLogRollup::BlockCounts OpLogRollup::countBlockEvents(std::uint64_t offset) {
    auto read = MirelaneEventLog::readSince(offset);
    BlockCounts out;
    out.newOffset = read.newOffset;
    for (const auto& e : read.events) {
        if (e.kind == "block") ++out.byCategory[e.cat];
    }
    return out;
}

std::string OpLogRollup::buildText() { return std::string(build::kVersion) + "/" + build::kBuildNumber; }

std::string OpLogRollup::osVersionText() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    return std::string(u.sysname) + " " + u.release + " (" + u.version + ")";
}

void OpLogRollup::tickOnQueue(std::int64_t windowSeconds) {
    const FilterCounters filter = readFilterCounters();
    const ESCounters es = readESCounters();
    const BlockCounts blocks = countBlockEvents(prevEventsOffset_);

    if (!firstTickDone_) {
        // Baselines only: what happened before the first tick is not reported.
        prevFilter_ = filter;
        prevES_ = es;
        prevEventsOffset_ = blocks.newOffset;
        firstTickDone_ = true;
        oplog_.log("daemon_start",
                   json{{"build", buildText()}, {"os", osVersionText()}, {"uptime_s", health_.uptimeSeconds()}}, true);
        return;
    }

    const Flags flags = flags_ ? flags_() : Flags{};
    json events = json::object();
    for (const auto& [category, count] : blocks.byCategory) events[category] = count;
    json fields{
        {"window_s", windowSeconds},
        {"build", buildText()},
        {"filter",
         json{{"flows", growth(filter.flows, prevFilter_.flows)},
              {"blocks", growth(filter.blocks, prevFilter_.blocks)},
              {"sni_attempts", growth(filter.sniAttempts, prevFilter_.sniAttempts)},
              {"sni_resolved", growth(filter.sniResolved, prevFilter_.sniResolved)}}},
        {"se", json{{"auth_exec", growth(es.authExec, prevES_.authExec)}, {"blocks", growth(es.blocks, prevES_.blocks)}}},
        {"events", events},
        {"competition", flags.competition},
        {"disarm",
         json{{"filter", flags.filterDisarmed},
              {"es", flags.esDisarmed},
              {"dns", flags.dnsDisarmed},
              {"chrome_prefs", flags.chromePrefsDisarmed}}},
    };
    oplog_.log("counters", fields, true);

    prevFilter_ = filter;
    prevES_ = es;
    prevEventsOffset_ = blocks.newOffset;
}

}  // namespace mirelane
