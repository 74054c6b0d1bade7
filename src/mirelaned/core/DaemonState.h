#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MirelaneApple/api/DaemonStatus.h"
#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelaneApple/policy/PolicyRule.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelaneApple/report/DailySummaryReport.h"
#include "MirelaneApple/smp/SMPQueuePair.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "mirelaned/activity/OpenTabsLoader.h"
#include "mirelaned/core/LogID.h"
#include "mirelaned/enforcement/ServerBlocklists.h"

namespace mirelane {

class AppGroup;
class AppProcesses;
class ProcessHandle;
class TabCloser;
class ConsoleSession;
class ServiceManager;
class DaemonHealth;
class HardwareInfo;
class UserDirectory;
class NotifyCenter;
class OpLog;
class ProcessRunner;
class SystemProtections;
struct MLCommand;
class ProcessTracker;
class DwellSampler;
struct ScreenTimeStatusReport;

// The root daemon's central state: everything the daemon knows about the
// child, the parents, the rules, the protections' switches, the screen-time
// lockdown and the server link. Exactly one instance lives for the life of the
// process; every component holds a reference to it.
//
// Concurrency. The state has no queue of its own; it is used from the HTTP
// server's queue, the server link, timers and asynchronous tasks. Four locks:
//   - pendingLock guards pendingUnenforced and is never held with another lock;
//   - lockdownLock is held for the whole of each screen-time evaluation (it
//     serialises evaluations); it is taken before usageCacheLock, never after;
//   - usageCacheLock guards the usage cache (UsageCache below) and is held for
//     the whole of each usage computation;
//   - the state mutex guards every other field (Fields below). It is the
//     innermost lock: read() and update() hold it only while their function
//     runs, and that function must neither call back into the state nor do
//     I/O, nor take another lock.
// Lock order: editLock_ -> lockdownLock -> usageCacheLock -> (save serialisation) -> state
// mutex; lockdownLock -> (policy-file serialisation) -> state mutex. saveState() takes a snapshot of the fields under the state mutex and
// serialises its writes, so a save never mixes values of two moments and the
// file on disk always holds the latest snapshot written.
class DaemonState final {
public:
    // What the construction sequence talks to; tests replace the clock, the
    // process runner (for the account-name lookup) and the protections.
    struct Environment {
        const Clock* clock = nullptr;                   // default: Clock::system()
        ProcessRunner* processRunner = nullptr;         // default: ProcessRunner::shared()
        SystemProtections* systemProtections = nullptr; // default: SystemProtections::shared()
        DaemonHealth* health = nullptr;                 // default: DaemonHealth::shared()
        OpLog* opLog = nullptr;                         // default: OpLog::shared()
        // Where the policy-changed notification goes; none: not posted.
        NotifyCenter* notifyCenter = nullptr;
        // The app-group containers; none: no container copies.
        const AppGroup* appGroup = nullptr;
        // The running apps, for quitting blocked ones and the browser probes;
        // none: nothing is ever seen running. Must outlive the state.
        AppProcesses* appProcesses = nullptr;
        // Closes the tabs of hosts that are now blocked; none: no closing.
        std::shared_ptr<TabCloser> tabCloser;
        // The detailed open-tabs snapshot; none: close-on-block has no tabs.
        std::function<std::optional<OpenTabsLoader::DetailedSnapshot>()> loadDetailedTabs;
        // How often a timer armed for a wall-clock moment looks at the wall
        // clock again: it fires at most this long late after the clock jumps
        // or the machine sleeps.
        std::chrono::milliseconds wallClockRecheck{std::chrono::seconds(60)};
        // Who is at the screen; none: nobody can be told to be.
        const ConsoleSession* console = nullptr;
        // The account database; none: the C library's.
        const UserDirectory* users = nullptr;
        // The model name of the device; none: no model known ("Mac").
        const HardwareInfo* hardware = nullptr;
        // Opens the app on the child's lock screen; none: it is not opened.
        ServiceManager* serviceManager = nullptr;
    };

