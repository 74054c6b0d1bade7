// The exec guard on the kernel's fanotify events, as Execwarden runs it:
// launch and open permission events, each decided by Execwarden on the
// source's deciders, under a policy that blocks a team and guards the
// product's files. Two tmpfs filesystems of the same size are mounted side by
// side in a temporary folder: one covered by the guard, one not, so each
// figure is the same work with and without it, in the same run. The guard
// covers its filesystem as the whole-machine mode covers each one (argument
// 0: a filesystem mark) or as --fanotify-dir covers a folder (argument 1).
//   BM_LaunchInWatchedFolder  an allowed launch (spawn to exit) of the same
//                             program from each: one only root can change,
//                             and one its user can change
//   BM_LaunchBesideAHeldLease an allowed launch from the covered filesystem
//                             while a user holds a write lease on a file of
//                             their own there and another of their
//                             processes opens it again and again (the
//                             guard's open of it can only fail): ratio to
//                             the same launch with no lease held, and the
//                             slowest launch (goal: under 100 ms; before the
//                             guard opened event files non-blocking, each
//                             waited for the lease to break, 45 s)
//   BM_LaunchBesideManyLargePrograms
//                             an allowed launch from the covered filesystem
//                             while one user launches many distinct large
//                             programs there (200 sparse ones of 256 MiB,
//                             never read before, from 80 processes at once):
//                             ratio to the same launch from the plain
//                             filesystem under the same load, and the
//                             slowest launch (goal: under 100 ms; before
//                             every reading counted against its owner's
//                             share, they held every decider and the launch
//                             waited for the watchdog, 3 s, and was refused)
//   BM_ReadOnlyOpen           a read-only open and close of an unprotected
//                             file in each, by another process (the guard's
//                             own opens never wait on it), once judged: a
//                             file only root can change, and one its user can
//                             change
// Each round measures every figure once, interleaved; the ratios reported are
// the medians of the rounds' ratios to the same work unwatched.
// Needs root (fanotify, mounts); reports an error and measures nothing
// without it.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Execwarden/Execwarden.h"
#include "MirelaneApple/policy/ESPolicy.h"
#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/linux/FanotifyAuthSource.h"
#include "MirelanePlatform/linux/LinuxCodeSigning.h"
#include "MirelaneSharedCore/EventLog.h"

extern char** environ;

using namespace mirelane;
using namespace mirelane::execwarden;

