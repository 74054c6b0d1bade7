#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MirelaneApple/report/MLReport.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "mirelaned/activity/DwellSampler.h"

namespace mirelane {

class DaemonState;
class HostCategorizer;
class PolicyClient;
class ReportSending;
class RuleAckSending;
struct MirelaneEvent;
struct ScreenTimeStatusReport;

// The callbacks start-up hands the daemon's components and the handlers of
// the daemon's own repeating timers. Most turn a component's event into a
// report for the family's parents. Every callback returns at once: what it
// sends runs as a task on `tasks`; only a block event's de-duplication
// decision is taken before returning, on a serial queue of its own.
class DaemonCallbacks {
public:
    struct Dependencies {
        DaemonState& state;
        ReportSending& reportSender;
        HostCategorizer& hostCategorizer;
        PolicyClient& policyClient;
        // Whether the protections enforce yet (SystemProtections readiness).
        std::function<bool()> protectionsReady;
        // The report sender's summary-cache upload (blocking; run in a task).
        std::function<void()> uploadSummaryCache;
        // The report sender's screen-time status (blocking; run in a task).
        // Without it the status is sealed and sent here, with the same lifetime.
        std::function<void(const ScreenTimeStatusReport&, std::int64_t)> sendScreenTimeStatus;
        // The report sender's rule acknowledgement, for the protections-active
        // notice. Without it the notice goes out without the policy lines.
        RuleAckSending* ruleAcks = nullptr;
        // Where tasks run; the shared dispatcher when null.
        Dispatcher* tasks = nullptr;
        const Clock* clock = nullptr;  // default: Clock::system()
    };

    static constexpr std::chrono::seconds blockDedupWindow{300};
    // Block events of these categories (and of "category:..." ones) concern a
    // domain; all others concern an app.
    static const std::set<std::string, std::less<>>& domainEventCategories();

    explicit DaemonCallbacks(Dependencies deps);
    DaemonCallbacks(const DaemonCallbacks&) = delete;
    DaemonCallbacks& operator=(const DaemonCallbacks&) = delete;

    // ---- Component callbacks.
    void handleBlockEvent(const MirelaneEvent& event);
    void handleTimeLimitReached(const std::string& app, std::int64_t usedMinutes, std::int64_t limitMinutes);
    void handleScreenTimeStatus(const ScreenTimeStatusReport& report, std::int64_t ttlSeconds);
    void handleDwellThreshold(const std::string& host, std::int64_t minutes,
                              const std::optional<DwellSampler::HostCategory>& category,
                              const std::optional<std::string>& route);
    void handleVPNDetected(const std::string& owner);
    void handleDNSTampered(const std::vector<std::string>& services);

    // ---- Timer handlers.
    void summaryUploadTick();
    void policyPollTick();
    void protectionActivationWatchTick();

    // True, and the key remembered for 300 s, unless the key was let through
    // less than 300 s ago (the window is not extended by suppressed events).
    // Runs on the de-duplication queue.
    bool blockEventDedupAllows(const std::string& key);

    // The reason a block alert gives for an event's detail.
    static std::string blockReason(const std::optional<std::string>& target, const std::optional<std::string>& detail);
    // The notice to one parent that its pending commands are now enforced.
    static std::string protectionsActiveMessage(const std::optional<std::string>& deviceName,
                                                const std::vector<std::string>& summaries);

private:
    // Builds and sends a report to the whole roster; nothing without a device key.
    void sendParentReport(ReportData data, MLReport::ReportType type);
    void task(std::function<void()> work);

    Dependencies deps_;
    const Clock& clock_;
    Dispatcher& tasks_;
    SerialQueue blockDedupQueue_;
    std::map<std::string, Date> blockDedupExpiry_;  // only on blockDedupQueue_
};

}  // namespace mirelane
