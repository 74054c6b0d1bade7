#include "MirelanePlatform/sim/SimDnsSettings.h"

namespace mirelane {

SimDnsSettings::SimDnsSettings() : services_{"Wi-Fi", "Ethernet"} {}

std::expected<std::vector<std::string>, std::string> SimDnsSettings::services() {
    std::lock_guard lock(mutex_);
    return services_;
}

std::expected<void, std::string> SimDnsSettings::setServers(const std::string& service,
                                                            const std::vector<std::string>& servers) {
    std::lock_guard lock(mutex_);
    if (auto it = failures_.find(service); it != failures_.end()) return std::unexpected(it->second);
    servers_[service] = servers;
    return {};
}

void SimDnsSettings::setServices(std::vector<std::string> services) {
    std::lock_guard lock(mutex_);
    services_ = std::move(services);
}

void SimDnsSettings::setFailure(const std::string& service, std::string output) {
    std::lock_guard lock(mutex_);
    if (output.empty()) {
        failures_.erase(service);
    } else {
        failures_[service] = std::move(output);
    }
}

std::map<std::string, std::vector<std::string>> SimDnsSettings::servers() const {
    std::lock_guard lock(mutex_);
    return servers_;
}

}  // namespace mirelane
