#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mirelaned/protections/RefreshWorkers.h"

namespace mirelane {

class OpLog;
class SerialQueue;
class SysextProbe;
class SystemExtensions;
class Timer;
struct AvailableUpdate;
struct SysextProperties;

// One of the two system extensions, as every map and log line of the version
// tracking names it.
struct SysextRow {
    std::string_view key;           // "Siftwall" or "Execwarden"
    std::string_view identifier;    // the extension's bundle identifier
    std::string_view bundleFolder;  // the bundle's folder name
    std::string_view stateFile;     // the extension's own state file in the support folder
};

// Always processed in this order.
inline constexpr std::array<SysextRow, 2> kSysextTable{{
    {"Siftwall", "local.mirelane.mac.Siftwall", "local.mirelane.mac.Siftwall.systemextension", "filter-state.json"},
    {"Execwarden", "local.mirelane.mac.Execwarden", "local.mirelane.mac.Execwarden.systemextension",
     "es-state.json"},
}};

// Which versions of the two system extensions run, and whether they lag the
// copies inside the installed app. The system keeps running an old extension
// until the user approves its replacement, so after a silent update the
// protections may be older than the app.
//
// It keeps, for the process, the functional versions (Info.plist key
// "MLFunctionalVersion") of the running extensions, read every 30 s through
// the properties probe with the extension tool's listing as fallback, and the
// last state text logged per extension. Both maps are guarded by one mutex,
// held only to copy, compare or update them; readers work on copies. The
// other readers (state files, Info.plists, the manifest) are best effort and
// never fail: what cannot be read is left out.
class SysextVersions {
public:
    // The build (CFBundleVersion) and functional version of an extension's
    // copy inside the app.
    struct BundledInfo {
        std::int64_t build = 0;
        std::optional<std::string> functional;
        bool operator==(const BundledInfo&) const = default;
    };
    using VersionMap = std::map<std::string, std::string>;
    using BuildMap = std::map<std::string, std::int64_t>;

    struct Timing {
        std::chrono::milliseconds probeTimeout{2000};  // one properties request
        std::chrono::milliseconds probePause{500};     // between two attempts
        std::chrono::seconds listingLimit{30};         // the listing fallback
    };
    struct Dependencies {
        SystemExtensions& extensions;
        SysextProbe& probe;
        OpLog* opLog = nullptr;  // default: OpLog::shared()
        Timing timing{};
    };

    explicit SysextVersions(Dependencies deps);
    // Stops the refresh timer, cuts the pauses of refreshes in flight short
    // and waits for them.
    ~SysextVersions();
    SysextVersions(const SysextVersions&) = delete;
    SysextVersions& operator=(const SysextVersions&) = delete;

    // The instance start-up registered, read by the status snapshot and the
    // ping; none before (or in tests that set none).
    static SysextVersions* processWide();
    static void setProcessWide(SysextVersions* versions);

    // ---- The running functional versions.
    // Refreshes now and then every `interval` on a timer of its own; each
    // tick starts a refresh in the background and does not wait for one still
    // running. Once per instance.
    void startFunctionalVersionRefresh(std::chrono::milliseconds interval);
    // Per extension, in table order: up to three properties requests (a
    // pause between two), the state logged, the functional version of the
    // first enabled entry that is not being removed. When one extension gave
    // nothing, the listing fallback fills the gaps once after the last; then
    // the result is merged (the keys it lacks keep their values).
    void refreshFunctionalVersions();
    // The listing fallback: an extension counts when one line of the listing
    // holds its identifier followed by " (" and "[activated enabled]"; its
    // version comes from the newest Info.plist of its bundle under
    // /Library/SystemExtensions (entries taken in name order; a later one
    // replaces the kept one only when strictly newer).
    VersionMap runningSysextFunctionalVersionsViaShellout();
    // Logs "sysext-state <key>: <state>" when the state differs from the
    // one last logged for the key.
    void recordSysextState(std::string_view key, const std::vector<SysextProperties>& list);
    void mergeRunningFunctionalVersions(const VersionMap& result);
    // A copy of the running functional versions.
    VersionMap runningFunctionalVersions() const;
    // Waits for the refreshes started by the timer so far (tests).
    void waitForRefreshes();

    // ---- Comparisons.
    // The extensions inside the installed app (the platform's host bundle).
    std::map<std::string, BundledInfo> readBundledSysextVersions() const;
    // True when an extension of the app runs an older copy: by functional
    // version when both are known (the builds then do not count), else by the
    // build in its state file; an extension nothing is known of does not lag.
    bool sysextsLagBundle() const;
    // True while the confirmed flag exists and the extensions lag; a flag
    // whose extensions have caught up is removed (and that logged).
    bool isSysextApprovalPending();

    // ---- Readers without state.
    // "MLFunctionalVersion" of "<bundle>/Contents/Info.plist" when it is text.
    static std::optional<std::string> bundleFunctionalVersion(const std::filesystem::path& bundle);
    // "v=<short>/<build> enabled=<b> awaitingApproval=<b> uninstalling=<b>".
    static std::string describeSysextProperties(const SysextProperties& properties);
    // The last "/"-separated piece of each state file's "build" text.
    static BuildMap readRunningSysextBuilds();
    // The manifest's sysextBuilds (even empty) when present, else its
    // sysextBuild for both extensions, else nothing.
    static BuildMap expectedSysextBuilds(const AvailableUpdate& manifest);
    // "sysext-approval-confirmed.flag" in the support folder: an alert was
    // sent and the extensions had not caught up then.
    static std::filesystem::path confirmedFlagPath();
    // Creates (empty, atomically) or removes the flag; errors are ignored.
    static void setSysextApprovalConfirmedFlag(bool set);
    // Decimal digits with one optional leading "+" or "-", within 64 bits.
    static std::optional<std::int64_t> parseInteger(std::string_view text);
    // Dot-separated integers, empty pieces dropped and a missing piece
    // counting as 0: -1, 0 or 1, or nothing when a piece is not an integer.
    static std::optional<int> compareDottedVersions(std::string_view a, std::string_view b);

private:
    void diag(std::string_view text) const;
    // Waits `d` unless the instance is being destroyed (then false at once).
    bool pause(std::chrono::milliseconds d);
    void startRefresh();

    SystemExtensions& extensions_;
    SysextProbe& probe_;
    OpLog* opLog_;
    Timing timing_;

    // The two process-wide maps, guarded by functionalVersionsLock_.
    mutable std::mutex functionalVersionsLock_;
    VersionMap runningFunctionalVersions_;
    std::map<std::string, std::string> lastLoggedSysextState_;

    std::unique_ptr<SerialQueue> refreshQueue_;
    std::shared_ptr<Timer> functionalRefreshTimer_;
    RefreshWorkers refreshWorkers_;
};

}  // namespace mirelane
