#pragma once

#include <map>
#include <mutex>

#include "MirelanePlatform/DnsSettings.h"

namespace mirelane {

// Network services kept in memory with their resolver addresses; a service
// can be scripted to refuse changes. Starts with "Wi-Fi" and "Ethernet", both
// on automatic resolvers.
//
// A shell user scripts it in "<root>/var/db/mirelane/sim/dns.json", read at
// each call; its members (each optional) lay over the in-memory state:
//   "services":  the listing (a leading "*" marks a disabled service)
//   "servers":   {"<service>": ["8.8.8.8", ...]}: what those services answer
//                when asked, whatever was set (as if someone kept changing
//                them back)
//   "failures":  {"<service>": "<error output>"}: setting them fails
// Every change, and every refused one, is appended to dns.log beside it.
class SimDnsSettings final : public DnsSettings {
public:
    static constexpr const char* kFacility = "dns";

    SimDnsSettings();

    std::expected<std::vector<std::string>, std::string> services() override;
    std::expected<void, std::string> setServers(const std::string& service,
                                                const std::vector<std::string>& servers) override;
    std::expected<std::vector<std::string>, std::string> currentServers(const std::string& service) override;

    void setServices(std::vector<std::string> services);
    // services() fails with `output` until cleared (empty output).
    void setListingFailure(std::string output);
    // setServers on `service` fails with `output` until cleared (empty output).
    void setFailure(const std::string& service, std::string output);
    // currentServers on `service` fails with `output` until cleared.
    void setQueryFailure(const std::string& service, std::string output);
    // Puts resolvers on a service behind the daemon's back.
    void changeBehindTheBack(const std::string& service, std::vector<std::string> servers);
    // The resolver addresses set on each service so far (an automatic service
    // has an empty list).
    std::map<std::string, std::vector<std::string>> servers() const;
    int setCount() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> services_;
    std::map<std::string, std::vector<std::string>> servers_;
    std::map<std::string, std::string> failures_;
    std::map<std::string, std::string> queryFailures_;
    std::string listingFailure_;
    int sets_ = 0;
};

}  // namespace mirelane
