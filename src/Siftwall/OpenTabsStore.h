#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// What the child is browsing, from the exec guard's open-tabs snapshot
// (open_tabs.json): the sites (apexes) open in a tab, visited today or in the
// last 30 minutes. The host verdict asks it before it carries out a category
// block in Safari or Chrome. It reads the file on the queries themselves, at
// most once every 5 s, and re-reads it only when its modification time moved.
// Missing, old, empty or incomplete data never waives a block.
class OpenTabsStore {
public:
    static constexpr std::chrono::seconds kReloadInterval{5};
    static constexpr double kFreshnessSeconds = 300;

    // The one store of the process, on Application Support/Mirelane/open_tabs.json.
    static OpenTabsStore& shared();

    OpenTabsStore(std::filesystem::path file, const Clock& clock);
    OpenTabsStore(const OpenTabsStore&) = delete;
    OpenTabsStore& operator=(const OpenTabsStore&) = delete;

    // Examines the file when the last examination is 5 s old or more, and
    // re-reads it when its modification time changed.
    void reloadIfNeeded();
    // Whether a snapshot at most 300 s old is loaded.
    bool hasFreshSnapshot();
    // False only when a fresh, non-empty snapshot accounts neither for the
    // host nor for any parent domain of it.
    bool isAllowedByOpenTabs(std::string_view host);

    // The reload line's age: whole seconds from the snapshot time to now,
    // towards zero, saturated at the limits of a 64-bit integer.
    static std::int64_t snapshotAgeSeconds(double snapshotAt, double now);

private:
    bool freshLocked(Date now) const;

    std::filesystem::path file_;
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::unordered_set<std::string> allowedApexes_;  // guarded by mutex_
    double lastMtime_ = 0;                          // guarded by mutex_
    std::optional<double> lastSnapshotAt_;          // guarded by mutex_ (Unix seconds)
    std::optional<Date> lastReloadCheck_;           // guarded by mutex_; none = the distant past
};

}  // namespace mirelane
