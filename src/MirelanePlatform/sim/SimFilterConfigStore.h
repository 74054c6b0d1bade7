#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "MirelanePlatform/FilterConfigStore.h"
#include "MirelanePlatform/sim/DelayedDeliveries.h"

namespace mirelane {

class NotifyCenter;

// The filter configuration's store simulated. The saved configuration lives
// in "filterconfig-store.json" of the sim folder (under a sandbox root; in
// memory on the real root), so the app, a test client and a shell user see
// the same one. Answers arrive on a thread of the sim's.
//
// Tests script the answers in memory; a shell user scripts them in
// "<root>/var/db/mirelane/sim/filterconfig.json", read at each call, whose
// members (each optional) override the in-memory ones:
//   "save":        "allow" or "deny" (the user's answer to the system prompt)
//   "denyCode":    the denial's code (5, permission denied, by default)
//   "denyText":    its description
//   "loadError":   {"code", "text"}: loads fail so
//   "removeError": {"code", "text"}: removals fail so
//   "delayMs":     how long every answer waits
// As the system does, a refused save still leaves the configuration in the
// preferences; a removal with nothing saved fails with code 1 (invalid).
// A save that was allowed and a removal that succeeded post
// FilterConfigStore::kChangedNotification. What the sim did is appended to
// filterconfig.log beside the script.
class SimFilterConfigStore final : public FilterConfigStore {
public:
    struct Script {
        bool denySave = false;
        PlatformError denial{kFilterErrorDomain, filtercode::configurationPermissionDenied, "permission denied"};
        std::optional<PlatformError> loadError;
        std::optional<PlatformError> removeError;
        std::chrono::milliseconds delay{0};
    };

    static constexpr const char* kFacility = "filterconfig";

    // `notifyCenter` (which must outlive the store) carries the change
    // notice; none: nothing is posted.
    explicit SimFilterConfigStore(NotifyCenter* notifyCenter = nullptr);
    // Answers still waiting for their delay are dropped.
    ~SimFilterConfigStore() override;

    void load(LoadDone done) override;
    void save(const FilterConfig& config, Done done) override;
    void remove(Done done) override;

    void setScript(Script script);
    // The saved configuration, and setting it directly (tests).
    std::optional<FilterConfig> stored() const;
    void setStored(std::optional<FilterConfig> config);
    // <root>/var/db/mirelane/sim/filterconfig-store.json
    static std::filesystem::path storePath();

    int loadCount() const { return loads_.load(); }
    int saveCount() const { return saves_.load(); }
    int removeCount() const { return removes_.load(); }
    // Waits until every answer already due has been delivered.
    void waitForDeliveries();

private:
    Script script() const;
    void deliver(std::chrono::milliseconds delay, std::function<void()> work);
    std::optional<FilterConfig> readStored() const;
    void writeStored(const std::optional<FilterConfig>& config);
    void announce();

    NotifyCenter* notifyCenter_;
    mutable std::mutex mutex_;
    Script script_;
    DelayedDeliveries deliveries_;
    mutable std::mutex storeMutex_;  // one change of the saved configuration at a time
    std::optional<FilterConfig> memoryStore_;
    std::atomic<int> loads_{0};
    std::atomic<int> saves_{0};
    std::atomic<int> removes_{0};
};

}  // namespace mirelane
