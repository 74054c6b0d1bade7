// The real Execwarden program on the kernel's permission events: launches of
// a program built by the test tree and opens of the guarded policy file, on a
// temporary root whose folders alone are marked. Needs root and fanotify;
// skips with a message without them.
//
// The program holds vm.memfd_noexec at 2 (for its PID namespace: each test
// run alone runs in one of its own) and closes user namespaces while it
// runs, for the whole machine. The tests that run it take a lock first (a
// file lock across trees, and a ctest resource lock shared with the tests
// that need user namespaces), so that two of them never interleave their
// saving and restoring of the settings, and put the values they found back
// themselves when they end, whether or not the program could.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Execwarden/Execwarden.h"
#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/linux/FanotifyAuthSource.h"
#include "MirelanePlatform/linux/LinuxCodeSigning.h"
#include "MirelanePlatform/linux/LinuxNotifyCenter.h"
#include "MirelaneSharedCore/EventLog.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Paths.h"
#include "support/DaemonProcess.h"
#include "support/ForkedCall.h"
#include "support/SanitizerSlowdown.h"
#include "support/StallingFuse.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

#if defined(EXECWARDEN_BINARY) && defined(EXEC_FIXTURE_BINARY) && defined(SIFTWALL_BINARY)

using testing::waitUntil;

constexpr uid_t kNobody = 65534;

// A child running `argv` (as `uid` when given, its output thrown away); its
// exit status is 100 + errno when execv failed.
pid_t startChild(const std::vector<std::string>& argv, std::optional<uid_t> uid = std::nullopt) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (uid) {
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(98);
            if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) ::_exit(99);
        }
        ::execv(args[0], args.data());
        ::_exit(100 + errno);
    }
    return pid;
}

constexpr const char* kMemfdNoexec = "/proc/sys/vm/memfd_noexec";
constexpr const char* kMaxUserNamespaces = "/proc/sys/user/max_user_namespaces";
constexpr const char* kUnprivilegedUserns = "/proc/sys/kernel/unprivileged_userns_clone";

// A kernel setting's value; "" when this kernel has none.
std::string setting(const char* path) {
    std::string text = testing::fileContents(path);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}
std::string memfdNoexec() { return setting(kMemfdNoexec); }

// vm.memfd_noexec belongs to a PID namespace (a new one starts with its
// parent's value): a test of this suite run on its own (as ctest runs each)
// runs in PID and mount namespaces of its own, the process its first, with
// a /proc of its own, so that the guard's holding of the setting is seen by
// no other suite on the machine, nor another's by it. The process that
// started it stays outside, waits for it and ends as it ends, and tells it
// the value in the machine's namespace on request.
namespace ownPidNamespace {

int requestFd = -1, replyFd = -1;
constexpr const char* kInside = "MIRELANE_TEST_OWN_PID_NAMESPACE";

// This process's arguments.
std::vector<std::string> arguments() {
    std::vector<std::string> out;
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Whether this process runs one test of this suite alone, as root.
bool runsOneTestAlone() {
    if (::geteuid() != 0) return false;
    constexpr std::string_view kFilter = "--gtest_filter=ExecwardenFanotifyTest.";
    for (const auto& arg : arguments())
        if (arg.starts_with(kFilter) && arg.find_first_of(":*?-", kFilter.size()) == std::string::npos) return true;
    return false;
}

pid_t testProcess = 0;

void passOn(int signal) {
    // The namespace's first process takes no signal it has no handler for
    // from outside: it ends, as it would have.
    if (testProcess > 0) ::kill(testProcess, SIGKILL);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// The outer process's part: answers requests for the machine's value until
// the test ends, then ends as it did.
[[noreturn]] void waitOutside(pid_t test, int requests, int replies) {
    testProcess = test;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, passOn);
    bool asking = true;
    for (;;) {
        int status = 0;
        if (::waitpid(test, &status, WNOHANG) == test)
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        pollfd request{.fd = requests, .events = POLLIN, .revents = 0};
        if (!asking || ::poll(&request, 1, 100) <= 0) {
            if (!asking) ::usleep(100000);
            continue;
        }
        char byte = 0;
        if (::read(requests, &byte, 1) != 1) {
            asking = false;
            continue;
        }
        const std::string value = memfdNoexec() + "\n";
        (void)!::write(replies, value.data(), value.size());
    }
}

const bool entered = [] {
    // Started again inside (below): the namespaces are made.
    if (const char* inside = std::getenv(kInside)) {
        if (std::sscanf(inside, "%d,%d", &requestFd, &replyFd) != 2) return false;
        for (const int fd : {requestFd, replyFd}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::unsetenv(kInside);
        return true;
    }
    if (!runsOneTestAlone()) return false;
    int requests[2], replies[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) return false;
    if (::unshare(CLONE_NEWPID) != 0) return false;  // runs as it is
    const pid_t test = ::fork();
    if (test < 0) {
        std::perror("fork into a PID namespace of the test's own");
        ::_exit(1);
    }
    if (test > 0) {
        ::close(requests[1]);
        ::close(replies[0]);
        waitOutside(test, requests[0], replies[1]);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(requests[0]);
    ::close(replies[1]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::perror("a /proc of the test's own PID namespace");
        ::_exit(1);
    }
    // Started again from its path, so that its program lies on a mount of
    // the new namespace (the running one's is the machine's, which no
    // table here lists: the guard would not know it as the product's).
    char program[4096] = {};
    if (::readlink("/proc/self/exe", program, sizeof(program) - 1) <= 0) ::_exit(1);
    for (const int fd : {requests[1], replies[0]}) ::fcntl(fd, F_SETFD, 0);
    ::setenv(kInside, (std::to_string(requests[1]) + "," + std::to_string(replies[0])).c_str(), 1);
    auto args = arguments();
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    std::perror("start the test again in its own PID namespace");
    ::_exit(1);
}();

// vm.memfd_noexec in the machine's namespace; none when the test runs there.
std::optional<std::string> machineMemfdNoexec() {
    if (!entered || ::write(requestFd, "?", 1) != 1) return std::nullopt;
    std::string value;
    for (char c = 0; ::read(replyFd, &c, 1) == 1 && c != '\n';) value += c;
    return value;
}

}  // namespace ownPidNamespace

// Holds the machine-wide lock of the tests that change the kernel settings
// the program holds, and puts back the values found when it was taken.
class MemfdNoexecGuard {
public:
    MemfdNoexecGuard() {
        lock_ = ::open("/tmp/mirelane-memfd-noexec.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ >= 0) ::flock(lock_, LOCK_EX);
        for (const char* path : {kMemfdNoexec, kMaxUserNamespaces, kUnprivilegedUserns})
            before_.emplace_back(path, setting(path));
    }
    ~MemfdNoexecGuard() {
        for (const auto& [path, value] : before_)
            if (!value.empty() && setting(path.c_str()) != value) testing::overwriteFile(path, value + "\n");
        if (lock_ >= 0) ::close(lock_);
    }
    const std::string& before() const { return before_.front().second; }
    std::string before(const char* path) const {
        for (const auto& [p, value] : before_)
            if (p == path) return value;
        return {};
    }

private:
    int lock_ = -1;
    std::vector<std::pair<std::string, std::string>> before_;
};

// The dynamic loader of this machine, when one is found.
std::optional<std::string> dynamicLoader() {
    for (const char* path : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1", "/lib/ld-linux-armhf.so.3"})
        if (::access(path, X_OK) == 0) return path;
    return std::nullopt;
}

std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::optional<int> run(const std::vector<std::string>& argv) { return waitExit(startChild(argv), 10s); }

constexpr int kRefusedLaunch = 100 + EPERM;

// A child that runs `bytes` from a memory file of its own: its exit status
// (100 + errno when the launch failed).
std::optional<int> runFromMemoryFile(const std::string& bytes) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::memfd_create("mirelane-test", MFD_CLOEXEC);
        if (fd < 0) ::_exit(90);
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) ::_exit(91);
            done += static_cast<std::size_t>(n);
        }
        char* argv[] = {const_cast<char*>("from-memory"), nullptr};
        char* envp[] = {nullptr};
        ::fexecve(fd, argv, envp);
        ::_exit(100 + errno);
    }
    return waitExit(pid, 10s);
}

class ExecwardenFanotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root";
        root.makeSystemFolders();
        game = placeProgram("Applications/Game.app/Contents/MacOS/Game");
        download = placeProgram("Users/kid/Downloads/x");
        helper = placeProgram("Users/kid/Downloads/helper");
        tool = placeProgram("System/Library/CoreServices/Tool.app/Contents/MacOS/Tool");
        policyFile = Paths::appSupport() / "es_policy.json";
        // The fixture signed by a game studio; this test program by the
        // product, so its own writes to the guarded folder pass.
        const auto fixture = SignerTable::contentDigest(EXEC_FIXTURE_BINARY);
        const auto self = SignerTable::contentDigest(std::filesystem::read_symlink("/proc/self/exe"));
        ASSERT_TRUE(fixture && self);
        std::filesystem::create_directories(Paths::codeSignerTable().parent_path());
        testing::overwriteFile(Paths::codeSignerTable(),
                               json{{*fixture, {{"teamId", "GAMETEAM01"}}}, {*self, {{"teamId", build::kTeamID}}}}.dump());
    }
    void TearDown() override {
        for (auto* process : {siftwall.get(), warden.get()}) {
            if (!process) continue;
            // Stopped as the system stops it, so it puts the setting back.
            process->signal(SIGTERM);
            if (!process->waitForExit(5s)) {
                process->signal(SIGKILL);
                process->waitForExit(5s);
            }
        }
    }

    std::filesystem::path placeProgram(const std::string& relative) {
        const auto path = root.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(EXEC_FIXTURE_BINARY, path);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        return path;
    }
    // Execwarden on the kernel's events for the program folders and its own.
    void startWarden(const std::vector<std::filesystem::path>& moreFolders = {}) {
        std::vector<std::string> args{"--auth-source", "fanotify"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<std::filesystem::path> folders{game.parent_path(), download.parent_path(), tool.parent_path(),
                                                   Paths::appSupport()};
        folders.insert(folders.end(), moreFolders.begin(), moreFolders.end());
        for (const auto& folder : folders) {
            args.push_back("--fanotify-dir");
            args.push_back(folder.string());
        }
        // A second start must not read the first one's lines.
        std::filesystem::remove(root.path() / "stderr.txt");
        warden = std::make_unique<testing::DaemonProcess>(testing::ProgramLaunch{.binary = EXECWARDEN_BINARY,
                                                                                 .root = root.path(),
                                                                                 .errorFile = root.path() / "stderr.txt",
                                                                                 .outputFile = std::nullopt,
                                                                                 .args = args,
                                                                                 .env = {"TZ=UTC"},
                                                                                 .umask = std::nullopt});
        const bool up = waitUntil(
            [&] {
                const auto text = warden->errorOutput();
                return text.find("Mirelane ES extension running") != std::string::npos ||
                       text.find("Failed to") != std::string::npos;
            },
            10s);
        ASSERT_TRUE(up) << warden->errorOutput();
        if (warden->errorOutput().find("Failed to create ES client") != std::string::npos)
            GTEST_SKIP() << "fanotify is not available here: " << warden->errorOutput();
        ASSERT_EQ(warden->errorOutput().find("Failed to"), std::string::npos) << warden->errorOutput();
    }
    // The policy as the daemon writes it: a new file renamed over the old.
    void writePolicy(const json& policy) {
        const auto next = Paths::appSupport() / "es_policy.json.new";
        testing::overwriteFile(next, policy.dump());
        std::filesystem::rename(next, policyFile);
    }
    std::vector<json> events() const {
        std::vector<json> out;
        std::istringstream in(testing::fileContents(Paths::eventsFile()));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
        return out;
    }
    std::vector<json> eventsOf(const std::string& cat) const {
        std::vector<json> out;
        for (const auto& e : events())
            if (e.value("cat", "") == cat) out.push_back(e);
        return out;
    }

    MemfdNoexecGuard memfdSetting;
    testing::TempRoot root;
    std::filesystem::path game, download, helper, tool, policyFile;
    std::unique_ptr<testing::DaemonProcess> warden;
    std::unique_ptr<testing::DaemonProcess> siftwall;
    // More of the program's flags.
    std::vector<std::string> extraArgs;
};

