#pragma once

#include <map>
#include <mutex>

#include "MirelanePlatform/NetworkRoutes.h"

namespace mirelane {

// Routes scripted as the Mac's "route -n get default" reports would read;
// no default route and no tunnel owners at first. Tests set the reports and
// announce a change; a shell user scripts them in
// "<root>/var/db/mirelane/sim/routes.json", read at each call, which wins
// over what a test set:
//   {"inet": "   route to: default\n   gateway: 192.168.1.1\n   interface: en0\n",
//    "inet6": "   route to: default\n   interface: utun3\n",
//    "owners": ["openvpn 812 root 5u CHR 10,200 0t0 /dev/net/tun"]}
// (A change made in the file is seen at the next check: at start-up, or at
// the next change a test or the daemon announces.)
class SimNetworkRoutes final : public NetworkRoutes {
public:
    static constexpr const char* kFacility = "routes";

    SimNetworkRoutes();
    ~SimNetworkRoutes() override;

    std::optional<DefaultRoute> defaultRoute(RouteFamily family) override;
    std::unique_ptr<Watch> watch(std::function<void()> onChange) override;
    std::vector<std::string> tunnelOwners() override;

    // The report for `family` from now on (none: the tool answered nothing).
    void setRouteReport(RouteFamily family, std::optional<std::string> report);
    void setOwners(std::vector<std::string> lines);
    // Tells every watcher that routes changed.
    void announceChange();

private:
    struct Shared;
    class SimWatch;
    std::shared_ptr<Shared> shared_;
};

}  // namespace mirelane
