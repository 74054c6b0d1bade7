// The freezer's process listing from /proc with about 1,000 processes (this
// benchmark starts what is missing), against one run of
// `ps -axo pid=,ppid=,uid=,comm=` as the Mac's listing is made.
#include <benchmark/benchmark.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxAppProcesses.h"

namespace {

struct Population {
    std::vector<pid_t> started;
    Population() {
        const auto now = mirelane::LinuxAppProcesses(mirelane::ProcessRunner::shared()).list().size();
        for (std::size_t i = now; i < 1000; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::pause();
                ::_exit(0);
            }
            if (pid < 0) break;
            started.push_back(pid);
        }
    }
    ~Population() {
        for (pid_t pid : started) ::kill(pid, SIGKILL);
        for (pid_t pid : started) ::waitpid(pid, nullptr, 0);
    }
};

Population& population() {
    static Population p;
    return p;
}

void BM_ProcListing(benchmark::State& s) {
    population();
    mirelane::LinuxAppProcesses processes(mirelane::ProcessRunner::shared());
    std::size_t n = 0;
    for (auto _ : s) {
        auto list = processes.list();
        n = list.size();
        benchmark::DoNotOptimize(list);
    }
    s.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_ProcListing)->Unit(benchmark::kMillisecond);

void BM_ReferencePsRun(benchmark::State& s) {
    population();
    for (auto _ : s) {
        auto result = mirelane::ProcessRunner::shared().run(
            mirelane::ProcessRequest{.argv = {"ps", "-axo", "pid=,ppid=,uid=,comm="}});
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ReferencePsRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
