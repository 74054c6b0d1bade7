#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MirelaneApple/api/DaemonStatus.h"
#include "MirelaneApple/identity/E2ECrypto.h"
#include "MirelaneApple/report/DeviceIdentitySource.h"
#include "MirelaneApple/report/MLReport.h"
#include "MirelaneApple/report/DailySummaryReport.h"
#include "MirelaneApple/report/OpenTabsReport.h"
#include "MirelaneApple/smp/SMPQueuePair.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/activity/OpenTabsLoader.h"
#include "mirelaned/channel/RelayClient.h"
#include "mirelaned/channel/ReportInputs.h"
#include "mirelaned/channel/RuleAckSending.h"

namespace mirelane {

class AppNames;
class DaemonHealth;
class DaemonState;
class KeyPair;
class OpLog;
class WebSocketClient;

// The channel from this Mac to each paired parent: per-parent relay queues
// and channel keys, and the delivery of reports sealed for each parent.
//
// A parent is named by its Ed25519 public key as standard base64 text, as the
// server sends it; every table is keyed by that text, compared byte for byte.
// Each report is encoded once, sealed separately for every target parent with
// the key that device and parent share (AES-256-GCM, fresh nonce), and sent to
// that parent's child-to-parent queue through the relay. Delivery is best
// effort: nothing is queued or retried, every outcome is logged.
//
// Thread-safe: the server-message handlers change the tables while sends read
// them; one lock guards the tables, and no lock is held while logging,
// touching the state's files or talking to the relay. Channel keys and queue
// secrets are never logged.
//
// It is also the daemon's one producer of reports to the parents: each report
// operation gathers its inputs, builds one MLReport and delivers it before
// returning (run them from a task). Without a device key they send nothing.
class ReportSender final : public ReportSending, public RuleAckSending {
public:
    struct ParentCrypto {
        std::string publicKeyBase64;
        SMPQueuePair queuePair;
        SymmetricKey sharedKey;
    };

    static constexpr std::chrono::seconds perParentSummaryCooldown{10};

    struct Options {
        OpLog* opLog = nullptr;          // default: OpLog::shared()
        DaemonHealth* health = nullptr;  // default: DaemonHealth::shared()
        const Clock* clock = nullptr;    // default: Clock::system()
        // The Mac's display name for reports that carry none; default: the state's.
        const DeviceIdentitySource* identity = nullptr;
        // Installed apps' own names for the reports (none: identifiers' last labels).
        const AppNames* appNames = nullptr;
        // The open-tabs snapshots (default: OpenTabsLoader with the clock).
        std::function<std::optional<OpenTabsLoader::Snapshot>()> loadOpenTabs;
        std::function<std::optional<OpenTabsLoader::DetailedSnapshot>()> loadDetailedTabs;
        // The noise-host test of the top-sites windows (default: HostCategorizer's).
        std::function<bool(const std::string&)> isNoiseHost;
        // Device-management enrollment: yes, no, or unknown (none; the default).
        std::function<std::optional<bool>()> mdmEnrolled;
        // The normalised addresses of the tabs the browsers show now; none
        // when no browser answered (the default).
        std::function<std::optional<std::set<std::string>>()> liveOpenTabHosts;
    };

    static constexpr const char* kSummaryCachePath = "/api/v1/device/summary-cache";

    // Seeds the queue table from the state's saved pairs, notes that in the
    // operation log and builds the channel keys. Cannot fail.
    ReportSender(DaemonState& state, std::string relayBaseURL);
    ReportSender(DaemonState& state, std::string relayBaseURL, Options options);
    // Reports not yet started are dropped; one being sent finishes first.
    ~ReportSender() override;
    ReportSender(const ReportSender&) = delete;
    ReportSender& operator=(const ReportSender&) = delete;

    // ---- Channel keys ----
    // Stores the pair received in "smp_paired" for the parent (replacing any),
    // in memory and in the state's saved pairs, saves the state and rebuilds.
    void setQueuePair(const SMPQueuePair& pair, const std::string& parentKey);
    // Drops every pair whose parent is not in keep (an empty set drops all);
    // rebuilds only when something was dropped. The saved copy in the state
    // is the caller's to prune.
    void retainOnlyParents(const std::set<std::string>& keep);
    // Recomputes the keys of the paired parents that have a queue pair and
    // publishes their number as DaemonHealth's parentCryptosReady.
    void rebuildCryptos();
    // One paired parent's channel, or none (logged) when its key does not
    // decode, the agreement fails or its queue pair has not arrived.
    std::optional<ParentCrypto> makeParentCrypto(const DaemonParentInfo& parent, const KeyPair& deviceKey);

    std::map<std::string, SMPQueuePair> queuePairs() const;
    std::size_t parentCryptoCount() const;
    std::vector<std::string> parentCryptoKeys() const;