TEST_F(ExecwardenFanotifyTest, ABlockedTeamCannotLaunchUntilThePolicyLetsItGo) {
    writePolicy({{"blockedTeamIds", {"GAMETEAM01"}}});
    startWarden();
    // Written while its own folder is marked: its own opens never wait on it.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(Paths::appSupport() / "es-state.json"); }, 3s));
    EXPECT_FALSE(testing::fileContents(Paths::appSupport() / "es_heartbeat.txt").empty());

    EXPECT_EQ(run({game.string()}), kRefusedLaunch);
    ASSERT_TRUE(waitUntil([&] { return eventsOf("launch").size() == 1; }, 2s));
    const json first = eventsOf("launch")[0];
    EXPECT_EQ(first["target"], "Game");
    EXPECT_EQ(first["app"], "GAMETEAM01");
    EXPECT_FALSE(first.contains("detail")) << first.dump();

    // A copy under another name keeps its content's identity.
    EXPECT_EQ(run({download.string()}), kRefusedLaunch);
    ASSERT_TRUE(waitUntil([&] { return eventsOf("launch").size() == 2; }, 2s));
    EXPECT_EQ(eventsOf("launch")[1]["detail"], "launched from non-standard location: " + download.string());

    writePolicy({{"blockedTeamIds", json::array()}});
    const auto changed = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([&] { return run({game.string()}) == 0; }, 7s));
    EXPECT_LE(std::chrono::steady_clock::now() - changed, 5500ms);
    const auto launches = eventsOf("launch").size();
    EXPECT_EQ(run({game.string()}), 0);
    EXPECT_EQ(eventsOf("launch").size(), launches) << "an allowed launch leaves no event";
    EXPECT_TRUE(eventsOf("tamper").empty()) << "the product's own policy writes pass";
}

// The daemon announces each rewrite of the policy: a block holds for the next
// launch, long before the poll would see it. The new file keeps the old one's
// time here, so the poll never sees it at all.
TEST_F(ExecwardenFanotifyTest, ABlockHoldsForTheNextLaunchOnceTheDaemonAnnouncesIt) {
    writePolicy({{"blockedTeamIds", json::array()}});
    startWarden();
    EXPECT_EQ(run({game.string()}), 0);

    struct stat before {};
    ASSERT_EQ(::stat(policyFile.c_str(), &before), 0);
    writePolicy({{"blockedTeamIds", {"GAMETEAM01"}}});
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, policyFile.c_str(), times, 0), 0);
    LinuxNotifyCenter notifications;
    ASSERT_TRUE(notifications.post(execwarden::kPolicyChangedNotification));
    const auto announced = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([&] { return run({game.string()}) == kRefusedLaunch; }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - announced, 2500ms);
    ASSERT_TRUE(waitUntil([&] { return eventsOf("launch").size() == 1; }, 2s));

    // And the block lifted the same way.
    writePolicy({{"blockedTeamIds", json::array()}});
    ASSERT_EQ(::utimensat(AT_FDCWD, policyFile.c_str(), times, 0), 0);
    ASSERT_TRUE(notifications.post(execwarden::kPolicyChangedNotification));
    EXPECT_TRUE(waitUntil([&] { return run({game.string()}) == 0; }, 3s));
}

TEST_F(ExecwardenFanotifyTest, LockdownStopsAppsButNotTheSystemInterface) {
    writePolicy({{"blockedTeamIds", json::array()}, {"lockdownMode", true}, {"lockdownUID", ::getuid()}});
    startWarden();
    EXPECT_EQ(run({game.string()}), kRefusedLaunch);
    EXPECT_EQ(run({tool.string()}), 0);
    ASSERT_TRUE(waitUntil([&] { return eventsOf("screentime").size() == 1; }, 2s));
    EXPECT_EQ(eventsOf("screentime")[0]["detail"], "launch denied — screen-time lockdown");
}

TEST_F(ExecwardenFanotifyTest, WritesToTheGuardedPolicyByAnotherProgramAreRefused) {
    writePolicy({{"blockedTeamIds", json::array()}, {"tamperProtection", true}});
    startWarden();
    struct Case {
        std::string mode;
        int status;
    };
    const Case cases[] = {{"w", EPERM}, {"wa", EPERM}, {"rwt", EPERM}, {"r", 0}};
    std::size_t tamper = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const pid_t pid = startChild({helper.string(), "open", policyFile.string(), c.mode});
        EXPECT_EQ(waitExit(pid, 10s), c.status);
        if (c.status == 0) continue;
        ++tamper;
        ASSERT_TRUE(waitUntil([&] { return eventsOf("tamper").size() == tamper; }, 2s));
        const json line = eventsOf("tamper").back();
        EXPECT_EQ(line["target"], policyFile.string());
        EXPECT_EQ(line["app"], helper.string());
        EXPECT_EQ(line["detail"], "open(write) blocked (pid=" + std::to_string(pid) + ")");
    }
    EXPECT_FALSE(testing::fileContents(policyFile).empty()) << "the refused truncation did not happen";
    EXPECT_TRUE(eventsOf("launch").empty());

    writePolicy({{"blockedTeamIds", json::array()}, {"tamperProtection", false}});
    EXPECT_TRUE(waitUntil([&] { return run({helper.string(), "open", policyFile.string(), "wa"}) == 0; }, 7s));
    tamper = eventsOf("tamper").size();
    for (const auto& c : cases) EXPECT_EQ(run({helper.string(), "open", policyFile.string(), c.mode}), 0) << c.mode;
    EXPECT_EQ(eventsOf("tamper").size(), tamper) << "nothing is refused or logged any more";
}

