#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mirelaned/http/AdminAuthorization.h"
#include "mirelaned/http/DaemonHTTPServer.h"

namespace mirelane {

// The proof a route demands before its handler sees the request.
enum class AdminProof {
    none,
    challenge,            // a single-use challenge, always
    challengeOrSession,   // a single-use challenge, else a fresh session challenge
    challengeAfterSetup,  // a single-use challenge once setup is complete
    inHandler,            // the handler decides (it must read its body first)
};

// Registers routes on the server together with the proof each demands, so
// that no protected handler can forget its check: a refused proof is answered
// 403 {"error":"admin authorization required"} before the handler runs.
class RouteTable {
public:
    // `setupComplete` tells whether setup has been completed; without it,
    // challengeAfterSetup routes always demand the proof.
    RouteTable(DaemonHTTPServer& server, AdminAuthorization& authorization,
               std::function<bool()> setupComplete = {});

    // `maxBodyBytes`: the route's own body limit (413 beyond it), below the
    // server's; `kind`: whether the handler may block (see RouteKind);
    // `cost`: what a request takes of its user's request budget. A route
    // that always demands a challenge is not budgeted (its handler runs for
    // no one without the proof); every other is.
    void add(std::string method, std::string path, AdminProof proof, DaemonHTTPServer::Handler handler,
             std::optional<std::size_t> maxBodyBytes = std::nullopt, RouteKind kind = RouteKind::mayBlock,
             unsigned cost = 1);

    struct Entry {
        std::string method;
        std::string path;
        AdminProof proof;
    };
    // The routes registered so far, in order.
    std::vector<Entry> entries() const;

    AdminAuthorization& authorization() { return authorization_; }

    static HTTPResponse adminAuthorizationRequired();

private:
    DaemonHTTPServer& server_;
    AdminAuthorization& authorization_;
    std::function<bool()> setupComplete_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace mirelane
