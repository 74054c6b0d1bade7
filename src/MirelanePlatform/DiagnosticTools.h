#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

// The system tools the network diagnostics run, kept as data: one table per
// platform maps each diagnostic to a label, an argument vector and a time
// limit. In labels and arguments "{host}" stands for the probe host and
// "{service}" for a network service's name; each is replaced whole, as one
// argument, never through a shell.
enum class DiagTool {
    routeDefaultIPv4,
    routeDefaultIPv6,
    interfaces,
    vpnProviders,
    systemExtensions,
    perProcessRoutes,
    processes,       // filtered with processSuspectPattern
    serviceJobs,     // filtered with jobSuspectPattern
    networkServices, // one service per output line
    pingNetwork,
    pingFamilyDNS,
    digFamilyDNS,
    digCrossCheck,
    systemResolver,
    resolverConfiguration,
    serviceDNSServers,
};

struct DiagCommand {
    std::string label;
    std::vector<std::string> argv;
    int limitSeconds = 3;
    // Whether the tool sends packets off the machine (a ping, a resolver
    // query). Such a probe is never run from a sandbox root.
    bool leavesMachine = false;
    // The Debian package that holds the tool, named when it is not installed
    // (empty where the table does not say).
    std::string package;

    // The command with "{host}" and "{service}" filled in.
    DiagCommand with(std::string_view host, std::string_view service = {}) const;
};

struct DiagnosticTools {
    std::map<DiagTool, DiagCommand> commands;
    // ICU patterns picking the tunnel and VPN suspects out of the process and
    // job listings.
    std::string processSuspectPattern;
    std::string jobSuspectPattern;
    // Lines of the service listing that name no enabled service start with one
    // of these.
    std::vector<std::string> serviceListingSkipPrefixes;

    // The commands a Mac runs: route, ifconfig, scutil, networksetup, nettop,
    // launchctl, dscacheutil, ping and dig.
    static DiagnosticTools macOS();
    // Their Linux equivalents: ip, nmcli, lsmod, ss, ps, systemctl, getent,
    // resolvectl.
    static DiagnosticTools linuxTools();
    // The table of the platform this build runs on.
    static const DiagnosticTools& native();
};

}  // namespace mirelane