// The kernel names an opened file by its resolved path: a protected path
// written through a linked folder (as Debian's /lib is a link to usr/lib) is
// guarded all the same. And a file another program tries to create in a
// protected folder is not left behind: the kernel asks only once it exists.
TEST_F(ExecwardenFanotifyTest, ProtectedPathsHoldBehindALinkAndARefusedCreateLeavesNoFile) {
    const auto jobFolder = Paths::daemonJob().parent_path();
    const auto realFolder = root.path() / "usr/lib/LaunchDaemons";
    std::filesystem::create_directories(realFolder);
    std::filesystem::create_directories(jobFolder.parent_path());
    std::filesystem::remove_all(jobFolder);
    std::filesystem::create_directory_symlink("../usr/lib/LaunchDaemons", jobFolder);
    testing::overwriteFile(Paths::daemonJob(), "[Unit]\n");
    writePolicy({{"blockedTeamIds", json::array()}, {"tamperProtection", true}});
    startWarden({realFolder});

    struct Case {
        std::string name;
        std::filesystem::path path;
        std::string mode;
        bool existedBefore;
    };
    const Case cases[] = {
        {"appending to the job through the link", Paths::daemonJob(), "wa", true},
        {"truncating it by its resolved path", realFolder / Paths::daemonJob().filename(), "rwt", true},
        {"creating a file in the guarded folder", Paths::appSupport() / "newfile", "creat", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(waitExit(startChild({helper.string(), "open", c.path.string(), c.mode}), 10s), EPERM);
        EXPECT_EQ(std::filesystem::exists(c.path), c.existedBefore);
    }
    EXPECT_EQ(testing::fileContents(Paths::daemonJob()), "[Unit]\n");
    EXPECT_EQ(eventsOf("tamper").size(), std::size(cases));
    // The product's own programs still write there.
    testing::overwriteFile(Paths::appSupport() / "own", "x");
    EXPECT_EQ(testing::fileContents(Paths::appSupport() / "own"), "x");
}

TEST_F(ExecwardenFanotifyTest, KillingItWithEventsPendingLeavesNoOpenerHanging) {
    writePolicy({{"blockedTeamIds", json::array()}});
    startWarden();
    warden->signal(SIGSTOP);
    const pid_t pid = startChild({helper.string(), "open", policyFile.string(), "r"});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(waitExit(pid, 0ms), std::nullopt) << "the launch waits for its answer";
    warden->signal(SIGKILL);
    EXPECT_EQ(warden->waitForExit(5s), 128 + SIGKILL);
    EXPECT_EQ(waitExit(pid, 3s), 0);
    warden.reset();
}

// The kernel opens each event's file for the guard's reader; on a FUSE
// filesystem that open waits for the filesystem's server, which may never
// answer. A stop waits for no reader: the process ends at once, puts the
// settings back, and lets the opener through.
TEST_F(ExecwardenFanotifyTest, AReadHeldByAServerThatNeverAnswersHoldsNoStop) {
    const auto mountPoint = root.path() / "Volumes/Held";
    testing::StallingFuse fuse(mountPoint, testing::StallingFuse::Opens::never);
    if (!fuse.mounted()) GTEST_SKIP() << fuse.error();
    writePolicy({{"blockedTeamIds", json::array()}});
    startWarden({mountPoint});
    const pid_t opener = startChild({helper.string(), "open", fuse.file().string(), "r"});
    struct EndOpener {
        pid_t pid;
        ~EndOpener() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } endOpener{opener};
    ASSERT_TRUE(waitUntil([&] { return fuse.stalled(); }, 5s)) << "the file was never looked up";
    // The reader reads the event, and the kernel's open of the file for it
    // waits on the server.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(waitExit(opener, 0ms), std::nullopt) << "the opener waits for its answer";

    const auto begun = std::chrono::steady_clock::now();
    warden->signal(SIGTERM);
    const auto status = warden->waitForExit(std::chrono::milliseconds(1000 * testing::kSanitizerSlowdown));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(status, 0) << "the process did not end within a second of SIGTERM";
    EXPECT_LT(took, std::chrono::milliseconds(1000 * testing::kSanitizerSlowdown));
    if (status) warden.reset();
    for (const char* path : {kMemfdNoexec, kMaxUserNamespaces, kUnprivilegedUserns})
        EXPECT_EQ(setting(path), memfdSetting.before(path)) << path << " is put back at the stop";
}

// The loader maps a program it opened: no launch happens, so the open of a
// program whose launch is refused is refused too, to everyone but root's own
// tools (and the product). Copying it elsewhere fails the same way.
TEST_F(ExecwardenFanotifyTest, TheLoaderCannotRunABlockedProgramForAnyoneButRoot) {
    const auto loader = dynamicLoader();
    if (!loader) GTEST_SKIP() << "no dynamic loader found at the usual places";
    // The child's user must reach the programs.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    const auto other = download.parent_path() / "tool";
    std::filesystem::copy_file("/usr/bin/true", other);
    writePolicy({{"blockedTeamIds", {"GAMETEAM01"}}});
    startWarden();

    struct Case {
        std::string name;
        std::vector<std::string> argv;
        std::optional<uid_t> uid;
        bool runs;
    };
    const Case cases[] = {
        {"a blocked program through the loader", {*loader, download.string()}, kNobody, false},
        {"the same in an app folder", {*loader, game.string()}, kNobody, false},
        {"copying it", {"/usr/bin/dd", "if=" + download.string(), "of=/dev/null", "count=1", "status=none"}, kNobody,
         false},
        {"another program through the loader", {*loader, other.string()}, kNobody, true},
        {"root's own tools", {*loader, download.string()}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto status = waitExit(startChild(c.argv, c.uid), 10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status == 0, c.runs) << *status;
    }
    // Launching it is refused as before, and reported as a launch: the exec
    // is decided before the open that comes with it.
    EXPECT_EQ(waitExit(startChild({download.string()}, kNobody), 10s), kRefusedLaunch);
    EXPECT_TRUE(waitUntil([&] { return eventsOf("launch").size() == 1; }, 2s));
}

// A file its user can change is left to the kernel once judged, but never
// past a change: a user who turns an allowed file into the blocked program
// through a shared mapping (which fanotify never reports, and which moves the
// file's times only at the first write to a clean page, and on a tmpfs not
// at all when the page was read first) still cannot run it through the
// loader or copy it, whether the mapping is gone or still held.
TEST_F(ExecwardenFanotifyTest, AFileRewrittenThroughASharedMappingIsJudgedAgain) {
    const auto loader = dynamicLoader();
    if (!loader) GTEST_SKIP() << "no dynamic loader found at the usual places";
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    const std::string blocked = testing::fileContents(EXEC_FIXTURE_BINARY);
    ASSERT_GT(blocked.size(), 64u);
    // The same size, one byte apart: another content, not blocked.
    std::string allowed = blocked;
    allowed.back() = static_cast<char>(allowed.back() ^ 0x5a);
    // The user's files on the root's own filesystem, and on a tmpfs.
    const auto scratch = root.path() / "Users/kid/Scratch";
    std::filesystem::create_directories(scratch);
    ASSERT_EQ(::mount("none", scratch.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    const std::shared_ptr<void> unmount(nullptr, [&](void*) { ::umount2(scratch.c_str(), MNT_DETACH); });
    writePolicy({{"blockedTeamIds", {"GAMETEAM01"}}});
    startWarden({scratch});

    const std::pair<std::filesystem::path, bool> cases[] = {
        {download.parent_path(), false}, {download.parent_path(), true}, {scratch, false}, {scratch, true}};
    for (const auto& [folder, keepMapping] : cases) {
        SCOPED_TRACE(folder.string() + (keepMapping ? ": mapping kept" : ": mapping gone"));
        const auto file = folder / (keepMapping ? "notes-kept" : "notes");
        testing::overwriteFile(file, allowed);
        std::filesystem::permissions(file, std::filesystem::perms(0755));
        ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
        // Its stamp old enough to be trusted, so that what is judged of it
        // may be kept.
        std::this_thread::sleep_for(200ms);
        const std::vector<std::string> copy{"/usr/bin/dd", "if=" + file.string(), "of=/dev/null", "status=none"};
        // Judged and allowed, then left to the kernel.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(waitExit(startChild(copy, kNobody), 10s), 0);

        // The writer maps the file and changes it in two steps, each when
        // told: first to a third content (not blocked, but judged while the
        // page is dirty), then to the blocked program, a write that moves no
        // time.
        int go[2], changed[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(changed, O_CLOEXEC), 0);
        const pid_t writer = ::fork();
        if (writer == 0) {
            ::close(go[1]);
            ::close(changed[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
            const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) ::_exit(91);
            auto* at = static_cast<char*>(
                ::mmap(nullptr, blocked.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            if (at == MAP_FAILED) ::_exit(92);
            ::close(fd);
            const char done = 1;
            char byte = 0;
            at[blocked.size() - 2] = static_cast<char>(at[blocked.size() - 2] ^ 0x01);
            if (::write(changed[1], &done, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(93);
            at[blocked.size() - 2] = blocked[blocked.size() - 2];
            at[blocked.size() - 1] = blocked.back();
            if (!keepMapping && ::munmap(at, blocked.size()) != 0) ::_exit(94);
            if (::write(changed[1], &done, 1) != 1) ::_exit(95);
            [[maybe_unused]] const auto n = ::read(go[0], &byte, 1);
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(changed[1]);
        char done = 0;
        ASSERT_EQ(::read(changed[0], &done, 1), 1) << waitExit(writer, 5s).value_or(-1);
        // A program with a writer's mapping on it can change under the
        // judging without a trace: its user's reading opens are refused
        // while the mapping is held, whatever it holds now.
        EXPECT_NE(waitExit(startChild(copy, kNobody), 10s), 0) << "the third content, while a writer maps it";
        ASSERT_EQ(::write(go[1], &done, 1), 1);
        ASSERT_EQ(::read(changed[0], &done, 1), 1) << waitExit(writer, 5s).value_or(-1);
        ::close(changed[0]);
        ASSERT_EQ(testing::fileContents(file), blocked);

        EXPECT_NE(waitExit(startChild({*loader, file.string()}, kNobody), 10s), 0) << "the loader cannot run it";
        EXPECT_NE(waitExit(startChild(copy, kNobody), 10s), 0) << "nor can it be copied";
        // Launches are never left to the kernel.
        EXPECT_EQ(waitExit(startChild({file.string()}, kNobody), 10s), kRefusedLaunch);
        ::close(go[1]);
        EXPECT_EQ(waitExit(writer, 5s), 0);
    }
}

// An image its user made, mounted for them by root (as udisks does): the
// user can rewrite the image itself, which moves nothing of the files in it
// and breaks no lease. A file there, even root's, is judged at every open and
// launch: an allowed program the user turns into the blocked one that way
// runs neither through the loader nor by its launch, nor can it be copied.
// A btrfs names its devices only through itself; its files go unchecksummed
// as the user may mark them in the image before handing it over.
TEST_F(ExecwardenFanotifyTest, AProgramOnAnImageItsUserRewritesIsJudgedAgain) {
    const auto loader = dynamicLoader();
    if (!loader) GTEST_SKIP() << "no dynamic loader found at the usual places";
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    const std::string blocked = testing::fileContents(EXEC_FIXTURE_BINARY);
    std::string allowed = blocked;
    allowed.back() = static_cast<char>(allowed.back() ^ 0x5a);
    struct Filesystem {
        std::string make;
        std::string mountOptions;
    };
    const Filesystem filesystems[] = {
        {"truncate -s 16M '{}' && mkfs.ext2 -q -F -b 4096 -I 256 '{}'", "loop"},
        {"truncate -s 128M '{}' && mkfs.btrfs -q -f '{}'", "loop,nodatasum,max_inline=0"},
    };
    std::string unavailable;
    for (const auto& filesystem : filesystems) {
        SCOPED_TRACE(filesystem.make);
        const auto stick = root.path() / "Users/kid/Stick";
        const auto image = root.path() / "Users/kid/stick.img";
        std::filesystem::create_directories(stick);
        std::filesystem::remove(image);
        std::string make = filesystem.make;
        for (auto at = make.find("{}"); at != std::string::npos; at = make.find("{}"))
            make.replace(at, 2, image.string());
        if (std::system((make + " >/dev/null 2>&1").c_str()) != 0) {
            unavailable += make + " failed; ";
            continue;
        }
        ASSERT_EQ(::chown(image.c_str(), kNobody, kNobody), 0);
        if (std::system(("mount -o " + filesystem.mountOptions + " '" + image.string() + "' '" + stick.string() +
                         "' 2>/dev/null")
                            .c_str()) != 0) {
            unavailable += "mounting it failed (no loop device or no such filesystem); ";
            continue;
        }
        const std::shared_ptr<void> unmount(nullptr, [&](void*) { ::umount2(stick.c_str(), MNT_DETACH); });
        // Root's file in the user's image.
        const auto file = stick / "tool";
        testing::overwriteFile(file, allowed);
        std::filesystem::permissions(file, std::filesystem::perms(0755));
        ::sync();
        std::this_thread::sleep_for(200ms);
        writePolicy({{"blockedTeamIds", {"GAMETEAM01"}}});
        startWarden({stick});

        const std::vector<std::string> copy{"/usr/bin/dd", "if=" + file.string(), "of=/dev/null", "status=none"};
        for (int i = 0; i < 2; ++i) EXPECT_EQ(waitExit(startChild(copy, kNobody), 10s), 0);
        EXPECT_EQ(waitExit(startChild({file.string()}, kNobody), 10s), 0) << "the allowed program runs";

        // The user rewrites their image where the program's last block lies
        // (the one byte that tells the two apart is there; the filesystem
        // may have put the blocks apart); the file's pages then go (memory
        // pressure does so in time). The image's own pages go first: the
        // loop device may have written past them.
        if (const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        constexpr std::size_t kBlock = 4096;
        const std::size_t last = (allowed.size() - 1) / kBlock * kBlock;
        const std::string bytes = testing::fileContents(image);
        auto at = bytes.find(allowed.substr(last));
        while (at != std::string::npos && at % kBlock != 0) at = bytes.find(allowed.substr(last), at + 1);
        ASSERT_NE(at, std::string::npos);
        const std::string_view lastBlock = std::string_view(blocked).substr(last);
        const pid_t writer = ::fork();
        if (writer == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
            const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 ||
                ::pwrite(fd, lastBlock.data(), lastBlock.size(), static_cast<off_t>(at)) !=
                    static_cast<ssize_t>(lastBlock.size()) ||
                ::fsync(fd) != 0)
                ::_exit(98);
            ::_exit(0);
        }
        ASSERT_EQ(waitExit(writer, 10s), 0);
        {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        ASSERT_EQ(SignerTable::contentDigest(file), SignerTable::contentDigest(EXEC_FIXTURE_BINARY))
            << "the file did not change with its image";

        EXPECT_NE(waitExit(startChild({*loader, file.string()}, kNobody), 10s), 0) << "the loader cannot run it";
        EXPECT_NE(waitExit(startChild(copy, kNobody), 10s), 0) << "nor can it be copied";
        EXPECT_EQ(waitExit(startChild({file.string()}, kNobody), 10s), kRefusedLaunch);

        warden->signal(SIGTERM);
        EXPECT_EQ(warden->waitForExit(5s), 0);
        warden.reset();
    }
    if (!unavailable.empty()) GTEST_SKIP() << "not tried here: " << unavailable;
}

// A memory file lies on no filesystem a mark can cover: while the guard runs
// none can be executed, and the setting is put back when it stops.
TEST_F(ExecwardenFanotifyTest, LaunchesFromMemoryAreRefusedWhileItRuns) {
    if (memfdSetting.before().empty()) GTEST_SKIP() << "this kernel has no vm.memfd_noexec";
    if (memfdSetting.before() == "2") GTEST_SKIP() << "memory files cannot be executed here anyway";
    writePolicy({{"blockedTeamIds", {"GAMETEAM01"}}});
    // The blocked program's bytes, read before the guard starts.
    const std::string bytes = testing::fileContents(EXEC_FIXTURE_BINARY);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(runFromMemoryFile(bytes), 0) << "without the guard it runs";
    // Run on its own, the test is in a PID namespace of its own: what the
    // guard holds there, the machine's namespace never sees.
    const auto machineBefore = ownPidNamespace::machineMemfdNoexec();
    if (ownPidNamespace::runsOneTestAlone()) {
        EXPECT_TRUE(machineBefore) << "the test runs in the machine's PID namespace";
        EXPECT_EQ(::getpid(), 1) << "the first process of its own";
    }

    // Stopped as the system stops it, and by closing the terminal it runs in.
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        startWarden();
        EXPECT_EQ(memfdNoexec(), "2");
        EXPECT_EQ(runFromMemoryFile(bytes), 100 + EACCES);
        if (machineBefore) EXPECT_EQ(ownPidNamespace::machineMemfdNoexec(), machineBefore) << "the machine's is left alone";

        warden->signal(sig);
        EXPECT_EQ(warden->waitForExit(5s), 0);
        warden.reset();
        EXPECT_EQ(memfdNoexec(), memfdSetting.before()) << "the setting is put back at the stop";
        EXPECT_EQ(runFromMemoryFile(bytes), 0);
    }
}

// Where vm.memfd_noexec is missing (kernels before 6.3) or left alone, a
// launch from memory is judged through a mark on the filesystem behind memory
// files; a kernel that refuses that mark leaves them unjudged, and the guard
// says so in its state file.
TEST_F(ExecwardenFanotifyTest, LaunchesFromMemoryAreJudgedOrReportedWithoutTheSetting) {
    writePolicy({{"blockedTeamIds", {"GAMETEAM01"}}});
    const std::string blocked = testing::fileContents(EXEC_FIXTURE_BINARY);
    const std::string allowed = testing::fileContents("/bin/true");
    ASSERT_FALSE(blocked.empty() || allowed.empty());
    const std::string setting = memfdNoexec();
    if (runFromMemoryFile(blocked) != 0) GTEST_SKIP() << "memory files cannot be executed here anyway";

    extraArgs = {"--keep-memfd-noexec"};
    startWarden();
    EXPECT_EQ(memfdNoexec(), setting) << "the setting is left alone";
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(Paths::appSupport() / "es-state.json"); }, 3s));
    const json state = json::parse(testing::fileContents(Paths::appSupport() / "es-state.json"));
    const json degraded = state.value("appBlockingDegraded", json::array());
    const bool judged = std::ranges::find(degraded, json("memory files")) == degraded.end();
    EXPECT_EQ(runFromMemoryFile(blocked), judged ? 100 + EPERM : 0) << state.dump();
    EXPECT_EQ(runFromMemoryFile(allowed), 0);
    if (!judged) {
        EXPECT_NE(warden->errorOutput().find("app blocking is degraded on this system, not guarded: memory files"),
                  std::string::npos)
            << warden->errorOutput();
        GTEST_SKIP() << "this kernel lets no mark cover memory files: reported as degraded";
    }
}

// A launch nobody could hash quickly (a 32 GiB sparse file) is decided at
// once, and never keeps another launch waiting until the watchdog.
TEST_F(ExecwardenFanotifyTest, AHugeUnknownProgramDoesNotHoldUpTheNextLaunch) {
    const auto huge = download.parent_path() / "huge";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 32ll << 30), 0);
        ::close(fd);
    }
    writePolicy({{"blockedTeamIds", {"GAMETEAM01"}}});
    startWarden();
    const pid_t first = startChild({huge.string()});
    std::this_thread::sleep_for(100ms);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(run({game.string()}), kRefusedLaunch);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    EXPECT_EQ(waitExit(first, 5s), 100 + ENOEXEC) << "allowed, and not a program";
    EXPECT_EQ(warden->errorOutput().find("within 3000 ms"), std::string::npos) << warden->errorOutput();
}

// One user holds a large file that begins like a program open for writing
// (so that it cannot be trusted to keep its content between two opens) and
// opens it from many threads at once. Reading it is charged to that user:
// another user's launches of an allowed program still go through at once,
// and none is refused by the watchdog.
TEST_F(ExecwardenFanotifyTest, OneUsersOpensOfAFileBeingWrittenDoNotHoldUpAnotherUsersLaunches) {
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    const auto big = download.parent_path() / "big";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "\x7f" "ELF", 4), 4);
        ASSERT_EQ(::ftruncate(fd, SignerTable::kMaxHashedBytes), 0);
        ::close(fd);
    }
    ASSERT_EQ(::chown(big.c_str(), kNobody, kNobody), 0);
    const auto other = download.parent_path() / "tool";
    std::filesystem::copy_file("/usr/bin/true", other);
    writePolicy({{"blockedTeamIds", {"GAMETEAM01"}}});

    // The load: as nobody, the file held open for writing (from before the
    // guard starts), and once told, read-only opens of it from many threads
    // until told to stop.
    int go[2], stop[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    const pid_t loader = ::fork();
    if (loader == 0) {
        ::close(go[1]);
        ::close(stop[1]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
        const int writer = ::open(big.c_str(), O_RDWR | O_CLOEXEC);
        if (writer < 0) ::_exit(91);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) ::_exit(92);
        std::atomic<bool> done{false};
        std::vector<std::thread> openers;
        for (int i = 0; i < 80; ++i) {
            openers.emplace_back([&] {
                while (!done.load()) {
                    const int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd >= 0) ::close(fd);
                }
            });
        }
        [[maybe_unused]] const auto n = ::read(stop[0], &byte, 1);
        done = true;
        for (auto& t : openers) t.join();
        ::_exit(0);
    }
    ::close(go[0]);
    // Ended whatever way the test ends.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{loader};
    startWarden();
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    ::close(stop[0]);
    std::this_thread::sleep_for(1s);

    constexpr uid_t kAnother = 4242;
    std::vector<std::chrono::milliseconds> took;
    for (int i = 0; i < 10; ++i) {
        const auto begun = std::chrono::steady_clock::now();
        const auto status = waitExit(startChild({other.string()}, kAnother), 10s);
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun));
        EXPECT_EQ(status, 0) << "launch " << i << " took " << took.back().count() << " ms";
        std::this_thread::sleep_for(100ms);
    }
    ::close(stop[1]);
    EXPECT_EQ(waitExit(loader, 20s), 0);
    reaper.pid = -1;
    // Wide: the machine may be small and busy; the watchdog's 3 s are the
    // failure this guards against.
    for (const auto t : took) EXPECT_LT(t, 1500ms);
    const auto errors = warden->errorOutput();
    EXPECT_EQ(errors.find("no decision on " + other.string()), std::string::npos) << errors.substr(0, 4000);
}

