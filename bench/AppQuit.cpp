// Quitting the app: from SIGTERM (where the Quit entry ends too) to the end of
// the process, as its parent's waitpid sees it, for the real Mirelane showing
// its main window against a real mirelaned on a temporary root with setup
// completed, on an X server of the benchmark's own. The reference, on the same
// server: a bare Qt program (this binary again, in its bare-window mode) that
// shows one window and quits through its event loop on SIGTERM. Rounds
// alternate the two; the counters are both medians in milliseconds and their
// ratio. The app aims at 300 ms.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/MainExecutor.h"
#include "MirelaneApple/api/SetupRequest.h"
#include "MirelaneApple/api/SetupResponse.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"

#include "BenchFolders.h"
#include "support/XvfbProcess.h"

using namespace mirelane;
using namespace std::chrono_literals;

namespace {

// Set in the environment of the bare-window run of this binary: the file it
// creates once its window is on screen.
constexpr const char* kBareWindowReady = "MIRELANE_BENCH_BARE_WINDOW_READY";

// A Qt program's first start on a display without a session bus has libdbus
// try to launch one; an address that fails at once makes Qt go on without.
constexpr const char* kNoSessionBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/mirelane-bench-bus";

// How long a window runs before it is asked to quit: the app's status polls
// and extension checks are under way by then.
constexpr auto kRunning = 500ms;
constexpr int kRounds = 5;

// The bare window: SIGTERM reaches the event loop through a pipe, which quits
// it; the window and the application end as a plain Qt program's do.
int gQuitPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(gQuitPipe[1], &byte, 1);
    errno = savedErrno;
}

