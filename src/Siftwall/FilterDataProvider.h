#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "MirelanePlatform/FlowSource.h"
#include "MirelanePlatform/NotifyCenter.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "Siftwall/DomainIndex.h"
#include "Siftwall/DomainVisits.h"
#include "Siftwall/QuicInitial.h"
#include "Siftwall/ServerName.h"

namespace mirelane {

class AppGroup;
class CodeSigning;
class OpenTabsStore;
struct TimedVisit;

// A set of texts probed with a string_view without a copy.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The policy the filter enforces: one immutable value, built whole by a
// successful load and swapped in at once, so a flow never sees half of one
// policy and half of the next.
struct FilterPolicySnapshot {
    TextSet blockedDomains;     // as written
    TextSet blockedCategories;  // as written
    TextSet blockedAppTeamIds;  // as written
    TextSet allowedDomains;     // lower-cased
    bool competitionMode = false;
    bool dormantMode = false;  // enforcement paused: every new flow is allowed
    // The active built-in lists: the policy's own, else the shared defaults.
    TextSet safeSearchBypassDomains;
    TextSet gamingSiteDomains;
    std::vector<std::string> browserAppNames;
    // Server blocklists: category (the file name as spelled) to its domains.
    std::map<std::string, TextSet> serverBlocklists;
    // Over the lists above; rebuilt by buildDomainIndex() once they are
    // complete (a copy builds its own).
    DomainIndex domainIndex;

    FilterPolicySnapshot() = default;
    FilterPolicySnapshot(const FilterPolicySnapshot& other);
    FilterPolicySnapshot(FilterPolicySnapshot&&) = default;
    FilterPolicySnapshot& operator=(const FilterPolicySnapshot&) = delete;
    FilterPolicySnapshot& operator=(FilterPolicySnapshot&&) = default;

    // Nothing blocked, the built-in lists: the policy before any load.
    static std::shared_ptr<const FilterPolicySnapshot> initial();
    // The number of domains over all server blocklists.
    std::size_t serverListDomainCount() const;
    // Indexes the lists as they are now.
    void buildDomainIndex();
};

// The signing identity of the process behind a flow. The display name is
// that of the app its signature names (appNameOfSigner): a program that is
// merely named like a browser has none.
struct CodeInfo {
    std::optional<std::string> teamId;
    std::optional<std::string> displayName;
    std::optional<std::string> signingId;
    // A user's (not root's) process whose program not even root can open:
    // its path. Nothing tells what it is.
    std::optional<std::string> unreadProgram;
    bool operator==(const CodeInfo&) const = default;
};

// One flow under watch.
struct TrackedFlow {
    std::optional<std::string> host;  // none for a flow watched for its server name
    CodeInfo codeInfo;
    std::uint64_t decidedEpoch = 0;  // policy epoch of the last verdict
    Date createdAt;
    std::optional<Date> reevalStartAt;
    std::int64_t bigChunkCount = 0;
    bool bulkChecked = false;
    // A flow whose name is pending: its first bytes so far (TCP), or the
    // pieces of its ClientHello (QUIC). For plain HTTP: the bytes of the
    // part not yet whole, which starts at `httpPartAt` in the stream.
    std::string pendingBytes;
    QuicHello quicHello;
    // Plain HTTP is read part by part, every request of it judged, for as
    // long as its bytes are shown.
    bool readingHttp = false;
    bool httpNamed = false;  // its first named request was counted
    HttpReading http;
    std::uint64_t httpPartAt = 0;
    // Let go before its name was read: what it sends next is refused.
    bool refused = false;
};

// The content filter. It loads the daemon's policy.json and the server
// blocklists, reloads them on the policy-changed notification and on a
// 5-second poll of their modification times, answers the system's flows, and
// reports its health every 30 seconds in the shared file log and in
// filter-state.json.
//
// Threads: flow calls come one at a time from the flow source; loads come from
// the start, the notification queue and the poll queue and run one at a time;
// the heartbeat runs on its own queue. The policy is an immutable snapshot;
// the counters are atomics; the last-flow and last-block values sit under a
// small lock; `trackedFlows` and `policyEpoch` under `sniLock`. The heartbeat
// copies what it needs and never holds a lock a flow call waits on for more
// than that copy.
class FilterDataProvider final : public FlowProvider, public std::enable_shared_from_this<FilterDataProvider> {
public:
    static constexpr std::string_view kPolicyChangedNotification = "local.mirelane.policy.changed";
    static constexpr std::size_t kTrackedFlowsCap = 4000;
    // A flow still waiting for its server name this long after it began is
    // refused and forgotten.
    static constexpr std::chrono::seconds kUndecidedFlowLimit{60};
    static constexpr std::size_t kStateSampleSize = 50;