namespace {

#ifdef EXEC_FIXTURE_BINARY

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// A temporary root with two tmpfs filesystems in it, "covered" and "plain",
// and the guard (Execwarden over the fanotify source) on every filesystem
// under "covered".
class Guarded {
public:
    explicit Guarded(bool folderMarks) {
        std::string templ = (std::filesystem::temp_directory_path() / "mirelane-bench-XXXXXX").string();
        if (!::mkdtemp(templ.data())) std::abort();
        root_ = templ;
        // Other users' processes open files in it.
        std::filesystem::permissions(root_, std::filesystem::perms(0755));
        Paths::setRootForTesting(root_);
        std::filesystem::create_directories(Paths::appSupport());
        SystemLog::setSinkForTesting([](const SystemLogRecord&) {});
        for (const auto* name : {"covered", "plain"}) {
            const auto at = root_ / name;
            std::filesystem::create_directories(at);
            if (::mount("mirelane-bench", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755") != 0) {
                error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
                return;
            }
            mounted_.push_back(at);
        }
        const auto table = root_ / "code-signers.json";
        writeFile(table, nlohmann::json{{*SignerTable::contentDigest(EXEC_FIXTURE_BINARY), {{"teamId", "FIXTURE001"}}}}
                             .dump());
        signing_ = std::make_unique<LinuxCodeSigning>(table);
        warden_ = std::make_unique<Execwarden>(Execwarden::Dependencies{.codeSigning = *signing_,
                                                                        .clock = Clock::system(),
                                                                        .ownTeamId = "MIRELANE01",
                                                                        .appendEvent = [](const MirelaneEvent&) {},
                                                                        .heartbeatLog = [](const std::string&) {},
                                                                        .shortVersion = "1",
                                                                        .bundleVersion = "1",
                                                                        .clearAuthCache = {}},
                                               ExecwardenPaths::current(AppGroup::standard()));
        ESPolicy policy;
        policy.blockedTeamIds = std::vector<std::string>{"BLOCKED001"};
        policy.tamperProtection = true;
        warden_->applyPolicy(policy, "bench");
        warden_->setClientAlive(true);
        FanotifyAuthSource::Options options{.folders = {},
                                            .filesystemsUnder = {},
                                            .answerDeadline = std::chrono::seconds(3),
                                            .memfdNoexecSetting = std::nullopt,
                                            .maxDeciders = 64};
        if (folderMarks) options.folders = {root_ / "covered"};
        else options.filesystemsUnder = {root_ / "covered"};
        source_ = std::make_unique<FanotifyAuthSource>(*signing_, std::move(options));
        auto started = source_->start({AuthKind::exec, AuthKind::open}, [this](const AuthMessage& m, AuthResponder& r) {
            warden_->handleESMessage(m, r);
        });
        if (!started) error_ = "fanotify is not available: " + started.error().description;
        else if (!folderMarks && source_->markedMounts().size() != 1) error_ = "the covered filesystem was not marked";
    }
    ~Guarded() {
        if (source_) source_->stop();
        for (const auto& at : mounted_) ::umount2(at.c_str(), MNT_DETACH);
        SystemLog::setSinkForTesting({});
        Paths::setRootForTesting({});
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& error() const { return error_; }
    std::filesystem::path covered() const { return root_ / "covered"; }
    std::filesystem::path plain() const { return root_ / "plain"; }
    const Execwarden& warden() const { return *warden_; }

private:
    std::filesystem::path root_;
    std::vector<std::filesystem::path> mounted_;
    std::string error_;
    std::unique_ptr<LinuxCodeSigning> signing_;
    std::unique_ptr<Execwarden> warden_;
    std::unique_ptr<FanotifyAuthSource> source_;
};

// The fixture program in `folder` under `name`; given `owner`, that user
// owns it (and can change it).
std::filesystem::path placeProgram(const std::filesystem::path& folder, const std::string& name,
                                   std::optional<uid_t> owner = std::nullopt) {
    const auto path = folder / name;
    std::filesystem::copy_file(EXEC_FIXTURE_BINARY, path);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    if (owner && ::chown(path.c_str(), *owner, *owner) != 0) std::abort();
    return path;
}

constexpr uid_t kNobody = 65534;

// One launch, spawn to exit; false when it did not run to status 0.
bool launch(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double nanosecondsPerLaunch(const std::string& program, std::int64_t count) {
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < count; ++i)
        if (!launch(program)) std::abort();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(count);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Per round: the time of each kind of work with and without the guard.
struct Rounds {
    std::vector<double> watched, unwatched;
    void add(double w, double u) {
        watched.push_back(w);
        unwatched.push_back(u);
    }
    double ratio() const {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < watched.size(); ++i) ratios.push_back(watched[i] / unwatched[i]);
        return median(ratios);
    }
};

void report(benchmark::State& state, const std::string& name, const std::string& unit, const Rounds& rounds) {
    state.counters[name + "_watched_us_per_" + unit] = median(rounds.watched) / 1000;
    state.counters[name + "_unwatched_us_per_" + unit] = median(rounds.unwatched) / 1000;
    state.counters[name + "_ratio"] = rounds.ratio();
}

void BM_LaunchInWatchedFolder(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("fanotify permission events need root");
        return;
    }
    Guarded guard(state.range(0) == 1);
    if (!guard.error().empty()) {
        state.SkipWithError(guard.error().c_str());
        return;
    }
    state.SetLabel(state.range(0) == 1 ? "folder marks" : "filesystem marks");
    const auto rootsWatched = placeProgram(guard.covered(), "RootsFixture").string();
    const auto rootsUnwatched = placeProgram(guard.plain(), "RootsFixture").string();
    const auto usersWatched = placeProgram(guard.covered(), "UsersFixture", kNobody).string();
    const auto usersUnwatched = placeProgram(guard.plain(), "UsersFixture", kNobody).string();
    // Warm all: the first launch digests the program once.
    for (const auto& program : {rootsWatched, rootsUnwatched, usersWatched, usersUnwatched})
        nanosecondsPerLaunch(program, 5);

    const std::int64_t perRound = 30;
    Rounds roots, users;
    for (auto _ : state) {
        // Interleaved, so a busy moment of the machine weighs on all.
        const double ru = nanosecondsPerLaunch(rootsUnwatched, perRound);
        const double rw = nanosecondsPerLaunch(rootsWatched, perRound);
        const double uu = nanosecondsPerLaunch(usersUnwatched, perRound);
        const double uw = nanosecondsPerLaunch(usersWatched, perRound);
        roots.add(rw, ru);
        users.add(uw, uu);
    }
    report(state, "roots_program", "launch", roots);
    report(state, "users_program", "launch", users);
    state.counters["launches_counted"] = static_cast<double>(guard.warden().counters().authExecTotal);
}

// A user's write lease on a file of their own, and a process of theirs that
// opens it again and again; both end with the object.
class HeldLease {
public:
    explicit HeldLease(const std::filesystem::path& file) {
        writeFile(file, "mine");
        if (::chown(file.c_str(), kNobody, kNobody) != 0) std::abort();
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
        holder_ = ::fork();
        if (holder_ == 0) {
            // Only calls safe in the child of a threaded process from here.
            // None of the guard's descriptors stays open here (one of the
            // file would keep the lease from being granted).
            if (::dup2(ready[1], 3) != 3 || ::close_range(4, ~0U, 0) != 0) ::_exit(5);
            ::setpgid(0, 0);
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
            ::signal(SIGIO, SIG_IGN);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) ::_exit(2);
            // Granted once the guard has let go of its descriptor of the open.
            bool leased = false;
            for (int i = 0; i < 500 && !leased; ++i) {
                leased = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
                if (!leased) ::usleep(10000);
            }
            if (!leased) ::_exit(3);
            if (::fork() == 0)
                for (;;) {
                    const int r = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                    if (r >= 0) ::close(r);
                    ::usleep(1000);
                }
            const char byte = 1;
            if (::write(3, &byte, 1) != 1) ::_exit(4);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        held_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);

    }
    ~HeldLease() {
        ::kill(-holder_, SIGKILL);
        ::waitpid(holder_, nullptr, 0);
    }
    bool held() const { return held_; }

private:
    pid_t holder_ = -1;
    bool held_ = false;
};

void BM_LaunchBesideAHeldLease(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("fanotify permission events need root");
        return;
    }
    Guarded guard(false);
    if (!guard.error().empty()) {
        state.SkipWithError(guard.error().c_str());
        return;
    }
    const auto program = placeProgram(guard.covered(), "Fixture").string();
    nanosecondsPerLaunch(program, 5);
    const std::int64_t perRound = 10;
    Rounds rounds;
    double slowest = 0;
    auto timed = [&] {
        double worst = 0;
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t i = 0; i < perRound; ++i) {
            const auto begun = std::chrono::steady_clock::now();
            if (!launch(program)) std::abort();
            worst = std::max(worst, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begun).count());
        }
        return std::pair{std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                             static_cast<double>(perRound),
                         worst};
    };
    for (auto _ : state) {
        const double free = timed().first;
        double held = 0;
        {
            HeldLease lease(guard.covered() / "leased");
            if (!lease.held()) {
                state.SkipWithError("the lease could not be taken");
                return;
            }
            // The reader's opens reach the guard.
            ::usleep(20000);
            const auto [mean, worst] = timed();
            held = mean;
            slowest = std::max(slowest, worst);
        }
        rounds.add(held, free);
    }
    report(state, "beside_lease", "launch", rounds);
    state.counters["beside_lease_slowest_ms"] = slowest / 1e6;
}