    // The default category rules seeded at every start.
    static constexpr std::array<std::string_view, 2> kDefaultCategories{"messaging", "socialmedia"};
    // The most entries pendingUnenforced holds.
    static constexpr std::size_t pendingUnenforcedCap = 100;

    // The fields guarded by the state mutex, in the order the daemon declares
    // them. Optional means the value may be absent.
    struct Fields {
        // The device's Ed25519 signing identity (device.key); none while the
        // daemon has no key.
        std::optional<KeyPair> keyPair;
        std::function<void()> onKeyExported;
        std::function<void()> onSetupCompleted;
        // The diagnostic-log identity, stored by start-up after construction.
        std::optional<LogID> logID;
        // "connecting", "connected" or "disconnected" (the server link).
        std::string connectionStatus = "disconnected";
        bool isSetupComplete = false;
        std::optional<std::string> kidName;
        std::optional<std::string> kidAccountUsername;
        std::optional<std::string> deviceName;
        std::vector<PolicyRule> rules;
        // Team IDs of the catalogue apps that app-block rules name.
        std::set<std::string> blockedApps;
        // The blocked domains of the last policy build.
        std::vector<std::string> cachedBlockedDomains;
        std::set<std::string> aiClassifiedAllowedDomains;
        std::optional<AvailableUpdate> availableUpdate;
        bool competitionMode = false;
        std::optional<Date> competitionModeExpiresAt;
        // Screen-time lockdown (changed by the evaluation under lockdownLock).
        bool lockdownActive = false;
        // What the lock holds for ("paused", "downtime" or "budget"), set
        // whenever an evaluation locks or keeps the lock; none while unlocked.
        std::optional<std::string> lockdownReason;
        // Whether the last evaluation's budget wanted the Mac locked: only
        // such a lock is held through a dip under the budget.
        bool budgetWantedLock = false;
        bool lockdownReasonWasPause = false;
        std::vector<std::int32_t> frozenPids;
        // The start time (milliseconds since 1970) of each frozen pid that had one.
        std::map<std::int32_t, std::int64_t> frozenStartTimes;
        std::optional<Date> lockdownStartedAt;
        std::optional<Date> restoredLockSince;
        std::optional<Date> screenTimeGrantUntil;
        std::int64_t screenTimeBonusMinutes = 0;
        std::optional<std::string> screenTimeBonusDay;  // "yyyy-MM-dd"
        std::vector<std::string> lockdownAllowlist;
        std::optional<Date> budgetUnderSince;
        std::optional<std::int64_t> lastEffectiveBudgetMinutes;
        bool budgetDipLogged = false;
        bool uninstallRequested = false;
        bool wasEnrolled = false;
        bool appOpenedForEnrollment = false;
        std::optional<bool> isMDMProfileBasedSetup;
        std::optional<std::string> lastOpenedBuild;
        std::set<std::string> timeLimitBlockedApps;
        std::optional<std::string> timeLimitExhaustedDay;
        // (app, minutes used today, daily limit in minutes)
        std::function<void(const std::string&, std::int64_t, std::int64_t)> onTimeLimitReached;
        // (report, time-to-live in seconds)
        std::function<void(const ScreenTimeStatusReport&, std::int64_t)> onScreenTimeStatus;
        std::function<void(Date)> onCompetitionModeStarted;
        std::function<void()> onCompetitionModeEnded;
        bool filterDebugDisarmed = false;
        bool esDebugDisarmed = false;
        bool dnsDebugDisarmed = false;
        bool chromePrefsDebugDisarmed = false;
        bool chromeRestartPending = false;
        std::optional<Date> chromeRestartPendingSince;
        std::optional<std::string> lastDisarmError;
        std::vector<DaemonParentInfo> pairedParents;
        // Public keys of the parents in the server's family roster.
        std::set<std::string> familyParents;
        // Parent public key -> that parent's relay queues (persisted as "queuePairs").
        std::map<std::string, SMPQueuePair> savedQueuePairs;
        std::optional<std::string> kidId;
        std::int64_t policyVersion = 0;
        // When this Mac last handed out a pairing code: new parents (and new
        // queues of known ones) are taken only for a while after it.
        // Persisted, so a restart during pairing keeps the window.
        std::optional<Date> pairingCodeShownAt;
        std::shared_ptr<ProcessTracker> processTracker;
        std::shared_ptr<DwellSampler> dwellSampler;
        // Category -> version of each server blocklist on disk.
        std::map<std::string, std::int64_t> blocklistVersions;
        std::shared_ptr<Timer> timeLimitTimer;
        std::shared_ptr<Timer> competitionExpiryTimer;
        std::shared_ptr<Timer> allowExpiryTimer;
        // The wall-clock moment allowExpiryTimer fires at.
        std::optional<Date> allowExpiryDeadline;
        int screenTimeHeartbeatTick = 0;
        std::set<std::string> gamingDomainCache;
        std::optional<Date> gamingDomainCacheMtime;
    };