    struct Timings {
        std::chrono::milliseconds heartbeatFirst{1000};
        std::chrono::milliseconds heartbeatInterval{30000};
        std::chrono::milliseconds pollFirst{5000};
        std::chrono::milliseconds pollInterval{5000};
        std::chrono::milliseconds visitFlushFirst{30000};
        std::chrono::milliseconds visitFlushInterval{30000};
    };

    struct Environment {
        const Clock* clock = nullptr;  // the system clock when none
        FlowSource* flowSource = nullptr;
        NotifyCenter* notifyCenter = nullptr;
        const AppGroup* appGroup = nullptr;  // none: no app-group container
        const CodeSigning* codeSigning = nullptr;  // none: no app has an identity
        OpenTabsStore* openTabs = nullptr;        // the shared store when none
        // The build identity; a missing part reads "?".
        std::optional<std::string> shortVersion;
        std::optional<std::string> bundleVersion;
        Timings timings;
        // Also print the info and error lines of the system log on standard
        // error (a program run in the foreground).
        bool mirrorLogToStandardError = false;
        Dispatcher* dispatcher = nullptr;  // the shared dispatcher when none
        // The shared file log's line writer: (message, function name). The
        // shared file log (mllog) when none.
        std::function<void(const std::string&, std::string_view)> fileLog;
    };

    // The program's build identity: "1.0.1" and "421".
    static Environment withBuildIdentity(Environment env);

    static std::shared_ptr<FilterDataProvider> make(Environment env);
    ~FilterDataProvider() override;
    FilterDataProvider(const FilterDataProvider&) = delete;
    FilterDataProvider& operator=(const FilterDataProvider&) = delete;

    // --- The system's entry points ---
    void startFilter(StartCompletion completion) override;
    void stopFilter(FilterStopReason reason, std::function<void()> completion) override;
    NewFlowVerdict handleNewFlow(const Flow& flow) override;
    DataVerdict handleOutboundData(const Flow& flow, std::uint64_t offset,
                                   std::span<const std::uint8_t> bytes) override;
    DataVerdict handleOutboundDataComplete(const Flow& flow) override;
    void flowRefusedBySource(const Flow& flow, std::string_view why) override;
    bool refusesSomeHolder() override;
    bool refusesHolder(std::span<const std::uint8_t> auditToken) override;

    // The ten local-service rules of the filter settings (multicast DNS, SSDP,
    // LLMNR, link-local), which never reach the filter.
    static std::vector<FilterRule> localTrafficRules();

    // --- Policy loading ---
    // Reads policy.json (the support folder first, then the app-group
    // container) and the blocklists beside it; on success swaps in the new
    // policy, empties the code-signing cache and advances the epoch. A load
    // that fails changes nothing.
    void loadPolicy();
    // The server blocklists of `folder`/blocklists.
    static std::map<std::string, TextSet> loadServerBlocklists(const std::filesystem::path& folder);
    void startPolicyReloadPoll();
    void checkPolicyResourceMtime();

    // --- Binding ---
    // The system restarts the provider when its configuration is saved or
    // removed: a started filter reads the bind epoch again and reports it in
    // a heartbeat at once.
    void filterConfigurationChanged();

    // --- Health ---
    void startHeartbeat();
    void emitHeartbeat();
    void writeFilterState(const std::string& shortVersion, const std::string& bundleVersion);
    void pruneTrackedFlows();
    // The heartbeat line (without the log's own prefix).
    std::string heartbeatLine(const std::string& shortVersion, const std::string& bundleVersion) const;

