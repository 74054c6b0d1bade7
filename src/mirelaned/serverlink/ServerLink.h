#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "MirelaneApple/commands/MLCommand.h"
#include "MirelanePlatform/base/Clock.h"
#include "mirelaned/serverlink/WebSocketClient.h"

namespace mirelane {

class AppliedCommands;
class CommandDispatcher;
class DaemonState;
class KeyPair;
class OpLog;
class PolicyClient;
class ReportSender;
class WebSocketClient;
struct SMPQueuePair;

// The daemon's link to the product's server: the one WebSocket client,
// started once the device key is known, and the daemon's answers to the
// server's family messages (parents paired, the roster, removals, this Mac
// unpaired, the child's id and policy version, profile changes, update
// checks, the connection status).
//
// "smp_paired" for a key not paired here is taken only while a pairing code
// this Mac showed may still be in use (openPairingWindow; kept in the state
// file, so a restart during pairing keeps it): the server alone cannot add a
// parent. A paired parent's repeat replaces its queues and name at any time.
// A refused pairing is nacked with the reason "pairing_window_closed".
//
// A command whose id was applied before (AppliedCommands) is acknowledged
// again without reaching the dispatcher; one whose id may be among those
// forgotten after a flood is nacked as a possible replay, never applied nor
// acknowledged.
class ServerLink {
public:
    struct Dependencies {
        DaemonState& state;
        ReportSender& reportSender;
        PolicyClient& policyClient;
        // Where "command" messages go; none: they are not handled.
        CommandDispatcher* dispatcher = nullptr;
        // Starts a fetch and weighing of the update manifest and returns at
        // once; none: nothing.
        std::function<void()> checkForUpdates;
        // The "health" object of each ping; none: pings carry none.
        std::function<nlohmann::json()> pingHealthSnapshot;
        // The client's settings (API base, clocks, log); passed as they are.
        std::optional<std::string> apiBaseURL;
        const Clock* clock = nullptr;  // default: Clock::system()
        OpLog* opLog = nullptr;        // default: OpLog::shared()
    };

    // How long after a pairing code was shown a pairing is taken: the code's
    // 600 s and 300 s for the phone and the server.
    static constexpr std::chrono::seconds kPairingWindow{900};
    // The nack of a refused pairing: its reason and detail.
    static constexpr std::string_view kPairingRefusedReason = "pairing_window_closed";
    static constexpr std::string_view kPairingRefusedDetail =
        "no pairing code was shown on this Mac in the last 15 minutes";
    // The nack of a command refused as a possible replay.
    static constexpr std::string_view kReplayRefusedReason = "possible_replay";
    static constexpr std::string_view kReplayRefusedDetail =
        "a command with this id may have been applied in the last two days";

    // The nack of a command naming a host that no DNS name can be; the
    // detail says which and why.
    static constexpr std::string_view kInvalidHostReason = "invalid_host";

    explicit ServerLink(Dependencies dependencies);
    ~ServerLink();
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    // Creates, wires and starts the client; nothing when one exists (a
    // client keeps the key it was made with).
    void startWebSocket(const KeyPair& keyPair);
    // The app exported the device key: load it, store it, start the link. An
    // unreadable key changes nothing.
    void handleKeyExported();
    // Setup completed: start the link when a key is known.
    void handleSetupCompleted();
    // The client, once started.
    std::shared_ptr<WebSocketClient> client() const;

    // A pairing code was handed out: pairings are taken for kPairingWindow.
    void openPairingWindow();
    // Whether a pairing code was shown less than kPairingWindow ago.
    bool pairingWindowOpen() const;
    // The ids of the commands applied so far.
    AppliedCommands& appliedCommands() { return *applied_; }

    // The handlers of the client's slots.
    void handleSMPPaired(const std::string& parentKey, const SMPQueuePair& pair,
                         const std::optional<std::string>& displayName, const std::optional<std::string>& avatarEmoji);
    void handleDeviceState(const std::optional<std::string>& kidId, std::int64_t policyVersion);
    void handlePolicyUpdated(const std::string& kidId, std::int64_t policyVersion);
    void handleParentProfileUpdate(const std::string& parentKey, const std::optional<std::string>& displayName,
                                   const std::optional<std::string>& avatarEmoji);
    void handleParentsSync(const std::vector<std::string>& parentKeys);
    void handleParentRemoved(const std::string& parentKey);
    void handleDeviceUnpaired(const std::string& deviceKey);
    void handleConnectionStatusChanged(const std::string& status);
    void handleCheckUpdate();

private:
    void diag(const std::string& line);

    // The "command" slot: a repeated id is acknowledged, not applied; a
    // possible replay is refused.
    std::optional<WebSocketClient::CommandRefusal> handleCommand(const MLCommand& command, const std::optional<std::string>& id,
                       const std::optional<std::string>& requestedBy);
    // None: take the pairing; else the nack's detail.
    std::optional<std::string> pairingRefusal(const std::string& parentKey);

    Dependencies deps_;
    const Clock& clock_;
    std::unique_ptr<AppliedCommands> applied_;
    mutable std::mutex mutex_;
    std::shared_ptr<WebSocketClient> client_;       // guarded by mutex_; set once
    std::optional<Date> refusalLineAt_;              // guarded by mutex_
    std::uint64_t refusedSinceLine_ = 0;            // guarded by mutex_
};

// A parent's report request answered by the matching report: the daily
// summary for the usage kinds, a focused number for one app or domain, or
// the open tabs.
void runReportRequest(ReportSender& sender, const MLCommand::GetReportPayload& payload,
                      const std::optional<std::string>& requestedBy);

}  // namespace mirelane