    // The fields guarded by usageCacheLock.
    struct UsageCache {
        std::optional<std::map<std::string, std::int64_t>> usageCache;  // bundle id -> minutes
        Date usageCacheAt = Date::min();  // the distant past
        double usageCacheTTL = 20;        // seconds
        std::optional<std::string> lastUsageSourceKind;
        std::map<std::string, std::int64_t> usageHighWater;
        std::string usageHighWaterDay;
        std::optional<std::string> sessionTopupApp;
        std::int64_t sessionTopupBaselineMin = 0;
    };

    // The persisted part of the state: daemon-state.json.
    struct PersistedState {
        bool isSetupComplete = false;
        std::optional<std::string> kidName;
        std::optional<std::string> kidAccountUsername;
        std::optional<std::string> deviceName;
        std::vector<PolicyRule> rules;
        std::vector<DaemonParentInfo> pairedParents;
        std::optional<std::map<std::string, SMPQueuePair>> queuePairs;
        std::optional<std::vector<std::string>> familyParents;
        bool filterDebugDisarmed = false;
        bool esDebugDisarmed = false;
        bool dnsDebugDisarmed = false;
        bool chromePrefsDebugDisarmed = false;
        bool competitionMode = false;
        std::optional<Date> competitionModeExpiresAt;
        std::map<std::string, std::int64_t> blocklistVersions;
        std::optional<std::string> kidId;
        std::optional<std::int64_t> policyVersion;
        std::optional<std::vector<std::string>> aiClassifiedAllowedDomains;
        std::optional<bool> uninstallRequested;
        std::optional<bool> wasEnrolled;
        std::optional<bool> appOpenedForEnrollment;
        std::optional<std::string> lastOpenedBuild;
        std::optional<bool> isMDMProfileBasedSetup;
        std::optional<std::int64_t> screenTimeBonusMinutes;
        std::optional<std::string> screenTimeBonusDay;
        std::optional<Date> pairingCodeShownAt;
    };

    // The summary written for the app: coordination-state.json.
    struct CoordinationSnapshot {
        bool isSetupComplete = false;
        std::optional<bool> uninstallRequested;
        std::optional<bool> wasEnrolled;
        std::optional<bool> appOpenedForEnrollment;
        std::optional<std::string> kidName;
        std::optional<std::string> kidAccountUsername;
        bool isPaired = false;
        std::int64_t pairedParentCount = 0;
        std::vector<std::string> pairedParentDisplayNames;
        bool competitionMode = false;
        std::optional<Date> competitionModeExpiresAt;
        bool anyDebugDisarmed = false;
        std::string marketingVersion;
        std::string buildNumber;
        std::optional<bool> isMDMProfileBasedSetup;
        Date writtenAt{};
    };

    // Runs the construction sequence: device key, persisted state, migrations,
    // first derived values, coordination file. Cannot fail: every failure
    // inside is logged and replaced by a default.
    DaemonState();
    explicit DaemonState(Environment environment);
    // Nothing is saved; the state's timers are cancelled and a handler that is
    // running finishes first.
    ~DaemonState();
    DaemonState(const DaemonState&) = delete;
    DaemonState& operator=(const DaemonState&) = delete;

