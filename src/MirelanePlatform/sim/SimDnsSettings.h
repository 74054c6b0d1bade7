#pragma once

#include <map>
#include <mutex>

#include "MirelanePlatform/DnsSettings.h"

namespace mirelane {

// Network services kept in memory with their resolver addresses; a service
// can be scripted to refuse changes. Starts with "Wi-Fi" and "Ethernet".
class SimDnsSettings final : public DnsSettings {
public:
    SimDnsSettings();

    std::expected<std::vector<std::string>, std::string> services() override;
    std::expected<void, std::string> setServers(const std::string& service,
                                                const std::vector<std::string>& servers) override;

    void setServices(std::vector<std::string> services);
    // setServers on `service` fails with `output` until cleared (empty output).
    void setFailure(const std::string& service, std::string output);
    // The resolver addresses set on each service so far.
    std::map<std::string, std::vector<std::string>> servers() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> services_;
    std::map<std::string, std::vector<std::string>> servers_;
    std::map<std::string, std::string> failures_;
};

}  // namespace mirelane
