#pragma once

#include <functional>

#include <nlohmann/json_fwd.hpp>

namespace mirelane {

class DaemonState;
class HardwareInfo;
class SystemProtections;

// The "health" object of every ping: how this Mac's protections stand.
// Counts and flags only; never the policy itself, domain or app names.
//   "version", "build"            the daemon's version and build number
//   "os"                          "macOS <major>.<minor>.<patch>"
//   "competition", "filterDisarmed", "esDisarmed"   the state's flags
//   "rules", "blockedDomains"     the state's rule and resolved-domain counts
//   "blockedApps"                 Team IDs blocked by rules or by time limits
//   "deviceName"                  the state's device name, "" when unset
//   "logIdPub"                    the log identity's public half, only with one
//   "sysextReady", "sysextReadyReason"               the protections' readiness
//   "pendingSysextApproval"       the extensions still wait for an approved update
//   "protectionInactive", "protectionInactiveReason" the 120-second inactivity test
// The inactivity test notes when protections were first seen inactive, so
// the pings themselves advance its clock.
struct PingHealthSources {
    DaemonState* state = nullptr;
    SystemProtections* protections = nullptr;  // default: the state's
    const HardwareInfo* hardware = nullptr;    // required
    // default: UpdateChecker::isSysextApprovalPending
    std::function<bool()> sysextApprovalPending;
};

nlohmann::json buildStatusDictionary(const PingHealthSources& sources);

}  // namespace mirelane
