#include "mirelaned/http/RouteTable.h"

namespace mirelane {

RouteTable::RouteTable(DaemonHTTPServer& server, AdminAuthorization& authorization,
                       std::function<bool()> setupComplete)
    : server_(server), authorization_(authorization), setupComplete_(std::move(setupComplete)) {}

HTTPResponse RouteTable::adminAuthorizationRequired() {
    return {403, R"({"error":"admin authorization required"})"};
}

void RouteTable::add(std::string method, std::string path, AdminProof proof, DaemonHTTPServer::Handler handler,
                     std::optional<std::size_t> maxBodyBytes, RouteKind kind, unsigned cost) {
    {
        std::lock_guard lock(mutex_);
        entries_.push_back({method, path, proof});
    }
    if (proof == AdminProof::none || proof == AdminProof::inHandler) {
        server_.addRoute(std::move(method), std::move(path), std::move(handler), maxBodyBytes, kind, cost);
        return;
    }
    auto* authorization = &authorization_;
    server_.addRoute(std::move(method), std::move(path),
                     [proof, authorization, setupComplete = setupComplete_,
                      handler = std::move(handler)](const HTTPRequest& request) {
                         bool demanded = true;
                         if (proof == AdminProof::challengeAfterSetup && setupComplete) demanded = setupComplete();
                         if (demanded) {
                             bool granted = authorization->verifyAdminChallenge(request.adminAuth);
                             if (!granted && proof == AdminProof::challengeOrSession) {
                                 granted = authorization->verifySessionChallenge(request.adminAuth);
                             }
                             if (!granted) return adminAuthorizationRequired();
                         }
                         return handler(request);
                     },
                     maxBodyBytes, kind,
                     proof == AdminProof::challengeAfterSetup ? cost : 0);
}

std::vector<RouteTable::Entry> RouteTable::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace mirelane