// One user (nobody) launching many distinct large programs of their own in
// `folder`: sparse copies of the fixture, made fresh (never read), their
// stamps let age so that each one's digest is kept once read. Launchers
// each retry their share of the programs (pausing after a refusal) until
// each has run once or the object ends.
class LargeProgramFlood {
public:
    static constexpr int kPrograms = 200;
    static constexpr int kLaunchers = 80;
    LargeProgramFlood(const std::filesystem::path& folder, int round) {
        for (int i = 0; i < kPrograms; ++i) {
            const auto path = folder / ("large-" + std::to_string(round) + "-" + std::to_string(i));
            std::filesystem::copy_file(EXEC_FIXTURE_BINARY, path);
            if (::truncate(path.c_str(), 256ll << 20) != 0 || ::chown(path.c_str(), kNobody, kNobody) != 0 ||
                ::chmod(path.c_str(), 0755) != 0)
                std::abort();
            programs_.push_back(path.string());
        }
        ::usleep(200000);
        if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
        for (int l = 0; l < kLaunchers; ++l) {
            // Chosen before the fork: the child only forks, runs and waits.
            const char* mine[kPrograms / kLaunchers + 1] = {};
            int count = 0;
            for (int i = l; i < kPrograms; i += kLaunchers) mine[count++] = programs_[static_cast<std::size_t>(i)].c_str();
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(stop_[1]);
                if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
                while (count > 0) {
                    pollfd told{.fd = stop_[0], .events = POLLIN, .revents = 0};
                    if (::poll(&told, 1, 0) != 0) break;
                    const char* next = mine[0];
                    for (int i = 1; i < count; ++i) mine[i - 1] = mine[i];
                    --count;
                    char* argv[] = {const_cast<char*>(next), nullptr};
                    pid_t child = 0;
                    int status = 0;
                    const bool ran = ::posix_spawn(&child, next, nullptr, nullptr, argv, environ) == 0 &&
                                     ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                                     WEXITSTATUS(status) == 0;
                    if (!ran) {
                        mine[count++] = next;  // its turn comes again
                        ::usleep(100000);
                    }
                }
                ::_exit(0);
            }
            launchers_.push_back(pid);
        }
        ::close(stop_[0]);
    }
    ~LargeProgramFlood() {
        ::close(stop_[1]);
        for (const pid_t pid : launchers_) ::waitpid(pid, nullptr, 0);
        for (const auto& path : programs_) ::unlink(path.c_str());
    }