    // The instance start-up registered, for system callbacks that carry no
    // context of their own; none before start-up sets it.
    static DaemonState* processWide();
    static void setProcessWide(DaemonState* state);

    // Runs fn with the fields under the state mutex and returns its result.
    // fn must not call into the state, do I/O or take another lock.
    template <class F>
    auto read(F&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(static_cast<const Fields&>(fields_));
    }
    template <class F>
    auto update(F&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(fields_);
    }

    // Runs fn with the usage cache under usageCacheLock.
    template <class F>
    auto withUsageCache(F&& fn) {
        std::lock_guard lock(usageCacheLock);
        return std::forward<F>(fn)(usageCache_);
    }

    // The system protections (the process-wide instance unless a test gave one).
    SystemProtections& systemProtections() const { return *systemProtections_; }
    const Clock& clock() const { return *clock_; }

    // Serialises screen-time evaluations (see the class comment).
    std::mutex lockdownLock;
    // Guards UsageCache; taken after lockdownLock when both are held.
    std::mutex usageCacheLock;

    // Parent commands applied while the protections were not yet enforcing.
    // Appends the pair while fewer than 100 entries are held, else drops it.
    void recordPendingUnenforced(const std::string& requestedBy, const std::string& summary);
    // Takes every pending entry, oldest first, leaving none.
    std::vector<std::pair<std::string, std::string>> takePendingUnenforced();
    // How many entries are pending.
    std::size_t pendingUnenforcedCount();

    // The account's full name from the user directory, or none.
    std::optional<std::string> realName(const std::string& account) const;
    // The full name in the output of `dscl . -read /Users/<account> RealName`.
    static std::optional<std::string> parseRealName(const std::string& dsclOutput);

    // What a save that failed says: its reason, for "could not save state: <reason>".
    using SaveOutcome = std::expected<void, std::string>;
    // daemon-state.json: writes the persisted fields (then the coordination
    // file). A failure is logged (system log, and the operation log, so it
    // shows in mirelaned.log and the status record's recent errors) and
    // returned; the previous file stays whole.
    SaveOutcome saveState();
    // Reads and decodes daemon-state.json; none when missing or undecodable.
    // An undecodable (or unreadable) file is moved aside before the next save.
    std::optional<PersistedState> loadState();
    // coordination-state.json; never fails towards its caller.
    void saveCoordinationState();
    // The status record for local clients.
    DaemonStatus statusSnapshot();

    // The record of the current fields (no I/O).
    PersistedState makePersistedState() const;
    CoordinationSnapshot makeCoordinationSnapshot(Date writtenAt) const;

    // The state files.
    static std::filesystem::path stateFilePath();
    static std::filesystem::path coordinationFilePath();
    static std::filesystem::path deviceKeyPath();

    // ---- The extension policy files (enforcement/DaemonStatePolicyFiles.cpp).
    // The notification posted after every rewrite of the policy files.
    static constexpr std::string_view kPolicyChangedNotification = "local.mirelane.policy.changed";
    // The five browsers whose apps the Endpoint Security extension blocks.
    static constexpr std::array<std::string_view, 5> kBlockedBrowserBundleIds{
        "org.mozilla.firefox", "com.brave.Browser", "com.operasoftware.Opera", "company.thebrowser.Browser",
        "com.microsoft.edgemac"};
    // One build of the two policy files.
    struct PolicySyncPayload {
        std::string filterData;  // policy.json
        std::string esData;      // es_policy.json
        std::vector<std::string> blockedAppTeamIds;
        std::vector<std::string> blockedBrowserBundleIds;
        // The resolution both files were built from (lower case, ascending),
        // so that what the daemon explains or closes is what the filter does.
        std::vector<std::string> blockedDomains;
        std::vector<std::string> blockedCategories;
        std::vector<std::string> allowedDomains;
    };
    // Resolves the rules, the gaming window and the switches into both file
    // bodies. Replaces cachedBlockedDomains with the resolved blocked
    // domains, also when a body then fails to encode (no payload then).
    std::optional<PolicySyncPayload> makePolicySyncPayload();
    // Builds the payload and writes both files to the support folder (mode
    // 0644) and the app-group container, posts the policy-changed
    // notification whatever the writes achieved, and re-arms the allow-expiry
    // timer. Calls run one at a time, each building from the state as it is
    // at its turn, so an older build never replaces a newer file.
    void syncPolicyToDisk();
    // The game-site domains that a gaming window frees: the built-in list
    // united with blocklists/gaming.json, lower-cased; the file is read again
    // only when its modification time changes.
    std::set<std::string> gamingDomainSet();
    static std::filesystem::path gamingBlocklistPath();
    // The child account's uid from the user database; none when no name is
    // stored, the name is empty or no such account exists.
    std::optional<std::uint32_t> kidAccountUID() const;