// A chain of nested folders whose path is longer than the kernel names (22
// of 200 characters under `base`), made and removed through descriptors,
// each folder open to everyone. `shortcut` (a link to the chain's middle,
// followed by the rest) reaches the deepest one by a path short enough to
// give on a command line and to mark.
class DeepFolder {
public:
    static constexpr int kLevels = 22;
    DeepFolder(const std::filesystem::path& base, const std::filesystem::path& link) : link_(link) {
        std::filesystem::create_directories(base);
        fds_.push_back(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const std::string name(200, 'd');
        std::string middle = base.string(), rest;
        for (int level = 0; level < kLevels; ++level) {
            if (::mkdirat(fds_.back(), name.c_str(), 0755) != 0 && errno != EEXIST) return;
            (void)::fchmodat(fds_.back(), name.c_str(), 0755, 0);
            fds_.push_back(::openat(fds_.back(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (fds_.back() < 0) return;
            (level < kLevels / 2 ? middle : rest) += "/" + name;
        }
        if (::symlink(middle.c_str(), link.c_str()) != 0) return;
        shortcut_ = link.string() + rest;
        deepLength_ = middle.size() + rest.size();
    }
    ~DeepFolder() {
        (void)::unlink(link_.c_str());
        // The deepest first: each folder emptied, then taken from its parent.
        const std::string name(200, 'd');
        for (std::size_t i = fds_.size() - 1; i > 0; --i) {
            if (fds_[i] >= 0) emptyFolder(fds_[i]);
            if (fds_[i - 1] >= 0) (void)::unlinkat(fds_[i - 1], name.c_str(), AT_REMOVEDIR);
        }
        for (const int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    bool made() const { return !shortcut_.empty(); }
    std::size_t deepLength() const { return deepLength_; }
    // The deepest folder, by descriptor and by the short way round.
    int fd() const { return fds_.back(); }
    const std::string& shortcut() const { return shortcut_; }
    // A copy of `from` in the deepest folder, runnable by everyone.
    bool place(const std::string& name, const std::filesystem::path& from) const {
        const std::string bytes = testing::fileContents(from);
        const int out = ::openat(fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (out < 0) return false;
        const bool written = ::write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(out);
        return written && !bytes.empty() && ::fchmodat(fd(), name.c_str(), 0755, 0) == 0;
    }

private:
    // Removes the files of a folder whose subfolders are gone already.
    static void emptyFolder(int folder) {
        const int dup = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dup < 0) return;
        DIR* dir = ::fdopendir(dup);
        if (!dir) {
            ::close(dup);
            return;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_type != DT_DIR) names.emplace_back(entry->d_name);
        ::closedir(dir);
        for (const auto& n : names) (void)::unlinkat(folder, n.c_str(), 0);
    }

    std::filesystem::path link_;
    std::vector<int> fds_;
    std::string shortcut_;
    std::size_t deepLength_ = 0;
};

// A child running `argv` in the folder open at `folder` (as `uid` when
// given, its output thrown away): its exit status, 100 + errno when the
// launch failed.
std::optional<int> runIn(int folder, const std::vector<std::string>& argv, std::optional<uid_t> uid = std::nullopt) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(98);
        if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(99);
        if (::fchdir(folder) != 0) ::_exit(97);
        ::execv(args[0], args.data());
        ::_exit(100 + errno);
    }
    return waitExit(pid, 10s);
}

// The kernel names no path of PATH_MAX or more, and any user can make one
// with a few nested folders of their own. A program there is judged by its
// content all the same, for the child and for root: a blocked one is
// refused, through the loader too, and an allowed one runs.
TEST_F(ExecwardenFanotifyTest, AProgramAtAPathTooLongToNameIsJudgedByItsContent) {
    const auto loader = dynamicLoader();
    if (!loader) GTEST_SKIP() << "no dynamic loader found at the usual places";
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    const DeepFolder deep(download.parent_path() / "deep", root.path() / "deep-link");
    ASSERT_TRUE(deep.made());
    ASSERT_GT(deep.deepLength(), 4096u);
    ASSERT_TRUE(deep.place("game", EXEC_FIXTURE_BINARY));
    ASSERT_TRUE(deep.place("tool", "/usr/bin/true"));
    writePolicy({{"blockedTeamIds", {"GAMETEAM01"}}});
    startWarden({deep.shortcut()});

    for (const std::optional<uid_t> uid : {std::optional<uid_t>(kNobody), std::optional<uid_t>()}) {
        SCOPED_TRACE(uid ? "the child" : "root");
        EXPECT_EQ(runIn(deep.fd(), {"./game"}, uid), kRefusedLaunch);
        EXPECT_EQ(runIn(deep.fd(), {"./tool"}, uid), 0);
    }
    // The loader itself fails in a folder that deep; given the short way
    // round, it opens the file the kernel names by the long one.
    const auto game = deep.shortcut() + "/game";
    EXPECT_EQ(runIn(deep.fd(), {*loader, game}), 0) << "root's own tools";
    const auto throughLoader = runIn(deep.fd(), {*loader, game}, kNobody);
    ASSERT_TRUE(throughLoader);
    EXPECT_NE(*throughLoader, 0) << "the loader cannot open it for the child";
    ASSERT_TRUE(waitUntil([&] { return eventsOf("launch").size() == 2; }, 2s));
    for (const auto& event : eventsOf("launch")) EXPECT_EQ(event["app"], "GAMETEAM01") << event.dump();
    EXPECT_EQ(warden->errorOutput().find("no decision on"), std::string::npos) << warden->errorOutput();
}

// A file under a protected folder at a path too long to name is guarded like
// any other there: another program's write to it is refused, a read passes.
TEST_F(ExecwardenFanotifyTest, AProtectedFileAtAPathTooLongToNameIsGuarded) {
    const DeepFolder deep(Paths::appSupport() / "deep", root.path() / "deep-link");
    ASSERT_TRUE(deep.made());
    ASSERT_GT(deep.deepLength(), 4096u);
    {
        const int fd = ::openat(deep.fd(), "state", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "kept\n", 5), 5);
        ::close(fd);
    }
    writePolicy({{"blockedTeamIds", json::array()}, {"tamperProtection", true}});
    startWarden({deep.shortcut()});

    EXPECT_NE(runIn(deep.fd(), {"/bin/sh", "-c", "echo changed >> state"}), 0);
    EXPECT_EQ(runIn(deep.fd(), {"/bin/sh", "-c", "exec cat state"}), 0);
    const int fd = ::openat(deep.fd(), "state", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char text[16] = {};
    EXPECT_EQ(::read(fd, text, sizeof(text)), 5);
    ::close(fd);
    EXPECT_STREQ(text, "kept\n");
    ASSERT_TRUE(waitUntil([&] { return !eventsOf("tamper").empty(); }, 2s));
    EXPECT_EQ(eventsOf("tamper")[0]["target"], "(a path too long to read)");
}

// One user launches many distinct large programs (sparse, with aged stamps,
// so each one is read in full once) from many processes at once: their own,
// or root's (as an image the user made and root mounted for them holds
// them). Reading them counts against that user's share of the guard: their
// launches beyond it are refused (a program not read cannot be shown not to
// be blocked), and another user's launches of an allowed program go through
// at once.
TEST_F(ExecwardenFanotifyTest, OneUsersLaunchesOfManyLargeProgramsDoNotHoldUpAnotherUsersLaunches) {
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    constexpr int kPrograms = 200;
    constexpr int kLaunchers = 80;
    const auto folder = download.parent_path();
    // By the programs' owner.
    std::map<uid_t, std::vector<std::string>> programsOf;
    for (const uid_t owner : {kNobody, uid_t{0}}) {
        for (int i = 0; i < kPrograms; ++i) {
            const auto path = folder / ("large-" + std::to_string(owner) + "-" + std::to_string(i));
            std::filesystem::copy_file("/usr/bin/true", path);
            ASSERT_EQ(::truncate(path.c_str(), 256ll << 20), 0);
            ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
            ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
            programsOf[owner].push_back(path.string());
        }
    }
    const auto other = folder / "tool";
    std::filesystem::copy_file("/usr/bin/true", other);
    writePolicy({{"blockedTeamIds", {"GAMETEAM01"}}});
    startWarden();
    // Read once: what follows measures the launch, not its first reading.
    ASSERT_EQ(waitExit(startChild({other.string()}, 4242), 10s), 0);

    for (const auto& [owner, programs] : programsOf) {
        SCOPED_TRACE(owner == 0 ? "root's programs" : "the user's own programs");
        // Each launcher, as nobody, launches its share of the programs over and
        // over until each has run once, or until told to stop.
        int stop[2];
        ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
        std::vector<pid_t> launchers;
        struct Reaper {
            std::vector<pid_t>& pids;
            ~Reaper() {
                for (const pid_t pid : pids) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            }
        } reaper{launchers};
        for (int l = 0; l < kLaunchers; ++l) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(stop[1]);
                const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(98);
                if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
                std::vector<std::string> mine;
                for (int i = l; i < kPrograms; i += kLaunchers) mine.push_back(programs[static_cast<std::size_t>(i)]);
                while (!mine.empty()) {
                    pollfd told{.fd = stop[0], .events = POLLIN, .revents = 0};
                    if (::poll(&told, 1, 0) != 0) break;
                    const std::string next = mine.front();
                    mine.erase(mine.begin());
                    const pid_t child = ::fork();
                    if (child == 0) {
                        char* argv[] = {const_cast<char*>(next.c_str()), nullptr};
                        ::execv(argv[0], argv);
                        ::_exit(100 + errno);
                    }
                    int status = 0;
                    ::waitpid(child, &status, 0);
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                        mine.push_back(next);  // its turn comes again
                        ::usleep(100000);
                    }
                }
                ::_exit(0);
            }
            ASSERT_GT(pid, 0);
            launchers.push_back(pid);
        }
        ::close(stop[0]);
        std::this_thread::sleep_for(1s);

        constexpr uid_t kAnother = 4242;
        std::vector<std::chrono::milliseconds> took;
        for (int i = 0; i < 10; ++i) {
            const auto begun = std::chrono::steady_clock::now();
            const auto status = waitExit(startChild({other.string()}, kAnother), 10s);
            took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun));
            EXPECT_EQ(status, 0) << "launch " << i << " took " << took.back().count() << " ms";
            std::this_thread::sleep_for(100ms);
        }
        ::close(stop[1]);
        for (const pid_t pid : launchers) EXPECT_EQ(waitExit(pid, 20s), 0);
        launchers.clear();
        // Only the failure this guards against is timed: a launch that waited for
        // the watchdog (3 s, then refused). The load's own processes share the
        // machine with it, so the same launch outside the guard is slowed too:
        // the guard's own share is measured by the benchmark, beside that.
        for (const auto t : took) EXPECT_LT(t, 3000ms);
        const auto errors = warden->errorOutput();
        EXPECT_EQ(errors.find("no decision on " + other.string()), std::string::npos) << errors.substr(0, 4000);
    }
}

