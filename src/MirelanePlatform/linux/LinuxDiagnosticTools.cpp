#include "MirelanePlatform/DiagnosticTools.h"

// The Linux equivalents of the Mac's diagnostics: iproute2 for routes and
// interfaces, NetworkManager for VPN connections, kernel modules for system
// extensions, ss for per-process sockets, systemd units for launchd jobs,
// systemd-resolved for the resolver settings, and the interfaces under
// /sys/class/net as the network services.
namespace mirelane {

DiagnosticTools DiagnosticTools::linuxTools() {
    DiagnosticTools t;
    t.commands = {
        {DiagTool::routeDefaultIPv4, {"ip -4 route show default (IPv4)", {"/usr/sbin/ip", "-4", "route", "show", "default"}, 3}},
        {DiagTool::routeDefaultIPv6, {"ip -6 route show default (IPv6)", {"/usr/sbin/ip", "-6", "route", "show", "default"}, 3}},
        {DiagTool::interfaces, {"ip address (all interfaces)", {"/usr/sbin/ip", "address"}, 3}},
        {DiagTool::vpnProviders,
         {"nmcli connection show (registered VPN connections)", {"/usr/bin/nmcli", "-t", "connection", "show"}, 3, false, "network-manager"}},
        {DiagTool::systemExtensions, {"lsmod (kernel modules)", {"/usr/sbin/lsmod"}, 5, false, "kmod"}},
        {DiagTool::perProcessRoutes, {"ss -tupn (per-process sockets)", {"/usr/bin/ss", "-tupn"}, 6, false, "iproute2"}},
        {DiagTool::processes, {"ps tunnel-suspects", {"/usr/bin/ps", "-eo", "pid,user,args"}, 3}},
        {DiagTool::serviceJobs,
         {"systemctl tunnel-suspects",
          {"/usr/bin/systemctl", "list-units", "--all", "--no-pager", "--no-legend", "--plain"},
          3}},
        {DiagTool::networkServices, {"ls /sys/class/net", {"/usr/bin/ls", "-1", "/sys/class/net"}, 4}},
        {DiagTool::pingNetwork,
         {"ping 8.8.8.8 (network alive at all?)", {"/usr/bin/ping", "-c", "2", "-W", "2", "8.8.8.8"}, 6, true, "iputils-ping"}},
        {DiagTool::pingFamilyDNS,
         {"ping 1.1.1.3 (Family DNS reachable?)", {"/usr/bin/ping", "-c", "2", "-W", "2", "1.1.1.3"}, 6, true, "iputils-ping"}},
        {DiagTool::digFamilyDNS,
         {"dig @1.1.1.3 {host} (Family DNS answering?)",
          {"/usr/bin/dig", "+time=2", "+tries=1", "@1.1.1.3", "{host}"},
          5, true, "bind9-dnsutils"}},
        {DiagTool::digCrossCheck,
         {"dig @8.8.8.8 {host} (cross-check via Google)",
          {"/usr/bin/dig", "+time=2", "+tries=1", "@8.8.8.8", "{host}"},
          5, true, "bind9-dnsutils"}},
        {DiagTool::systemResolver,
         {"getent ahosts {host} (system resolver path)", {"/usr/bin/getent", "ahosts", "{host}"}, 5, true}},
        {DiagTool::resolverConfiguration,
         {"resolvectl status (configured resolvers)", {"/usr/bin/resolvectl", "--no-pager", "status"}, 4, false, "systemd-resolved"}},
        {DiagTool::serviceDNSServers,
         {"resolvectl dns '{service}'", {"/usr/bin/resolvectl", "dns", "{service}"}, 4, false, "systemd-resolved"}},
    };
    t.processSuspectPattern =
        "(?i)(tailscale|cylonix|wireguard|wg-quick|openvpn|vpn|mesh|tun |zerotier|cloudflared|warp|nordlynx)";
    t.jobSuspectPattern = "(?i)(tailscale|cylonix|wireguard|openvpn|vpn|mesh|zerotier|cloudflared|warp)";
    return t;
}

}  // namespace mirelane