    // The uid of the user at the screen; none while nobody is (or it cannot be told).
    std::optional<std::uint32_t> consoleUserUID() const;
    // That user's short name, or none.
    std::optional<std::string> consoleUserName() const;
    // The user whose front-app time accrues: the child while the child is at
    // the screen (or neither uid can be told), nobody while someone else is;
    // without a child account, whoever is at the screen.
    std::optional<std::string> trackedConsoleUser() const;

    // ---- Temporary allows (enforcement/DaemonStateRuleEdits.cpp).
    // Re-arms the one-shot timer for a second past the earliest future expiry
    // of an allow (sooner for a due run not yet made; none without either);
    // the timer runs expireTemporaryAllows().
    void scheduleAllowExpiryTimer();
    // Announces each allow that has expired (a diag line and a
    // "temp_allow_expired" event, once per rule id and expiry for the life of
    // the daemon; the rule stays stored), rewrites the policy files, then
    // quits the apps that are blocked again.
    void expireTemporaryAllows();

    // ---- Acting on what runs (enforcement/DaemonStateTermination.cpp).
    // Quits the running catalogue apps of blocked Team IDs (with a diag line
    // and a "terminate_blocked" event each), then the unapproved browsers.
    void terminateBlockedRunningApps();
    // SIGTERM to the app's first process, SIGKILL two seconds later when it
    // is still there; true when SIGTERM went out. Never signals pid 1 or less
    // or the daemon itself.
    bool terminateApp(const std::string& bundleId);
    // What close-on-block tests a host against, built fresh from the policy.
    struct BlockView {
        StringSet blockedDomains;
        StringSet allowedDomains;
        StringSet blockedCategories;
        // The server blocklists (the shared index; none: no lists).
        std::shared_ptr<const ServerBlocklists::Snapshot> serverLists;
        StringSet gamingSiteDomains;
    };
    BlockView makeBlockView();
    static bool isHostNowBlocked(const std::string& host, const BlockView& view);
    // Closes the open tabs whose host the policy now blocks (not in
    // competition mode or lockdown, and only with a fresh snapshot); the
    // closings run on their own, after this returns.
    void closeTabsNowBlocked();
    // The running-app lookups (none when the state was given none).
    AppProcesses* appProcesses() const { return appProcesses_; }

    // The daily screen-time budget: the minutes of the first switched-on
    // device rule with a time limit; none without one.
    std::optional<std::int64_t> deviceTimeLimitMinutes() const;
    void endCompetitionMode();

    // Runs fn holding the edit lock, for a change of several steps (rules,
    // save, policy files) that no rule edit or parent command may split. fn
    // may call the rule edits (the lock is re-entrant) but must not quit
    // apps, close tabs or evaluate screen time.
    template <class F>
    auto underEditLock(F&& fn) {
        std::lock_guard edit(editLock_);
        return std::forward<F>(fn)();
    }