    // ---- Delivery ----
    // Starts the delivery of the report in the background and returns at once
    // (see deliver).
    void encryptAndSend(MLReport report, std::optional<std::string> toParent = std::nullopt,
                        std::optional<std::int64_t> ttlSeconds = std::nullopt) override;
    // Delivers the report now: to toParent alone when given, else to every
    // parent of the family roster; the targets one after the other. Returns
    // after the last target. The caller's report is not changed.
    void deliver(MLReport report, std::optional<std::string> toParent = std::nullopt,
                 std::optional<std::int64_t> ttlSeconds = std::nullopt);
    // One signed relay send of an already sealed report (base64 text). Without
    // a device key nothing is sent and no error is given.
    std::expected<void, RelayClient::Error> smpSend(const std::string& queueId, const std::string& ciphertext,
                                                    std::optional<std::int64_t> ttlSeconds);
    // The alert that a system-extension update waits for the user's approval,
    // to the whole roster; returns once delivered.
    void sendSysextApprovalNeeded(std::optional<std::string> currentVersion, const std::string& newVersion);

    // ---- Reports ----
    // The screen-time status to every roster parent with its lifetime.
    void sendScreenTimeStatus(const ScreenTimeStatusReport& status, std::int64_t ttlSeconds);
    // Today's summary, sealed for each roster parent that holds a queue pair,
    // posted to the server's summary cache (signed with the device key).
    void uploadSummaryCache();
    DailySummaryReport buildDailySummary();
    // The caller's verdict and text, completed with the policy lines of the
    // tool and the current policy lists.
    void sendRuleAck(const std::optional<std::string>& toolId, const std::string& tool, const std::string& status,
                     const std::string& summary, const std::optional<std::string>& target,
                     const std::optional<std::string>& requestedBy) override;
    // Today's blocked attempts on an app (its exact name, any case).
    void sendAppBlockCount(const std::string& target, const std::optional<std::string>& requestedBy);
    // Today's blocked attempts on a domain and its subdomains.
    void sendDomainBlockCount(const std::string& target, const std::optional<std::string>& requestedBy);
    // Today's minutes of an app: its catalogue identifiers, and any
    // identifier holding the name, each counted once.
    void sendMinutesUsed(const std::string& target, const std::optional<std::string>& requestedBy);
    // The tabs open now (the extension's snapshot, cut to those the browsers
    // still show on an enrolled Mac), each with today's dwell on its host.
    void sendOpenTabs(OpenTabsReport::Trigger trigger, std::optional<std::int64_t> sessionMinutes,
                      const std::optional<std::string>& requestedBy);
    // Today's summary on request; a parent asking again within 10 seconds gets nothing.
    void sendDailySummary(const std::optional<std::string>& requestedBy);
    // The catalogue's apps with today's minutes; with the filter "blocked",
    // only those whose Team ID is blocked by a rule or a time limit.
    void sendAppList(const std::optional<std::string>& filter, const std::optional<std::string>& requestedBy);

    // Lower-cased, before any "#", without "https://" or "http://", without one trailing "/".
    static std::string normalizedTabURL(std::string_view url);
    // What the summary-cache request's signature covers.
    static std::string summaryCacheSigningText(std::string_view body, std::int64_t timestamp);
    const ReportInputs& inputs() const { return inputs_; }

    // ---- Daily-summary throttle ----
    // True, and the slot taken, unless a summary was granted for the same key
    // less than 10 seconds before now.
    bool claimSummarySlot(const std::string& parent, Date now);
    // The queue the summary builder claims slots on.
    SerialQueue& summaryThrottleQueue() { return summaryThrottleQueue_; }

    // The server link's WebSocket client, held weakly; while its task runs,
    // relay sends go over it.
    void setWebSocketClient(std::weak_ptr<WebSocketClient> client) { relay_.setWebSocketClient(std::move(client)); }
    const RelayClient& relay() const { return relay_; }

private:
    void diag(const std::string& text);
    std::string displayName() const;
    // The envelope of a report built now, for the device key.
    MLReport envelope(const KeyPair& key, MLReport::ReportType type, ReportData data) const;
    void sendFocusedStat(const std::string& metric, const std::string& unit, const std::string& target,
                         std::int64_t value, const std::optional<std::string>& requestedBy);
    void sendBlockCount(const std::string& metric, const std::string& target, bool withSubdomains,
                        const std::optional<std::string>& requestedBy);

    DaemonState& state_;
    RelayClient relay_;
    OpLog& opLog_;
    DaemonHealth& health_;
    const Clock& clock_;
    const DeviceIdentitySource* identity_;
    std::function<std::optional<OpenTabsLoader::DetailedSnapshot>()> loadDetailedTabs_;
    std::function<std::optional<bool>()> mdmEnrolled_;
    std::function<std::optional<std::set<std::string>>()> liveOpenTabHosts_;
    ReportInputs inputs_;
    SystemLogger log_;

    mutable std::mutex mutex_;
    std::map<std::string, SMPQueuePair> queuePairs_;   // guarded by mutex_
    std::vector<ParentCrypto> parentCryptos_;          // guarded by mutex_
    std::map<std::string, Date> lastSummarySentByParent_;  // guarded by mutex_

    SerialQueue summaryThrottleQueue_{"local.mirelane.daemon.summary-throttle"};
    // Declared last, so destroyed first: no delivery outlives the tables.
    std::unique_ptr<Dispatcher> sendPool_;
};

}  // namespace mirelane
