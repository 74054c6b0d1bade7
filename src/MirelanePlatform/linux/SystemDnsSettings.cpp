#include "MirelanePlatform/linux/SystemDnsSettings.h"

namespace mirelane {

SystemDnsSettings::SystemDnsSettings(ProcessRunner& runner, NetworkManagerDnsSettings::Table networkManager,
                                     LinuxDnsSettings::Table resolved)
    : networkManager_(runner, std::move(networkManager)), resolved_(runner, std::move(resolved)) {}

SystemDnsSettings::Backend SystemDnsSettings::chosen() const {
    std::lock_guard lock(mutex_);
    return chosen_;
}

std::expected<std::vector<std::string>, std::string> SystemDnsSettings::choose() {
    // NetworkManager first: where it runs beside systemd-resolved, it is the
    // one that hands resolved its links' servers and would overwrite ours.
    if (networkManager_.isRunning()) {
        {
            std::lock_guard lock(mutex_);
            chosen_ = Backend::networkManager;
        }
        return networkManager_.services();
    }
    auto links = resolved_.services();
    std::lock_guard lock(mutex_);
    if (links) {
        chosen_ = Backend::resolved;
        return links;
    }
    chosen_ = Backend::none;
    degraded_ = std::string(kNoResolverManager) + " (resolvectl: " + links.error() + ")";
    return std::unexpected(degraded_);
}

std::expected<DnsSettings*, std::string> SystemDnsSettings::backend() {
    Backend backend = chosen();
    if (backend == Backend::none) {
        (void)choose();
        backend = chosen();
    }
    std::lock_guard lock(mutex_);
    switch (backend) {
        case Backend::networkManager: return &networkManager_;
        case Backend::resolved: return &resolved_;
        case Backend::none: break;
    }
    return std::unexpected(degraded_);
}

std::expected<std::vector<std::string>, std::string> SystemDnsSettings::services() { return choose(); }

std::expected<void, std::string> SystemDnsSettings::setServers(const std::string& service,
                                                               const std::vector<std::string>& servers) {
    auto chosen = backend();
    if (!chosen) return std::unexpected(chosen.error());
    return (*chosen)->setServers(service, servers);
}

std::expected<std::vector<std::string>, std::string> SystemDnsSettings::currentServers(const std::string& service) {
    auto chosen = backend();
    if (!chosen) return std::unexpected(chosen.error());
    return (*chosen)->currentServers(service);
}

}  // namespace mirelane
