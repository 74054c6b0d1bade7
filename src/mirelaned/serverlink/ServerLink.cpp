#include "mirelaned/serverlink/ServerLink.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "MirelaneApple/commands/MLCommand.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelaneApple/policy/RuleMutations.h"
#include "MirelaneApple/smp/SMPQueuePair.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/channel/ReportSender.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/serverlink/AppliedCommands.h"
#include "mirelaned/serverlink/CommandDispatcher.h"
#include "mirelaned/serverlink/PolicyClient.h"
#include "mirelaned/serverlink/WebSocketClient.h"

namespace mirelane {

namespace {

// The first host a command names that no DNS name can be, with why. Such a
// name would be written to the policy files and match nothing, or be handed
// to a browser script: the command is refused whole, nothing of it applied.
std::optional<std::string> hostProblemOf(const MLCommand& command) {
    using Case = MLCommand::Case;
    std::vector<std::string_view> hosts;
    auto sitesAmong = [&hosts](const std::optional<std::vector<std::string>>& entries) {
        if (!entries) return;
        for (const std::string& entry : *entries)
            if (RuleMutations::isSiteException(entry)) hosts.push_back(entry);
    };
    switch (command.kind()) {
        case Case::blockDomain: hosts.push_back(command.get<Case::blockDomain>()->domain); break;
        case Case::unblockDomain: hosts.push_back(command.get<Case::unblockDomain>()->domain); break;
        case Case::closeTab: hosts.push_back(command.get<Case::closeTab>()->host); break;
        case Case::autoCloseRecreational: hosts.push_back(command.get<Case::autoCloseRecreational>()->host); break;
        case Case::removeAutoCloseRecreational:
            hosts.push_back(command.get<Case::removeAutoCloseRecreational>()->host);
            break;
        case Case::unblockCategory: sitesAmong(command.get<Case::unblockCategory>()->except); break;
        case Case::setSchedule: {
            const auto& domains = command.get<Case::setSchedule>()->blockedDomains;
            if (domains) hosts.insert(hosts.end(), domains->begin(), domains->end());
            break;
        }
        case Case::syncPolicy:
            // The policy pull's check.
            return RuleMutations::rulesHostProblem(command.get<Case::syncPolicy>()->rules);
        default:
            break;
    }
    for (std::string_view host : hosts)
        if (auto problem = RuleMutations::hostNameProblem(host)) return problem;
    return std::nullopt;
}

const SystemLogger& mainLog() {
    static const SystemLogger log("local.mirelane.daemon", "main");
    return log;
}

// The first n characters (whole UTF-8 sequences) of a text.
std::string head(const std::string& text, int n) {
    std::size_t end = 0;
    for (int i = 0; i < n && end < text.size(); ++i) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

ServerLink::ServerLink(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      clock_(deps_.clock ? *deps_.clock : Clock::system()),
      applied_(std::make_unique<AppliedCommands>(&clock_, deps_.opLog)) {}

ServerLink::~ServerLink() {
    std::shared_ptr<WebSocketClient> client;
    {
        std::lock_guard lock(mutex_);
        client = std::move(client_);
    }
    // No handler runs once the client is gone.
    client.reset();
}

// Its lines are about the server's messages and quote them (ids, keys).
void ServerLink::diag(const std::string& line) {
    diagLogQuoting(deps_.opLog ? *deps_.opLog : OpLog::shared(), line);
}

std::shared_ptr<WebSocketClient> ServerLink::client() const {
    std::lock_guard lock(mutex_);
    return client_;
}

void ServerLink::startWebSocket(const KeyPair& keyPair) {
    std::shared_ptr<WebSocketClient> client;
    {
        // Tested and set under one lock: start-up and the local API may both
        // try, and only one client may ever exist.
        std::lock_guard lock(mutex_);
        if (client_) return;
        client = std::make_shared<WebSocketClient>(
            keyPair, WebSocketClient::Options{.apiBaseURL = deps_.apiBaseURL, .clock = deps_.clock, .opLog = deps_.opLog});
        client->pairingRefusal = [this](const std::string& key) { return pairingRefusal(key); };
        client->onPaired = [this](const std::string& key, const SMPQueuePair& pair,
                                  const std::optional<std::string>& name, const std::optional<std::string>& avatar) {
            handleSMPPaired(key, pair, name, avatar);
        };
        if (deps_.dispatcher)
            client->onCommand = [this](const MLCommand& command, const std::optional<std::string>& id,
                                       const std::optional<std::string>& by) { return handleCommand(command, id, by); };
        client->onParentsSync = [this](const std::vector<std::string>& keys) { handleParentsSync(keys); };
        client->onParentRemoved = [this](const std::string& key) { handleParentRemoved(key); };
        client->onDeviceUnpaired = [this](const std::string& key) { handleDeviceUnpaired(key); };
        client->onDeviceState = [this](const std::optional<std::string>& kid, std::int64_t version) {
            handleDeviceState(kid, version);
        };
        client->onPolicyUpdated = [this](const std::string& kid, std::int64_t version) {
            handlePolicyUpdated(kid, version);
        };
        client->onParentProfileUpdate = [this](const std::string& key, const std::optional<std::string>& name,
                                               const std::optional<std::string>& avatar) {
            handleParentProfileUpdate(key, name, avatar);
        };
        client->onCheckUpdate = [this] { handleCheckUpdate(); };
        client->onConnectionStatusChanged = [this](const std::string& status) { handleConnectionStatusChanged(status); };
        if (deps_.pingHealthSnapshot) client->pingHealthSnapshot = deps_.pingHealthSnapshot;
        client_ = client;
    }
    deps_.reportSender.setWebSocketClient(client);
    client->start();
    mainLog().info("WebSocket client started");
}

void ServerLink::handleKeyExported() {
    auto key = KeyPair::loadDaemonDeviceKey();
    if (!key) return;
    const KeyPair stored = *key;
    deps_.state.update([&](DaemonState::Fields& f) { f.keyPair = std::move(*key); });
    // The parents' channel keys are agreed with the device key.
    deps_.reportSender.rebuildCryptos();
    startWebSocket(stored);
}

void ServerLink::handleSetupCompleted() {
    const auto key = deps_.state.read([](const DaemonState::Fields& f) { return f.keyPair; });
    if (!key || client()) return;
    startWebSocket(*key);
}

void ServerLink::openPairingWindow() { deps_.state.notePairingCodeShown(); }

bool ServerLink::pairingWindowOpen() const {
    const std::optional<Date> shown = deps_.state.read([](const DaemonState::Fields& f) { return f.pairingCodeShownAt; });
    if (!shown) return false;
    // A moment ahead of the clock (the clock was set back) opens nothing.
    const Date now = clock_.now();
    return *shown <= now && now - *shown < kPairingWindow;
}

std::optional<std::string> ServerLink::pairingRefusal(const std::string& parentKey) {
    if (pairingWindowOpen()) return std::nullopt;
    const bool paired = deps_.state.read([&](const DaemonState::Fields& f) {
        return std::any_of(f.pairedParents.begin(), f.pairedParents.end(),
                           [&](const DaemonParentInfo& p) { return p.publicKeyBase64 == parentKey; });
    });
    const std::string who = "parent=" + head(parentKey, 16) + std::string(kEllipsis);
    // A paired parent's phone may make new queues at any time. Reports stay
    // sealed for the key paired here, so new queues give no one else the
    // reports; only a key not paired here needs a code this Mac showed.
    if (paired) {
        diag("smp_paired outside the pairing window \u2014 " + who + " is paired; its queues are replaced");
        return std::nullopt;
    }
    diag("smp_paired refused \u2014 no pairing code shown on this Mac (" + who + ")");
    return std::string(kPairingRefusedDetail);
}

std::optional<WebSocketClient::CommandRefusal> ServerLink::handleCommand(const MLCommand& command,
                                                                      const std::optional<std::string>& id,
                                                                      const std::optional<std::string>& requestedBy) {
    if (id) {
        switch (applied_->seen(*id)) {
            case AppliedCommands::Seen::no:
                break;
            case AppliedCommands::Seen::applied:
                diag("command id=" + head(*id, 36) + " already applied \u2014 acknowledged again, not applied");
                return std::nullopt;
            case AppliedCommands::Seen::possibly: {
                // Refusals come in floods: one line a minute says how many.
                const Date now = clock_.now();
                std::optional<std::string> line;
                {
                    std::lock_guard lock(mutex_);
                    ++refusedSinceLine_;
                    if (!refusalLineAt_ || now - *refusalLineAt_ >= std::chrono::seconds(60) || now < *refusalLineAt_) {
                        line = "command id=" + head(*id, 36) + " refused \u2014 possible replay of a command applied in "
                               "the last two days (" + std::to_string(refusedSinceLine_) + " refused since the last line)";
                        refusalLineAt_ = now;
                        refusedSinceLine_ = 0;
                    }
                }
                if (line) diag(*line);
                return WebSocketClient::CommandRefusal{std::string(kReplayRefusedReason), std::string(kReplayRefusedDetail)};
            }
        }
    }
    if (auto problem = hostProblemOf(command)) {
        diag("command id=" + head(id.value_or(""), 36) + " refused \u2014 " + *problem);
        return WebSocketClient::CommandRefusal{std::string(kInvalidHostReason), std::move(*problem)};
    }
    if (deps_.dispatcher) deps_.dispatcher->handleCommand(command, id, requestedBy);
    if (id) applied_->record(*id);
    return std::nullopt;
}

void ServerLink::handleSMPPaired(const std::string& parentKey, const SMPQueuePair& pair,
                                 const std::optional<std::string>& displayName,
                                 const std::optional<std::string>& avatarEmoji) {
    deps_.state.update([&](DaemonState::Fields& f) {
        auto it = std::find_if(f.pairedParents.begin(), f.pairedParents.end(),
                               [&](const DaemonParentInfo& p) { return p.publicKeyBase64 == parentKey; });
        if (it == f.pairedParents.end()) {
            DaemonParentInfo parent;
            parent.publicKeyBase64 = parentKey;
            parent.displayName = displayName;
            parent.avatarEmoji = avatarEmoji;
            f.pairedParents.push_back(std::move(parent));
            return;
        }
        if (displayName) it->displayName = displayName;
        if (avatarEmoji) it->avatarEmoji = avatarEmoji;
    });
    (void)deps_.state.saveState();
    deps_.reportSender.setQueuePair(pair, parentKey);
}

void ServerLink::handleDeviceState(const std::optional<std::string>& kidId, std::int64_t policyVersion) {
    if (kidId && deps_.state.read([](const DaemonState::Fields& f) { return f.kidId; }) != kidId) {
        deps_.state.setKidId(kidId);
        (void)deps_.state.saveState();
        const std::string kid8 = head(*kidId, 8);
        diag("device_state: kid reassigned \u2192 kid=" + kid8 + std::string(kEllipsis) +
             " (policyVersion reset, forcing full policy re-pull)");
        mainLog().info("device_state: cached kid_id=" + kid8 + "... policy_v=" + std::to_string(policyVersion));
    }
    deps_.policyClient.startRefresh();
}

void ServerLink::handlePolicyUpdated(const std::string& kidId, std::int64_t) {
    const bool stored = deps_.state.update([&](DaemonState::Fields& f) {
        if (f.kidId) return false;
        f.kidId = kidId;
        f.policyVersion = 0;
        return true;
    });
    if (stored) (void)deps_.state.saveState();
    deps_.policyClient.startRefresh();
}

void ServerLink::handleParentProfileUpdate(const std::string& parentKey, const std::optional<std::string>& displayName,
                                           const std::optional<std::string>& avatarEmoji) {
    const bool found = deps_.state.update([&](DaemonState::Fields& f) {
        auto it = std::find_if(f.pairedParents.begin(), f.pairedParents.end(),
                               [&](const DaemonParentInfo& p) { return p.publicKeyBase64 == parentKey; });
        if (it == f.pairedParents.end()) return false;
        if (displayName) it->displayName = displayName;
        if (avatarEmoji) it->avatarEmoji = avatarEmoji;
        return true;
    });
    if (found) (void)deps_.state.saveState();
}

void ServerLink::handleParentsSync(const std::vector<std::string>& parentKeys) {
    std::string list;
    for (std::size_t i = 0; i < parentKeys.size(); ++i)
        list += (i ? "," : "") + head(parentKeys[i], 12) + std::string(kEllipsis);
    diag("parents_sync: " + std::to_string(parentKeys.size()) + " parent(s) [" + list + "]");
    const std::set<std::string> keys(parentKeys.begin(), parentKeys.end());
    deps_.state.update([&](DaemonState::Fields& f) {
        f.familyParents = keys;
        std::erase_if(f.pairedParents, [&](const DaemonParentInfo& p) { return !keys.contains(p.publicKeyBase64); });
        // A parent gone from the family keeps no saved channel either.
        std::erase_if(f.savedQueuePairs, [&](const auto& entry) { return !keys.contains(entry.first); });
    });
    (void)deps_.state.saveState();
    deps_.reportSender.retainOnlyParents(keys);
}

void ServerLink::handleParentRemoved(const std::string& parentKey) {
    const std::set<std::string> remaining = deps_.state.update([&](DaemonState::Fields& f) {
        std::erase_if(f.pairedParents, [&](const DaemonParentInfo& p) { return p.publicKeyBase64 == parentKey; });
        f.savedQueuePairs.erase(parentKey);
        std::set<std::string> keys;
        for (const DaemonParentInfo& p : f.pairedParents) keys.insert(p.publicKeyBase64);
        return keys;
    });
    (void)deps_.state.saveState();
    deps_.reportSender.retainOnlyParents(remaining);
    const std::string key16 = head(parentKey, 16);
    const std::string count = std::to_string(deps_.state.read([](const DaemonState::Fields& f) { return f.pairedParents.size(); }));
    diag("parent_removed: dropped parent=" + key16 + std::string(kEllipsis) + " remaining=" + count);
    mainLog().info("parent_removed: dropped parent=" + key16 + "... remaining=" + count);
}

void ServerLink::handleDeviceUnpaired(const std::string& deviceKey) {
    const std::optional<std::string> ownKey = deps_.state.read([](const DaemonState::Fields& f) {
        return f.keyPair ? std::optional(f.keyPair->publicKeyBase64()) : std::nullopt;
    });
    if (ownKey && *ownKey == deviceKey) {
        diag("device_unpaired: THIS Mac evicted from family \u2014 clearing paired parents");
        mainLog().error("device_unpaired: THIS Mac was removed from the family \u2014 clearing paired parents");
        deps_.state.update([](DaemonState::Fields& f) {
            f.pairedParents.clear();
            f.savedQueuePairs.clear();
        });
        (void)deps_.state.saveState();
        deps_.reportSender.retainOnlyParents({});
        return;
    }
    const std::string key16 = head(deviceKey, 16);
    diag("device_unpaired: sibling Mac " + key16 + std::string(kEllipsis) + " removed (no local action)");
    mainLog().info("device_unpaired: sibling Mac " + key16 + "... removed (no local action)");
}

void ServerLink::handleConnectionStatusChanged(const std::string& status) {
    deps_.state.update([&](DaemonState::Fields& f) { f.connectionStatus = status; });
}

void ServerLink::handleCheckUpdate() {
    if (deps_.checkForUpdates) deps_.checkForUpdates();
}

void runReportRequest(ReportSender& sender, const MLCommand::GetReportPayload& payload,
                      const std::optional<std::string>& requestedBy) {
    using Type = MLCommand::ReportType;
    const std::string target = payload.target.value_or("");
    switch (payload.reportType) {
        case Type::appUsage:
        case Type::webActivity:
        case Type::summary:
        case Type::newApps:
            sender.sendDailySummary(requestedBy);
            return;
        case Type::appBlockCount:
            sender.sendAppBlockCount(target, requestedBy);
            return;
        case Type::appScreenTime:
            sender.sendMinutesUsed(target, requestedBy);
            return;
        case Type::domainBlockCount:
            sender.sendDomainBlockCount(target, requestedBy);
            return;
        case Type::openTabs:
            sender.sendOpenTabs(OpenTabsReport::Trigger::requested, std::nullopt, requestedBy);
            return;
    }
}

}  // namespace mirelane
