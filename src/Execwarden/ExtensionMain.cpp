#include "Execwarden/ExtensionMain.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Execwarden/Execwarden.h"
#include "Execwarden/opentabs/OpenTabsReader.h"
#include "Execwarden/screentime/ScreenTimeReader.h"
#include "MirelanePlatform/linux/FanotifyAuthSource.h"
#include "MirelanePlatform/linux/LinuxAppProcesses.h"
#include "MirelanePlatform/linux/LinuxCodeSigning.h"
#include "MirelanePlatform/linux/LinuxNotifyCenter.h"
#include "MirelanePlatform/linux/PasswdUserDirectory.h"
#include "MirelanePlatform/linux/ServiceReadiness.h"
#include "MirelanePlatform/sim/SimUserDirectory.h"
#include "MirelanePlatform/sim/SimCodeSigning.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/sim/SimAuthSource.h"

namespace mirelane::execwarden {

namespace {

using namespace std::chrono_literals;

constexpr auto kPolicyPollInterval = 5s;
constexpr auto kHeartbeatInterval = 30s;

// The extension log. Start-up and failure lines also go to standard error, so
// a run in the foreground (scripts/run) says what it does; not when standard
// error is the journal, which has them from the system log.
class ExtensionLog {
public:
    void info(const std::string& text) const {
        log_.info(text);
        if (mirror_) std::fprintf(stderr, "Execwarden: %s\n", text.c_str());
    }
    void error(const std::string& text) const {
        log_.error(text);
        if (mirror_) std::fprintf(stderr, "Execwarden: error: %s\n", text.c_str());
    }

private:
    SystemLogger log_{"local.mirelane.mac.Execwarden", "es"};
    bool mirror_ = !SystemLog::standardErrorIsJournal();
};

// Ends the process at once; the timers' and the source's threads are still
// running, and nothing is left to write.
[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

const char* kUsage =
    "usage: Execwarden [--sim-feed PATH] [--signer-table PATH] [--sim-fail-create RESULT] [--sim-fail-subscribe]\n"
    "                  [--auth-source sim|fanotify] [--fanotify-dir DIR]... [--keep-memfd-noexec]\n"
    "                  [--hand-over-fd FD]\n"
    "       Execwarden --stop [PID]\n";

// The hand-over. An upgrade replaces the program while it runs; the unit's
// reload (SIGUSR1) then starts the program the unit names (the new one) with
// this run's arguments, and the new one marks every filesystem and answers
// beside this one: the kernel asks every group about each launch and open,
// so from its first mark on both judge, and nothing is unjudged at any
// moment. Once it says it answers (a byte on a socket), it becomes the unit's
// main process (MAINPID=), and this one stops, leaving the kernel settings
// held and their record for it: what it let through while stopping the new
// one judged too. Its last word on the socket is its state (the counters),
// which the new one carries on. A successor that fails, or does not answer in time, is
// killed (its stop would put back settings that are this run's to hold), and
// this one runs on. Stopping instead and starting the new program would
// leave launches unjudged from the stop to the new start's marks.
constexpr auto kHandOverLimit = 30s;
constexpr int kHandOverFd = 3;
constexpr char kHandOverReady = 'R';

// The program the unit names: the path this one was started by (the new
// program once an upgrade replaced it), or else the one it runs.
std::string unitProgram(const char* argv0) {
    if (argv0 && argv0[0] == '/') return argv0;
    std::error_code error;
    std::string running = std::filesystem::read_symlink("/proc/self/exe", error).string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (running.ends_with(kDeleted)) running.resize(running.size() - kDeleted.size());
    return running;
}

struct Successor {
    pid_t pid = -1;
    int ready = -1;  // its end of the socket: a byte once it answers, EOF if it ends first
};

std::optional<Successor> startSuccessor(const std::string& program, const std::vector<std::string>& args,
                                        const ExtensionLog& log) {
    std::vector<std::string> arguments{program};
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--hand-over-fd") {
            ++i;
            continue;
        }
        if (!args[i].starts_with("--hand-over-fd=")) arguments.push_back(args[i]);
    }
    arguments.push_back("--hand-over-fd");
    arguments.push_back(std::to_string(kHandOverFd));
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipe[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe) != 0) {
        log.error("hand-over: no socket: " + std::string(std::strerror(errno)));
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], kHandOverFd);
    // It blocks the signals it reads itself, as this one did.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        log.error("hand-over: cannot start " + program + ": " + std::strerror(spawned));
        return std::nullopt;
    }
    return Successor{.pid = pid, .ready = pipe[0]};
}