int bareWindow(int argc, char** argv, const std::filesystem::path& ready) {
    if (::pipe2(gQuitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
    struct sigaction action{};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    QApplication app(argc, argv);
    QSocketNotifier notifier(gQuitPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        while (::read(gQuitPipe[0], &byte, 1) == 1) {
        }
        QApplication::quit();
    });
    QWidget window;
    window.resize(900, 950);
    window.show();
    QTimer exposed;
    QObject::connect(&exposed, &QTimer::timeout, &app, [&] {
        if (!window.windowHandle() || !window.windowHandle()->isExposed()) return;
        exposed.stop();
        std::ofstream(ready) << "shown\n";
    });
    exposed.start(5);
    return QApplication::exec();
}

// One program started with exactly `env`, its standard error in `errorFile`;
// killed at destruction unless it has ended.
class Program {
public:
    Program(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& errorFile) {
        std::vector<char*> argv, envp;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string errorPath = errorFile.string();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            const int null = ::open("/dev/null", O_RDWR);
            const int err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (null < 0 || err < 0) ::_exit(126);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        pidfd_ = pid_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1;
    }
    ~Program() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool running() const { return pid_ > 0 && !ended_ && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // SIGTERM, then the wait for the process's end (within `bound`); the
    // milliseconds between them when it ended with status 0.
    std::optional<double> quit(std::chrono::milliseconds bound) {
        if (pidfd_ < 0) return std::nullopt;
        const auto start = std::chrono::steady_clock::now();
        ::kill(pid_, SIGTERM);
        pollfd ended{pidfd_, POLLIN, 0};
        if (::poll(&ended, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        const auto stop = std::chrono::steady_clock::now();
        ended_ = true;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return std::chrono::duration<double, std::milli>(stop - start).count();
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool ended_ = false;
};

// Polls `predicate` every few milliseconds until it holds or `bound` passed.
template <class Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool hasFileEndingIn(const std::filesystem::path& folder, const std::string& suffix) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().ends_with(suffix)) return true;
    }
    return false;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The sandbox root, with the system folders the daemon and the app use, as
// the root of this process too (the client that completes setup finds the
// daemon's socket and token under it); removed at the end.
struct Root : bench::SandboxRoot {
    Root() {
        for (const auto& folder : {Paths::systemLogs(), Paths::runDir(), Paths::dbDir()}) {
            std::filesystem::create_directories(folder);
        }
    }
};

// Setup completed on the daemon, through the app's own client; its error
// when it failed.
std::optional<std::string> completeSetup() {
    // The queue outlives the client and the promise outlives the queue: a
    // completion the client's end hands over still finds both.
    std::promise<std::optional<std::string>> outcome;
    SerialQueue queue("local.mirelane.bench.setup");
    SimAdminPrompt prompt;
    {
        DaemonClient client(std::make_shared<SerialQueueExecutor>(queue), prompt);
        SetupRequest request;
        request.action = SetupAction::completeSetup;
        client.setup(request, std::nullopt, [&outcome](DaemonClient::Result<SetupResponse> reply) {
            outcome.set_value(reply ? std::nullopt : std::optional<std::string>("completeSetup failed"));
        });
        auto future = outcome.get_future();
        if (future.wait_for(30s) != std::future_status::ready) return "completeSetup did not answer";
        if (auto error = future.get()) return error;
    }
    queue.sync([] {});
    return std::nullopt;
}

#if defined(MIRELANE_APP_BINARY) && defined(MIRELANED_BINARY)

void BM_AppQuit(benchmark::State& state) {
    if (!testing::haveXvfb()) {
        state.SkipWithError("Xvfb is not installed; the app's quit is measured on an X server of its own");
        return;
    }
    testing::Xvfb x;
    if (x.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    Root root;
    const auto work = root.path / "bench";
    std::filesystem::create_directories(work);
    const std::vector<std::string> base = {"MIRELANE_ROOT=" + root.path.string(), "MIRELANE_API_BASE=http://127.0.0.1:9",
                                           "TZ=UTC"};
    Program daemon({MIRELANED_BINARY}, base, work / "daemon.err");
    if (!waitFor([] { return std::filesystem::exists(Paths::daemonSocket()); }, 20s)) {
        state.SkipWithError("mirelaned did not listen");
        return;
    }
    if (const auto error = completeSetup()) {
        state.SkipWithError(error->c_str());
        return;
    }
    std::vector<std::string> display = base;
    display.insert(display.end(), {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", kNoSessionBus});
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    // One start of `args`, its window on screen when `shown` holds, running a
    // while, then quit; the quit's milliseconds.
    auto once = [&](std::vector<std::string> args, std::vector<std::string> env, const auto& shown,
                    const char* what) -> std::optional<double> {
        Program program(std::move(args), std::move(env), work / (std::string(what) + ".err"));
        if (!waitFor([&] { return shown() || !program.running(); }, 30s) || !shown()) {
            state.SkipWithError((std::string(what) + " did not show its window").c_str());
            return std::nullopt;
        }
        std::this_thread::sleep_for(kRunning);
        const auto took = program.quit(10s);
        if (!took) state.SkipWithError((std::string(what) + " did not end cleanly on SIGTERM").c_str());
        return took;
    };

    std::vector<double> app, bare;
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRounds; ++i, ++round) {
            const auto folder = work / ("round-" + std::to_string(round));
            std::filesystem::create_directories(folder);
            auto appEnv = display;
            appEnv.push_back("MIRELANE_PLATFORM=sim");
            appEnv.push_back("MIRELANE_UI_SNAPSHOTS=" + (folder / "snapshots").string());
            auto bareEnv = display;
            bareEnv.push_back(std::string(kBareWindowReady) + "=" + (folder / "ready").string());
            const auto runApp = [&] {
                return once({MIRELANE_APP_BINARY}, appEnv,
                            [&] { return hasFileEndingIn(folder / "snapshots", "-main.txt"); }, "Mirelane");
            };
            const auto runBare = [&] {
                return once({self}, bareEnv, [&] { return std::filesystem::exists(folder / "ready"); },
                            "the bare window");
            };
            // Which goes first alternates, so neither always follows the other.
            std::optional<double> first = i % 2 ? runBare() : runApp();
            if (!first) return;
            std::optional<double> second = i % 2 ? runApp() : runBare();
            if (!second) return;
            app.push_back(i % 2 ? *second : *first);
            bare.push_back(i % 2 ? *first : *second);
        }
    }
    const double appMs = median(app), bareMs = median(bare);
    state.counters["app_quit_ms"] = appMs;
    state.counters["bare_quit_ms"] = bareMs;
    state.counters["app_quit_max_ms"] = *std::max_element(app.begin(), app.end());
    state.counters["ratio"] = appMs / bareMs;
}

#else

void BM_AppQuit(benchmark::State& state) {
    state.SkipWithError("built without the paths of the Mirelane and mirelaned programs");
}

#endif

}  // namespace

BENCHMARK(BM_AppQuit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    if (const char* ready = std::getenv(kBareWindowReady)) return bareWindow(argc, argv, ready);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
