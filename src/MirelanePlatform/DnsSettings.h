#pragma once

#include <algorithm>
#include <array>
#include <expected>
#include <string>
#include <vector>

namespace mirelane {

// The family-filtering resolvers (Cloudflare for Families), primary first,
// each by its IPv4 and its IPv6 address: the one table of their addresses.
struct FamilyResolver {
    const char* ipv4;
    const char* ipv6;
};
inline constexpr std::array<FamilyResolver, 2> kFamilyResolvers{{
    {"1.1.1.3", "2606:4700:4700::1113"},
    {"1.0.0.3", "2606:4700:4700::1003"},
}};

// `servers` followed by the IPv6 address of each family resolver named by
// its IPv4 one (once each): a backend that takes a network's own DNS away
// for both address families gives IPv6 resolvers it can reach, so an
// IPv6-only network keeps DNS.
inline std::vector<std::string> withFamilyIPv6(std::vector<std::string> servers) {
    const std::size_t given = servers.size();
    for (std::size_t i = 0; i < given; ++i)
        for (const FamilyResolver& family : kFamilyResolvers)
            if (servers[i] == family.ipv4 && std::find(servers.begin(), servers.end(), family.ipv6) == servers.end())
                servers.emplace_back(family.ipv6);
    return servers;
}

// The resolver addresses configured per network service (per network link on
// Linux). Errors are the tool's own output, or the reason it could not run.
class DnsSettings {
public:
    virtual ~DnsSettings() = default;
    // The network services in the system's order, as its tool lists them:
    // a name that begins with "*" is a disabled service.
    virtual std::expected<std::vector<std::string>, std::string> services() = 0;
    // Sets the service's resolvers; an empty list gives the service back the
    // resolvers it obtains automatically.
    virtual std::expected<void, std::string> setServers(const std::string& service,
                                                        const std::vector<std::string>& servers) = 0;
    // The resolvers set on the service now; empty when it uses the automatic
    // ones.
    virtual std::expected<std::vector<std::string>, std::string> currentServers(const std::string& service) = 0;
};

}  // namespace mirelane
