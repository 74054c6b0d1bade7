// The tamper guard: writes, renames and deletions of the product's files, and
// terminating or stopping signals to its processes, by anyone but the product
// itself and the operating system.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>

#include "Execwarden/Execwarden.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/ProcFs.h"
#include "MirelaneSharedCore/EventLog.h"

namespace mirelane::execwarden {

namespace {

// How a file whose path cannot be read is named in logs and events.
constexpr std::string_view kUnreadablePath = "(a path too long to read)";

bool beginsWithAny(std::string_view path, const std::vector<std::string>& prefixes) {
    return std::ranges::any_of(prefixes, [path](const std::string& p) { return path.starts_with(p); });
}

// Whether the regular file open at `fd` was made a moment ago and never
// changed since: empty, one name, its birth, change and modification times
// alike (the change time alone where the filesystem keeps no birth time)
// and within the last two seconds. An older empty file is never taken for
// one an open just made.
bool isJustCreated(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    if (!S_ISREG(sx.stx_mode) || sx.stx_size != 0 || sx.stx_nlink != 1) return false;
    auto same = [](const statx_timestamp& a, const statx_timestamp& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (!same(sx.stx_mtime, sx.stx_ctime)) return false;
    if ((sx.stx_mask & STATX_BTIME) && !same(sx.stx_btime, sx.stx_ctime)) return false;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto age = static_cast<std::int64_t>(now.tv_sec) - sx.stx_ctime.tv_sec;
    return age >= 0 && age <= 2;
}

// Removes the file open at `fd` from the folder `path` names, if the name
// there still leads to that file: first as its creator sees the folder
// (through /proc/<pid>/root, in the creator's own mount namespace, where the
// folder is writable: the guard's own view of /usr and /etc is read-only
// under its unit), then as the guard sees it. The folder is reached without
// following a link in its last step, and the name is checked against the
// open file just before.
void removeCreated(int fd, const std::string& path, pid_t creator) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) return;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return;
    std::vector<std::string> ways;
    if (creator > 0) ways.push_back("/proc/" + std::to_string(creator) + "/root" + folder);
    ways.push_back(folder);
    for (const auto& way : ways) {
        const int dir = ::open(way.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) continue;
        struct stat named {};
        const bool same = ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                          opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
        const bool removed = same && ::unlinkat(dir, name.c_str(), 0) == 0;
        ::close(dir);
        if (removed) return;
    }
}

// The package run that opened the package manager's window: "PID
// STARTTIME" (its start time in clock ticks after boot, as /proc/PID/stat
// gives it) in a file only root can have written.
struct PackageRun {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
};

std::optional<PackageRun> packageRunOf(const std::filesystem::path& window) {
    const auto text = files::readRootOwnedFile(window, 256);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    auto word = [&rest]() {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
        const auto end = std::min(rest.find_first_of(" \n"), rest.size());
        const auto out = rest.substr(0, end);
        rest.remove_prefix(end);
        return out;
    };
    PackageRun run;
    const auto pid = word();
    const auto start = word();
    if (std::from_chars(pid.data(), pid.data() + pid.size(), run.pid).ptr != pid.data() + pid.size() || pid.empty() ||
        std::from_chars(start.data(), start.data() + start.size(), run.startTime).ptr != start.data() + start.size() ||
        start.empty() || run.pid <= 1)
        return std::nullopt;
    return run;
}

}  // namespace

bool Execwarden::isExemptCaller(const AuthProcess& process) const {
    // The product's own processes that write its files run as root. A user
    // running one of its programs runs it as they please (a library
    // preloaded, a tracer): that is the user's program, not the product.
    return (process.realUid == 0 && process.teamId && *process.teamId == deps_.ownTeamId) || process.platformBinary;
}

bool Execwarden::inPackageWindow(const AuthProcess& process) const {
    if (process.realUid != 0 || process.pid <= 0 || paths_.packageWindow.empty()) return false;
    const auto run = packageRunOf(paths_.packageWindow);
    // The run that opened it is still running (its pid not taken since).
    if (!run || procfs::processStartTime(run->pid) != run->startTime) return false;
    // The writer is the run itself or one of its processes.
    pid_t at = process.pid;
    for (int depth = 0; depth < 256 && at > 1; ++depth) {
        if (at == run->pid) return procfs::processStartTime(at) == run->startTime;
        const auto parent = procfs::parentProcess(at);
        if (!parent) return false;
        at = *parent;
    }
    return false;
}

