#pragma once

// The one shape of every rule change the editor and the add-rule sheet make:
// a single-use administrator token, then one request with it; any failure of
// either step ends with its text in the app state's daemonError (a cancelled
// prompt reads "Authorization canceled"). A change the daemon accepted
// fetches the rules at once, so the lists show it without waiting for the
// next poll.

#include <functional>
#include <string>

#include "Mirelane/core/DaemonClient.h"

namespace mirelane {

class AppState;

namespace rulechanges {

using Report = DaemonClient::Completion<void>;
using Send = std::function<void(AppState& app, std::string token, Report report)>;
// Runs on the executor once the change has ended: accepted (after the rules
// fetched since arrived) or not.
using Finished = std::function<void(bool accepted)>;

// The app state outlives every task it starts, so the task holds it directly.
void authorizedThen(AppState& app, std::string prompt, Send send, Finished finished = {});

}  // namespace rulechanges
}  // namespace mirelane
