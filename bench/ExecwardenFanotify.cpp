// The exec guard on the kernel's fanotify events, as Execwarden runs it:
// every filesystem under a folder watched (launch and open permission
// events), each decided by Execwarden on the source's deciders, under a policy
// that blocks a team and guards the product's files. Two tmpfs filesystems of
// the same size are mounted side by side in a temporary folder: one covered
// by the guard, one not, so each figure is the same work with and without it,
// in the same run:
//   BM_LaunchInWatchedFolder  an allowed launch (spawn to exit) of the same
//                             program from each
//   BM_ReadOnlyOpen           a read-only open and close of an unprotected
//                             file in each, by another process (the guard's
//                             own opens never wait on it): a file only root
//                             can change, which the kernel answers by itself
//                             once judged, and for comparison one its user
//                             can change, which is decided at every open
// Needs root (fanotify, mounts); reports an error and measures nothing
// without it.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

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
    Guarded() {
        std::string templ = (std::filesystem::temp_directory_path() / "mirelane-bench-XXXXXX").string();
        if (!::mkdtemp(templ.data())) std::abort();
        root_ = templ;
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
        source_ = std::make_unique<FanotifyAuthSource>(
            *signing_, FanotifyAuthSource::Options{.folders = {},
                                                   .filesystemsUnder = {root_ / "covered"},
                                                   .answerDeadline = std::chrono::seconds(3),
                                                   .memfdNoexecSetting = std::nullopt,
                                                   .maxDeciders = 64});
        auto started = source_->start({AuthKind::exec, AuthKind::open}, [this](const AuthMessage& m, AuthResponder& r) {
            warden_->handleESMessage(m, r);
        });
        if (!started) error_ = "fanotify is not available: " + started.error().description;
        else if (source_->markedMounts().size() != 1) error_ = "the covered filesystem was not marked";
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

std::filesystem::path placeProgram(const std::filesystem::path& folder) {
    const auto path = folder / "Fixture";
    std::filesystem::copy_file(EXEC_FIXTURE_BINARY, path);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
}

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

void BM_LaunchInWatchedFolder(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("fanotify permission events need root");
        return;
    }
    Guarded guard;
    if (!guard.error().empty()) {
        state.SkipWithError(guard.error().c_str());
        return;
    }
    const auto watched = placeProgram(guard.covered());
    const auto unwatched = placeProgram(guard.plain());
    // Warm both: the first launch digests the program once.
    nanosecondsPerLaunch(watched.string(), 5);
    nanosecondsPerLaunch(unwatched.string(), 5);

    const std::int64_t perRound = 50;
    double watchedNs = 0, unwatchedNs = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        // Interleaved rounds, so a busy moment of the machine weighs on both.
        unwatchedNs += nanosecondsPerLaunch(unwatched.string(), perRound);
        watchedNs += nanosecondsPerLaunch(watched.string(), perRound);
        ++rounds;
    }
    state.counters["watched_us_per_launch"] = watchedNs / static_cast<double>(rounds) / 1000;
    state.counters["unwatched_us_per_launch"] = unwatchedNs / static_cast<double>(rounds) / 1000;
    state.counters["ratio_vs_unwatched"] = watchedNs / unwatchedNs;
    state.counters["launches_counted"] = static_cast<double>(guard.warden().counters().authExecTotal);
}

// `count` read-only opens and closes of `path` by a child process; the
// nanoseconds one took, or a negative number when one failed.
double nanosecondsPerOpen(const std::filesystem::path& path, std::int64_t count) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls safe in the child of a threaded process from here.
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
    Guarded guard;
    if (!guard.error().empty()) {
        state.SkipWithError(guard.error().c_str());
        return;
    }
    const std::string content(4096, 'x');
    const auto watched = guard.covered() / "notes.txt";
    const auto unwatched = guard.plain() / "notes.txt";
    const auto usersOwn = guard.covered() / "users-notes.txt";
    for (const auto& path : {watched, unwatched, usersOwn}) writeFile(path, content);
    // A file its user can write to: never left to the kernel.
    if (::chown(usersOwn.c_str(), 65534, 65534) != 0) std::abort();

    const std::int64_t perRound = 2000;
    double watchedNs = 0, unwatchedNs = 0, usersNs = 0;
    std::int64_t rounds = 0;
    nanosecondsPerOpen(watched, 10);
    for (auto _ : state) {
        const double u = nanosecondsPerOpen(unwatched, perRound);
        const double w = nanosecondsPerOpen(watched, perRound);
        const double o = nanosecondsPerOpen(usersOwn, perRound / 10);
        if (u < 0 || w < 0 || o < 0) {
            state.SkipWithError("an open failed");
            return;
        }
        unwatchedNs += u;
        watchedNs += w;
        usersNs += o;
        ++rounds;
    }
    const double n = static_cast<double>(rounds);
    state.counters["watched_us_per_open"] = watchedNs / n / 1000;
    state.counters["unwatched_us_per_open"] = unwatchedNs / n / 1000;
    state.counters["ratio_vs_unwatched"] = watchedNs / unwatchedNs;
    state.counters["users_file_us_per_open"] = usersNs / n / 1000;
    state.counters["users_file_ratio"] = usersNs / unwatchedNs;
}

#else

void BM_LaunchInWatchedFolder(benchmark::State& state) {
    state.SkipWithError("built without the test tree's fixture program");
}
void BM_ReadOnlyOpen(benchmark::State& state) { state.SkipWithError("built without the test tree's fixture program"); }

#endif

}  // namespace

BENCHMARK(BM_LaunchInWatchedFolder)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadOnlyOpen)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