    // ---- Parent commands (enforcement/DaemonStateCommands.cpp).
    // Turns one parent command into state: rules, blockedApps, the day's
    // bonus, competition mode; saves, rewrites the policy files and runs the
    // follow-ups (quitting blocked apps, closing blocked tabs, the screen-time
    // evaluation and status). A save that fails leaves the rules as they are
    // on disk. The changes run under the edit lock; the follow-ups after it
    // is released.
    //
    // A block leaves its target blocked: a switched-off block rule is
    // switched on, and what would keep the target open (its allows, an app's
    // time limit, a category window that frees it) gives way. A command that
    // could not change what is enforced is refused: nothing changes and the
    // result is the parent-facing sentence saying why (a block of an app no
    // rule can stop, an unblock of a category that is always blocked).
    std::optional<std::string> apply(const MLCommand& command);
    // Whether an app rule naming `appName` can act on anything: the catalogue
    // must know the app, and it must have a Team ID that may be blocked or
    // sites of its own. Unknown names, Team IDs and the system's own apps
    // (whose Team IDs are never blocked) cannot.
    enum class AppTargetFit { enforceable, unknownApp, systemApp };
    static AppTargetFit appTargetFit(std::string_view appName);
    // Stores the server's id of the child; a different one (none included)
    // starts the policy pull from version 0. Does not save.
    void setKidId(std::optional<std::string> kidId);
    // A pairing code was handed out now: stores the moment and saves.
    void notePairingCodeShown();

    // Rule edits (enforcement/DaemonStateRuleEdits.cpp). Each holds the edit
    // lock for its change, save and policy files, so edits from the local
    // API, the server link and the timers never interleave; blockedApps is
    // recomputed from the rules. An id
    // that names no rule changes nothing (the state is still saved). When the
    // save fails the edit is undone in memory (nothing stands that is not on
    // disk), the policy files are left as they were, and the failure returned.
    SaveOutcome addRule(PolicyRule rule);
    SaveOutcome setRuleEnabled(const std::string& id, bool enabled);
    SaveOutcome removeRule(const std::string& id);
    SaveOutcome removeRules(const std::function<bool(const PolicyRule&)>& predicate);
    // The rules an app unblock removes: the app's allow rules, and with no
    // expiry (a permanent unblock) its block rules too; names compared
    // without case.
    static bool matchesAppUnblock(const PolicyRule& rule, const std::string& appName, std::optional<Date> until);
    // Competition mode for `durationMinutes` from now (saturating; zero or a
    // negative value ends it at once), with its expiry timer.
    void startCompetitionMode(std::int64_t durationMinutes);
    // The debug switches of the family DNS resolvers and the browser's
    // managed preferences: flag, the layer's own action, save, policy files.
    void setDNSDebugDisarmed(bool disarmed);
    void setChromePrefsDebugDisarmed(bool disarmed);

    // Why a host is blocked or allowed, for diagnosis.
    struct DomainDecisionExplanation {
        std::string host;
        bool blocked = false;
        std::string verdict;
        std::optional<std::string> matchedSource;
        std::optional<std::string> matchedEntry;
        std::int64_t allowedBySpecificity = 0;
        std::int64_t blockedBySpecificity = 0;
        std::vector<std::string> blockedCategories;
        std::map<std::string, std::int64_t> serverBlocklistSizes;
        std::int64_t cachedBlockedDomainsCount = 0;
        std::vector<std::string> userBlockedDomains;
        std::vector<std::string> userAllowedDomains;
    };
    // Resolves the policy afresh (writing no file) and weighs the host against
    // it, the built-in game sites and the server blocklists.
    DomainDecisionExplanation explainDomain(const std::string& host);
    // The most specific entry of `set` covering the host: the host itself
    // (also in its canonical form, the labels joined with "."), then its
    // parent suffixes from the longest down to the last label alone. The
    // specificity is the entry's number of labels; (0, none) when nothing covers it.
    struct SpecificMatch {
        std::int64_t specificity = 0;
        std::optional<std::string> entry;
    };
    static SpecificMatch mostSpecificMatch(const StringSet& set, const std::string& host,
                                           const std::vector<std::string>& labels);
    static SpecificMatch mostSpecificMatch(const ServerBlocklists::Names& names, const std::string& host,
                                           const std::vector<std::string>& labels);
    // The server blocklists on disk (the shared index): file name without
    // ".json" -> its valid host names. Files that cannot be read or decoded,
    // and names that are not a category name ([a-z0-9_]+), have no list.
    static std::shared_ptr<const ServerBlocklists::Snapshot> serverBlocklists();