// The product's own programs come recorded by the build, as an installation
// puts them into the signer table: with the guarded folder watched, the
// filter writes its state there without anyone adding it by hand.
TEST_F(ExecwardenFanotifyTest, TheProductsOwnProgramsWriteItsFilesOutOfTheBox) {
    const auto fixture = SignerTable::contentDigest(EXEC_FIXTURE_BINARY);
    ASSERT_TRUE(fixture);
    testing::overwriteFile(Paths::codeSignerTable(), json{{*fixture, {{"teamId", "GAMETEAM01"}}}}.dump());
    // What scripts/run does for its sandbox.
    const std::string merge = std::string(CMAKE_COMMAND) + " -DTABLE='" + Paths::codeSignerTable().string() +
                              "' -DRECORDS='" + MIRELANE_BINARY_DIR + "/signers' -P '" + MIRELANE_SOURCE_DIR +
                              "/cmake/MergeSigners.cmake' >/dev/null";
    ASSERT_EQ(std::system(merge.c_str()), 0);
    writePolicy({{"blockedTeamIds", json::array()}, {"tamperProtection", true}});
    startWarden();

    siftwall = std::make_unique<testing::DaemonProcess>(testing::ProgramLaunch{.binary = SIFTWALL_BINARY,
                                                                               .root = root.path(),
                                                                               .errorFile = root.path() / "siftwall.txt",
                                                                               .outputFile = std::nullopt,
                                                                               .args = {},
                                                                               .env = {"TZ=UTC"},
                                                                               .umask = std::nullopt});
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(Paths::appSupport() / "filter-state.json"); }, 10s))
        << testing::fileContents(root.path() / "siftwall.txt");
    for (const auto& e : eventsOf("tamper")) EXPECT_NE(e.value("app", ""), SIFTWALL_BINARY) << e.dump();
    // Anyone else is still kept out.
    EXPECT_EQ(run({helper.string(), "open", (Paths::appSupport() / "filter-state.json").string(), "wa"}), EPERM);
}

