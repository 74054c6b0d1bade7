#include "Execwarden/Execwarden.h"

#include "MirelaneSharedCore/EventLog.h"
#include "MirelaneSharedCore/FileLog.h"

namespace mirelane::execwarden {

Execwarden::Execwarden(Dependencies dependencies, ExecwardenPaths paths)
    : deps_(std::move(dependencies)), paths_(std::move(paths)) {
    if (!deps_.appendEvent) deps_.appendEvent = [](const MirelaneEvent& e) { MirelaneEventLog::append(e); };
    if (!deps_.heartbeatLog) {
        deps_.heartbeatLog = [](const std::string& line) {
            mllog(line, "writeHeartbeat()", "Execwarden/EndpointExecwarden");
        };
    }
    if (deps_.shortVersion.empty()) deps_.shortVersion = "?";
    if (deps_.bundleVersion.empty()) deps_.bundleVersion = "?";
    policy_.store(std::make_shared<const PolicyValues>(PolicyValues::defaults(paths_)));
}

Execwarden::~Execwarden() = default;

void Execwarden::handleESMessage(const AuthMessage& message, AuthResponder& responder) {
    if (!clientAlive()) return;  // the client is being torn down
    switch (message.kind) {
        case AuthKind::exec: handleAuthExec(message, responder); return;
        case AuthKind::open: handleAuthOpen(message, responder); return;
        case AuthKind::rename: handleAuthRename(message, responder); return;
        case AuthKind::signal: handleAuthSignal(message, responder); return;
        case AuthKind::unlink: {
            const auto policy = policy_.load();
            if (policy->tamperProtection && message.path && isProtectedPath(*message.path, message, *policy)) {
                logTamperBlock("unlink", *message.path, message);
                responder.respond(AuthResult::deny);
                return;
            }
            responder.respond(AuthResult::allow);
            return;
        }
    }
}

Execwarden::Counters Execwarden::counters() const {
    Counters c;
    c.authExecTotal = authExecTotal_.load();
    c.blocksTotal = blocksTotal_.load();
    std::lock_guard lock(lastMutex_);
    c.lastAuthExecPath = lastAuthExec_.path;
    c.lastAuthExecAt = lastAuthExec_.at;
    c.lastBlockedPath = lastBlocked_.path;
    c.lastBlockedAt = lastBlocked_.at;
    return c;
}

std::int64_t Execwarden::nowSeconds() const { return toUnixSecondsFloor(deps_.clock.now()); }

}  // namespace mirelane::execwarden