// Whether the successor says it answers within the limit. A termination
// signal meanwhile ends the wait (it is left for the main loop to read).
bool successorAnswers(const Successor& successor, int signals) {
    const auto end = std::chrono::steady_clock::now() + kHandOverLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{.fd = successor.ready, .events = POLLIN, .revents = 0},
                         {.fd = signals, .events = POLLIN, .revents = 0}};
        const int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || (fds[0].revents == 0 && fds[1].revents != 0)) return false;
        char byte = 0;
        const ssize_t r = ::read(successor.ready, &byte, 1);
        if (r < 0 && errno == EINTR) continue;
        return r == 1 && byte == kHandOverReady;
    }
}

// The guard before this one, as it ends, says its state on the socket and
// closes it: read until then (or the limit). Empty when it said nothing (a
// guard older than this word). A stop of this one (`stops` readable: a
// termination signal waits for the main loop) ends the wait: its unit's
// stop waits for this guard's end, not for the one before it.
std::string earlierGuardsState(int fd, int stops) {
    const auto end = std::chrono::steady_clock::now() + kHandOverLimit;
    std::string said;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = stops, .events = POLLIN, .revents = 0}};
        const int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || fds[1].revents != 0) return {};
        const ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r == 0 ? said : std::string();
        if (said.size() < (1u << 20)) said.append(buffer, static_cast<std::size_t>(r));
    }
}

// Waits until the guard before this one (pid `parent`, held by `before`
// where pidfds are to be had) has ended, the limit has passed, or this one
// is to stop. Without a pidfd its end is seen as this one's parent changing
// from `parent` (taken at the start, while it was certainly that guard).
void awaitEarlierGuardsEnd(const PidfdProcessHandle* before, pid_t parent, int stops) {
    const auto end = std::chrono::steady_clock::now() + kHandOverLimit;
    for (;;) {
        if (!before && ::getppid() != parent) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd fds[2] = {{.fd = stops, .events = POLLIN, .revents = 0},
                         {.fd = before ? before->descriptor() : -1, .events = POLLIN, .revents = 0}};
        const int n = ::poll(fds, 2, before ? static_cast<int>(left.count()) : 10);
        if (n < 0 && errno == EINTR) continue;
        if (n != 0) return;
    }
}

