#pragma once

#include <filesystem>
#include <string>

#include "mirelaned/http/RouteTable.h"

namespace mirelane {

class Clock;
class OpLog;
class ProcessRunner;
class ProfileInspector;
class SystemProtections;
struct DiagnosticTools;

// What the diagnostics, managed-state and FileVault routes hold.
struct DiagnosticsRouteServices {
    ProcessRunner& processRunner;
    const DiagnosticTools& tools;  // the platform's diagnostic commands
    const Clock& clock;
    ProfileInspector& profileInspector;
    SystemProtections& systemProtections;
    OpLog& opLog;
};

// The read-only diagnostics routes, none of which asks for proof:
// GET /diag/state, /diag/filter, /diag/es, /diag/events, /diag/visits,
// /diag/dns, /diag/tunnels, /managed-state and /filevault-status.
void registerDiagnosticsRoutes(RouteTable& table, const DiagnosticsRouteServices& services);

// The handlers, for the daemon's table and for tests.
HTTPResponse handleDiagState(const Clock& clock);
HTTPResponse sysextStateFileResponse(const std::string& label, const std::filesystem::path& stateFile,
                                     const Clock& clock);
// /diag/es: the guard's state file, with how old its last word (heartbeat or
// state) is; its client counts as alive only while that word is fresh.
HTTPResponse handleDiagES(const Clock& clock);
HTTPResponse tailJSONLinesResponse(const std::filesystem::path& path, std::size_t lines);
HTTPResponse handleDiagDNS(const DiagnosticsRouteServices& services);
HTTPResponse handleDiagTunnels(const DiagnosticsRouteServices& services);
HTTPResponse handleManagedState(const DiagnosticsRouteServices& services);
HTTPResponse handleFileVaultStatus(SystemProtections& protections);

// The section of a probe that sends packets off the machine, from a sandbox
// root, where it is not run.
inline constexpr const char* kDiagNotRunFromSandbox =
    "<not run: this probe sends packets off the machine, and nothing leaves the machine from a sandbox root>";

// The probe host of the DNS diagnostics.
inline constexpr const char* kDiagProbeHost = "www.apple.com";

}  // namespace mirelane
