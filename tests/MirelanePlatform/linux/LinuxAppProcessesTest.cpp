// Processes of the running system through /proc, and the name probes through
// pgrep (a stand-in script, and the real tool where it exists).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxAppProcesses.h"
#include "support/TempRoot.h"

extern char** environ;

using namespace mirelane;
using namespace std::chrono_literals;

namespace {

// A child process started from argv, killed and reaped at the end.
struct Child {
    pid_t pid = -1;
    explicit Child(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The signal that ended it, waiting at most `limit`; 0 when it still runs.
    int reap(std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        return 0;
    }
};

// A copy of sleep under a name no other process on the machine has.
std::filesystem::path uniqueSleeper(const std::filesystem::path& dir, std::string& name) {
    name = "mlh" + std::to_string(::getpid() % 100000);
    const auto path = dir / name;
    std::filesystem::copy_file("/bin/sleep", path);
    ::chmod(path.c_str(), 0755);
    return path;
}

void writeScript(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// Running: present and not a zombie waiting for its new parent to reap it.
bool isRunning(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = mirelane::testing::fileContents("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

TEST(LinuxAppProcesses, FindsEveryProcessOfAnAppByItsExecutablesName) {
    mirelane::testing::TempDir dir;
    std::string name;
    const auto exe = uniqueSleeper(dir.path(), name);
    LinuxAppProcesses::Table table;
    table.executables = {{"test.helper.App", {"other-name", name}}};
    LinuxAppProcesses processes(ProcessRunner::shared(), table);

    EXPECT_TRUE(processes.pidsForBundleId("test.helper.App").empty());
    EXPECT_EQ(processes.pidForBundleId("test.helper.App"), std::nullopt);
    Child first({exe.string(), "30"});
    Child second({exe.string(), "30"});
    ASSERT_GT(first.pid, 0);
    ASSERT_GT(second.pid, 0);
    std::vector<pid_t> expected{first.pid, second.pid};
    std::ranges::sort(expected);
    EXPECT_EQ(processes.pidsForBundleId("test.helper.App"), expected);
    EXPECT_EQ(processes.pidForBundleId("test.helper.App"), expected.front());
    // An app updated while it runs: its executable is gone, the process stays.
    std::filesystem::remove(exe);
    EXPECT_EQ(processes.pidsForBundleId("test.helper.App"), expected);
    // A bundle the table does not know is never running.
    EXPECT_TRUE(processes.pidsForBundleId("org.unknown.App").empty());
    ::kill(first.pid, SIGKILL);
    EXPECT_EQ(first.reap(), SIGKILL);
    EXPECT_EQ(processes.pidsForBundleId("test.helper.App"), std::vector<pid_t>{second.pid});
}

TEST(LinuxAppProcesses, StartTimeIsWhenTheProcessStarted) {
    LinuxAppProcesses processes(ProcessRunner::shared());
    const auto before = std::chrono::system_clock::now();
    Child child({"/bin/sleep", "30"});
    ASSERT_GT(child.pid, 0);
    const auto started = processes.startTime(child.pid);
    ASSERT_TRUE(started);
    // Clock ticks after boot against the boot moment: within a second or two.
    EXPECT_LT(std::chrono::abs(*started - before), 3s);
    const pid_t gone = child.pid;
    ::kill(child.pid, SIGKILL);
    child.reap();
    EXPECT_EQ(processes.startTime(gone), std::nullopt);
    EXPECT_EQ(processes.startTime(0), std::nullopt);
    EXPECT_EQ(processes.startTime(-5), std::nullopt);
}

TEST(LinuxAppProcesses, NeverHandsOutInitItselfOrAProcessGroup) {
    LinuxAppProcesses processes(ProcessRunner::shared());
    for (pid_t pid : {pid_t{-1}, pid_t{0}, pid_t{1}, ::getpid()}) {
        EXPECT_EQ(processes.open(pid), nullptr) << pid;
        EXPECT_FALSE(AppProcesses::isSignallable(pid)) << pid;
    }
}

TEST(LinuxAppProcesses, HandleSignalsTheProcessItWasOpenedOnUntilItEnds) {
    LinuxAppProcesses processes(ProcessRunner::shared());
    // Ignoring SIGTERM survives the exec into sleep.
    Child stubborn({"/bin/sh", "-c", "trap '' TERM; exec sleep 30"});
    ASSERT_GT(stubborn.pid, 0);
    // Wait until the process ignores SIGTERM (the shell has set its trap),
    // however long a busy machine takes to get there.
    const auto ignoresTerm = [&] {
        std::ifstream status("/proc/" + std::to_string(stubborn.pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("SigIgn:")) {
                const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                return (mask >> (SIGTERM - 1)) & 1ULL;
            }
        }
        return 0ULL;
    };
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         !ignoresTerm() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ignoresTerm()) << "the shell never set its trap";
    auto handle = processes.open(stubborn.pid);
    ASSERT_NE(handle, nullptr) << "pidfds are not available on this kernel";
    EXPECT_EQ(handle->pid(), stubborn.pid);
    EXPECT_TRUE(handle->isAlive());
    EXPECT_TRUE(handle->signal(SIGTERM));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(handle->isAlive());
    EXPECT_TRUE(handle->signal(SIGKILL));
    // Ended but not reaped yet: no longer alive.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (handle->isAlive() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(handle->isAlive());
    EXPECT_EQ(stubborn.reap(), SIGKILL);
    // Reaped: its pid may now belong to anyone, and nothing reaches it.
    EXPECT_FALSE(handle->signal(SIGKILL));
}

TEST(LinuxAppProcesses, ProbesReadPgrepsAnswer) {
    mirelane::testing::TempDir dir;
    const auto tool = dir.path() / "pgrep";
    const auto calls = dir.path() / "calls";
    struct Case {
        const char* label;
        std::string body;  // after the argument record
        bool contains;
        std::optional<pid_t> first;
    };
    const std::string bigOutput = "head -c 1048576 /dev/zero | tr '\\0' 'x'; echo\n";
    const Case cases[] = {
        {"two pids", "printf '123\\n456\\n'\n", true, 123},
        {"blanks around", "printf '  77 \\r\\n'\n", true, 77},
        {"nothing found", "exit 1\n", false, std::nullopt},
        {"usage error", "echo 'pgrep: bad' >&2; exit 2\n", false, std::nullopt},
        {"not a number", "echo abc\n", true, std::nullopt},
        {"past 32 bits", "echo 99999999999\n", true, std::nullopt},
        {"empty lines first", "printf '\\n\\n42\\n'\n", true, 42},
        {"a mebibyte after the pid", "echo 4321; " + bigOutput, true, 4321},
        {"a mebibyte on stderr", "echo 5; head -c 1048576 /dev/zero >&2\n", true, 5},
    };
    for (const Case& c : cases) {
        writeScript(tool, "echo \"$*\" >> '" + calls.string() + "'\n" + c.body);
        LinuxAppProcesses::Table table = LinuxAppProcesses::Table::standard();
        table.pgrep = tool.string();
        LinuxAppProcesses processes(ProcessRunner::shared(), table);
        EXPECT_EQ(processes.anyCommandLineContains("Google Chrome"), c.contains) << c.label;
        EXPECT_EQ(processes.firstPidNamed("Google Chrome"), c.first) << c.label;
        EXPECT_EQ(processes.isRunningNamed("Google Chrome"), c.first.has_value()) << c.label;
    }
    // The product name in this system's spelling, taken literally; a name
    // the table does not know goes as it is.
    std::filesystem::remove(calls);
    writeScript(tool, "echo \"$*\" >> '" + calls.string() + "'\nexit 1\n");
    LinuxAppProcesses::Table table = LinuxAppProcesses::Table::standard();
    table.pgrep = tool.string();
    LinuxAppProcesses processes(ProcessRunner::shared(), table);
    processes.firstPidNamed("Google Chrome");
    processes.anyCommandLineContains("Google Chrome");
    processes.firstPidNamed("-a.b*");
    processes.anyCommandLineContains("x|y");
    EXPECT_EQ(mirelane::testing::fileContents(calls),
              "-x -- chrome\n-f -- /opt/google/chrome/\n-x -- -a\\.b\\*\n-f -- x\\|y\n");
}

TEST(LinuxAppProcesses, AHangingProbeCountsAsNotRunningAndTakesItsChildrenWithIt) {
    mirelane::testing::TempDir dir;
    const auto tool = dir.path() / "pgrep";
    writeScript(tool, "sleep 60 & echo $! >> '" + (dir.path() / "children").string() + "'\necho 77\nwait\n");
    LinuxAppProcesses::Table table = LinuxAppProcesses::Table::standard();
    table.pgrep = tool.string();
    LinuxAppProcesses processes(ProcessRunner::shared(), table);
    const auto started = std::chrono::steady_clock::now();
    auto contains = std::async(std::launch::async, [&] { return processes.anyCommandLineContains("Google Chrome"); });
    auto first = std::async(std::launch::async, [&] { return processes.firstPidNamed("Google Chrome"); });
    EXPECT_FALSE(contains.get());
    EXPECT_EQ(first.get(), std::nullopt);
    // The five-second limit, not the tool's minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    std::ifstream children(dir.path() / "children");
    int count = 0;
    for (pid_t pid; children >> pid; ++count) {
        // Killed with its group; the kill lands, and the orphan is reaped, a moment later.
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (isRunning(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(isRunning(pid)) << pid;
    }
    EXPECT_EQ(count, 2);
}

TEST(LinuxAppProcesses, RealPgrepFindsAProcessByNameAndCommandLine) {
    if (!std::filesystem::exists("/usr/bin/pgrep")) GTEST_SKIP() << "no /usr/bin/pgrep on this machine";
    mirelane::testing::TempDir dir;
    std::string name;
    const auto exe = uniqueSleeper(dir.path(), name);
    LinuxAppProcesses processes(ProcessRunner::shared());
    const std::string marker = "3" + std::to_string(::getpid()) + "7";
    EXPECT_EQ(processes.firstPidNamed(name), std::nullopt);
    EXPECT_FALSE(processes.anyCommandLineContains(name + " " + marker));
    Child child({exe.string(), marker});
    ASSERT_GT(child.pid, 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(processes.firstPidNamed(name), child.pid);
    EXPECT_TRUE(processes.anyCommandLineContains(name + " " + marker));
}