// The last word to the guard that took over: this one's state, its
// counters final (its source has stopped).
void sayState(int fd, const std::string& state) {
    for (std::size_t at = 0; at < state.size();) {
        const ssize_t n = ::send(fd, state.data() + at, state.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// The unit's stop (ExecStop=): SIGTERM to the guard it runs, then the wait
// for its end. After a hand-over the unit's main process is not systemd's
// child: systemd would not wait for it after its own SIGTERM but kill it at
// once, before it has put the kernel settings back. Asked and awaited here,
// the guard has ended, its settings back, by the time systemd's own signal
// would come. With no pid (the guard has ended already) there is nothing to
// stop.
constexpr auto kStopLimit = 15s;

int stopRunningGuard(const std::vector<std::string>& args) {
    if (args.size() > 2) {
        std::fprintf(stderr, "Execwarden: --stop takes one process id\n%s", kUsage);
        return 2;
    }
    if (args.size() < 2 || args[1].empty()) return 0;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), pid);
    if (error != std::errc() || end != args[1].data() + args[1].size() || pid <= 0) {
        std::fprintf(stderr, "Execwarden: --stop needs a process id, not %s\n", args[1].c_str());
        return 2;
    }
    const auto guard = PidfdProcessHandle::open(pid);
    if (!guard || !guard->isAlive()) return 0;
    if (!guard->signal(SIGTERM)) {
        if (!guard->isAlive()) return 0;
        std::fprintf(stderr, "Execwarden: cannot stop pid %d: %s\n", static_cast<int>(pid), std::strerror(errno));
        return 1;
    }
    const auto limit = std::chrono::steady_clock::now() + kStopLimit;
    while (guard->isAlive()) {
        if (std::chrono::steady_clock::now() > limit) {
            std::fprintf(stderr, "Execwarden: pid %d did not end within %lld s of SIGTERM\n", static_cast<int>(pid),
                         static_cast<long long>(kStopLimit.count()));
            return 1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

}  // namespace

std::expected<ExtensionOptions, std::string> parseExtensionArguments(const std::vector<std::string>& args) {
    ExtensionOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::optional<std::string> inlineValue;
        if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
            inlineValue = flag.substr(eq + 1);
            flag.resize(eq);
        }
        auto value = [&]() -> std::expected<std::string, std::string> {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) return std::unexpected(flag + " needs a value");
            return args[++i];
        };
        if (flag == "--auth-source") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            if (*v == "sim") options.authSource = ExtensionOptions::Source::sim;
            else if (*v == "fanotify") options.authSource = ExtensionOptions::Source::fanotify;
            else return std::unexpected("unknown --auth-source " + *v + " (expected sim or fanotify)");
        } else if (flag == "--fanotify-dir") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            if (v->empty() || v->front() != '/') return std::unexpected("--fanotify-dir needs an absolute path");
            options.fanotifyDirs.emplace_back(*v);
        } else if (flag == "--sim-feed" || flag == "--signer-table" || flag == "--sim-fail-create") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            if (v->empty()) return std::unexpected(flag + " needs a value");
            if (flag == "--sim-feed") options.simFeed = *v;
            else if (flag == "--signer-table") options.signerTable = *v;
            else options.simFailCreate = *v;
        } else if (flag == "--sim-fail-subscribe" && !inlineValue) {
            options.simFailSubscribe = true;
        } else if (flag == "--keep-memfd-noexec" && !inlineValue) {
            options.keepMemfdNoexec = true;
        } else if (flag == "--hand-over-fd") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            int fd = -1;
            const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), fd);
            if (error != std::errc() || end != v->data() + v->size() || fd < 0)
                return std::unexpected("--hand-over-fd needs a descriptor number");
            options.handOverFd = fd;
        } else {
            return std::unexpected("unknown argument " + args[i]);
        }
    }
    if (!options.fanotifyDirs.empty() && options.authSource != ExtensionOptions::Source::fanotify)
        return std::unexpected("--fanotify-dir needs --auth-source fanotify");
    if (options.keepMemfdNoexec && options.authSource != ExtensionOptions::Source::fanotify)
        return std::unexpected("--keep-memfd-noexec needs --auth-source fanotify");
    return options;
}

