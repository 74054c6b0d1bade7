#include "Siftwall/OpenTabsStore.h"

#include <sys/stat.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "MirelaneApple/activity/OpenTabsSnapshot.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxSnapshotBytes = 16ull << 20;

// The snapshot's hosts: open, then today, then the last 30 minutes. None
// when the file is not an open-tabs snapshot.
std::optional<std::pair<std::int64_t, std::vector<std::string>>> decodeSnapshot(std::string_view text) {
    auto file = plainJSONDecoder().decode<OpenTabsSnapshot>(text);
    if (!file) {
        SystemLog::log(LogLevel::error, "local.mirelane.mac.Siftwall", "filter",
                       "OpenTabsStore: open_tabs.json not read: " + file.error().text());
        return std::nullopt;
    }
    // A scan cut short by its bounds may have left out the very host asked
    // about: its lists are no data, and waive nothing.
    if (file->incomplete.value_or(false)) {
        SystemLog::log(LogLevel::info, "local.mirelane.mac.Siftwall", "filter",
                       "OpenTabsStore: open_tabs.json is incomplete; not used");
        return std::nullopt;
    }
    std::vector<std::string> hosts = std::move(file->openHosts);
    for (auto* list : {&file->todayHosts, &file->recent30mHosts})
        hosts.insert(hosts.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
    return std::pair{file->snapshotAt, std::move(hosts)};
}

double modificationTime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

OpenTabsStore& OpenTabsStore::shared() {
    static OpenTabsStore* store = new OpenTabsStore(OpenTabsSnapshot::path(), Clock::system());
    return *store;
}

OpenTabsStore::OpenTabsStore(std::filesystem::path file, const Clock& clock) : file_(std::move(file)), clock_(clock) {}

std::int64_t OpenTabsStore::snapshotAgeSeconds(double snapshotAt, double now) {
    const double age = std::trunc(now - snapshotAt);
    constexpr double kLimit = 9'223'372'036'854'774'784.0;  // the largest double below 2^63
    if (std::isnan(age)) return 0;
    if (age >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (age <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(age);
}

void OpenTabsStore::reloadIfNeeded() {
    const Date now = clock_.now();
    {
        std::lock_guard lock(mutex_);
        if (lastReloadCheck_ && now - *lastReloadCheck_ < kReloadInterval) return;
    }
    const double mtime = modificationTime(file_);
    {
        std::lock_guard lock(mutex_);
        lastReloadCheck_ = now;
        if (mtime == lastMtime_) return;
    }
    std::optional<std::pair<std::int64_t, std::vector<std::string>>> snapshot;
    if (auto text = files::readFile(file_, kMaxSnapshotBytes)) snapshot = decodeSnapshot(*text);
    if (!snapshot) {
        std::lock_guard lock(mutex_);
        lastMtime_ = mtime;
        allowedApexes_.clear();
        lastSnapshotAt_.reset();
        return;
    }
    std::unordered_set<std::string> apexes;
    const auto& [snapshotAt, hosts] = *snapshot;
    for (const auto& host : hosts) {
        std::string apex = PolicyText::lowercased(host);
        if (apex.starts_with("www.")) apex.erase(0, 4);
        apexes.insert(std::move(apex));
    }
    const std::size_t count = apexes.size();
    {
        std::lock_guard lock(mutex_);
        lastMtime_ = mtime;
        allowedApexes_ = std::move(apexes);
        lastSnapshotAt_ = static_cast<double>(snapshotAt);
    }
    SystemLog::log(LogLevel::info, "local.mirelane.mac.Siftwall", "filter",
                   "OpenTabsStore reloaded: " + std::to_string(count) + " apexes, snapshot age " +
                       std::to_string(snapshotAgeSeconds(static_cast<double>(snapshotAt),
                                                         toUnixSeconds(now))) +
                       "s");
}

bool OpenTabsStore::freshLocked(Date now) const {
    if (!lastSnapshotAt_) return false;
    return toUnixSeconds(now) - *lastSnapshotAt_ <= kFreshnessSeconds;
}

bool OpenTabsStore::hasFreshSnapshot() {
    reloadIfNeeded();
    const Date now = clock_.now();
    std::lock_guard lock(mutex_);
    return freshLocked(now);
}

bool OpenTabsStore::isAllowedByOpenTabs(std::string_view host) {
    reloadIfNeeded();
    const Date now = clock_.now();
    std::lock_guard lock(mutex_);
    if (!lastSnapshotAt_ || !freshLocked(now) || allowedApexes_.empty()) return true;
    const std::string lower = PolicyText::lowercased(host);
    if (allowedApexes_.contains(lower)) return true;
    std::vector<std::string_view> labels;
    std::string_view rest(lower);
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        const auto label = rest.substr(0, dot);
        if (!label.empty()) labels.push_back(label);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (labels.size() < 2) return false;
    for (std::size_t i = 1; i < labels.size(); ++i) {
        std::string suffix(labels[i]);
        for (std::size_t j = i + 1; j < labels.size(); ++j) {
            suffix += '.';
            suffix += labels[j];
        }
        if (allowedApexes_.contains(suffix)) return true;
    }
    return false;
}

}  // namespace mirelane
