#include "MirelanePlatform/DiagnosticTools.h"

// The diagnostics' tools as the daemon runs them on a Mac, where ping, dig
// and dscacheutil are the probes that send packets off the machine.
namespace mirelane {

DiagnosticTools DiagnosticTools::macOS() {
    DiagnosticTools t;
    t.commands = {
        {DiagTool::routeDefaultIPv4, {"route -n get default (IPv4)", {"/sbin/route", "-n", "get", "default"}, 3}},
        {DiagTool::routeDefaultIPv6,
         {"route -n get -inet6 default (IPv6)", {"/sbin/route", "-n", "get", "-inet6", "default"}, 3}},
        {DiagTool::interfaces, {"ifconfig (all interfaces, abbreviated)", {"/sbin/ifconfig"}, 3}},
        {DiagTool::vpnProviders,
         {"scutil --nc list (registered NE-style VPN providers)", {"/usr/sbin/scutil", "--nc", "list"}, 3}},
        {DiagTool::systemExtensions,
         {"systemextensionsctl list (all sysex)", {"/usr/bin/systemextensionsctl", "list"}, 5}},
        {DiagTool::perProcessRoutes,
         {"nettop -P -m route -L 1 (per-process per-interface)",
          {"/usr/bin/nettop", "-P", "-m", "route", "-L", "1"},
          6}},
        {DiagTool::processes, {"ps tunnel-suspects", {"/bin/ps", "-axo", "pid,user,command"}, 3}},
        {DiagTool::serviceJobs, {"launchctl tunnel-suspects", {"/bin/launchctl", "list"}, 3}},
        {DiagTool::networkServices,
         {"networksetup -listallnetworkservices", {"/usr/sbin/networksetup", "-listallnetworkservices"}, 4}},
        {DiagTool::pingNetwork,
         {"ping 8.8.8.8 (network alive at all?)", {"/sbin/ping", "-c", "2", "-W", "2000", "8.8.8.8"}, 6, true}},
        {DiagTool::pingFamilyDNS,
         {"ping 1.1.1.3 (Family DNS reachable?)", {"/sbin/ping", "-c", "2", "-W", "2000", "1.1.1.3"}, 6, true}},
        {DiagTool::digFamilyDNS,
         {"dig @1.1.1.3 {host} (Family DNS answering?)",
          {"/usr/bin/dig", "+time=2", "+tries=1", "@1.1.1.3", "{host}"},
          5, true}},
        {DiagTool::digCrossCheck,
         {"dig @8.8.8.8 {host} (cross-check via Google)",
          {"/usr/bin/dig", "+time=2", "+tries=1", "@8.8.8.8", "{host}"},
          5, true}},
        {DiagTool::systemResolver,
         {"dscacheutil -q host -a name {host} (system resolver path)",
          {"/usr/bin/dscacheutil", "-q", "host", "-a", "name", "{host}"},
          5, true}},
        {DiagTool::resolverConfiguration,
         {"scutil --dns (configured resolvers + reach flags)", {"/usr/sbin/scutil", "--dns"}, 4}},
        {DiagTool::serviceDNSServers,
         {"networksetup -getdnsservers '{service}'", {"/usr/sbin/networksetup", "-getdnsservers", "{service}"}, 4}},
    };
    t.processSuspectPattern =
        "(?i)(tailscale|cylonix|wireguard|wg-quick|openvpn|vpn|mesh|tun |zerotier|cloudflared|warp|nordlynx)";
    t.jobSuspectPattern = "(?i)(tailscale|cylonix|wireguard|openvpn|vpn|mesh|zerotier|cloudflared|warp)";
    t.serviceListingSkipPrefixes = {"An asterisk", "*"};
    return t;
}

}  // namespace mirelane
