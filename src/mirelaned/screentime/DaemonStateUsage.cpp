// The usage source: how many minutes the child spent in each app today, and
// the identity operations the screen-time code and the reports lean on.

#include <unistd.h>

#include <limits>

#include "MirelanePlatform/HardwareInfo.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "mirelaned/core/ConsoleUser.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/screentime/DeviceNaming.h"
#include "mirelaned/screentime/ProcessTracker.h"
#include "mirelaned/screentime/ScreenTimeLoader.h"

namespace mirelane {

std::string macModelName(std::string_view model) {
    // Air and Pro before the plain MacBook.
    static constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {
        {"MacBookAir", "MacBook Air"}, {"MacBookPro", "MacBook Pro"}, {"MacBook", "MacBook"},
        {"Macmini", "Mac mini"},       {"MacPro", "Mac Pro"},         {"iMac", "iMac"},
    };
    // Only what comes before a NUL counts.
    if (const auto nul = model.find('\0'); nul != std::string_view::npos) model = model.substr(0, nul);
    for (const auto& [prefix, name] : kFamilies)
        if (model.starts_with(prefix)) return std::string(name);
    return "Mac";
}

std::string macModelName(const HardwareInfo* hardware) {
    if (!hardware) return "Mac";
    const auto model = hardware->modelIdentifier();
    return model ? macModelName(*model) : std::string("Mac");
}

std::optional<std::uint32_t> DaemonState::consoleUserUID() const {
    if (!console_) return std::nullopt;
    const auto uid = mirelane::consoleUserUID(*console_);
    if (!uid) return std::nullopt;
    return static_cast<std::uint32_t>(*uid);
}

std::optional<std::string> DaemonState::consoleUserName() const {
    if (!console_) return std::nullopt;
    return mirelane::consoleUserName(*console_, users_);
}

std::optional<std::string> DaemonState::trackedConsoleUser() const {
    const auto kid = read([](const Fields& f) { return f.kidAccountUsername; });
    if (kid && !kid->empty()) {
        // Both unknown also counts as equal.
        if (consoleUserUID() == kidAccountUID()) return kid;
        return std::nullopt;
    }
    return consoleUserName();
}

std::map<std::string, std::int64_t> DaemonState::appUsageMinutesToday() {
    std::lock_guard lock(usageCacheLock);
    UsageCache& cache = usageCache_;
    const Date now = clock().now();
    // In doubles: the cache starts at the distant past, and subtracting that
    // from now in integer nanoseconds would overflow.
    const double age = toUnixSeconds(now) - toUnixSeconds(cache.usageCacheAt);
    if (cache.usageCache && cache.usageCacheAt != Date::min() && age >= 0 && age < cache.usageCacheTTL)
        return *cache.usageCache;

    const std::string today = LocalCalendar::dayString(now);
    if (cache.usageHighWaterDay != today) {
        cache.usageHighWater.clear();
        cache.usageHighWaterDay = today;
    }

    const auto [kid, tracker] =
        read([](const Fields& f) { return std::pair{f.kidAccountUsername, f.processTracker}; });
    // The user whose session tops up, or whose tracker figures stand in.
    auto meteredUser = [&]() -> std::optional<std::string> {
        if (kid) return kid;
        return consoleUserName();
    };

    std::map<std::string, std::int64_t> source;
    std::string label;
    const auto loaded = ScreenTimeLoader::load(kid, clock(), *opLog_);
    if (const auto* minutes = std::get_if<ScreenTimeLoadResult::Minutes>(&loaded.outcome)) {
        source = minutes->appMinutes;
        label = "knowledgeC";
    } else if (std::holds_alternative<ScreenTimeLoadResult::KidAbsent>(loaded.outcome)) {
        label = "kid-absent(hold)";
    } else {
        const auto user = meteredUser();
        if (user && tracker) source = tracker->usageMinutes(*user);
        if (!source.empty())
            label = "poll-safetynet(" + *user + ") DEGRADED";
        else
            label = "noSnapshot-hold DEGRADED";
    }
    const bool snapshotBased = label == "knowledgeC" || label == "kid-absent(hold)";

    for (const auto& [app, minutes] : source) {
        auto& mark = cache.usageHighWater[app];
        mark = std::max(mark, minutes);
    }
    std::map<std::string, std::int64_t> result = cache.usageHighWater;

    bool toppedUp = false;
    if (snapshotBased && tracker) {
        const auto user = meteredUser();
        const auto session = tracker->session();
        if (user && session.user == user && session.app && session.seconds >= 1) {
            if (cache.sessionTopupApp != session.app) {
                cache.sessionTopupApp = session.app;
                const auto mark = cache.usageHighWater.find(*session.app);
                cache.sessionTopupBaselineMin = mark == cache.usageHighWater.end() ? 0 : mark->second;
            }
            auto& entry = result[*session.app];
            entry = std::max(entry, cache.sessionTopupBaselineMin + session.seconds / 60);
            toppedUp = true;
        }
    }
    if (!toppedUp) cache.sessionTopupApp.reset();

    if (cache.lastUsageSourceKind != label) {
        diagLog(*opLog_, "screen-time metering source=" + label + " kid=" + (kid ? *kid : std::string("none")) +
                             " apps=" + std::to_string(cache.usageHighWater.size()));
        cache.lastUsageSourceKind = label;
    }
    cache.usageCache = result;
    cache.usageCacheAt = now;
    return result;
}

std::int64_t DaemonState::totalUsageMinutesToday() {
    std::int64_t total = 0;
    for (const auto& [bundle, minutes] : appUsageMinutesToday()) {
        if (minutes <= 0) continue;
        total = minutes > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max()
                                                                             : total + minutes;
    }
    return total;
}

std::string DaemonState::deviceDisplayName() const {
    const auto [kidName, deviceName] = read([](const Fields& f) { return std::pair{f.kidName, f.deviceName}; });
    if (kidName && !kidName->empty()) return *kidName + "'s " + macModelName(hardware_);
    if (deviceName) return *deviceName;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "Mac";
}

}  // namespace mirelane
