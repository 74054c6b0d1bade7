#include "mirelaned/activity/OpenTabsLoader.h"

#include <limits>

#include "MirelaneApple/activity/OpenTabsSnapshot.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

namespace {

// The writer's files are a few kilobytes; anything beyond this is not one.
constexpr std::uint64_t kMaxFileBytes = 16ull << 20;

const SystemLogger& logger() {
    static const SystemLogger log("local.mirelane.daemon", "open-tabs-loader");
    return log;
}

// The instant `seconds` after 1970-01-01 00:00 UTC, held at the ends of the
// representable range.
Date instant(std::int64_t seconds) { return addSaturating(Date{}, secondsSaturating(seconds)); }

// The snapshot's age in whole seconds (truncated, held at the largest 64-bit
// count when it does not fit), or nothing when it is at most maxAge old
// (a snapshot from the future included).
std::optional<std::int64_t> staleAge(std::int64_t snapshotAt, Date now, std::chrono::seconds maxAge) {
    const std::int64_t nowSeconds = toUnixSecondsFloor(now);
    const bool hasFraction = now.time_since_epoch() % std::chrono::seconds(1) != Date::duration::zero();
    std::int64_t age = 0;
    if (__builtin_sub_overflow(nowSeconds, snapshotAt, &age)) {
        // Out of range only at the far ends: far in the past when snapshotAt
        // is negative, far in the future otherwise.
        if (snapshotAt > 0) return std::nullopt;
        return std::numeric_limits<std::int64_t>::max();
    }
    if (age > maxAge.count() || (age == maxAge.count() && hasFraction)) return age;
    return std::nullopt;
}

std::set<std::string> hostSet(const std::vector<std::string>& hosts) {
    std::set<std::string> set;
    for (const auto& host : hosts) set.insert(OpenTabsLoader::normalizedHost(host));
    return set;
}

template <class Record>
std::optional<Record> readRecord(const std::filesystem::path& path) {
    const auto content = files::readFile(path, kMaxFileBytes);
    if (!content) return std::nullopt;
    auto record = plainJSONDecoder().decode<Record>(*content);
    if (!record) return std::nullopt;
    return std::move(*record);
}

TabEntry tabEntry(DetailSnapshot::SnapshotTab&& tab) {
    TabEntry entry;
    entry.tabId = std::move(tab.tabId);
    entry.browser = std::move(tab.browser);
    entry.profile = std::move(tab.profile);
    entry.host = std::move(tab.host);
    entry.url = std::move(tab.url);
    entry.title = std::move(tab.title);
    if (tab.openedAt) entry.openedAt = instant(*tab.openedAt);
    entry.windowId = tab.windowId;
    // Only the exact word counts as confirmed; anything else is a guess.
    entry.fidelity = tab.fidelity == "confirmed" ? TabEntry::Fidelity::confirmed : TabEntry::Fidelity::approx;
    return entry;
}

}  // namespace

std::string OpenTabsLoader::normalizedHost(std::string_view host) {
    std::string lower = PolicyText::lowercased(host);
    if (lower.starts_with("www.")) lower.erase(0, 4);
    return lower;
}

std::optional<OpenTabsLoader::Snapshot> OpenTabsLoader::load(const Clock& clock) {
    auto file = readRecord<OpenTabsSnapshot>(OpenTabsSnapshot::path());
    if (!file) return std::nullopt;
    if (const auto age = staleAge(file->snapshotAt, clock.now(), kMaxAge)) {
        logger().info("open_tabs.json is stale (" + std::to_string(*age) + "s); ignoring");
        return std::nullopt;
    }
    Snapshot snapshot;
    snapshot.snapshotAt = instant(file->snapshotAt);
    snapshot.openHosts = hostSet(file->openHosts);
    snapshot.todayHosts = hostSet(file->todayHosts);
    snapshot.recent30mHosts = hostSet(file->recent30mHosts);
    snapshot.fdaBlocked = file->fdaBlocked.value_or(false);
    snapshot.incomplete = file->incomplete.value_or(false);
    return snapshot;
}

std::optional<OpenTabsLoader::DetailedSnapshot> OpenTabsLoader::loadDetailed(const Clock& clock) {
    auto file = readRecord<DetailSnapshot>(DetailSnapshot::path());
    if (!file) return std::nullopt;
    if (const auto age = staleAge(file->snapshotAt, clock.now(), kMaxAge)) {
        logger().info("open_tabs_detail.json is stale (" + std::to_string(*age) + "s); ignoring");
        return std::nullopt;
    }
    DetailedSnapshot snapshot;
    snapshot.snapshotAt = instant(file->snapshotAt);
    snapshot.tabs.reserve(file->tabs.size());
    for (auto& tab : file->tabs) snapshot.tabs.push_back(tabEntry(std::move(tab)));
    snapshot.fdaBlocked = file->fdaBlocked.value_or(false);
    return snapshot;
}

}  // namespace mirelane
