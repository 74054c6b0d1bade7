#pragma once

#include "mirelaned/http/RouteTable.h"

namespace mirelane {

class CodeSigning;
class NotifyCenter;
class OpLog;

// What the route handlers hold, from registration for the life of the daemon.
// Later subsystems add theirs here as their routes join the table.
struct RouteServices {
    AdminRights& adminRights;
    OpLog& opLog;
    // Tells the filter and the guard among the append route's callers by
    // their programs; without it every root caller's lines are budgeted.
    const CodeSigning* codeSigning = nullptr;
    // Tells a running filter of a new bind epoch; none posts nothing.
    NotifyCenter* notifyCenter = nullptr;
};

// Fills the daemon's route table once, at start-up: defines the admin
// authorization right when it is missing, then adds the routes in the
// table's order, each with the proof it demands.
void registerRoutes(RouteTable& table, const RouteServices& services);

}  // namespace mirelane
