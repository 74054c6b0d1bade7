#pragma once

#include <expected>
#include <string>
#include <vector>

namespace mirelane {

// The resolver addresses configured per network service (per interface on
// Linux). Errors are the tool's own output.
class DnsSettings {
public:
    virtual ~DnsSettings() = default;
    // The enabled network services, in the system's order.
    virtual std::expected<std::vector<std::string>, std::string> services() = 0;
    virtual std::expected<void, std::string> setServers(const std::string& service,
                                                        const std::vector<std::string>& servers) = 0;
};

}  // namespace mirelane
