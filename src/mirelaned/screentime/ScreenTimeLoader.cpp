#include "mirelaned/screentime/ScreenTimeLoader.h"

#include <cmath>

#include "MirelaneApple/activity/ScreenTimeSnapshot.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane::ScreenTimeLoader {

namespace {

// The writer's file is a few kilobytes; anything beyond this is not one.
constexpr std::uint64_t kMaxFileBytes = 16ull << 20;

ScreenTimeLoadResult fallBack(OpLog& opLog, const std::string& line) {
    diagLog(opLog, line);
    return {ScreenTimeLoadResult::FallBack{}};
}

}  // namespace

ScreenTimeLoadResult load(const std::optional<std::string>& kidUsername, const Clock& clock, OpLog& opLog) {
    std::optional<ScreenTimeSnapshot> snapshot;
    if (const auto content = files::readFile(ScreenTimeSnapshot::path(), kMaxFileBytes))
        if (auto decoded = plainJSONDecoder().decode<ScreenTimeSnapshot>(*content)) snapshot = std::move(*decoded);
    if (!snapshot)
        return fallBack(opLog, "screen-time: knowledgeC snapshot missing/unreadable — falling back to poll tracker");

    const auto ageAt = [&] { return toUnixSeconds(clock.now()) - static_cast<double>(snapshot->snapshotAt); };
    if (ageAt() > kMaxAgeSeconds) {
        // Measured again for the line, in whole seconds toward zero.
        const double age = std::trunc(ageAt());
        const std::string text = age >= 9.0e18 ? "9223372036854775807" : std::to_string(static_cast<std::int64_t>(age));
        return fallBack(opLog, "screen-time: knowledgeC snapshot stale (" + text + "s) — falling back to poll tracker");
    }
    if (snapshot->fdaBlocked)
        return fallBack(opLog, "screen-time: knowledgeC FDA-blocked — falling back to poll tracker");
    if (!snapshot->schemaOK)
        return fallBack(opLog,
                        "screen-time: knowledgeC schema unrecognized on this macOS — falling back to poll tracker");
    if (snapshot->day != LocalCalendar::dayString(clock.now()))
        return fallBack(opLog, "screen-time: knowledgeC snapshot day=" + snapshot->day +
                                   " != today — falling back to poll tracker");

    if (kidUsername && !kidUsername->empty()) {
        const auto it = snapshot->users.find(*kidUsername);
        if (it == snapshot->users.end()) return {ScreenTimeLoadResult::KidAbsent{}};
        return {ScreenTimeLoadResult::Minutes{std::move(it->second.appMinutes)}};
    }
    // The top user; on a tie the first met (the file's sorted order) stays.
    const ScreenTimeSnapshot::UserUsage* top = nullptr;
    for (const auto& [name, usage] : snapshot->users)
        if (!top || usage.totalMinutes > top->totalMinutes) top = &usage;
    if (!top) return fallBack(opLog, "screen-time: knowledgeC snapshot has no users — falling back to poll tracker");
    return {ScreenTimeLoadResult::Minutes{top->appMinutes}};
}

}  // namespace mirelane::ScreenTimeLoader