private:
    std::vector<std::string> programs_;
    std::vector<pid_t> launchers_;
    int stop_[2] = {-1, -1};
};

void BM_LaunchBesideManyLargePrograms(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("fanotify permission events need root");
        return;
    }
    Guarded guard(false);
    if (!guard.error().empty()) {
        state.SkipWithError(guard.error().c_str());
        return;
    }
    const auto watched = placeProgram(guard.covered(), "Fixture").string();
    const auto unwatched = placeProgram(guard.plain(), "Fixture").string();
    nanosecondsPerLaunch(watched, 5);
    nanosecondsPerLaunch(unwatched, 5);
    const int perRound = 10;
    Rounds rounds;
    double slowest = 0;
    int round = 0;
    for (auto _ : state) {
        LargeProgramFlood flood(guard.covered(), round++);
        // The load reaches the guard.
        ::usleep(300000);
        double w = 0, u = 0;
        // Interleaved, so the load's busy moments weigh on both.
        for (int i = 0; i < perRound; ++i) {
            auto begun = std::chrono::steady_clock::now();
            if (!launch(watched)) {
                state.SkipWithError("the allowed launch was refused");
                return;
            }
            const double took = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begun).count();
            w += took;
            slowest = std::max(slowest, took);
            begun = std::chrono::steady_clock::now();
            if (!launch(unwatched)) std::abort();
            u += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begun).count();
        }
        rounds.add(w / perRound, u / perRound);
    }
    report(state, "beside_large_programs", "launch", rounds);
    state.counters["beside_large_programs_slowest_ms"] = slowest / 1e6;
}

