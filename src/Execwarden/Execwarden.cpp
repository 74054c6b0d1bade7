#include "Execwarden/Execwarden.h"

#include <utility>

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
    storePolicy(std::make_shared<const PolicyValues>(PolicyValues::defaults(paths_)));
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
            const PolicyValues& policy = policyForMessage();
            if (policy.tamperProtection && message.path && isProtectedPath(*message.path, message, policy)) {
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

namespace {
// Policy generations are drawn from one counter for every instance, so a
// thread's cached policy can never be mistaken for another instance's, even
// one built later at the same address.
std::atomic<std::uint64_t> gPolicyGenerations{0};
}  // namespace

void Execwarden::storePolicy(std::shared_ptr<const PolicyValues> values) {
    // Answers the source keeps follow from these alone: which programs are
    // blocked, and which paths are guarded.
    const auto before = policy_.load();
    const bool keptAnswersChange =
        before && (before->dormantMode != values->dormantMode || before->blockedTeamIds != values->blockedTeamIds ||
                   before->blockedBrowserBundleIds != values->blockedBrowserBundleIds ||
                   before->tamperProtection != values->tamperProtection ||
                   before->protectedPaths != values->protectedPaths);
    policy_.store(std::move(values));
    // Raised after the store: a thread that sees the newest generation then
    // loads the newest policy. With two stores racing, the last generation
    // written still follows both stores.
    policyGeneration_.store(gPolicyGenerations.fetch_add(1, std::memory_order_relaxed) + 1,
                            std::memory_order_release);
    if (keptAnswersChange && deps_.clearAuthCache) deps_.clearAuthCache();
}

const PolicyValues& Execwarden::policyForMessage() const {
    struct Cache {
        std::uint64_t generation = 0;
        std::shared_ptr<const PolicyValues> policy;
        // The one replaced last, kept so that a caller still holding it (a
        // message decided inside another on this thread) is never left with a
        // freed policy.
        std::shared_ptr<const PolicyValues> previous;
    };
    thread_local Cache cache;
    const std::uint64_t generation = policyGeneration_.load(std::memory_order_acquire);
    if (generation != cache.generation || !cache.policy) {
        cache.previous = std::exchange(cache.policy, policy_.load());
        cache.generation = generation;
    }
    return *cache.policy;
}

std::int64_t Execwarden::nowSeconds() const { return toUnixSecondsFloor(deps_.clock.now()); }

}  // namespace mirelane::execwarden