    // --- Flow decisions ---
    // Whether a connection to `host` may go on (context "newFlow", "sni" or
    // "reeval"); logs, counts and records the decision.
    bool shouldAllowHost(const std::string& host, const CodeInfo& codeInfo, std::string_view context);
    bool isBlockedBySpecificity(std::string_view host) const;
    std::vector<std::pair<std::string, std::string>> categoryMatches(std::string_view host) const;
    bool shouldTrackHost(std::string_view host) const;
    // The flow's source app, through a cache of at most 500 tokens.
    CodeInfo codeInfo(const Flow& flow);
    // Empties that cache when the signer table changed since the last look
    // (the policy poll looks every 5 seconds): an app's identity is the
    // table's, not what it said when first cached.
    void checkSignerTable();
    static CodeInfo codeSigningInfo(const CodeSigning* signing, std::span<const std::uint8_t> auditToken);
    void trackFlow(const Flow& flow, const std::optional<std::string>& host, const CodeInfo& codeInfo);
    // The bytes of a plain HTTP flow (port 80), read part by part.
    DataVerdict readHttpStream(const Flow& flow, const TrackedFlow& entry, std::uint64_t offset,
                               std::span<const std::uint8_t> bytes);
    // Whether the app's Team ID is blocked (nothing logged). A user's
    // program that cannot be read is refused while any app is blocked, as a
    // name that cannot be read is: it may be any of them.
    static bool isBlockedTeam(const CodeInfo& info, const FilterPolicySnapshot& policy) {
        if (info.unreadProgram) return !policy.blockedAppTeamIds.empty();
        return info.teamId && policy.blockedAppTeamIds.contains(*info.teamId);
    }
    // Whether the app's Team ID is blocked; logs and records the block.
    bool isBlockedApp(const CodeInfo& info, const FilterPolicySnapshot& policy);
    // A flow whose process the source could not find, shown with the
    // programs its user runs: whether one of them is an app the policy
    // blocks (the flow is then refused, as that app's would be).
    bool mayBeBlockedApp(const Flow& flow, const FilterPolicySnapshot& policy);
    // Where the flow source can end flows (its later packets would not be
    // shown), the watched flows are decided again as soon as a policy loads,
    // and those it now blocks are ended.
    void reevaluateTrackedFlows();
    // Stores what a flow has of its server name so far; false (nothing
    // stored) when it would be one flow too many waiting for its name.
    bool keepWaiting(const std::string& flowId, const std::function<void(TrackedFlow&)>& store);

    // --- Visits ---
    // Sites never counted: the product's own.
    static constexpr std::array<std::string_view, 1> kVisitExclusionDomains{"mirelane.app"};
    void startVisitPersistence();
    void recordVisit(const std::string& host);
    void flushVisits();
    void restoreVisits();
    struct VisitTables {
        std::string day;
        std::map<std::string, std::int64_t> counts;
        std::vector<TimedVisit> recent;
    };
    VisitTables visitTables() const;

    // Tests and benchmarks: puts a policy in force as a load would (its
    // domain index built afresh).
    void replacePolicyForTesting(FilterPolicySnapshot policy);

    // --- State, for the heartbeat and tests ---
    std::shared_ptr<const FilterPolicySnapshot> policy() const;
    std::uint64_t policyEpoch() const;
    double lastPolicyResourceMtime() const { return lastPolicyResourceMtime_.load(); }
    std::size_t trackedFlowCount() const;
    std::size_t codeInfoCacheCount() const;
    std::optional<std::string> bindEpoch() const;
    std::optional<Date> policyLoadedAt() const;
    bool heartbeatRunning() const;
    bool policyPollRunning() const;

    struct Counters {
        std::atomic<std::int64_t> flowsTotal{0};
        std::atomic<std::int64_t> blocksTotal{0};
        std::atomic<std::int64_t> sniSniffsAttempted{0};
        std::atomic<std::int64_t> sniSniffsResolved{0};
        std::atomic<std::int64_t> bulkEscapesTotal{0};
        std::atomic<std::int64_t> nonBrowserAllowsTotal{0};
        std::atomic<std::int64_t> nonCategoryAllowsTotal{0};
    };
    Counters& counters() { return counters_; }

    // The last flow and the last counted block.
    struct LastSeen {
        std::optional<Date> lastFlowAt;
        std::optional<std::string> lastFlowHost;
        std::optional<Date> lastBlockedAt;
        std::optional<std::string> lastBlockedHost;
    };
    LastSeen lastSeen() const;
    void noteFlow(Date at, std::string host);
    void noteBlock(Date at, std::string host);
    // A server name read from a flow's bytes becomes the last flow's host.
    void noteFlowHost(std::string host);

