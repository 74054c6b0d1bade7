#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirelanePlatform/FilterConfigStore.h"
#include "MirelanePlatform/PlatformSet.h"

namespace mirelane {

class Clock;
class DaemonClient;
class MainExecutor;

// The app's only owner of the network content filter's saved configuration:
// saving it enabled switches Siftwall on for the whole machine (and makes the
// system ask the user to allow it). It enables the filter, repairs it at
// launch, removes it at uninstall and forces a fresh binding of the running
// filter after an extension update; every save the user allows or denies is
// reported to the daemon's operation log as "content_filter_decision".
//
// Confined to its executor (the main thread): call every operation there;
// every completion and every change of the published fields happens there.
// Nothing blocks it: the store answers on its own threads, the heartbeat
// wait re-arms a timer. Two operations in flight are not serialised.
class ContentFilterManager : public std::enable_shared_from_this<ContentFilterManager> {
public:
    // The sources callers name in the decision record.
    static constexpr const char* kSourceLaunchSelfHeal = "launch_self_heal";
    static constexpr const char* kDescriptionFallback = "Mirelane Content Filter";
    static constexpr std::chrono::milliseconds kHeartbeatStep{250};
    static constexpr std::chrono::seconds kLaunchHeartbeatWait{3};

    struct Environment {
        std::shared_ptr<MainExecutor> executor;
        // The system's filter configuration; it outlives the manager.
        FilterConfigStore* store = nullptr;
        // The bind epoch request and the operation log; none: DaemonClient::shared().
        DaemonClient* daemonClient = nullptr;
        // The T_ times and the heartbeat wait's deadline; none: the system's.
        const Clock* clock = nullptr;
        // Whether the filter's heartbeat is fresh (the binding not required);
        // none: the probe of filter-state.json.
        std::function<bool()> filterHeartbeatFresh;
        // The bundle whose CFBundleName describes a new configuration; empty:
        // the main bundle.
        std::filesystem::path appBundle;
        // Runs refresh() once after creation, as the shared instance does.
        bool refreshOnCreate = true;
        // Where no saved configuration outlives the app (the installed
        // Linux system: the filter is a service that filters as soon as it
        // runs, and the store is simulated in one app's memory), a filter
        // whose heartbeat is fresh counts as enabled on refresh, as Details
        // shows it; otherwise only the saved flag counts.
        bool enabledWhileFilterRuns = false;
    };

    // Whether `kind`'s filter configuration is one no saved flag tells
    // (the Linux platform outside a sandbox root).
    static bool enabledWhileFilterRuns(PlatformKind kind);

    static std::shared_ptr<ContentFilterManager> create(Environment environment);
    // The app's one manager, created on first use (on the executor) from the
    // environment given to configureShared() and kept for the whole run;
    // without one it uses the platform set MIRELANE_PLATFORM names and the
    // shared daemon client's executor.
    static ContentFilterManager& shared();
    static bool configureShared(Environment environment);

    ContentFilterManager(const ContentFilterManager&) = delete;
    ContentFilterManager& operator=(const ContentFilterManager&) = delete;

    const std::shared_ptr<MainExecutor>& executor() const { return env_.executor; }

    // The published fields (read them on the executor).
    bool isEnabled() const { return isEnabled_; }
    bool isLoading() const { return isLoading_; }  // declared for the views; nothing changes it
    // Observers run on the executor after isEnabled was set.
    void observe(std::function<void(bool isEnabled)> observer);

    // Loads the configuration: isEnabled is its flag (false on a load error),
    // or a fresh heartbeat where the filter is enabled while it runs.
    void refresh(std::function<void()> done = {});
    // Saves the configuration enabled unless it already is (then no save and
    // no decision); `completion` gets whether the filter ended enabled. A
    // denied save is recorded and its configuration removed again.
    void enableFilterConfiguration(const std::string& source, std::function<void(bool)> completion);
    void enableFilterOnly(const std::string& source, std::function<void(bool)> completion);
    // The launch self-heal: an enabled configuration with a fresh heartbeat
    // (3 s, checked every 250 ms) is left alone; otherwise it is saved again.
    void ensureFilterEnabled(std::function<void()> done = {});
    // Removes the configuration; the filter errors 1 and 4 count as removed.
    void disable(std::function<void(std::expected<void, PlatformError>)> done);
    // disable, a new bind epoch from the daemon (5 s), enable: whether the
    // filter ended enabled.
    void recoverFilterBinding(const std::string& source, std::function<void(bool)> done);

    // Calls `done` with true once the heartbeat is fresh, or at the deadline
    // with one last check.
    void waitForFilterHeartbeat(std::chrono::nanoseconds timeout, std::function<void(bool)> done);
    // Posts "content_filter_decision" with the result, source, bind epoch and
    // (with an error) "nefilter_error"; returns at once.
    void recordFilterDecision(const std::string& result, const std::string& source,
                              const std::optional<PlatformError>& error);
    // The record's fields, as posted.
    static std::vector<std::pair<std::string, std::string>> decisionFields(const std::string& result,
                                                                          const std::string& source,
                                                                          const std::optional<PlatformError>& error);

private:
    explicit ContentFilterManager(Environment environment);
    void setEnabled(bool enabled);
    double unixNow() const;
    std::string description() const;
    DaemonClient& client() const;
    void heartbeatStep(std::chrono::nanoseconds deadline, std::function<void(bool)> done);

    Environment env_;
    bool isEnabled_ = false;
    bool isLoading_ = false;
    std::vector<std::function<void(bool)>> observers_;
};

}  // namespace mirelane