std::expected<ExecwardenPlatform, std::string> makeExecwardenPlatform(const ExtensionOptions& options) {
    auto kind = platformKindFromSetting();
    if (!kind) return std::unexpected(kind.error());
    ExecwardenPlatform set;
    set.kind = *kind;
    if (options.authSource == ExtensionOptions::Source::fanotify) {
        // The kernel's events name Linux files and processes.
        set.codeSigning = std::make_unique<LinuxCodeSigning>(options.signerTable.value_or(LinuxCodeSigning::defaultTable()));
        // Without folders given: every filesystem of the machine, those
        // mounted later too (removable media, a user's runtime folder).
        // While it runs no memory file can be executed (or, where the kernel
        // cannot refuse them all, each launch from one is judged), and no
        // user can make a user namespace, where they could mount a
        // filesystem of their own that no mark covers. The settings are
        // machine-wide: the values to put back are kept where every root's
        // guard finds them.
        FanotifyAuthSource::Options watch{.folders = options.fanotifyDirs,
                                          .filesystemsUnder = {},
                                          .answerDeadline = std::chrono::seconds(3),
                                          .memfdNoexecSetting = FanotifyAuthSource::kMemfdNoexecSetting,
                                          .markMemoryFiles = true,
                                          .heldSettings = FanotifyAuthSource::closedUserNamespaces(),
                                          .settingsRecord = Paths::machineRunDir() / "mirelane" / "execwarden-settings"};
        // Nor can a user mount a FUSE filesystem, which no mark may cover
        // (its server is the user's): fusermount is root's alone.
        watch.refusedToUsers = FanotifyAuthSource::fuseMounters();
        if (options.keepMemfdNoexec) watch.memfdNoexecSetting.reset();
        if (options.fanotifyDirs.empty()) watch.filesystemsUnder = {"/"};
        set.authSource = std::make_unique<FanotifyAuthSource>(*set.codeSigning, std::move(watch));
    } else {
        set.codeSigning = options.signerTable ? std::make_unique<SimCodeSigning>(*options.signerTable)
                                              : std::make_unique<SimCodeSigning>();
        set.authSource = std::make_unique<SimAuthSource>(SimAuthSource::Options{.feed = options.simFeed,
                                                                                .outputFd = STDOUT_FILENO,
                                                                                .failCreation = options.simFailCreate,
                                                                                .failSubscription = options.simFailSubscribe});
    }
    set.appGroup = std::make_unique<AppGroup>(AppGroup::standard());
    if (set.kind == PlatformKind::linuxBackends) set.users = std::make_unique<PasswdUserDirectory>();
    else set.users = std::make_unique<SimUserDirectory>();
    set.notifyCenter = std::make_unique<LinuxNotifyCenter>();
    return set;
}

