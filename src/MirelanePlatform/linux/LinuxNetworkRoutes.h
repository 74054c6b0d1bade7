#pragma once

#include "MirelanePlatform/NetworkRoutes.h"

namespace mirelane {

class ProcessRunner;

// Routes from the kernel over rtnetlink: the default route of a family is
// the route the kernel picks for a global destination (the family resolver's
// address; a lookup only, nothing is sent), so policy routing such as
// WireGuard's own table is seen as the traffic sees it. The watch listens to
// link and route notifications on a thread of its own. Tunnel owners come
// from "lsof -nP +c 0" (3 s at most).
class LinuxNetworkRoutes final : public NetworkRoutes {
public:
    explicit LinuxNetworkRoutes(ProcessRunner& runner);

    std::optional<DefaultRoute> defaultRoute(RouteFamily family) override;
    std::unique_ptr<Watch> watch(std::function<void()> onChange) override;
    std::vector<std::string> tunnelOwners() override;

private:
    ProcessRunner& runner_;
};

}  // namespace mirelane
