#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

enum class RouteFamily { inet, inet6 };

// Where the default route of one address family leaves the computer.
struct DefaultRoute {
    std::string interface;
    std::optional<std::string> gateway;  // none on a point-to-point link
    bool operator==(const DefaultRoute&) const = default;
};

// The computer's routing table as far as tunnel detection needs it: the
// default route of each address family, a watch over route and link changes,
// and the processes holding tunnel devices.
class NetworkRoutes {
public:
    // Stops the watch when destroyed.
    class Watch {
    public:
        virtual ~Watch() = default;
    };

    virtual ~NetworkRoutes() = default;
    // None when there is no default route or it cannot be read.
    virtual std::optional<DefaultRoute> defaultRoute(RouteFamily family) = 0;
    // Calls `onChange` (from a thread of the backend's own) after routes or
    // links changed; the change itself is not described.
    virtual std::unique_ptr<Watch> watch(std::function<void()> onChange) = 0;
    // The open-files listing of every process ("lsof -nP +c 0"), one line
    // each; empty when it cannot be listed.
    virtual std::vector<std::string> tunnelOwners() = 0;

    // The Mac's "route -n get default" report read: the interface from the
    // first line beginning "interface:", the gateway from the first beginning
    // "gateway:" (lines trimmed of blanks). No interface line: no route.
    static std::optional<DefaultRoute> parseRouteReport(std::string_view report);
};

}  // namespace mirelane
