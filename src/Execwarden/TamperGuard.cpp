// The tamper guard: writes, renames and deletions of the product's files, and
// terminating or stopping signals to its processes, by anyone but the product
// itself and the operating system.

#include <algorithm>

#include "Execwarden/Execwarden.h"
#include "MirelaneSharedCore/EventLog.h"

namespace mirelane::execwarden {

namespace {

bool beginsWithAny(std::string_view path, const std::vector<std::string>& prefixes) {
    return std::ranges::any_of(prefixes, [path](const std::string& p) { return path.starts_with(p); });
}

}  // namespace

bool Execwarden::isExemptCaller(const AuthProcess& process) const {
    return (process.teamId && *process.teamId == deps_.ownTeamId) || process.platformBinary;
}

bool Execwarden::mayOpenBlockedContent(const AuthProcess& process) const {
    return process.realUid == 0 || (process.teamId && *process.teamId == deps_.ownTeamId);
}

bool Execwarden::isProtectedPath(std::string_view path, const AuthMessage& message, const PolicyValues& policy) const {
    if (!beginsWithAny(path, policy.protectedPaths)) return false;
    std::optional<AuthMessage> detailed;
    return !isExemptCaller(message.withDetails(detailed).process);
}

void Execwarden::handleAuthOpen(const AuthMessage& message, AuthResponder& responder) {
    const PolicyValues& policy = policyForMessage();
    if (!message.path) {
        responder.respondFlags(authopen::kAllFlags);
        return;
    }
    // The instigator and the flags cost /proc reads: read only when a rule
    // needs them.
    std::optional<AuthMessage> detailed;
    // The answer holds for everyone opening this file while it is unchanged
    // and the policy stands, unless it turned on who opens it.
    bool sameForEveryone = true;
    if (message.fileDescriptor >= 0) {
        if (const auto blocker = blockedContent(message.fileDescriptor, policy)) {
            const AuthMessage& m = message.withDetails(detailed);
            if (!mayOpenBlockedContent(m.process)) {
                log_.info("Blocked opening a blocked program: " + *message.path + " (" + *blocker + ") by pid=" +
                          std::to_string(m.process.pid) + " caller=" + m.process.executable.value_or("<unknown>"));
                responder.respondFlags(0);
                return;
            }
            sameForEveryone = false;
        }
    }
    if (!policy.tamperProtection || !beginsWithAny(*message.path, policy.protectedPaths)) {
        responder.respondFlags(authopen::kAllFlags, sameForEveryone);
        return;
    }
    const AuthMessage& m = message.withDetails(detailed);
    if ((m.openFlags & kOpenWriteFlags) == 0 || isExemptCaller(m.process)) {
        responder.respondFlags(authopen::kAllFlags);
        return;
    }
    logTamperBlock("open(write)", *m.path, m);
    responder.respondFlags(m.openFlags & ~kOpenWriteFlags);
}

void Execwarden::handleAuthRename(const AuthMessage& message, AuthResponder& responder) {
    const PolicyValues& policy = policyForMessage();
    if (!policy.tamperProtection || !message.path) {
        responder.respond(AuthResult::allow);
        return;
    }
    std::optional<std::string> destination;
    if (const auto& d = message.destination) {
        if (d->type == AuthRenameDestination::Type::existingFile) {
            destination = d->file;
        } else if (d->folder && d->name) {
            destination = *d->folder + "/" + *d->name;
        }
    }
    if (isProtectedPath(*message.path, message, policy) ||
        (destination && isProtectedPath(*destination, message, policy))) {
        logTamperBlock("rename", *message.path + " -> " + destination.value_or("?"), message);
        responder.respond(AuthResult::deny);
        return;
    }
    responder.respond(AuthResult::allow);
}

void Execwarden::handleAuthSignal(const AuthMessage& message, AuthResponder& responder) {
    const PolicyValues& policy = policyForMessage();
    const bool protectedSignal = std::ranges::find(kProtectedSignals, message.signal) != std::end(kProtectedSignals);
    std::optional<AuthMessage> detailed;
    if (!policy.tamperProtection || !protectedSignal || !message.target || !message.target->executable ||
        !beginsWithAny(*message.target->executable, paths_.ownProcessPrefixes) ||
        isExemptCaller(message.withDetails(detailed).process)) {
        responder.respond(AuthResult::allow);
        return;
    }
    logTamperBlock("signal(" + std::to_string(message.signal) + ")", *message.target->executable, message);
    responder.respond(AuthResult::deny);
}

void Execwarden::logTamperBlock(std::string_view operation, std::string_view path, const AuthMessage& original) {
    std::optional<AuthMessage> detailed;
    const AuthMessage& message = original.withDetails(detailed);
    const std::string caller = message.process.executable.value_or("<unknown>");
    const auto pid = static_cast<unsigned>(message.process.pid);
    log_.error("Tamper blocked: " + std::string(operation) + " on " + std::string(path) +
               " by pid=" + std::to_string(pid) + " caller=" + caller);
    deps_.appendEvent(MirelaneEvent{.t = nowSeconds(),
                                    .cat = "tamper",
                                    .kind = "block",
                                    .target = std::string(path),
                                    .app = caller,
                                    .detail = std::string(operation) + " blocked (pid=" + std::to_string(pid) + ")",
                                    .categories = std::nullopt});
}

}  // namespace mirelane::execwarden