    // The effective policy in brief, as the policy-snapshot route and the
    // rule acknowledgements carry it.
    struct PolicySnapshot {
        std::vector<std::string> blockedApps;
        std::vector<std::string> blockedDomains;
        std::vector<std::string> blockedCategories;
        std::vector<std::string> allowedApps;
        std::vector<TimeLimitSummary> timeLimits;
        std::vector<std::string> autoCloseDomains;
    };
    // The rule set as the parent sees it (switched-off rules left out, as the
    // policy files leave them out); lists sorted by code point.
    PolicySnapshot policySnapshot();
    // Whether the policy already knows the host (whole-name, case-insensitive):
    // a few always-known hosts, any domain rule's target, the last resolved
    // blocked domains.
    bool isHostCoveredByRule(std::string_view host);
    // Whether a domain rule closes recreational pages on exactly this host.
    bool isAutoCloseRecreational(std::string_view host);

    // ---- The screen-time subsystem (screentime/).
    void scheduleCompetitionExpiryTimer();
    // A Chrome restart is pending until a Chrome started after it was asked
    // for runs (or Chrome does not run at all).
    bool isChromeRestartPending();
    bool isPauseActive() const;
    bool isDowntimeActive() const;
    // Why a lock in force holds now: "paused" over "downtime" over "budget";
    // "budget" only while a daily budget is set (a lock about to lift after
    // its pause or downtime went has no reason left: none).
    std::optional<std::string> lockdownReasonNow() const;
    // When the running downtime window ends; none without one (or with an
    // end time that is not "HH:mm").
    std::optional<Date> downtimeEndDate() const;
    std::int64_t bonusMinutesToday() const;
    // A daily limit or any enabled device block rule.
    bool isScreenTimeConfigured() const;
    // Per-app daily limits: a reached limit blocks the app's Team ID (in
    // timeLimitBlockedApps only) until the next local day.
    void checkTimeLimits();
    // The 60-second tick: limits, evaluation, the status every fifth tick.
    void screenTimeTick();
    std::optional<ScreenTimeStatusReport> screenTimeStatusReport();
    void sendPeriodicScreenTimeStatus();
    void sendScreenTimeStatusAfterExit(std::int64_t ttl);
    // The lockdown (screentime/DaemonStateLockdown.cpp). Entry and exit run
    // only inside an evaluation, under lockdownLock.
    static constexpr std::string_view kLockdownChangedNotification = "local.mirelane.lockdown.changed";
    static std::filesystem::path lockdownStatePath();
    void enterLockdown(const std::string& reason, std::uint32_t kidUID);
    void exitLockdown(const std::string& reason);
    void persistLockdownState();
    std::optional<Date> restoredLockdownStart() const;
    // The pids of this boot's file, each with its recorded start time.
    std::vector<std::pair<std::int32_t, std::optional<std::int64_t>>> frozenPidsFromPriorRun() const;
    void removeLockdownStateFile();
    void reconcileLockdownAtStartup();
    void launchLockdownOverlay(std::uint32_t uid);
    // The child's whole minutes per app today: the extension's snapshot when
    // it is usable, the front-app tracker otherwise; no app's figure goes
    // down during a day; cached for 20 seconds. (screentime/DaemonStateUsage.cpp)
    std::map<std::string, std::int64_t> appUsageMinutesToday();
    std::int64_t totalUsageMinutesToday();
    // The Mac's name as reports and the pairing code carry it: the child's
    // name followed by "'s " and the Mac's model name when a non-empty child
    // name is set, else the stored device name, else the host's name, else
    // "Mac". No side effect.
    std::string deviceDisplayName() const;
    // Re-evaluates budget, downtime, pause and grants (the console-user watch
    // and the 60-second tick call it).
    void evaluateScreenTime();
    // (Re)starts the 60-second screen-time tick.
    void startTimeLimitTimer();