    const Clock& clock() const { return *clock_; }

    static constexpr int kConnectionLinesPerMinute = 20;

private:
    explicit FilterDataProvider(Environment env);
    void filterSettingsApplied(std::optional<std::string> error, const std::string& shortVersion,
                               const std::string& bundleVersion, const StartCompletion& completion);
    void logInfo(std::string_view text) const;
    void logError(std::string_view text) const;
    // The lines said of single connections (a new flow, its server's name,
    // an allow-list override). Thousands of connections a minute are
    // ordinary, and journald keeps debug lines: the first
    // kConnectionLinesPerMinute of each minute are written, and the next
    // line written says how many were left out before it (the heartbeat
    // counts every flow).
    void logDebug(std::string_view text) const;
    std::string shortVersionText() const;
    std::string bundleVersionText() const;
    void fileLog(const std::string& message, std::string_view function,
                 std::optional<uid_t> causedBy = std::nullopt) const;
    OpenTabsStore& openTabs() const;
    void recordWouldHaveBlocked(const std::string& host, const std::string& category, Date now) const;

    Environment env_;
    const Clock* clock_;
    struct ConnectionLines {
        std::optional<MonoTime> minuteBegun;
        int written = 0;
        std::uint64_t leftOut = 0;
    };
    mutable std::mutex connectionLinesMutex_;
    mutable ConnectionLines connectionLines_;  // guarded by connectionLinesMutex_
    // Queues before what runs on them, so that they outlive it.
    std::unique_ptr<SerialQueue> notifyQueue_;
    std::unique_ptr<SerialQueue> heartbeatQueue_;
    std::unique_ptr<SerialQueue> pollQueue_;
    std::unique_ptr<SerialQueue> flushQueue_;

    mutable std::mutex policyMutex_;
    std::shared_ptr<const FilterPolicySnapshot> policy_;  // guarded by policyMutex_
    std::mutex loadMutex_;                               // one load at a time
    std::atomic<double> lastPolicyResourceMtime_{0};

    // When a refusal of a flow whose program was not found was last
    // logged, for each user.
    std::mutex unfoundLogMutex_;
    std::unordered_map<std::uint32_t, Date> unfoundLoggedAt_;  // guarded by unfoundLogMutex_
    mutable std::mutex codeInfoMutex_;
    std::unordered_map<std::string, CodeInfo> codeInfoCache_;  // audit-token bytes → identity
    std::optional<std::uint64_t> signerGeneration_;           // guarded by codeInfoMutex_

    Counters counters_;
    mutable std::mutex lastSeenMutex_;
    LastSeen lastSeen_;                      // guarded by lastSeenMutex_
    std::optional<Date> policyLoadedAt_;     // guarded by lastSeenMutex_
    std::optional<std::string> bindEpoch_;   // guarded by lastSeenMutex_

    mutable std::mutex sniLock_;
    std::unordered_map<std::string, TrackedFlow> trackedFlows_;  // guarded by sniLock_
    std::uint64_t policyEpoch_ = 0;                              // guarded by sniLock_

    std::mutex allowOverrideMutex_;
    TextSet allowOverrideLogged_;  // guarded by allowOverrideMutex_; lower-cased hosts

    // The visit tables, under one lock; a flush copies them under it.
    mutable std::mutex visitMutex_;
    std::map<std::string, std::int64_t> visitCounts_;          // guarded by visitMutex_
    std::unordered_map<std::string, double> recentVisits_;     // guarded by visitMutex_; Unix seconds
    double visitDedupeWindow_ = 60;
    std::string visitDay_;                                     // guarded by visitMutex_
    std::vector<TimedVisit> recentVisitTimeline_;              // guarded by visitMutex_

    mutable std::mutex timersMutex_;
    std::shared_ptr<Timer> heartbeatTimer_;         // guarded by timersMutex_
    std::shared_ptr<Timer> policyReloadPollTimer_;  // guarded by timersMutex_
    std::shared_ptr<Timer> flushTimer_;             // guarded by timersMutex_
    std::unique_ptr<NotifyCenter::Observation> policyObservation_;
    std::unique_ptr<NotifyCenter::Observation> configurationObservation_;
};

// The newest modification time (seconds since 1970) of the support folder's
// policy.json and blocklists/*.json; 0 when none can be read.
double newestPolicyResourceMtime();

}  // namespace mirelane
