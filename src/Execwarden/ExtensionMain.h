#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/AuthSource.h"
#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/NotifyCenter.h"
#include "MirelanePlatform/PlatformSet.h"
#include "MirelanePlatform/UserDirectory.h"

namespace mirelane::execwarden {

// The program's flags.
//   --sim-feed PATH         the simulated platform's messages (a file or FIFO of JSON lines)
//   --signer-table PATH     the code-signer table (default etc/mirelane/code-signers.json)
//   --sim-fail-create TEXT  the simulated client creation fails with this result
//   --sim-fail-subscribe    the simulated subscription fails
//   --auth-source KIND      "sim" (the default) or "fanotify": the kernel's
//                           permission events (needs root)
//   --fanotify-dir DIR      with fanotify: watch this folder and its direct
//                           children only (repeatable); without it, every
//                           filesystem of the machine, and each one mounted
//                           later as it appears
//   --keep-memfd-noexec     with fanotify: leave vm.memfd_noexec as it is;
//                           launches from memory are then judged through a
//                           mark on their filesystem where the kernel allows
//                           one, and reported as degraded where it does not
//   --hand-over-fd FD       started by a running guard to take its place
//                           (see extensionMain): says on FD when it answers,
//                           and leaves the kernel settings to that guard
//                           until then
struct ExtensionOptions {
    enum class Source { sim, fanotify };
    Source authSource = Source::sim;
    std::vector<std::filesystem::path> fanotifyDirs;
    std::optional<std::filesystem::path> simFeed;
    std::optional<std::filesystem::path> signerTable;
    std::optional<std::string> simFailCreate;
    bool simFailSubscribe = false;
    bool keepMemfdNoexec = false;
    int handOverFd = -1;
};
std::expected<ExtensionOptions, std::string> parseExtensionArguments(const std::vector<std::string>& args);

// The facilities the program uses, chosen once at start-up from the setting
// MIRELANE_PLATFORM: "sim" (the default) or "linux". The authorisation events
// come from the simulated source unless --auth-source fanotify picks the
// kernel's; code signing reads the signer table in both (through /proc and
// the events' own descriptors with fanotify), and the app-group containers
// are in their standard place. The account database is the root's etc/passwd
// for the sim (the simulated Mac's users, with homes in /Users) and the
// machine's own on Linux (homes as recorded, browsers under ~/.config).
// Notifications cross processes in both (the daemon announces its rewrites).
struct ExecwardenPlatform {
    PlatformKind kind = PlatformKind::sim;
    // Before the source, which reads identities through it until it stops.
    std::unique_ptr<CodeSigning> codeSigning;
    std::unique_ptr<AuthSource> authSource;
    std::unique_ptr<AppGroup> appGroup;
    std::unique_ptr<UserDirectory> users;
    std::unique_ptr<NotifyCenter> notifyCenter;
};
std::expected<ExecwardenPlatform, std::string> makeExecwardenPlatform(const ExtensionOptions& options);

// The subscription, in the order the platform is given it.
inline const std::vector<AuthKind> kSubscribedKinds{AuthKind::exec, AuthKind::unlink, AuthKind::rename,
                                                    AuthKind::open, AuthKind::signal};

// The program: start-up, then the main loop, whose only work is SIGTERM,
// SIGINT, SIGQUIT and SIGHUP (the source is stopped, exit status 0), and
// SIGUSR1 (its unit's reload): the hand-over to the program its unit runs
// now (after an upgrade, the new one), with no moment unjudged. Exit status 1
// when the client cannot be created or subscribed, 2 for bad flags.
int extensionMain(int argc, char** argv);

}  // namespace mirelane::execwarden