    // The queue on which the state's own one-shot timers fire.
    SerialQueue& timerQueue() { return timerQueue_; }

private:
    void construct();
    void loadOrCreateDeviceKey();
    void applyPersisted(const PersistedState& persisted);
    void migrateWWWDomainRules();
    void dedupeRules();
    void resolveChildName();
    void seedDefaultCategoryRules();
    void rebuildBlockedApps();
    void purgeVPNDetectedEvents();
    void writeCoordinationFile();  // with saveMutex_ held
    // The boot time for the lockdown file (0 when unknown).
    std::int64_t currentBootTime() const;
    // SIGCONT to a pid the lockdown stopped: only to the process that started
    // at the recorded time; without one, only to a stopped process of the child.
    void continueProcess(std::int32_t pid, std::optional<std::int64_t> startMillis,
                         std::optional<std::uint32_t> kidUID);
    // A one-shot timer on timerQueue_ at the wall-clock moment `when` (at
    // once when it has passed);
    // none while the state is being destroyed.
    std::shared_ptr<Timer> scheduleAt(Date when, std::function<void()> handler);

    void scheduleKillFollowUp(std::shared_ptr<ProcessHandle> process);

    const Clock* clock_;
    ProcessRunner* processRunner_;
    SystemProtections* systemProtections_;
    DaemonHealth* health_;
    OpLog* opLog_;
    NotifyCenter* notifyCenter_;
    const AppGroup* appGroup_;
    AppProcesses* appProcesses_;
    std::shared_ptr<TabCloser> tabCloser_;
    std::function<std::optional<OpenTabsLoader::DetailedSnapshot>()> loadDetailedTabs_;
    std::chrono::milliseconds wallClockRecheck_;

    // Held by each rule edit and the expiry run for its whole sequence;
    // re-entrant, since an edit can nest in a larger one. Taken before every
    // other lock of the state; never held while tools run, signals go out or
    // tabs close.
    std::recursive_mutex editLock_;
    // The expired allows already announced: (rule id, expiry). Guarded by editLock_.
    std::set<std::pair<std::string, Date>> announcedExpiries_;
    // The pending SIGKILL follow-ups (their timers); a fired one is dropped
    // at the next scheduling.
    struct KillFollowUp {
        std::shared_ptr<Timer> timer;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex killFollowUpsMutex_;
    std::vector<KillFollowUp> killFollowUps_;
    const ConsoleSession* console_;
    const UserDirectory* users_;
    const HardwareInfo* hardware_;
    ServiceManager* serviceManager_;

    mutable std::mutex mutex_;
    Fields fields_;

    std::mutex pendingLock;
    std::vector<std::pair<std::string, std::string>> pendingUnenforced_;

    UsageCache usageCache_;

    // Serialises syncPolicyToDisk() calls; taken before mutex_ (and after
    // lockdownLock, under which lockdown changes rewrite the files).
    std::mutex policySyncMutex_;
    // Serialises saveState() and saveCoordinationState(); taken before mutex_.
    std::mutex saveMutex_;
    // daemon-state.json exists but could not be read or decoded: it is moved
    // aside before the next save overwrites it. Guarded by saveMutex_.
    bool moveAsideBeforeSave_ = false;
    // The encoded files, kept between saves so that each encodes into
    // memory already there. Guarded by saveMutex_.
    std::string stateBytes_;
    std::string coordinationBytes_;

    SerialQueue timerQueue_;
    // Set first by the destructor: timer handlers then do nothing and no new
    // timer is armed.
    std::atomic<bool> shuttingDown_{false};
};

// The follow-up of a SIGTERM: SIGKILL through the same handle when the
// process is still there. True when SIGKILL went out.
bool killIfStillRunning(ProcessHandle& process);

MIRELANE_DECLARE_CODABLE(DaemonState::PersistedState);
MIRELANE_DECLARE_CODABLE(DaemonState::CoordinationSnapshot);
MIRELANE_DECLARE_CODABLE(DaemonState::DomainDecisionExplanation);

}  // namespace mirelane