int extensionMain(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--stop")
        return stopRunningGuard(std::vector<std::string>(argv + 1, argv + argc));
    // The termination signals are blocked before any thread exists, so every
    // thread inherits the mask and the signals wait for the main loop, which
    // reads them from a signalfd. Nothing runs in signal context.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGQUIT);
    // Closing the terminal it runs in: the memory-file setting is put back
    // as on any other stop.
    sigaddset(&termination, SIGHUP);
    // Its unit's reload: the hand-over to the program the unit names.
    sigaddset(&termination, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    const int signals = ::signalfd(-1, &termination, SFD_CLOEXEC);
    // The same without the hand-over's signal: polled, never read, by the
    // waits of a hand-over's end, which a stop ends (the main loop then
    // reads it).
    sigset_t stopping = termination;
    sigdelset(&stopping, SIGUSR1);
    const int stops = ::signalfd(-1, &stopping, SFD_CLOEXEC);
    const ExtensionLog log;
    if (signals < 0 || stops < 0) {
        log.error("cannot read termination signals: " + std::string(std::strerror(errno)));
        return 1;
    }

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto options = parseExtensionArguments(args);
    if (!options) {
        std::fprintf(stderr, "Execwarden: %s\n%s", options.error().c_str(), kUsage);
        return 2;
    }
    auto platform = makeExecwardenPlatform(*options);
    if (!platform) {
        std::fprintf(stderr, "Execwarden: %s\n", platform.error().c_str());
        return 2;
    }
    // Lives until the process ends, as do the queues and timers below.
    auto* set = new ExecwardenPlatform(std::move(*platform));

    // 1.-2.
    log.info("Mirelane Endpoint Security extension starting");
    auto* warden = new Execwarden(Execwarden::Dependencies{.codeSigning = *set->codeSigning,
                                                           .clock = Clock::system(),
                                                           .ownTeamId = build::kTeamID,
                                                           .appendEvent = {},
                                                           .heartbeatLog = {},
                                                           .shortVersion = build::kVersion,
                                                           .bundleVersion = build::kBuildNumber,
                                                           .clearAuthCache = [source = set->authSource.get()] {
                                                               source->clearCache();
                                                           },
                                                           .degradedProtections =
                                                               [source = dynamic_cast<FanotifyAuthSource*>(
                                                                    set->authSource.get())] {
                                                                   return source ? source->degraded()
                                                                                 : std::vector<std::string>{};
                                                               }},
                                  ExecwardenPaths::current(*set->appGroup));
    warden->loadESPolicy();
    // A launch the source refuses by itself (no decision in time, a user's
    // FUSE mounter) is a refusal like the guard's own.
    if (auto* fanotify = dynamic_cast<FanotifyAuthSource*>(set->authSource.get()))
        fanotify->onOwnRefusal([warden](AuthKind kind, const std::optional<std::string>& path) {
            if (kind == AuthKind::exec) warden->countRefusal(path.value_or("<unknown>"));
        });

    // Every file its user can change that the kernel is left to answer
    // holds a descriptor here: as many as the system allows this process.
    if (rlimit files {}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }

    // A successor holds the settings beside the guard it takes over from,
    // which puts them back should this one fail.
    auto* fanotifySource = dynamic_cast<FanotifyAuthSource*>(set->authSource.get());
    const bool successor = options->handOverFd >= 0;
    // The guard before this one, held from the start: once it has ended,
    // this one's parent is another process (the reaper), which the end of
    // the hand-over would otherwise take for it.
    std::unique_ptr<PidfdProcessHandle> before;
    const pid_t parent = ::getppid();
    if (successor) {
        // Until it has taken over, it ends with the guard before it (a
        // stop of that one, say): no guard runs unknown to its unit.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (parent == 1) endProcess(1);
        before = PidfdProcessHandle::open(parent);
        // Gone already (this one is the reaper's now): the pidfd may be of
        // another process that took its number.
        if (::getppid() != parent) endProcess(1);
        if (fanotifySource) {
            fanotifySource->keepSettings(true);
            fanotifySource->trustPeer(parent);
        }
    }

    // 3.-6. The client, then one subscription to the five kinds. The client
    // counts as alive from its creation on, so the first message is answered.
    warden->setClientAlive(true);
    auto started = set->authSource->start(
        kSubscribedKinds, [warden](const AuthMessage& message, AuthResponder& responder) {
            warden->handleESMessage(message, responder);
        });
    if (!started) {
        warden->setClientAlive(false);
        if (started.error().stage == AuthSourceError::Stage::createClient) {
            log.error("Failed to create ES client: " + started.error().description);
        } else {
            log.error("Failed to subscribe to ES events");
        }
        endProcess(1);
    }

    if (const auto* fanotify = dynamic_cast<const FanotifyAuthSource*>(set->authSource.get())) {
        std::string missing;
        for (const auto& name : fanotify->degraded()) missing += (missing.empty() ? "" : ", ") + name;
        if (!missing.empty()) log.error("app blocking is degraded on this system, not guarded: " + missing);
    }

    // 7. The policy: reloaded as soon as the daemon announces a rewrite (a
    // block holds for the next launch), and polled as well, for a rewrite
    // whose announcement was lost.
    auto* pollQueue = new SerialQueue("local.mirelane.Execwarden.policy-poll");
    auto* policyObservation = set->notifyCenter
                                  ->observe(kPolicyChangedNotification, *pollQueue,
                                            [warden] {
                                                warden->policyChanged();
                                                warden->checkSignerTable();
                                            })
                                  .release();
    if (!policyObservation) log.error("cannot observe the policy-changed notification; the poll alone follows it");
    auto pollTimer = Timer::every(*pollQueue, kPolicyPollInterval, kPolicyPollInterval, [warden] {
        warden->checkPolicyFileMtime();
        warden->checkSignerTable();
    });
    // 8.-9. The heartbeat: once now, then every 30 s.
    warden->writeHeartbeat();
    auto* heartbeatQueue = new SerialQueue("local.mirelane.Execwarden.heartbeat");
    auto heartbeatTimer = Timer::every(*heartbeatQueue, kHeartbeatInterval, kHeartbeatInterval,
                                       [warden] { warden->writeHeartbeat(); });
    // 10. The open-tabs reader; its first scan comes 5 s from now.
    auto* openTabs = new std::shared_ptr<OpenTabsReader>(OpenTabsReader::make(
        {.users = *set->users,
         .clock = Clock::system(),
         .layout = set->kind == PlatformKind::linuxBackends ? BrowserLayout::linuxHome() : BrowserLayout::mac()}));
    (*openTabs)->start();
    // 11. The screen-time reader; its first scan comes 7 s from now.
    auto* screenTime = new std::shared_ptr<ScreenTimeReader>(
        ScreenTimeReader::make({.users = *set->users, .clock = Clock::system()}));
    (*screenTime)->start();

    // 12. Subscribed and answering: its unit is started (or, taking over,
    // the guard before it is told, and the settings are this one's from now).
    if (successor) {
        // From now on it is the unit's guard. (Should the guard before it be
        // gone already, the write fails, or SIGPIPE ends this one: its unit
        // then starts a guard again.)
        ::prctl(PR_SET_PDEATHSIG, 0);
        const char ready = kHandOverReady;
        const bool told = ::write(options->handOverFd, &ready, 1) == 1;
        if (!told) {
            log.error("hand-over: the guard before this one is gone");
            endProcess(1);
        }
        if (fanotifySource) fanotifySource->keepSettings(false);
        // Its counts go on here: what it counted until it stopped, said as
        // it ends.
        const std::string earlier = earlierGuardsState(options->handOverFd, stops);
        ::close(options->handOverFd);
        if (!earlier.empty() && warden->carryOver(earlier)) warden->writeESState(build::kVersion, build::kBuildNumber);
        if (fanotifySource) {
            // The guard before this one ends next: trusted until then only.
            awaitEarlierGuardsEnd(before.get(), parent, stops);
            fanotifySource->trustPeer(0);
        }
        before.reset();
    } else {
        notifyServiceReady();
    }
    log.info(std::string("Mirelane ES extension running (tamper protection: ") +
             (warden->policy()->tamperProtection ? "true" : "false") + ")");

    // 13. The main loop: a termination signal stops the client and ends the
    // process with status 0; nothing is written on the way out.
    int status = 0;
    int handedOverTo = -1;  // the socket to the guard that took over
    const std::string program = unitProgram(argc > 0 ? argv[0] : nullptr);
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t n = ::read(signals, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo != SIGUSR1) break;
            const auto next = startSuccessor(program, args, log);
            if (!next) continue;
            // Its program was judged as it started; from now on neither
            // waits on the other.
            if (fanotifySource) fanotifySource->trustPeer(next->pid);
            const bool answers = successorAnswers(*next, signals);
            if (answers) {
                log.info("handed over to pid " + std::to_string(next->pid) + " (" + program + ")");
                notifyServiceHandedOver(next->pid);
                if (fanotifySource) fanotifySource->keepSettings(true);
                handedOverTo = next->ready;
                break;
            }
            ::close(next->ready);
            log.error("hand-over: the new guard (pid " + std::to_string(next->pid) +
                      ") did not answer in time, or this one is stopping; this one runs on");
            ::kill(next->pid, SIGKILL);
            (void)::waitpid(next->pid, nullptr, 0);
            if (fanotifySource) fanotifySource->trustPeer(0);
            continue;
        }
        if (n < 0 && errno != EINTR) {
            log.error("reading termination signals failed: " + std::string(std::strerror(errno)));
            status = 1;
            break;
        }
    }
    set->authSource->stop();
    warden->setClientAlive(false);
    pollTimer->cancel();
    heartbeatTimer->cancel();
    if (handedOverTo >= 0) {
        sayState(handedOverTo, warden->stateJSON(build::kVersion, build::kBuildNumber));
        ::close(handedOverTo);
    }
    endProcess(status);
}

}  // namespace mirelane::execwarden
