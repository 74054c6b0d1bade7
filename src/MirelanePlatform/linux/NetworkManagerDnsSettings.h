#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirelanePlatform/DnsSettings.h"

namespace mirelane {

class ProcessRunner;

// The resolvers of each active NetworkManager connection, through nmcli: a
// Debian desktop (GNOME, KDE, Xfce) keeps its DNS there. A connection stands
// for a network service, named by its connection name (its UUID where the
// name is used twice, or could not come back unchanged from the service
// list: blanks at its ends, a leading "*"); the loopback connection is never
// one. Setting resolvers puts them in the connection's IPv4 and IPv6 DNS
// (a family resolver's IPv4 address brings its IPv6 one, kFamilyResolvers)
// and ignores the DNS its network hands out (DHCP, router advertisements) for
// each address family given resolvers, so nothing else answers beside them
// and no family is left without DNS; setting none gives the connection back
// its automatic DNS. Both are applied at once to the connection's device
// ("device reapply", or the connection brought up again where the device
// cannot take the change live), not at the next reconnection.
class NetworkManagerDnsSettings final : public DnsSettings {
public:
    // The tool invocations, kept as data. Placeholders: "{uuid}", "{device}",
    // "{ipv4}" and "{ipv6}" (the addresses of that family, blank-separated,
    // one argument; empty clears) and "{ignore4}", "{ignore6}" ("yes" while
    // that family has resolvers set, "no" for the automatic ones).
    struct Table {
        std::vector<std::string> running;  // prints "running" while NetworkManager runs
        std::vector<std::string> active;   // "<name>:<uuid>:<type>:<device>" per active connection
        std::vector<std::string> query;    // "<field>:<value>" lines of one connection
        std::vector<std::string> set;
        std::vector<std::string> reapply;
        std::vector<std::string> up;

        // The invocations of the nmcli at `tool`.
        static Table nmcli(const std::string& tool = "/usr/bin/nmcli");
    };

    explicit NetworkManagerDnsSettings(ProcessRunner& runner, Table table = Table::nmcli());

    // Whether NetworkManager answers (nmcli missing counts as not).
    bool isRunning();

    std::expected<std::vector<std::string>, std::string> services() override;
    std::expected<void, std::string> setServers(const std::string& service,
                                                const std::vector<std::string>& servers) override;
    // The resolvers the connection's device uses now; empty while the
    // connection takes its network's DNS (IPv4 or IPv6), since those may
    // answer instead of any set here.
    std::expected<std::vector<std::string>, std::string> currentServers(const std::string& service) override;

    // One line of nmcli's terse output split at its unescaped colons, "\:"
    // and "\\" read back as ":" and "\".
    static std::vector<std::string> terseFields(std::string_view line);

private:
    struct Connection {
        std::string uuid;
        std::string device;
    };
    std::expected<std::string, std::string> run(const std::vector<std::string>& invocation,
                                                const std::map<std::string, std::string>& values);
    // The active connections by service name, listed afresh.
    std::expected<std::vector<std::pair<std::string, Connection>>, std::string> activeConnections();
    std::expected<Connection, std::string> connection(const std::string& service);

    ProcessRunner& runner_;
    Table table_;
    std::mutex mutex_;
    std::map<std::string, Connection> known_;  // the last listing, guarded by mutex_
};

}  // namespace mirelane
