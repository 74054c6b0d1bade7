#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mirelaned/protections/Uninstall.h"
#include "mirelaned/http/RouteTable.h"

namespace mirelane {

class DaemonState;
class OpLog;
class SystemProtections;

struct SetupRouteServices {
    DaemonState& state;
    SystemProtections& protections;
    AdminAuthorization& authorization;
    OpLog& opLog;
    // The uninstall teardown: the app bundle path and the reason in.
    std::function<UninstallOutcome(const std::optional<std::string>&, const std::string&)> uninstall;
    // Setup requests run one at a time: the account actions and the
    // uninstall change the same state fields and system settings.
    std::shared_ptr<std::mutex> serial = std::make_shared<std::mutex>();
};

// POST /setup. Its proof depends on the body (the action), so the handler
// checks it itself after decoding.
void registerSetupRoutes(RouteTable& table, const SetupRouteServices& services);

HTTPResponse handleSetup(const HTTPRequest& request, const SetupRouteServices& services);

}  // namespace mirelane
