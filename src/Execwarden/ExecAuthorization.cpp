// Launch authorisation: the screen-time lockdown, unapproved browsers (by
// install path and by bundle identifier) and apps blocked by Team ID.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Execwarden/BundleInfo.h"
#include "Execwarden/Execwarden.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelaneSharedCore/EventLog.h"

namespace mirelane::execwarden {

namespace {

constexpr std::string_view kInAppBundle = ".app/Contents/MacOS/";
// What a program not read in time is refused as.
constexpr std::string_view kUnreadProgram = "a program not read yet";
// How a program whose path cannot be read is named in logs and events.
constexpr std::string_view kUnreadablePath = "(a path too long to read)";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::optional<std::string> Execwarden::teamIdentifier(std::string_view executablePath) const {
    const auto identity = deps_.codeSigning.identityOfFile(executablePath);
    if (!identity) return std::nullopt;
    return identity->teamId;
}

std::optional<std::string> Execwarden::bundleIdentifier(std::string_view executablePath) const {
    return bundleIdentifier(executablePath, deps_.codeSigning.identityOfFile(executablePath).get());
}

std::optional<std::string> Execwarden::bundleIdentifier(std::string_view executablePath,
                                                        const CodeSigningIdentity* identity) const {
    if (identity && identity->signingId && !identity->signingId->empty()) return identity->signingId;
    return infoPlistBundleIdentifier(executablePath);
}

std::optional<std::string> Execwarden::infoPlistBundleIdentifier(std::string_view executablePath) const {
    const auto app = executablePath.find(".app/");
    if (app == std::string_view::npos) return std::nullopt;
    const std::string bundle(executablePath.substr(0, app + 4));
    return bundleInfoString(std::filesystem::path(bundle) / "Contents" / "Info.plist", "CFBundleIdentifier");
}

bool Execwarden::isBlockedBundleId(std::string_view bundleId, const PolicyValues& policy) {
    // Bundle identifiers are ASCII in practice: lower-cased on the stack.
    // Anything else, or anything long, takes the general way.
    char folded[256];
    if (bundleId.size() <= sizeof(folded) && PolicyText::isAscii(bundleId)) {
        for (std::size_t i = 0; i < bundleId.size(); ++i) {
            const char c = bundleId[i];
            folded[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return policy.blockedBrowserBundleIds.contains(std::string_view(folded, bundleId.size()));
    }
    return policy.blockedBrowserBundleIds.contains(PolicyText::lowercased(bundleId));
}

bool Execwarden::isBrowserPath(std::string_view path, const PolicyValues& policy) const {
    if (policy.browserFragmentSearch.empty()) return false;
    // Nearly every path is ASCII: its letters are folded while searching. Any
    // other path is lower-cased in full first.
    const bool ascii = PolicyText::isAscii(path);
    std::string lowered;
    if (!ascii) lowered = PolicyText::lowercased(path);
    const std::string_view text = ascii ? path : std::string_view(lowered);
    return policy.browserFragmentSearch.occursIn(text);
}

std::string Execwarden::appName(std::string_view executablePath) const {
    for (const auto& root : paths_.appRoots) {
        if (!executablePath.starts_with(root)) continue;
        const std::string_view rest = executablePath.substr(root.size());
        if (const auto app = rest.find(".app/"); app != std::string_view::npos) return std::string(rest.substr(0, app));
    }
    if (const auto app = executablePath.find(".app/"); app != std::string_view::npos) {
        const std::string_view before = executablePath.substr(0, app);
        if (const auto slash = before.rfind('/'); slash != std::string_view::npos)
            return std::string(before.substr(slash + 1));
        return std::string(before);
    }
    return std::string(executablePath);
}

bool Execwarden::blocksAnyProgram(const PolicyValues& policy) {
    return !policy.dormantMode && (!policy.blockedTeamIds.empty() || !policy.blockedBrowserBundleIds.empty());
}

bool Execwarden::looksLikeProgram(int fd) {
    char magic[4] = {};
    ssize_t n = -1;
    do {
        n = ::pread(fd, magic, sizeof(magic), 0);
    } while (n < 0 && errno == EINTR);
    const bool elf = n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
    const bool script = n >= 2 && magic[0] == '#' && magic[1] == '!';
    return elf || script;
}

std::optional<std::string> Execwarden::blockedContent(int fd, const PolicyValues& policy) const {
    if (!blocksAnyProgram(policy)) return std::nullopt;
    // Only a program can be run through the loader or an interpreter: an ELF
    // image or a script. Anything else is let through without reading it
    // whole (a user's videos and documents are opened all the time).
    if (!looksLikeProgram(fd)) return std::nullopt;
    const auto read = deps_.codeSigning.identityOfOpenFileIfRead(fd);
    // A program its owner's load kept from being read is not known not to be
    // blocked: it is refused like one.
    if (!read) return std::string(kUnreadProgram);
    const auto& identity = *read;
    if (!identity) return std::nullopt;
    const auto& teamID = identity->teamId;
    if (teamID && policy.blockedTeamIds.contains(*teamID) && !isExemptTeamId(teamID) && *teamID != deps_.ownTeamId)
        return teamID;
    if (identity->signingId && !identity->signingId->empty() && isBlockedBundleId(*identity->signingId, policy))
        return identity->signingId;
    return std::nullopt;
}

bool Execwarden::underAppRoot(std::string_view executablePath) const {
    for (const auto& root : paths_.appRoots) {
        if (executablePath.starts_with(root) && contains(executablePath.substr(root.size()), ".app/")) return true;
    }
    return false;
}

bool Execwarden::isExemptTeamId(const std::optional<std::string>& teamId) const {
    if (!teamId) return false;
    return std::ranges::find(kExemptTeamIds, std::string_view(*teamId)) != std::end(kExemptTeamIds);
}

void Execwarden::countRefusal(std::string_view path) {
    blocksTotal_.fetch_add(1);
    std::lock_guard lock(lastMutex_);
    lastBlocked_.path = std::string(path);
    lastBlocked_.at = deps_.clock.now();
}

void Execwarden::deny(const MirelaneEvent& event, std::string_view path, AuthResponder& responder) {
    deps_.appendEvent(event);
    countRefusal(path);
    responder.respond(AuthResult::deny);
}

void Execwarden::handleAuthExec(const AuthMessage& message, AuthResponder& responder) {
    // 1. A launch with neither a path nor the file is about nothing that can
    // be judged: allowed and not counted.
    if (!message.path && message.fileDescriptor < 0) {
        responder.respond(AuthResult::allow);
        return;
    }
    // A program whose path cannot be read (the kernel names no path of
    // PATH_MAX or more) is judged by its content like any other, read
    // through its descriptor. The rules that look at the path find no match
    // in it: its user chose that path, and could as well have chosen any
    // other path none of them matches, so it lends them nothing.
    const bool pathKnown = message.path.has_value();
    const std::string_view path = pathKnown ? std::string_view(*message.path) : kUnreadablePath;
    // 2. The signature on disk, read once for every rule below.
    // Through the message's own descriptor where it has one. Shared, not copied.
    auto read = message.fileDescriptor >= 0 ? deps_.codeSigning.identityOfOpenFileIfRead(message.fileDescriptor)
                                            : deps_.codeSigning.identityOfFile(path);
    const bool unread = !read.has_value();
    const auto identity = read.value_or(nullptr);
    static const std::optional<std::string> kNoTeam;
    const std::optional<std::string>& teamID = identity ? identity->teamId : kNoTeam;
    // 3.
    authExecTotal_.fetch_add(1);
    {
        std::lock_guard lock(lastMutex_);
        if (lastAuthExec_.path) {
            lastAuthExec_.path->assign(path);  // reuses the buffer: every launch passes here
        } else {
            lastAuthExec_.path.emplace(path);
        }
        // Kept to the second only (state file, heartbeat): the cheaper read.
        lastAuthExec_.at = deps_.clock.nowToTheSecond();
    }
    const PolicyValues& policy = policyForMessage();  // one policy for the whole decision
    // 4. Enforcement paused.
    if (policy.dormantMode) {
        responder.respond(AuthResult::allow);
        return;
    }
    const bool ownTeam = teamID && *teamID == deps_.ownTeamId;

    // 5. Screen-time lockdown.
    if (policy.lockdownMode) {
        const bool inAppBundle = pathKnown && contains(path, kInAppBundle);
        // The operating system's own interface (Finder, the login window, the
        // Dock) lives under CoreServices; a folder merely named after one of
        // them elsewhere does not count.
        const bool systemUI = pathKnown && path.starts_with(paths_.coreServices);
        bool allowed = false;
        if (teamID && policy.lockdownAllowlist.contains(*teamID)) {
            allowed = true;
        } else if (pathKnown) {
            allowed = std::ranges::any_of(policy.lockdownAllowlist, [path](const std::string& entry) {
                return !entry.empty() && contains(path, entry);
            });
        }
        bool exempt = systemUI || ownTeam || allowed || !inAppBundle;
        if (!exempt && policy.lockdownUID) {
            // The launching user, read only now that it decides.
            std::optional<AuthMessage> detailed;
            exempt = *policy.lockdownUID != message.withDetails(detailed).process.realUid;
        }
        if (!exempt) {
            log_.info("Lockdown-denied launch: " + std::string(path));
            deny(MirelaneEvent{.t = nowSeconds(),
                               .cat = "screentime",
                               .kind = "block",
                               .target = appName(path),
                               .app = teamID,
                               .detail = std::string("launch denied — screen-time lockdown"),
                               .categories = std::nullopt},
                 path, responder);
            return;
        }
    }

    // 6. Unapproved browser by install path.
    if (pathKnown && isBrowserPath(path, policy) && !isExemptTeamId(teamID)) {
        log_.info("Blocked unapproved browser: " + std::string(path));
        deny(MirelaneEvent{.t = nowSeconds(),
                           .cat = "browser",
                           .kind = "block",
                           .target = appName(path),
                           .app = teamID,
                           .detail = underAppRoot(path) ? std::string("unapproved browser denied at launch")
                                                 : "unapproved browser — launched from non-standard location: " +
                                                       std::string(path),
                           .categories = std::nullopt},
             path, responder);
        return;
    }

    // 7. Unapproved browser by bundle identifier; no Team ID exempts from it.
    if (!policy.blockedBrowserBundleIds.empty()) {
        // The signing identifier is compared where it stands; only a program
        // without one has its Info.plist read.
        const bool signedId = identity && identity->signingId && !identity->signingId->empty();
        std::optional<std::string> plistId;
        if (!signedId && pathKnown) plistId = infoPlistBundleIdentifier(path);
        const std::string* bundleId = signedId ? &*identity->signingId : (plistId ? &*plistId : nullptr);
        if (bundleId && isBlockedBundleId(*bundleId, policy)) {
            log_.info("Blocked unapproved browser by bundle ID: " + std::string(path) + " (" + *bundleId + ")");
            deny(MirelaneEvent{.t = nowSeconds(),
                               .cat = "browser",
                               .kind = "block",
                               .target = appName(path),
                               .app = teamID ? teamID : std::optional<std::string>(*bundleId),
                               .detail = underAppRoot(path) ? std::string("unapproved browser denied at launch (LaunchServices)")
                                                     : std::string(path),
                               .categories = std::nullopt},
                 path, responder);
            return;
        }
    }

    // 8. Blocked Team ID.
    if (teamID && policy.blockedTeamIds.contains(*teamID) && !isExemptTeamId(teamID) && !ownTeam) {
        log_.info("Blocked app: " + std::string(path) + " (Team ID: " + *teamID + ")");
        deny(MirelaneEvent{.t = nowSeconds(),
                           .cat = "launch",
                           .kind = "block",
                           .target = appName(path),
                           .app = teamID,
                           .detail = underAppRoot(path) ? std::nullopt
                                                 : std::optional<std::string>("launched from non-standard location: " +
                                                                              std::string(path)),
                           .categories = std::nullopt},
             path, responder);
        return;
    }

    // A program its owner's load kept from being read may be any of those
    // blocked: refused while any is (counted, with no event for the parents:
    // what it was is not known).
    if (unread && (!policy.blockedTeamIds.empty() || !policy.blockedBrowserBundleIds.empty())) {
        log_.info("Refused a launch whose program could not be read yet: " + std::string(path));
        countRefusal(path);
        responder.respond(AuthResult::deny);
        return;
    }

    // A program that was being written while it was read may not be what
    // was judged (a writer who puts the blocked bytes back once they were
    // read, then closes before the answer, leaves the kernel nothing to
    // refuse): refused to anyone but root while anything is blocked.
    if (message.contentUnsteady() && blocksAnyProgram(policy)) {
        std::optional<AuthMessage> detailed;
        if (message.withDetails(detailed).process.realUid != 0) {
            log_.info("Refused a launch of a program being written: " + std::string(path));
            countRefusal(path);
            responder.respond(AuthResult::deny);
            return;
        }
    }

    // 9.
    responder.respond(AuthResult::allow);
}

}  // namespace mirelane::execwarden
