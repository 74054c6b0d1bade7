#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "MirelanePlatform/DnsSettings.h"
#include "MirelanePlatform/linux/LinuxDnsSettings.h"
#include "MirelanePlatform/linux/NetworkManagerDnsSettings.h"

namespace mirelane {

// The computer's DNS settings wherever it keeps them: NetworkManager's
// connections when NetworkManager runs (a Debian desktop as installed), else
// systemd-resolved's links, else neither can be set and every call answers
// kNoResolverManager (followed by the tools' own words in parentheses). The
// choice is made again at each listing of the services, so a resolver
// manager installed or started later is found without a restart; the calls
// on one service go to the backend that listed it.
class SystemDnsSettings final : public DnsSettings {
public:
    // What a parent can do about it; the start of every error of the
    // degraded state.
    static constexpr std::string_view kNoResolverManager =
        "Neither NetworkManager nor systemd-resolved is running on this computer, so Family DNS cannot be set. "
        "Install and start one of them (sudo apt install network-manager), then turn protection on again.";

    explicit SystemDnsSettings(ProcessRunner& runner,
                               NetworkManagerDnsSettings::Table networkManager = NetworkManagerDnsSettings::Table::nmcli(),
                               LinuxDnsSettings::Table resolved = LinuxDnsSettings::Table::resolvectl());

    std::expected<std::vector<std::string>, std::string> services() override;
    std::expected<void, std::string> setServers(const std::string& service,
                                                const std::vector<std::string>& servers) override;
    std::expected<std::vector<std::string>, std::string> currentServers(const std::string& service) override;

    enum class Backend { none, networkManager, resolved };
    // The backend of the last choice (none before any, or when neither runs).
    Backend chosen() const;

private:
    std::expected<DnsSettings*, std::string> backend();
    std::expected<std::vector<std::string>, std::string> choose();

    NetworkManagerDnsSettings networkManager_;
    LinuxDnsSettings resolved_;
    mutable std::mutex mutex_;
    Backend chosen_ = Backend::none;  // guarded by mutex_
    std::string degraded_;            // why none, guarded by mutex_
};

}  // namespace mirelane