bool Execwarden::mayOpenBlockedContent(const AuthProcess& process) const {
    // The product's programs that read other programs run as root; one run
    // by a user may be made to load anything (see isExemptCaller).
    return process.realUid == 0;
}

bool Execwarden::mayLieUnderProtectedPath(int fd, const PolicyValues& policy) const {
    // Without its path, where a file lies cannot be told, only which
    // filesystem holds it: a file on the filesystem of a protected path may
    // lie under it, and counts as if it did. One anywhere else cannot (a
    // folder holds only what lies on its own filesystem, save what is
    // mounted below it, and mounting over the product's folders is beyond
    // what a permission event can refuse anyway). A file whose filesystem
    // cannot be told counts as lying under them all.
    struct stat file {};
    if (::fstat(fd, &file) != 0) return true;
    return std::ranges::any_of(policy.protectedPaths, [&](const std::string& protectedPath) {
        struct stat folder {};
        return ::stat(protectedPath.c_str(), &folder) == 0 && folder.st_dev == file.st_dev;
    });
}

bool Execwarden::isProtectedPath(std::string_view path, const AuthMessage& message, const PolicyValues& policy) const {
    if (!beginsWithAny(path, policy.protectedPaths)) return false;
    std::optional<AuthMessage> detailed;
    const auto& process = message.withDetails(detailed).process;
    return !isExemptCaller(process) && !inPackageWindow(process);
}

void Execwarden::handleAuthOpen(const AuthMessage& message, AuthResponder& responder) {
    const PolicyValues& policy = policyForMessage();
    // A file whose path cannot be read (the kernel names no path of PATH_MAX
    // or more) is still judged: its content through its descriptor, and its
    // place by its filesystem (see mayLieUnderProtectedPath).
    if (!message.path && message.fileDescriptor < 0) {
        responder.respondFlags(authopen::kAllFlags);
        return;
    }
    const std::string_view shownPath = message.path ? std::string_view(*message.path) : kUnreadablePath;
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
                log_.info("Blocked opening a blocked program: " + std::string(shownPath) + " (" + *blocker + ") by pid=" +
                          std::to_string(m.process.pid) + " caller=" + m.process.executable.value_or("<unknown>"));
                // The loader's way round a refused launch, or a copy of the
                // program: refused as the launch is, and counted with it.
                countRefusal(shownPath);
                responder.respondFlags(0);
                return;
            }
            sameForEveryone = false;
        } else if (message.contentUnsteady() && looksLikeProgram(message.fileDescriptor) &&
                   blocksAnyProgram(policy)) {
            // A program that was being written while it was judged may not
            // be what was judged: a writer who puts the blocked bytes back
            // once they were read, then closes, hands the loader the blocked
            // program. Refused to anyone but root who only reads it (an
            // opener that writes is the writer, and is editing its file).
            const AuthMessage& m = message.withDetails(detailed);
            if (m.process.realUid != 0 && (m.openFlags & kOpenWriteFlags) == 0) {
                log_.info("Refused opening a program being written: " + std::string(shownPath) + " by pid=" +
                          std::to_string(m.process.pid) + " caller=" + m.process.executable.value_or("<unknown>"));
                countRefusal(shownPath);
                responder.respondFlags(0);
                return;
            }
            sameForEveryone = false;
        }
    }
    const bool guarded = message.path ? beginsWithAny(*message.path, policy.protectedPaths)
                                      : mayLieUnderProtectedPath(message.fileDescriptor, policy);
    if (!policy.tamperProtection || !guarded) {
        responder.respondFlags(authopen::kAllFlags, sameForEveryone);
        return;
    }
    const AuthMessage& m = message.withDetails(detailed);
    // The kernel asks about an open that creates its file only once the file
    // exists: making it is a write to the protected folder.
    const bool created = (m.openFlags & authopen::kCreate) != 0 && message.fileDescriptor >= 0 &&
                         isJustCreated(message.fileDescriptor);
    if (((m.openFlags & kOpenWriteFlags) == 0 && !created) || isExemptCaller(m.process) || inPackageWindow(m.process)) {
        responder.respondFlags(authopen::kAllFlags);
        return;
    }
    logTamperBlock("open(write)", shownPath, m);
    // Refused, the file it made is taken away again (where its path can be
    // read: it is found again by that path).
    if (created && m.path) removeCreated(message.fileDescriptor, *m.path, m.process.pid);
    responder.respondFlags(m.openFlags & ~(kOpenWriteFlags | authopen::kCreate));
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
