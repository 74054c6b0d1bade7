#include "mirelaned/screentime/AppFreezer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxAppProcesses.h"
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using Info = AppProcesses::ProcessInfo;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(AppFreezerListing, TheMacListingLineByLine) {
    struct Case {
        const char* line;
        std::optional<Info> expected;
    };
    const Case cases[] = {
        {"  501     1   501 /Applications/Safari.app/Contents/MacOS/Safari",
         Info{.pid = 501, .ppid = 1, .uid = 501, .path = "/Applications/Safari.app/Contents/MacOS/Safari"}},
        {"12 1 0 /Applications/My Game.app/Contents/MacOS/My Game  ",
         Info{.pid = 12, .ppid = 1, .uid = 0, .path = "/Applications/My Game.app/Contents/MacOS/My Game  "}},
        {"2147483648 1 501 /x", std::nullopt},
        {"12 -1 501 /x", std::nullopt},
        {"12 1 4294967296 /x", std::nullopt},
        {"12 1 4294967295 /x", Info{.pid = 12, .ppid = 1, .uid = 4294967295u, .path = "/x"}},
        {"abc 1 501 /x", std::nullopt},
        {"12 1 501", std::nullopt},
        {"12 1 501   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AppFreezer::parsePSLine(c.line), c.expected) << c.line;
    EXPECT_EQ(AppFreezer::parsePSOutput("1 0 0 /sbin/launchd\n\nbad line\n 7 1 501 /a\n").size(), 2u);
}

TEST(AppFreezerExemption, AnchoredFoldersAndAllowListFragments) {
    testing::TempRoot root;
    const std::string r = root.path().string();
    const std::vector<std::string> allow{"", "/Homework.app/"};
    const std::pair<std::string, bool> cases[] = {
        {r + "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", true},
        {r + "/Applications/Mirelane.app/Contents/MacOS/Mirelane", true},
        {r + "/Users/kid/x/loginwindow/G.app/Contents/MacOS/G", false},
        {r + "/Users/kid/System/Library/CoreServices/Fake.app/Contents/MacOS/Fake", false},
        {r + "/Users/kid/Mirelane.app/Contents/MacOS/Mirelane", false},
        {r + "/Applications/Homework.app/Contents/MacOS/Homework", true},
        {r + "/Applications/Game.app/Contents/MacOS/Game", false},
    };
    for (const auto& [path, exempt] : cases) EXPECT_EQ(AppFreezer::isExempt(path, allow), exempt) << path;
}

TEST(AppFreezerSim, RootsTheirDescendantsAndTheCounts) {
    testing::TempRoot root;
    const std::string r = root.path().string();
    SimAppProcesses processes;
    const pid_t self = ::getpid();
    processes.setProcesses({
        {.pid = 100, .ppid = 1, .uid = 501, .path = r + "/Applications/Game.app/Contents/MacOS/Game"},
        {.pid = 101, .ppid = 100, .uid = 0, .path = "/usr/libexec/helper"},  // another user, below a root
        {.pid = 102, .ppid = 101, .uid = 0, .path = "/usr/libexec/grandchild"},
        {.pid = 103, .ppid = 100, .uid = 0, .path = "/sbin/init"},
        {.pid = 200, .ppid = 1, .uid = 501,
         .path = "/System/Library/Frameworks/WebKit.framework/XPCServices/WebContent.xpc/Contents/MacOS/WebContent"},
        {.pid = 300, .ppid = 1, .uid = 501, .path = r + "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock"},
        {.pid = 301, .ppid = 300, .uid = 501, .path = "/bin/child-of-exempt"},
        {.pid = 400, .ppid = 1, .uid = 502, .path = r + "/Applications/Other.app/Contents/MacOS/Other"},
        {.pid = 500, .ppid = 1, .uid = 501, .path = "/bin/zsh"},
        {.pid = 600, .ppid = 1, .uid = 501, .path = r + "/Applications/Tool.app/Contents/MacOS/Tool"},
        {.pid = self, .ppid = 600, .uid = 501, .path = "/usr/sbin/mirelaned"},
        {.pid = 1, .ppid = 0, .uid = 0, .path = "/sbin/launchd"},
    });
    const auto report = AppFreezer::freezeUserProcesses(processes, 501, {});
    std::set<pid_t> frozen;
    for (const auto& f : report.frozen) frozen.insert(f.pid);
    EXPECT_EQ(frozen, (std::set<pid_t>{100, 101, 102, 103, 200, 600}));
    EXPECT_EQ(report.candidateCount, 6) << "this very process is no candidate";
    EXPECT_EQ(report.guiAppCount, 2);
    EXPECT_EQ(report.webkitRenderCount, 1);
    for (const auto& [pid, signal] : processes.signals()) {
        EXPECT_EQ(signal, SIGSTOP);
        EXPECT_NE(pid, self);
        EXPECT_GT(pid, 1);
    }
}

// Real processes: copies of sleep started under an otherwise unused uid, in
// a temporary root's folders. Needs root (to run as that uid and to read the
// processes' executables). The uid is this test process's own: copies of the
// test running at once (other checkouts' suites on the machine) would
// otherwise stop and continue each other's processes.
class AppFreezerProcessTest : public ::testing::Test {
protected:
    const uid_t kidUid = 2'000'000'000u + static_cast<uid_t>(::getpid());

    ~AppFreezerProcessTest() override {
        for (pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (grandchild > 0) ::kill(grandchild, SIGKILL);
    }
    std::filesystem::path copyOfSleep(const std::string& relative) {
        const auto path = world.root.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file("/bin/sleep", path);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        for (auto p = path.parent_path();; p = p.parent_path()) {
            std::filesystem::permissions(p, std::filesystem::perms(0755));
            if (p == world.root.path()) break;
        }
        return path;
    }
    // Runs `program 600` as kidUid; with a child of its own when asked (the
    // child's parent is the program's process).
    pid_t run(const std::filesystem::path& program, bool withChild = false) {
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            if (::setgid(kidUid) != 0 || ::setuid(kidUid) != 0) ::_exit(126);
            if (withChild) {
                const pid_t child = ::fork();
                if (child == 0) {
                    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                (void)!::write(ready[1], &child, sizeof child);
            }
            ::close(ready[1]);
            ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        if (withChild) (void)!::read(ready[0], &grandchild, sizeof grandchild);
        ::close(ready[0]);
        started.push_back(pid);
        return pid;
    }
    static std::string stateOf(pid_t pid) {
        const auto result = ProcessRunner::shared().run(ProcessRequest{.argv = {"ps", "-o", "stat=", "-p", std::to_string(pid)}});
        return result ? result->standardOutput.substr(0, 1) : "";
    }

    testing::StateWorld world;
    std::vector<pid_t> started;
    pid_t grandchild = -1;
};

TEST_F(AppFreezerProcessTest, EntryStopsTheChildsAppsAndExitContinuesThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as another uid";
    const auto game = copyOfSleep("Users/kid/x/Game.app/Contents/MacOS/Game");
    const auto core = copyOfSleep("System/Library/CoreServices/Core.app/Contents/MacOS/Core");
    const auto login = copyOfSleep("Users/kid/x/loginwindow/G.app/Contents/MacOS/G");
    const pid_t gamePid = run(game, true);
    const pid_t corePid = run(core);
    const pid_t loginPid = run(login);
    ASSERT_GT(grandchild, 0);
    LinuxAppProcesses processes(ProcessRunner::shared());
    // Each process has become its program (the exec is done) before the freeze.
    ASSERT_TRUE(testing::waitUntil([&] {
        int found = 0;
        for (const auto& p : processes.list())
            if (p.uid == kidUid && (p.path == game.string() || p.path == core.string() || p.path == login.string())) ++found;
        return found == 3;
    }));

    world.processes = &processes;
    world.useSimUsers = true;
    testing::StateWorld::addUser("kid", kidUid);
    auto state = world.start();
    state->update([](DaemonState::Fields& f) { f.kidAccountUsername = "kid"; });
    state->enterLockdown("budget", kidUid);
    EXPECT_EQ(stateOf(gamePid), "T");
    EXPECT_EQ(stateOf(grandchild), "T");
    EXPECT_EQ(stateOf(loginPid), "T");
    EXPECT_NE(stateOf(corePid), "T");
    json file = json::parse(testing::fileContents(DaemonState::lockdownStatePath()));
    EXPECT_EQ(file["lockdownActive"], true);
    std::set<pid_t> recorded;
    for (const auto& pid : file["frozenPids"]) recorded.insert(pid.get<pid_t>());
    EXPECT_EQ(recorded, (std::set<pid_t>{gamePid, grandchild, loginPid}));
    ASSERT_EQ(file["frozenStartTimes"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const pid_t pid = file["frozenPids"][i].get<pid_t>();
        EXPECT_EQ(file["frozenStartTimes"][i], AppProcesses::startTimeMillis(*processes.startTime(pid)));
    }
    EXPECT_EQ(file["bootTime"], *processes.bootTime());
    EXPECT_TRUE(file.contains("lockdownStartedAt"));

    state->exitLockdown("budget-reset");
    for (pid_t pid : {gamePid, grandchild, loginPid}) EXPECT_NE(stateOf(pid), "T") << pid;
    file = json::parse(testing::fileContents(DaemonState::lockdownStatePath()));
    EXPECT_EQ(file["lockdownActive"], false);
    EXPECT_EQ(file["frozenPids"], json::array());
    EXPECT_EQ(file["frozenStartTimes"], json::array());
    EXPECT_FALSE(file.contains("lockdownStartedAt"));
}

}  // namespace
}  // namespace mirelane