// Without root, fanotify cannot be set up: the program says so and ends.
TEST_F(ExecwardenFanotifyTest, UnprivilegedItEndsWithTheCreateClientLine) {
    // A copy anyone may run (the build folder may be closed to others).
    testing::TempDir place;
    std::filesystem::permissions(place.path(), std::filesystem::perms(0755));
    const auto binary = place.path() / "Execwarden";
    std::filesystem::copy_file(EXECWARDEN_BINARY, binary);
    std::filesystem::permissions(binary, std::filesystem::perms(0755));
    const auto errors = place.path() / "stderr.txt";
    const std::string rootEnv = "MIRELANE_ROOT=" + root.path().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(120);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(121);
        char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("--auth-source"),
                        const_cast<char*>("fanotify"), nullptr};
        char* envp[] = {const_cast<char*>(rootEnv.c_str()), const_cast<char*>("TZ=UTC"), nullptr};
        ::execve(argv[0], argv, envp);
        ::_exit(100 + errno);
    }
    EXPECT_EQ(waitExit(pid, 10s), 1) << testing::fileContents(errors);
    EXPECT_NE(testing::fileContents(errors).find("Failed to create ES client: Operation not permitted"),
              std::string::npos)
        << testing::fileContents(errors);
}

// Runs `argv` as user 65534 with its output in `output`; with
// `withoutUserNamespaces`, under a filter that fails every attempt to make a
// user namespace as a closed user.max_user_namespaces does (ENOSPC). The
// filter is put in place while still root, so setuid programs keep working
// (no no-new-privileges).
std::optional<int> runAsNobody(const std::vector<std::string>& argv, const std::filesystem::path& output,
                               const std::filesystem::path& home, bool withoutUserNamespaces) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string homeEnv = "HOME=" + home.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (out < 0 || null < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(97);
        if (withoutUserNamespaces) {
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                // clone3's flags lie in memory the filter cannot read: the
                // callers fall back to clone.
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 1, 0),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
                BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSPC),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{.len = sizeof(filter) / sizeof(filter[0]), .filter = filter};
            if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) ::_exit(96);
        }
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
        char* envp[] = {const_cast<char*>(homeEnv.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        ::execve(args[0], args.data(), envp);
        ::_exit(100 + errno);
    }
    return waitExit(pid, 60s);
}

