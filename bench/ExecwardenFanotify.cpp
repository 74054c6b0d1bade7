// Launches through the exec guard's fanotify source: the fixture program run
// from a folder the source watches (each launch, and the open of its file,
// decided by Execwarden on the delivery thread) against the same program run
// from a folder nobody watches, in the same binary. Reports the wall time of
// one launch (spawn to exit) in each and their ratio. Needs root; reports an
// error and measures nothing without it.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

struct SandboxRoot {
    SandboxRoot() {
        std::string templ = (std::filesystem::temp_directory_path() / "mirelane-bench-XXXXXX").string();
        if (!::mkdtemp(templ.data())) std::abort();
        path = templ;
        Paths::setRootForTesting(path);
        std::filesystem::create_directories(Paths::appSupport());
        SystemLog::setSinkForTesting([](const SystemLogRecord&) {});
    }
    ~SandboxRoot() {
        SystemLog::setSinkForTesting({});
        Paths::setRootForTesting({});
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

std::filesystem::path place(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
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
    SandboxRoot root;
    const auto watched = place(root.path / "Applications/Fixture.app/Contents/MacOS");
    const auto unwatched = place(root.path / "Users/kid/Downloads");
    const auto table = root.path / "code-signers.json";
    {
        const nlohmann::json signers{{*SignerTable::contentDigest(EXEC_FIXTURE_BINARY), {{"teamId", "FIXTURE001"}}}};
        std::FILE* f = std::fopen(table.c_str(), "w");
        if (!f) std::abort();
        const std::string text = signers.dump();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    LinuxCodeSigning signing(table);
    Execwarden warden({.codeSigning = signing,
                       .clock = Clock::system(),
                       .ownTeamId = "MIRELANE01",
                       .appendEvent = [](const MirelaneEvent&) {},
                       .heartbeatLog = [](const std::string&) {},
                       .shortVersion = "1",
                       .bundleVersion = "1"},
                      ExecwardenPaths::current(AppGroup::standard()));
    ESPolicy policy;
    policy.blockedTeamIds = std::vector<std::string>{"BLOCKED001"};
    policy.tamperProtection = true;
    warden.applyPolicy(policy, "bench");
    warden.setClientAlive(true);
    FanotifyAuthSource source(signing, {.folders = {watched.parent_path()}, .answerDeadline = std::chrono::seconds(3)});
    auto started = source.start({AuthKind::exec, AuthKind::open},
                                [&warden](const AuthMessage& m, AuthResponder& r) { warden.handleESMessage(m, r); });
    if (!started) {
        state.SkipWithError(("fanotify is not available: " + started.error().description).c_str());
        return;
    }
    // Warm both: the first launch digests the spawning program once.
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
    source.stop();
    state.counters["watched_us_per_launch"] = watchedNs / static_cast<double>(rounds) / 1000;
    state.counters["unwatched_us_per_launch"] = unwatchedNs / static_cast<double>(rounds) / 1000;
    state.counters["ratio_vs_unwatched"] = watchedNs / unwatchedNs;
    state.counters["launches_counted"] = static_cast<double>(warden.counters().authExecTotal);
}

#else

void BM_LaunchInWatchedFolder(benchmark::State& state) {
    state.SkipWithError("built without the test tree's fixture program");
}

#endif

}  // namespace

BENCHMARK(BM_LaunchInWatchedFolder)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
