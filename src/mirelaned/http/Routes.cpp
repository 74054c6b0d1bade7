#include "mirelaned/http/Routes.h"

#include "mirelaned/core/OpLog.h"
#include "mirelaned/http/FilterBindEpoch.h"
#include "mirelaned/http/OplogAppendRoute.h"

namespace mirelane {

void registerRoutes(RouteTable& table, const RouteServices& services) {
    OpLog& opLog = services.opLog;
    auto record = [&opLog](const std::string& text) { diagLog(opLog, text); };
    registerAdminRight(services.adminRights, record);

    // The table's order; the routes of other subsystems take their places
    // between these as they are added.
    // Every log line of every program comes here: it runs where it is read.
    EnforcementPeerCheck isEnforcement;
    if (const CodeSigning* signing = services.codeSigning)
        isEnforcement = [signing](const PeerCredentials& peer) { return isEnforcementPeer(peer, *signing); };
    table.add(
        "POST", "/oplog/append", AdminProof::none,
        [&opLog, isEnforcement](const HTTPRequest& request) {
            return handleOplogAppend(request, opLog, std::nullopt, isEnforcement);
        },
        kMaxOplogAppendBodyBytes, RouteKind::quick);
    AdminAuthorization& authorization = table.authorization();
    table.add("POST", "/auth-challenge", AdminProof::none,
              [&authorization](const HTTPRequest& request) { return authorization.handleAuthChallenge(request); });
    // Open to every local user: its lines are held to one a minute of each kind.
    auto recordUnproven = [&opLog](const std::string& text) { diagLogUnproven(opLog, text); };
    NotifyCenter* notifyCenter = services.notifyCenter;
    table.add("POST", "/filter/begin-bind", AdminProof::none, [recordUnproven, notifyCenter](const HTTPRequest&) {
        return FilterBindEpoch::handleFilterBeginBind(recordUnproven, notifyCenter);
    });
}

}  // namespace mirelane