// Debian's Chromium keeps working while users cannot make user namespaces:
// it sandboxes its renderers through its setuid helper instead.
TEST_F(ExecwardenFanotifyTest, DebiansChromiumRunsSandboxedWhileUserNamespacesAreClosed) {
    if (::access("/usr/bin/chromium", X_OK) != 0 || ::access("/usr/lib/chromium/chrome-sandbox", X_OK) != 0)
        GTEST_SKIP() << "scripts/bootstrap installs chromium and chromium-sandbox";
    const auto home = root.path() / "nobody";
    std::filesystem::create_directories(home);
    for (auto p = home; p != root.path().parent_path(); p = p.parent_path())
        std::filesystem::permissions(p, std::filesystem::perms(0755));
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    const auto page = home / "page.html";
    testing::overwriteFile(page, "<html><body><p>drawn in a sandbox</p></body></html>");
    writePolicy({{"blockedTeamIds", {"GAMETEAM01"}}});
    startWarden();
    // Where root here may not close them (the guard then says so), they are
    // closed for the browser alone, as the guard's setting does elsewhere.
    const json state = json::parse(testing::fileContents(Paths::appSupport() / "es-state.json"), nullptr, false);
    const json degraded = state.is_object() ? state.value("appBlockingDegraded", json::array()) : json::array();
    const bool closedByTheGuard = std::ranges::find(degraded, json("user namespaces")) == degraded.end();
    const auto out = home / "out.txt";
    EXPECT_NE(runAsNobody({"/usr/bin/unshare", "-Ur", "/bin/true"}, out, home, !closedByTheGuard), 0)
        << "user namespaces are closed";
    // No --no-sandbox: without a sandbox it would refuse to start.
    EXPECT_EQ(runAsNobody({"/usr/bin/chromium", "--headless", "--user-data-dir=" + (home / "profile").string(),
                           "--dump-dom", "file://" + page.string()},
                          out, home, !closedByTheGuard),
              0);
    EXPECT_NE(testing::fileContents(out).find("drawn in a sandbox"), std::string::npos) << testing::fileContents(out);
}

// A child takes a write lease on a file of its own and has another process
// open it: the guard's own open of that file (to judge it) would wait for
// the lease to break (45 s), and nobody else's launch may wait with it.
TEST_F(ExecwardenFanotifyTest, AChildsLeaseOnItsOwnFileHoldsUpNobodyElsesLaunch) {
    writePolicy({{"blockedTeamIds", json::array()}});
    startWarden();
    const auto file = download.parent_path() / "leased";
    for (auto p = download.parent_path(); p != root.path().parent_path(); p = p.parent_path())
        std::filesystem::permissions(p, std::filesystem::perms(0755));
    testing::overwriteFile(file, "mine");
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::setpgid(0, 0);
        ::close(ready[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
        // A lease breaker's signal changes nothing: the lease is kept to the end.
        ::signal(SIGIO, SIG_IGN);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) ::_exit(90);
        // The guard lets go of the descriptors of its judging a moment
        // after the open returns; until then no write lease is granted.
        bool leased = false;
        for (int i = 0; i < 500 && !leased; ++i) {
            leased = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
            if (!leased) ::usleep(10000);
        }
        if (!leased) ::_exit(91);
        if (::fork() == 0) {
            ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(0);
        }
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(92);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    struct Reap {
        pid_t group;
        ~Reap() {
            ::kill(-group, SIGKILL);
            ::waitpid(group, nullptr, 0);
        }
    } reap{holder};
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not take its lease: "
                                              << waitExit(holder, 1s).value_or(-1);
    ::close(ready[0]);
    // The reader's open reaches the guard.
    std::this_thread::sleep_for(300ms);

    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(waitExit(startChild({game.string()}, kNobody - 1), 60s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << "another user's launch waited for the lease";
    const auto rootBegun = std::chrono::steady_clock::now();
    EXPECT_EQ(run({tool.string()}), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - rootBegun, 5s) << "root's launch waited for the lease";
}

// A user who could make a user namespace could mount a filesystem of their
// own there (unmarked) and run a blocked program from it: while the guard
// runs nobody but root makes one, and as soon as it stops they can again.
TEST_F(ExecwardenFanotifyTest, UsersMountNoFilesystemOfTheirOwnWhileItRuns) {
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare here";
    for (auto p = download.parent_path(); p != root.path().parent_path(); p = p.parent_path())
        std::filesystem::permissions(p, std::filesystem::perms(0755));
    // A blocked program run from a tmpfs mounted over the watched folder
    // (the folder's mark no longer covers what lies there).
    const std::string script = "mount -t tmpfs none '" + download.parent_path().string() + "' && cat > '" +
                               download.string() + "' && chmod 755 '" + download.string() + "' && exec '" +
                               download.string() + "'";
    auto escape = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int in = ::open(game.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(97);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(98);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
            ::execl("/usr/bin/unshare", "unshare", "-Urm", "/bin/sh", "-c", script.c_str(), nullptr);
            ::_exit(100 + errno);
        }
        return waitExit(pid, 10s);
    };
    if (escape() != 0) GTEST_SKIP() << "users cannot make user namespaces here anyway";
    writePolicy({{"blockedTeamIds", {"GAMETEAM01"}}});
    const char* closing = ::access(kUnprivilegedUserns, F_OK) == 0 ? kUnprivilegedUserns : kMaxUserNamespaces;
    if (const int fd = ::open(closing, O_WRONLY | O_CLOEXEC); fd >= 0) {
        ::close(fd);
    } else {
        // Root here may not change it (a container without CAP_SYS_RESOURCE):
        // the guard says app blocking lacks it.
        startWarden();
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(Paths::appSupport() / "es-state.json"); }, 3s));
        const json state = json::parse(testing::fileContents(Paths::appSupport() / "es-state.json"));
        EXPECT_EQ(state.value("appBlockingDegraded", json::array()), json::array({"user namespaces"})) << state.dump();
        GTEST_SKIP() << "root cannot change " << closing << " here; the guard reports it as degraded";
    }

    // Stopped as the system stops it, and by closing the terminal it runs in.
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        startWarden();
        EXPECT_EQ(run({game.string()}), kRefusedLaunch);
        EXPECT_NE(escape(), 0) << "the blocked program ran from the user's own filesystem";
        // Root needs no user namespace for its own.
        EXPECT_EQ(run({"/usr/bin/unshare", "-m", "/bin/true"}), 0);

        warden->signal(sig);
        EXPECT_EQ(warden->waitForExit(5s), 0);
        warden.reset();
        for (const char* path : {kMaxUserNamespaces, kUnprivilegedUserns})
            EXPECT_EQ(setting(path), memfdSetting.before(path)) << path << " is put back at the stop";
        EXPECT_EQ(escape(), 0);
    }
}