// `count` read-only opens and closes of `path` by a child process (as `uid`
// when given); the nanoseconds one took, or a negative number when one
// failed.
double nanosecondsPerOpen(const std::filesystem::path& path, std::int64_t count, std::optional<uid_t> uid = {}) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls safe in the child of a threaded process from here.
        if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(1);
        timespec begun{}, ended{};
        ::clock_gettime(CLOCK_MONOTONIC, &begun);
        double result = 0;
        for (std::int64_t i = 0; i < count; ++i) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                result = -1;
                break;
            }
            ::close(fd);
        }
        ::clock_gettime(CLOCK_MONOTONIC, &ended);
        if (result == 0)
            result = (static_cast<double>(ended.tv_sec - begun.tv_sec) * 1e9 +
                      static_cast<double>(ended.tv_nsec - begun.tv_nsec)) /
                     static_cast<double>(count);
        [[maybe_unused]] const auto n = ::write(pipe[1], &result, sizeof(result));
        ::_exit(0);
    }
    ::close(pipe[1]);
    double result = -1;
    if (::read(pipe[0], &result, sizeof(result)) != static_cast<ssize_t>(sizeof(result))) result = -1;
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

void BM_ReadOnlyOpen(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("fanotify permission events need root");
        return;
    }
    Guarded guard(state.range(0) == 1);
    if (!guard.error().empty()) {
        state.SkipWithError(guard.error().c_str());
        return;
    }
    state.SetLabel(state.range(0) == 1 ? "folder marks" : "filesystem marks");
    const std::string content(4096, 'x');
    const auto rootsWatched = guard.covered() / "notes.txt";
    const auto rootsUnwatched = guard.plain() / "notes.txt";
    // Files their user can write to (a browser's cache, a build's output),
    // opened by that user.
    const auto usersWatched = guard.covered() / "users-notes.txt";
    const auto usersUnwatched = guard.plain() / "users-notes.txt";
    for (const auto& path : {rootsWatched, rootsUnwatched, usersWatched, usersUnwatched}) writeFile(path, content);
    for (const auto& path : {usersWatched, usersUnwatched})
        if (::chown(path.c_str(), kNobody, kNobody) != 0) std::abort();
    // Judged once each.
    nanosecondsPerOpen(rootsWatched, 10);
    nanosecondsPerOpen(usersWatched, 10, kNobody);

    const std::int64_t perRound = 2000;
    Rounds roots, users;
    for (auto _ : state) {
        const double ru = nanosecondsPerOpen(rootsUnwatched, perRound);
        const double rw = nanosecondsPerOpen(rootsWatched, perRound);
        const double uu = nanosecondsPerOpen(usersUnwatched, perRound, kNobody);
        const double uw = nanosecondsPerOpen(usersWatched, perRound, kNobody);
        if (ru < 0 || rw < 0 || uu < 0 || uw < 0) {
            state.SkipWithError("an open failed");
            return;
        }
        roots.add(rw, ru);
        users.add(uw, uu);
    }
    report(state, "roots_file", "open", roots);
    report(state, "users_file", "open", users);
}

#else

void BM_LaunchInWatchedFolder(benchmark::State& state) {
    state.SkipWithError("built without the test tree's fixture program");
}
void BM_ReadOnlyOpen(benchmark::State& state) { state.SkipWithError("built without the test tree's fixture program"); }
void BM_LaunchBesideAHeldLease(benchmark::State& state) {
    state.SkipWithError("built without the test tree's fixture program");
}
void BM_LaunchBesideManyLargePrograms(benchmark::State& state) {
    state.SkipWithError("built without the test tree's fixture program");
}

#endif

}  // namespace

BENCHMARK(BM_LaunchInWatchedFolder)->Arg(0)->Arg(1)->Iterations(11)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaunchBesideAHeldLease)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaunchBesideManyLargePrograms)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadOnlyOpen)->Arg(0)->Arg(1)->Iterations(11)->Unit(benchmark::kMillisecond)->UseRealTime();