// The exec guard and the fanotify source in one process, the fixture program
// in an app's folder.
class ExecwardenFanotifyInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root";
        root.makeSystemFolders();
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(EXEC_FIXTURE_BINARY, game);
        std::filesystem::permissions(game, std::filesystem::perms(0755));
    }
    // The guard as the program makes it, its policy loaded.
    std::unique_ptr<execwarden::Execwarden> makeWarden(const CodeSigning& signing,
                                                       std::function<void(const MirelaneEvent&)> appendEvent) {
        auto warden = std::make_unique<execwarden::Execwarden>(
            execwarden::Execwarden::Dependencies{.codeSigning = signing,
                                                 .clock = Clock::system(),
                                                 .ownTeamId = build::kTeamID,
                                                 .appendEvent = std::move(appendEvent),
                                                 .heartbeatLog = [](const std::string&) {},
                                                 .shortVersion = "1.0",
                                                 .bundleVersion = "1"},
            execwarden::ExecwardenPaths::current(AppGroup::standard()));
        warden->loadESPolicy();
        warden->setClientAlive(true);
        return warden;
    }

    testing::TempRoot root;
    const std::filesystem::path folder = root.path() / "Applications/Game.app/Contents/MacOS";
    const std::filesystem::path game = folder / "Game";
    const std::filesystem::path table = root.path() / "code-signers.json";
};

// The exec guard and the fanotify source in one process, as the program wires
// them: a refused launch is counted, and the state file says so at the next
// heartbeat.
TEST_F(ExecwardenFanotifyInProcess, ARefusedLaunchIsCountedInTheStateFile) {
    testing::overwriteFile(table, json{{*SignerTable::contentDigest(EXEC_FIXTURE_BINARY), {{"teamId", "GAMETEAM01"}}}}.dump());
    testing::overwriteFile(Paths::appSupport() / "es_policy.json", R"({"blockedTeamIds":["GAMETEAM01"]})");

    LinuxCodeSigning signing(table);
    std::vector<MirelaneEvent> appended;
    std::mutex appendedMutex;
    const auto wardenHeld = makeWarden(signing, [&](const MirelaneEvent& e) {
        std::lock_guard lock(appendedMutex);
        appended.push_back(e);
    });
    auto& warden = *wardenHeld;
    FanotifyAuthSource source(signing, {.folders = {folder}, .answerDeadline = std::chrono::seconds(3)});
    auto started = source.start({AuthKind::exec, AuthKind::open},
                                [&](const AuthMessage& m, AuthResponder& r) { warden.handleESMessage(m, r); });
    if (!started) GTEST_SKIP() << "fanotify is not available here: " << started.error().description;

    EXPECT_EQ(run({game.string()}), kRefusedLaunch);
    EXPECT_EQ(run({game.string()}), kRefusedLaunch) << "no decision is remembered";
    source.stop();
    warden.writeHeartbeat();
    const json state = json::parse(testing::fileContents(Paths::appSupport() / "es-state.json"));
    EXPECT_EQ(state["blocksTotal"], 2);
    EXPECT_EQ(state["lastBlockedPath"], game.string());
    std::lock_guard lock(appendedMutex);
    ASSERT_EQ(appended.size(), 2u);
    EXPECT_EQ(appended[0].cat, "launch");
    EXPECT_EQ(appended[0].detail, std::nullopt);
}

// The processes of the given process groups in uninterruptible sleep now.
std::vector<pid_t> sleepingUninterruptibly(const std::vector<pid_t>& groups) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::string stat = testing::fileContents(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0, group = 0;
        rest >> state >> parent >> group;
        if (state == 'D' && std::ranges::find(groups, group) != groups.end()) out.push_back(std::stoi(name));
    }
    return out;
}

// Stopping the guard while launches and opens of several users are judged,
// and while its own threads open files where it watches (a launched
// program's file through /proc, its heartbeat): every stop ends at once and
// leaves no opener waiting.
TEST_F(ExecwardenFanotifyInProcess, EveryStopEndsAtOnceWhileLaunchesAndOpensAreJudged) {
    const auto other = folder / "Other";
    // Guarded: a write to it makes the guard read who asks, through
    // /proc/<pid>/exe, which opens the asking program where it is watched.
    const auto notes = Paths::appSupport() / "notes";
    std::filesystem::copy_file("/bin/true", other);
    std::filesystem::permissions(other, std::filesystem::perms(0755));
    testing::overwriteFile(notes, "notes");
    std::filesystem::permissions(notes, std::filesystem::perms(0666));
    for (const auto& leaf : {folder, Paths::appSupport()})
        for (auto p = leaf; p != root.path().parent_path(); p = p.parent_path())
            std::filesystem::permissions(p, std::filesystem::perms(0755));
    testing::overwriteFile(table, json{{*SignerTable::contentDigest(EXEC_FIXTURE_BINARY), {{"teamId", "GAMETEAM01"}}},
                                       {*SignerTable::contentDigest("/bin/true"), {{"teamId", "BLOCKEDTEAM"}}}}
                                      .dump());
    testing::overwriteFile(Paths::appSupport() / "es_policy.json",
                           R"({"blockedTeamIds":["BLOCKEDTEAM"],"tamperProtection":true})");
    constexpr int kCycles = 200;
    // The loaders, for the test to end them even when the child hangs.
    const auto loaderList = root.path() / "loaders.txt";
    struct EndLoaders {
        std::filesystem::path list;
        ~EndLoaders() {
            std::istringstream in(testing::fileContents(list));
            for (pid_t pid = 0; in >> pid;) ::kill(-pid, SIGKILL);
        }
    } endLoadersAfter{loaderList};

    // In a child of its own: a stop that never ends is killed with it (and
    // its group with it, which lets every waiting opener through).
    const auto result = testing::runInChildWithin(60s, [&]() -> int {
        // Launches and opens in a loop, by root and two other users.
        std::vector<pid_t> loaders;
        const std::string script = "while :; do \"$1\" open \"$3\" w; \"$2\"; cat \"$3\" >/dev/null; done";
        for (const uid_t uid : {uid_t{0}, kNobody, kNobody - 1}) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::setpgid(0, 0);
                const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(98);
                if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(99);
                ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", game.c_str(), other.c_str(), notes.c_str(),
                        nullptr);
                ::_exit(100 + errno);
            }
            ::setpgid(pid, pid);
            loaders.push_back(pid);
        }
        std::string pids;
        for (const pid_t pid : loaders) pids += std::to_string(pid) + "\n";
        testing::overwriteFile(loaderList, pids);
        auto endLoaders = [&] {
            for (const pid_t pid : loaders) ::kill(-pid, SIGKILL);
            for (const pid_t pid : loaders) ::waitpid(pid, nullptr, 0);
        };

        LinuxCodeSigning signing(table);
        const auto wardenHeld = makeWarden(signing, [](const MirelaneEvent&) {});
        auto& warden = *wardenHeld;
        FanotifyAuthSource source(signing, {.folders = {folder, Paths::appSupport()}, .answerDeadline = 3s});
        std::atomic<bool> done{false};
        std::thread heartbeat([&] {
            while (!done.load()) {
                warden.writeHeartbeat();
                std::this_thread::sleep_for(1ms);
            }
        });
        int status = 0;
        auto slowest = std::chrono::steady_clock::duration::zero();
        for (int cycle = 0; cycle < kCycles && status == 0; ++cycle) {
            auto started = source.start({AuthKind::exec, AuthKind::open},
                                        [&](const AuthMessage& m, AuthResponder& r) { warden.handleESMessage(m, r); });
            if (!started) {
                std::fprintf(stderr, "start failed: %s\n", started.error().description.c_str());
                status = 3;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + cycle % 7));
            const auto begun = std::chrono::steady_clock::now();
            source.stop();
            slowest = std::max(slowest, std::chrono::steady_clock::now() - begun);
        }
        done = true;
        heartbeat.join();
        std::fprintf(stderr, "slowest stop: %lld ms\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
        if (status == 0 && slowest >= 1s) status = 1;
        // Nobody is left waiting on the guard.
        if (status == 0 && !testing::waitUntil([&] { return sleepingUninterruptibly(loaders).empty(); }, 1s)) {
            for (const pid_t pid : sleepingUninterruptibly(loaders))
                std::fprintf(stderr, "still waiting: %d (%s)\n", pid,
                             testing::fileContents("/proc/" + std::to_string(pid) + "/wchan").c_str());
            status = 2;
        }
        endLoaders();
        return status;
    });
    ASSERT_TRUE(result.has_value()) << "a stop never ended";
    EXPECT_NE(*result, 3) << "fanotify is not available";
    EXPECT_NE(*result, 1) << "a stop took a second or more";
    EXPECT_NE(*result, 2) << "an opener was left waiting";
    EXPECT_EQ(*result, 0);
}

#endif

}  // namespace
}  // namespace mirelane
