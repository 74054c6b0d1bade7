// The fanotify source on the kernel's real permission events. Only a
// temporary folder is marked; every event is answered (the source's watchdog
// and stop() let anything pending through). Needs root; skips without it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/FanotifyAuthSource.h"
#include "MirelanePlatform/linux/LinuxCodeSigning.h"
#include "support/ForkedCall.h"
#include "support/NetNamespace.h"
#include "support/SanitizerSlowdown.h"
#include "support/StallingFuse.h"
#include "support/SystemLogCapture.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

using namespace mirelane;
using namespace std::chrono_literals;

TEST(PendingOpen, ReadsTheSystemCallLine) {
    struct Case {
        std::string text;
        std::optional<long> number;
        std::uint64_t thirdArgument = 0;
    };
    const Case cases[] = {
        {"257 0xffffff9c 0x7ffd5e1c2f10 0x241 0x1b6 0x0 0x0 0x7ffd5e1c2e38 0x7f1c2b8f4e1b\n", 257, 0x241},
        {"2 0x7ffd5e1c2f10 0x1 0x0 0x0 0x0 0x0 0x7ffd5e1c2e38 0x7f1c2b8f4e1b", 2, 0},
        {"-1 0x7ffd5e1c2e38 0x7f1c2b8f4e1b\n", std::nullopt},  // blocked outside a call
        {"running\n", std::nullopt},
        {"257 0xffffff9c 0x7ffd 0x241\n", std::nullopt},  // cut short
        {"257 0xffffff9c 0x7ffd zz 0x1b6 0x0 0x0 0x1 0x2\n", std::nullopt},
        {"257 ffffff9c 0x7ffd 0x241 0x1b6 0x0 0x0 0x1 0x2\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto state = FanotifyAuthSource::parseSyscall(c.text);
        ASSERT_EQ(state.has_value(), c.number.has_value()) << c.text;
        if (!state) continue;
        EXPECT_EQ(state->number, *c.number) << c.text;
        EXPECT_EQ(state->args[2], c.thirdArgument) << c.text;
    }
}

TEST(PendingOpen, MapsLinuxFlagsToTheRequestedAccess) {
    struct Case {
        int flags;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {O_RDONLY, authopen::kRead},
        {O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY, authopen::kRead},
        {O_WRONLY, authopen::kWrite},
        {O_RDWR, authopen::kRead | authopen::kWrite},
        {O_WRONLY | O_APPEND, authopen::kWrite | authopen::kAppend},
        {O_RDWR | O_TRUNC, authopen::kRead | authopen::kWrite | authopen::kTruncate},
        {O_RDONLY | O_TRUNC, authopen::kRead | authopen::kTruncate},
        {O_WRONLY | O_CREAT | O_EXCL, authopen::kWrite | authopen::kCreate},
        {O_ACCMODE, authopen::kRead | authopen::kWrite},
    };
    for (const auto& c : cases) EXPECT_EQ(FanotifyAuthSource::authFlagsOf(c.flags), c.expected) << c.flags;
    // Another call than an open: its flags are not known.
    FanotifyAuthSource::SyscallState other;
    other.number = 0;  // read on x86-64, io_setup on arm64
    EXPECT_EQ(FanotifyAuthSource::openFlagsOf(::getpid(), other), std::nullopt);
}

TEST(MountTable, ReadsEachMountsIdPlaceAndType) {
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "25 22 0:21 / /dev/shm rw,nosuid,nodev shared:3 - tmpfs tmpfs rw\n"
        "31 22 0:5 / /proc rw,nosuid - proc proc rw\n"
        "40 22 8:17 / /media/kid/USB\\040STICK rw,nosuid shared:9 - vfat /dev/sdb1 rw,uid=1000\n"
        "41 22 0:50 / /run/user/1000/doc rw - fuse.portal portal rw\n"
        "42 22 0:51 / /no/separator rw shared:1 ext4 /dev/sda2 rw\n"
        "x 22 0:51 / /bad/id rw - ext4 /dev/sda2 rw\n"
        "\n";
    const std::vector<FanotifyAuthSource::Mount> expected{
        {22, "/", "ext4", 1, "rw", "8:1"},
        {25, "/dev/shm", "tmpfs", 22, "rw", "0:21"},
        {31, "/proc", "proc", 22, "rw", "0:5"},
        {40, "/media/kid/USB STICK", "vfat", 22, "rw,uid=1000", "8:17"},
        {41, "/run/user/1000/doc", "fuse.portal", 22, "rw", "0:50"},
    };
    EXPECT_EQ(FanotifyAuthSource::parseMountInfo(text), expected);
}

// The filesystems a user's own server gives: never marked nor looked into.
TEST(MountTable, TellsTheFilesystemsAUsersServerGives) {
    const std::string text =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "50 22 0:50 / /home/kid/game rw,nosuid,nodev - fuse.squashfuse squashfuse rw,user_id=1000,group_id=1000\n"
        "51 22 0:51 / /media/stick rw,nosuid,nodev - fuseblk /dev/sdb1 rw,user_id=0,group_id=0,allow_other\n"
        "52 22 0:52 / /mnt/sshfs rw - fuse.sshfs host: rw,user_id=0,group_id=0\n"
        "53 50 0:53 / /home/kid/game/inner rw - tmpfs tmpfs rw\n"
        "54 53 0:54 / /home/kid/game/inner/deeper rw - tmpfs tmpfs rw\n"
        "55 22 0:55 / /srv/over rw - overlay overlay rw,lowerdir=/usr:/home/kid/game/lib,upperdir=/srv/u,workdir=/srv/w\n"
        "56 22 0:56 / /srv/plain rw - overlay overlay rw,lowerdir=/usr,upperdir=/srv/u2,workdir=/srv/w2\n"
        "57 22 0:57 / /srv/escaped rw - overlay overlay rw,lowerdir=/usr\\134:x:/home/kid/game,upperdir=/srv/u3,workdir=/srv/w3\n"
        "58 22 0:58 / /srv/added rw - overlay overlay rw,lowerdir+=/usr,datadir+=/home/kid/game/data,upperdir=/srv/u4,workdir=/srv/w4\n"
        "59 22 0:59 / /run/user/1000/gvfs rw,nosuid,nodev - fuse.gvfsd-fuse gvfsd-fuse rw,user_id=1000,group_id=1000\n"
        "60 22 0:60 / /mnt/fuse rw - fuse fuse rw,group_id=0\n"
        "61 22 0:61 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw,lowerdir=l/AB:l/CD,upperdir=/var/u,workdir=/var/w\n";
    const auto table = FanotifyAuthSource::parseMountInfo(text);
    // Seen from the source's own user namespace: root's FUSE mounts (user_id
    // 0) are root's, and so is an overlay whose layers are named relative to
    // where root mounted it; a FUSE mount that names no user is taken for a
    // user's.
    EXPECT_EQ(FanotifyAuthSource::usersMounts(table, false), (std::set<int>{50, 53, 54, 55, 57, 58, 59, 60}));
    // From another user namespace every FUSE mount is a user's, and so may
    // be a layer named relative to where a user mounted it.
    EXPECT_EQ(FanotifyAuthSource::usersMounts(table, true),
              (std::set<int>{50, 51, 52, 53, 54, 55, 57, 58, 59, 60, 61}));
    // No FUSE mount: nothing.
    EXPECT_TRUE(FanotifyAuthSource::usersMounts(FanotifyAuthSource::parseMountInfo("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"), true)
                    .empty());

    // Layers told by where their paths lead, not by their spelling: here a
    // stand-in for the walk from the root, which knows two places.
    const auto spelled = FanotifyAuthSource::parseMountInfo(
        text +
        "62 22 0:62 / /srv/slashes rw - overlay overlay rw,lowerdir=/home/kid//game,upperdir=/srv/u5,workdir=/srv/w5\n"
        "63 22 0:63 / /srv/linked rw - overlay overlay rw,lowerdir=/home/kid/link,upperdir=/srv/u6,workdir=/srv/w6\n"
        "64 22 0:64 / /srv/gone rw - overlay overlay rw,lowerdir=/home/kid/gone,upperdir=/srv/u7,workdir=/srv/w7\n");
    const FanotifyAuthSource::LayerMount whereIs = [](std::string_view layer, const std::set<int>& users) -> std::optional<int> {
        EXPECT_TRUE(users.contains(50)) << "the user's server is known before any layer is looked for";
        if (layer.starts_with("/home/kid//game") || layer.starts_with("/home/kid/link")) return 50;
        if (layer.starts_with("/home/kid/gone")) return std::nullopt;
        return 22;
    };
    // Root's own overlays stay root's when a layer cannot be found; a
    // user's, seen from their namespace, are theirs then, unless the overlay
    // is one of root's (a namespace made from root's shows root's).
    EXPECT_EQ(FanotifyAuthSource::usersMounts(spelled, false, whereIs),
              (std::set<int>{50, 53, 54, 55, 57, 58, 59, 60, 62, 63}));
    EXPECT_EQ(FanotifyAuthSource::usersMounts(spelled, true, whereIs, {"0:56", "0:61"}),
              (std::set<int>{50, 51, 52, 53, 54, 55, 57, 58, 59, 60, 62, 63, 64}));
}

// A container as systemd tells it: any of its markers under the root given.
TEST(ContainerDetection, FindsWhatSystemdLooksFor) {
    struct Case {
        const char* what;
        std::string file;
        std::string content;
        bool container;
    };
    const Case cases[] = {
        {"nothing", "", "", false},
        {"systemd's own file", "run/systemd/container", "docker\n", true},
        {"docker's marker", ".dockerenv", "", true},
        {"podman's marker", "run/.containerenv", "", true},
        {"the first process's environment", "proc/1/environ", std::string("PATH=/bin\0container=lxc\0", 24), true},
        {"an environment without it", "proc/1/environ", std::string("PATH=/bin\0HOME=/\0", 17), false},
        {"an empty value", "proc/1/environ", std::string("container=\0", 11), false},
        {"a name that only ends so", "proc/1/environ", std::string("mycontainer=x\0", 14), false},
    };
    for (const auto& c : cases) {
        mirelane::testing::TempDir root;
        if (!c.file.empty()) {
            std::filesystem::create_directories((root.path() / c.file).parent_path());
            mirelane::testing::overwriteFile(root.path() / c.file, c.content);
        }
        EXPECT_EQ(FanotifyAuthSource::runsInContainer(root.path()), c.container) << c.what;
    }
}

TEST(MountTable, LeavesOutOnlyTheKernelsOwnFilesystems) {
    for (const char* type : {"proc", "sysfs", "cgroup2", "devtmpfs", "devpts", "debugfs", "bpf", "mqueue", "autofs"})
        EXPECT_TRUE(FanotifyAuthSource::isKernelFilesystem(type)) << type;
    // Everything a user can write to or run from.
    for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs", "vfat", "exfat", "overlay", "squashfs", "fuse.sshfs", "nfs4"})
        EXPECT_FALSE(FanotifyAuthSource::isKernelFilesystem(type)) << type;
}

#ifdef EXEC_FIXTURE_BINARY

namespace {

constexpr uid_t kNobody = 65534;

// A child running `argv` (as `uid` when given); its exit status is 100 +
// errno when execv failed.
pid_t startChild(const std::vector<std::string>& argv, std::optional<uid_t> uid = std::nullopt) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(99);
        ::execv(args[0], args.data());
        ::_exit(100 + errno);
    }
    return pid;
}

// The child's exit status once it ended within `limit`.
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

void copyProgram(const std::filesystem::path& to) {
    std::filesystem::copy_file(EXEC_FIXTURE_BINARY, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
}

// One message as the handler saw it.
// A test process killed while one of its threads waits on its own FUSE
// server (the request read, never answered) cannot end by itself: the
// waiting thread keeps the process's descriptors, the device's among them,
// and waits uninterruptibly. The server's watcher aborts the connection, so
// the process ends, and its mounts (in a namespace of its own) with it.
TEST(FanotifyStallingFuse, AProcessKilledWhileWaitingOnItsOwnServerStillEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a FUSE filesystem";
    mirelane::testing::TempDir dir;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        mirelane::testing::StallingFuse fuse(dir.path() / "fuse", mirelane::testing::StallingFuse::Opens::delayed,
                                             std::chrono::hours(1));
        if (!fuse.mounted()) ::_exit(78);
        std::thread([&] { (void)::open(fuse.file().c_str(), O_RDONLY | O_CLOEXEC); }).detach();
        if (!mirelane::testing::waitUntil([&] { return fuse.opensRead() == 1; }, 10s)) ::_exit(79);
        const unsigned connection = fuse.connection();
        (void)!::write(report[1], &connection, sizeof(connection));
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    unsigned connection = 0;
    const ssize_t got = ::read(report[0], &connection, sizeof(connection));
    ::close(report[0]);
    int status = 0;
    if (got != static_cast<ssize_t>(sizeof(connection))) {
        ::waitpid(child, &status, 0);
        if (WIFEXITED(status) && (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78))
            GTEST_SKIP() << "no mount namespace or no FUSE here";
        FAIL() << "the child's open never reached its server: status " << status;
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    const bool ended = mirelane::testing::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 15s);
    if (!ended) {
        // What the watcher should have done, so that no process is left
        // waiting for ever.
        (void)mirelane::testing::runProgram(
            {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
             "mount -t fusectl fusectl /sys/fs/fuse/connections 2>/dev/null; echo 1 > /sys/fs/fuse/connections/" +
                 std::to_string(connection) + "/abort"});
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the killed process was left waiting on its own server";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

struct Seen {
    AuthKind kind{};
    std::string path;
    std::uint32_t flags = 0;
    pid_t pid = 0;
    uid_t realUid = 0;
    std::optional<std::string> executable, teamId, fileTeamId;
};

// Lets a test hold the handler and free it again.
class Gate {
public:
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Waits until opened (never longer than 20 s, so a broken test cannot hang).
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.wait_for(lock, 20s, [&] { return open_; });
        --waiting_;
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int waiting_ = 0;
};

class FanotifyAuthSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root";
        // A mount namespace of the test's own: what it mounts (tmpfs, its
        // FUSE server's filesystem) goes with it however it ends, and is
        // never in the machine's mount table. (Not where the process runs
        // threads already: the test then runs as it is.)
        if (::unshare(CLONE_NEWNS) == 0) ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        watched = dir.path() / "watched";
        std::filesystem::create_directories(watched);
        opener = dir.path() / "opener";
        copyProgram(opener);
        target = watched / "target";
        mirelane::testing::overwriteFile(target, "content");
        const auto digest = SignerTable::contentDigest(EXEC_FIXTURE_BINARY);
        ASSERT_TRUE(digest);
        mirelane::testing::overwriteFile(table, nlohmann::json{{*digest, {{"teamId", "TESTTEAM01"}}}}.dump());
    }
    void TearDown() override {
        gate.open();
        if (source) source->stop();
    }

    // Starts the source on the watched folder; skips when the kernel has no fanotify.
    void start(std::chrono::milliseconds deadline = 3s, std::size_t deciders = 64) {
        start(FanotifyAuthSource::Options{.folders = {watched},
                                          .filesystemsUnder = {},
                                          .answerDeadline = deadline,
                                          .memfdNoexecSetting = std::nullopt,
                                          .maxDeciders = deciders});
    }
    void start(FanotifyAuthSource::Options options) {
        source = std::make_unique<FanotifyAuthSource>(signing, std::move(options));
        source->onOwnRefusal([this](AuthKind kind, const std::optional<std::string>& path) {
            std::lock_guard lock(mutex);
            refusedByWatchdog.emplace_back(kind, path.value_or(""));
        });
        auto started = source->start({AuthKind::exec, AuthKind::unlink, AuthKind::rename, AuthKind::open,
                                      AuthKind::signal},
                                     [this](const AuthMessage& m, AuthResponder& r) { handle(m, r); });
        if (!started) {
            source.reset();
            GTEST_SKIP() << "fanotify is not available here: " << started.error().description;
        }
    }

    void handle(const AuthMessage& message, AuthResponder& r) {
        std::optional<AuthMessage> detailed;
        const AuthMessage& m = message.withDetails(detailed);
        Seen s{m.kind, m.path.value_or(""), m.openFlags, m.process.pid, m.process.realUid, m.process.executable,
               m.process.teamId, std::nullopt};
        if (m.fileDescriptor >= 0)
            if (const auto identity = signing.identityOfOpenFile(m.fileDescriptor)) s.fileTeamId = identity->teamId;
        {
            std::lock_guard lock(mutex);
            seen.push_back(s);
        }
        if (s.path.ends_with(holdSuffix)) gate.pass();
        {
            // Asked once the file was read, as a handler does.
            const bool unsteady = message.contentUnsteady();
            std::lock_guard lock(mutex);
            judged.emplace_back(s.kind, s.path, unsteady);
        }
        if (m.kind == AuthKind::exec) {
            r.respond(s.path.ends_with("/denied") ? AuthResult::deny : AuthResult::allow);
        } else if (cacheAnswers) {
            r.respondFlags(authopen::kAllFlags, true);
        } else {
            // The tamper guard's answer: everything but the write flags.
            r.respondFlags(m.openFlags & ~(authopen::kWrite | authopen::kAppend | authopen::kTruncate));
        }
    }
    std::vector<Seen> seenFor(pid_t pid) {
        std::lock_guard lock(mutex);
        std::vector<Seen> out;
        for (const auto& s : seen)
            if (s.pid == pid) out.push_back(s);
        return out;
    }
    std::size_t seenCount(const std::filesystem::path& path) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.path == path.string(); }));
    }
    // Lets user 65534 reach the folders and the opener.
    void openToOthers() {
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        std::filesystem::permissions(watched, std::filesystem::perms(0755));
    }

    mirelane::testing::TempDir dir;
    std::filesystem::path watched, opener, target, table = dir.path() / "code-signers.json";
    LinuxCodeSigning signing{table};
    std::unique_ptr<FanotifyAuthSource> source;
    std::mutex mutex;
    std::vector<Seen> seen;
    Gate gate;
    // What the watchdog said it refused.
    std::vector<std::pair<AuthKind, std::string>> refusedByWatchdog;
    // The gate holds only messages whose path ends so ("": all of them).
    // Set before start(): the handler's threads read it unguarded.
    std::string holdSuffix;
    // Each message's kind and path, and whether its content may have changed
    // while it was judged (asked after the gate).
    std::vector<std::tuple<AuthKind, std::string, bool>> judged;
    std::optional<bool> judgedUnsteady(AuthKind kind, const std::filesystem::path& path) {
        std::lock_guard lock(mutex);
        for (const auto& [k, p, unsteady] : judged)
            if (k == kind && p == path.string()) return unsteady;
        return std::nullopt;
    }
    // Opens are answered with everything, and may be left to the kernel.
    bool cacheAnswers = false;
};

}  // namespace

TEST_F(FanotifyAuthSourceTest, OpensOfOtherProcessesCarryTheirFlagsAndAStrippedWriteIsRefused) {
    start();
    struct Case {
        std::string mode;
        std::uint32_t flags;
        int status;  // 0, or the error number
    };
    std::vector<Case> cases{
        {"r", authopen::kRead, 0},
        {"w", authopen::kWrite, EPERM},
        {"wa", authopen::kWrite | authopen::kAppend, EPERM},
        {"rwt", authopen::kRead | authopen::kWrite | authopen::kTruncate, EPERM},
        // openat2's flags lie in the opener's memory, which another of its
        // threads can change once the kernel has read them: unknown, a write.
        {"openat2-w", FanotifyAuthSource::kUnknownOpenFlags, EPERM},
        {"openat2-r", FanotifyAuthSource::kUnknownOpenFlags, EPERM},
    };
#ifdef __x86_64__
    cases.push_back({"open-w", authopen::kWrite, EPERM});
    cases.push_back({"creat", authopen::kWrite | authopen::kTruncate | authopen::kCreate, EPERM});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const pid_t pid = startChild({opener.string(), "open", target.string(), c.mode});
        EXPECT_EQ(waitExit(pid, 5s), c.status);
        const auto messages = seenFor(pid);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].kind, AuthKind::open);
        EXPECT_EQ(messages[0].path, target.string());
        EXPECT_EQ(messages[0].flags, c.flags);
        EXPECT_EQ(messages[0].realUid, ::getuid());
        EXPECT_EQ(messages[0].executable, opener.string());
        EXPECT_EQ(messages[0].teamId, "TESTTEAM01") << "the opener's identity comes from its running content";
    }
    EXPECT_EQ(mirelane::testing::fileContents(target), "content") << "no refused open truncated the file";
}

// A file someone other than root can change may change while it is judged:
// the handler is told so, for launches and reading opens alike, when a
// writer was open as the judging began or opened the file since (breaking
// the lease taken for the judging); not when nobody wrote, nor for a file
// root alone can change.
TEST_F(FanotifyAuthSourceTest, TheHandlerIsToldWhetherTheContentMayHaveChangedWhileJudged) {
    holdSuffix = "-held";  // before the handler's threads read it
    start();
    struct Case {
        std::string name;
        AuthKind kind;
        bool usersFile;
        enum { none, before, during } writer;
        bool unsteady;
    };
    const Case cases[] = {
        {"a launch, nobody writing", AuthKind::exec, true, Case::none, false},
        {"a launch, a writer open before", AuthKind::exec, true, Case::before, true},
        {"a launch, a writer opening while judged", AuthKind::exec, true, Case::during, true},
        {"a reading open, a writer open before", AuthKind::open, true, Case::before, true},
        {"a reading open, a writer opening while judged", AuthKind::open, true, Case::during, true},
        {"a reading open, nobody writing", AuthKind::open, true, Case::none, false},
        {"root's own file, a writer open before", AuthKind::exec, false, Case::before, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = watched / (std::to_string(n++) + "-held");
        copyProgram(file);
        if (c.usersFile) ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
        files::UniqueFd writer;
        if (c.writer == Case::before) writer = files::UniqueFd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        gate.close();
        const pid_t child = c.kind == AuthKind::exec ? startChild({file.string()})
                                                     : startChild({opener.string(), "open", file.string(), "r"});
        ASSERT_TRUE(mirelane::testing::waitUntil([&] { return gate.waiting() == 1; }, 3s));
        if (c.writer == Case::during) {
            // Held back until the judging lease is let go, then written once.
            files::UniqueFd late(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(late);
            ASSERT_EQ(::pwrite(late.get(), "\x7f", 1, 0), 1);
        }
        writer = files::UniqueFd();
        gate.open();
        waitExit(child, 5s);
        const auto kind = c.kind;
        ASSERT_TRUE(mirelane::testing::waitUntil([&] { return judgedUnsteady(kind, file).has_value(); }, 3s));
        EXPECT_EQ(judgedUnsteady(kind, file), c.unsteady);
    }
}

TEST_F(FanotifyAuthSourceTest, LaunchesAreDecidedOnTheFileTheKernelOpened) {
    start();
    copyProgram(watched / "allowed");
    copyProgram(watched / "denied");
    const pid_t allowed = startChild({(watched / "allowed").string()});
    EXPECT_EQ(waitExit(allowed, 5s), 0);
    const pid_t denied = startChild({(watched / "denied").string()});
    EXPECT_EQ(waitExit(denied, 5s), 100 + EPERM);

    const auto messages = seenFor(denied);
    const auto exec = std::find_if(messages.begin(), messages.end(), [](const Seen& s) { return s.kind == AuthKind::exec; });
    ASSERT_NE(exec, messages.end());
    EXPECT_EQ(exec->path, (watched / "denied").string());
    EXPECT_EQ(exec->fileTeamId, "TESTTEAM01") << "the identity read through the event's descriptor";
    EXPECT_EQ(exec->realUid, ::getuid());
    // The launching process is still the test's own image (forked) at that point.
    EXPECT_EQ(exec->executable, std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST_F(FanotifyAuthSourceTest, AStuckDecisionIsAllowedByTheWatchdogAndOwnOpensNeverWait) {
    mirelane::testing::SystemLogCapture log;
    start();
    gate.close();
    const auto begun = std::chrono::steady_clock::now();
    const pid_t pid = startChild({opener.string(), "open", target.string(), "r"});
    ASSERT_TRUE(mirelane::testing::waitUntil([&] { return gate.waiting() == 1; }, 3s));

    // This process's own opens in the folder pass while its handler is stuck.
    mirelane::testing::overwriteFile(watched / "own", "own write");
    EXPECT_EQ(mirelane::testing::fileContents(watched / "own"), "own write");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);

    EXPECT_EQ(waitExit(pid, 4500ms), 0) << "let through within the three seconds and a margin";
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 2900ms);
    // The watchdog writes its line once it has answered: the opener may be
    // through before the line is.
    EXPECT_TRUE(mirelane::testing::waitUntil(
        [&] { return !log.messages("within 3000 ms: allowed").empty(); }, 2s));
    EXPECT_EQ(log.messages("within 3000 ms: allowed").size(), 1u);
    gate.open();
    // The late answer changes nothing; the next open is decided as usual.
    const pid_t next = startChild({opener.string(), "open", target.string(), "w"});
    EXPECT_EQ(waitExit(next, 3s), EPERM);
    EXPECT_EQ(log.messages("within 3000 ms: allowed").size(), 1u);
}

TEST_F(FanotifyAuthSourceTest, StopLetsEveryWaitingOpenerThrough) {
    // One decider: the second opener waits its turn behind the first.
    start(30s, 1);
    gate.close();
    const pid_t first = startChild({opener.string(), "open", target.string(), "w"});
    ASSERT_TRUE(mirelane::testing::waitUntil([&] { return gate.waiting() == 1; }, 3s));
    const pid_t second = startChild({opener.string(), "open", target.string(), "r"});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(waitExit(first, 0ms), std::nullopt) << "held while its decision is stuck";

    std::thread stopper([&] { source->stop(); });
    EXPECT_EQ(waitExit(first, 2s), 0);
    EXPECT_EQ(waitExit(second, 2s), 0);
    gate.open();
    stopper.join();
    EXPECT_EQ(seenFor(second).size(), 0u) << "nothing reaches the handler once stopping";
}

// How many threads this process has now.
std::size_t threadCount() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// The kernel opens each event's file for the thread that reads it; on a FUSE
// filesystem that open waits for the filesystem's server, which may never
// answer. A stop waits for no reader: it ends at once and puts the settings
// back; the held thread is left behind until its read ends, and nothing
// else waits on the group it keeps alive meanwhile.
TEST_F(FanotifyAuthSourceTest, AReadHeldByAServerThatNeverAnswersHoldsNoStop) {
    const auto mountPoint = dir.path() / "held";
    auto fuse = std::make_unique<mirelane::testing::StallingFuse>(mountPoint,
                                                                  mirelane::testing::StallingFuse::Opens::never);
    if (!fuse->mounted()) GTEST_SKIP() << fuse->error();
    const auto setting = dir.path() / "setting";
    mirelane::testing::overwriteFile(setting, "5\n");
    start(FanotifyAuthSource::Options{.folders = {mountPoint, watched},
                                      .filesystemsUnder = {},
                                      .answerDeadline = 3s,
                                      .memfdNoexecSetting = std::nullopt,
                                      .heldSettings = {{setting, "0", "a setting"}}});
    if (!source) return;
    const pid_t held = startChild({opener.string(), "open", fuse->file().string(), "r"});
    ASSERT_TRUE(mirelane::testing::waitUntil([&] { return fuse->stalled(); }, 5s)) << "the file was never looked up";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(waitExit(held, 0ms), std::nullopt) << "the opener waits for its answer";

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        source->stop();
        stopped = true;
    });
    const bool bounded =
        mirelane::testing::waitUntil([&] { return stopped.load(); }, std::chrono::seconds(mirelane::testing::kSanitizerSlowdown));
    EXPECT_TRUE(bounded) << "the stop waited for the held reader";
    EXPECT_EQ(mirelane::testing::fileContents(setting), "5\n") << "put back at the stop";
    // Another open where the group watched, while the read is still held.
    EXPECT_EQ(waitExit(startChild({opener.string(), "open", target.string(), "r"}), 2s), 0);
    // The server goes: the held open fails, and the thread left behind ends.
    fuse.reset();
    stopper.join();
    EXPECT_NE(waitExit(held, 5s), std::nullopt);
    source.reset();
}

// The watcher marks each new mount by its path, holding the marks' lock; a
// path that leads through a FUSE filesystem whose server does not answer
// holds it in the kernel there. A stop waits for it only a moment.
TEST_F(FanotifyAuthSourceTest, AWatcherHeldOnAPathItMarksHoldsNoStop) {
    const auto media = dir.path() / "media";
    const auto own = dir.path() / "own";
    std::filesystem::create_directories(media);
    std::filesystem::create_directories(own);
    // In a child with a mount namespace of its own: what is left mounted,
    // and a thread still held, go with it.
    const auto result = mirelane::testing::runInChildWithin(30s, [&]() -> int {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("mirelane-test", own.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
            return 77;
        mirelane::testing::StallingFuse fuse(media / "fuse", mirelane::testing::StallingFuse::Opens::never, 0ms, true);
        if (!fuse.mounted()) return 77;
        // Mount marks only, each on a mount of this namespace.
        FanotifyAuthSource held(signing, {.folders = {},
                                          .filesystemsUnder = {media},
                                          .answerDeadline = 3s,
                                          .memfdNoexecSetting = std::nullopt,
                                          .inContainer = true});
        if (!held.start({AuthKind::exec, AuthKind::open},
                        [](const AuthMessage&, AuthResponder& r) { r.respond(AuthResult::allow); }))
            return 78;
        if (!mirelane::testing::waitUntil([&] { return held.markedMounts().size() == 1; }, 3s)) return 2;
        // A file of its own bound over the FUSE filesystem's: the watcher's
        // walk to the new mount asks the server again, which reads no more.
        mirelane::testing::overwriteFile(own / "bound", "bound");
        if (::mount((own / "bound").c_str(), fuse.file().c_str(), nullptr, MS_BIND, nullptr) != 0) return 3;
        if (!fuse.stalled()) return 4;
        std::this_thread::sleep_for(300ms);
        const auto begun = std::chrono::steady_clock::now();
        held.stop();
        const bool bounded =
            std::chrono::steady_clock::now() - begun < std::chrono::seconds(mirelane::testing::kSanitizerSlowdown);
        // Ended at once, the held thread with it (its wait can be killed).
        std::_Exit(bounded ? 0 : 1);
    });
    if (result == 77) GTEST_SKIP() << "cannot mount a FUSE filesystem or a tmpfs here";
    ASSERT_TRUE(result.has_value()) << "the stop never ended";
    EXPECT_NE(*result, 78) << "fanotify is not available";
    EXPECT_NE(*result, 2) << "the FUSE filesystem was not marked";
    EXPECT_EQ(*result, 0);
}

// A read that lasts (the kernel's open of an event's file waits on a slow
// server) has another thread read meanwhile; once it has ended, the pool
// goes back to its idle size.
TEST_F(FanotifyAuthSourceTest, AfterASlowReadTheThreadsGoBackToTheirIdleCount) {
    const auto mountPoint = dir.path() / "slow";
    mirelane::testing::StallingFuse fuse(mountPoint, mirelane::testing::StallingFuse::Opens::delayed, 300ms);
    if (!fuse.mounted()) GTEST_SKIP() << fuse.error();
    start(FanotifyAuthSource::Options{.folders = {mountPoint},
                                      .filesystemsUnder = {},
                                      .answerDeadline = 3s,
                                      .memfdNoexecSetting = std::nullopt});
    if (!source) return;
    std::this_thread::sleep_for(300ms);
    const std::size_t idle = threadCount();
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = startChild({opener.string(), "open", fuse.file().string(), "r"});
        EXPECT_EQ(waitExit(pid, 10s), 0);
    }
    EXPECT_GE(fuse.opensRead(), 4) << "each open, and the reader's open of each event's file";
    // Many of the watcher's looks (one each tenth of a second).
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(threadCount(), idle + 2) << "idle: " << idle;
}

// Many slow reads at once (the kernel opens each event's file for the
// thread that reads it, and the server answers each open late, one after
// another: each read that lasts has another thread read meanwhile) grow the
// pool well beyond its idle size; once all are answered, it shrinks back.
TEST_F(FanotifyAuthSourceTest, AfterManySlowReadsAtOnceTheThreadsGoBackToTheirIdleCount) {
    const auto mountPoint = dir.path() / "slow";
    mirelane::testing::StallingFuse fuse(mountPoint, mirelane::testing::StallingFuse::Opens::delayed, 150ms);
    if (!fuse.mounted()) GTEST_SKIP() << fuse.error();
    start(FanotifyAuthSource::Options{.folders = {mountPoint},
                                      .filesystemsUnder = {},
                                      .answerDeadline = 5s,
                                      .memfdNoexecSetting = std::nullopt});
    if (!source) return;
    std::this_thread::sleep_for(300ms);
    const std::size_t idle = threadCount();
    // The most threads seen while the opens go on (looked at all along).
    std::atomic<std::size_t> most{0};
    std::atomic<bool> over{false};
    std::thread looker([&] {
        while (!over.load()) {
            most = std::max(most.load(), threadCount() - 1);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<pid_t> openers;
    for (int i = 0; i < 16; ++i) openers.push_back(startChild({opener.string(), "open", fuse.file().string(), "r"}));
    for (const pid_t pid : openers) EXPECT_EQ(waitExit(pid, 30s), 0);
    over = true;
    looker.join();
    EXPECT_GT(most.load(), idle + 4) << "the reads were not under way at once";
    EXPECT_TRUE(mirelane::testing::waitUntil([&] { return threadCount() <= idle + 2; }, 10s))
        << "idle: " << idle << ", now: " << threadCount() << ", most: " << most.load();
}

TEST_F(FanotifyAuthSourceTest, ASingleDeciderKeepsUpWithOpensOneRightAfterAnother) {
    // One decider, so the watchdog reads too whenever the decider is busy
    // (it looks every tenth of a second): an event the watchdog reads just
    // as the decider has turned to reading must still be decided, not left
    // to the deadline. A second and a half of opens gives it many chances.
    mirelane::testing::SystemLogCapture log;
    start(10s, 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls between fork and exit: the parent has threads.
        // Without the group's descriptor: a child holding it would wait
        // forever for answers once the test is gone.
        ::close_range(3, ~0u, 0);
        timespec now{}, end{};
        ::clock_gettime(CLOCK_MONOTONIC, &end);
        end.tv_sec += 1;
        end.tv_nsec += 500'000'000;
        do {
            const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) ::_exit(1);
            ::close(fd);
            ::clock_gettime(CLOCK_MONOTONIC, &now);
        } while (now.tv_sec * 1'000'000'000L + now.tv_nsec < end.tv_sec * 1'000'000'000L + end.tv_nsec);
        ::_exit(0);
    }
    EXPECT_EQ(waitExit(pid, 60s), 0);
    EXPECT_EQ(log.messages("no decision on").size(), 0u) << "an open waited for the watchdog";
    EXPECT_GT(seenFor(pid).size(), 1u);
}

TEST_F(FanotifyAuthSourceTest, AHeldDecisionDoesNotHoldUpAnotherProcess) {
    holdSuffix = "/slow";  // before the handler's threads read it
    start();
    gate.close();
    mirelane::testing::overwriteFile(watched / "slow", "slow");
    const pid_t held = startChild({opener.string(), "open", (watched / "slow").string(), "r"});
    ASSERT_TRUE(mirelane::testing::waitUntil([&] { return gate.waiting() == 1; }, 3s));

    const auto begun = std::chrono::steady_clock::now();
    const pid_t other = startChild({opener.string(), "open", target.string(), "w"});
    EXPECT_EQ(waitExit(other, 2s), EPERM) << "decided by the handler, not let through by the watchdog";
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
    EXPECT_EQ(seenFor(other).size(), 1u);
    EXPECT_EQ(waitExit(held, 0ms), std::nullopt) << "still held";
    gate.open();
    EXPECT_EQ(waitExit(held, 3s), 0);
}

TEST_F(FanotifyAuthSourceTest, TheWatchdogRefusesWhatItCannotDecideForAnyoneButRoot) {
    mirelane::testing::SystemLogCapture log;
    openToOthers();
    start(1s);
    gate.close();
    const auto begun = std::chrono::steady_clock::now();
    const pid_t user = startChild({opener.string(), "open", target.string(), "r"}, kNobody);
    EXPECT_EQ(waitExit(user, 3s), EPERM) << "a stuck decision lets nobody's open through";
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 900ms);
    // Each line comes once the watchdog has answered.
    EXPECT_TRUE(mirelane::testing::waitUntil(
        [&] { return !log.messages("within 1000 ms: refused").empty(); }, 2s));
    EXPECT_EQ(log.messages("within 1000 ms: refused").size(), 1u);
    const pid_t root = startChild({opener.string(), "open", target.string(), "r"});
    EXPECT_EQ(waitExit(root, 3s), 0) << "root's is let through, so a stuck guard never stops the system";
    EXPECT_TRUE(mirelane::testing::waitUntil(
        [&] { return !log.messages("within 1000 ms: allowed").empty(); }, 2s));
    EXPECT_EQ(log.messages("within 1000 ms: allowed").size(), 1u);
    gate.open();
    std::lock_guard lock(mutex);
    EXPECT_EQ(refusedByWatchdog, (std::vector<std::pair<AuthKind, std::string>>{{AuthKind::open, target.string()}}))
        << "its refusal is told, root's pass is not";
}

TEST_F(FanotifyAuthSourceTest, AnAnswerLeftToTheKernelHoldsUntilTheFileChanges) {
    cacheAnswers = true;
    start();
    struct Case {
        std::string name;
        std::filesystem::perms mode;
        uid_t owner;
        bool onlyRoot;
    };
    const Case cases[] = {
        {"root-only", std::filesystem::perms(0644), 0, true},
        {"group-writable", std::filesystem::perms(0664), 0, false},
        {"world-writable", std::filesystem::perms(0666), 0, false},
        {"someone-elses", std::filesystem::perms(0644), kNobody, false},
    };
    auto openOnce = [&](const std::filesystem::path& file) {
        EXPECT_EQ(waitExit(startChild({opener.string(), "open", file.string(), "r"}), 5s), 0) << file;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = watched / c.name;
        mirelane::testing::overwriteFile(file, "first");
        std::filesystem::permissions(file, c.mode);
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_TRUE(FanotifyAuthSource::mayLeaveToKernel(fd));
        EXPECT_EQ(FanotifyAuthSource::onlyRootCanChange(fd), c.onlyRoot);
        ::close(fd);
        openOnce(file);
        openOnce(file);
        EXPECT_EQ(seenCount(file), 1u) << "the second open was left to the kernel";
    }
    EXPECT_EQ(source->leasedFiles(), 3u) << "one lease for each file others can change";
    const auto kept = watched / "root-only";
    // A write drops the kernel's mark.
    mirelane::testing::overwriteFile(kept, "second");
    openOnce(kept);
    openOnce(kept);
    EXPECT_EQ(seenCount(kept), 2u);
    // So does a change of policy, for every file.
    source->clearCache();
    EXPECT_EQ(source->leasedFiles(), 0u);
    openOnce(kept);
    openOnce(kept);
    EXPECT_EQ(seenCount(kept), 3u);
    openOnce(watched / "someone-elses");
    EXPECT_EQ(seenCount(watched / "someone-elses"), 2u);
    // The folder is still watched after the marks were dropped.
    copyProgram(watched / "denied");
    EXPECT_EQ(waitExit(startChild({(watched / "denied").string()}), 5s), 100 + EPERM);
}

// A file its user can change is left to the kernel only while nobody has it
// open for writing: whatever way its content changes afterwards (a write, a
// truncation, or a shared writable mapping, which fanotify never reports),
// the next open is judged again, and so is every open while a writer keeps
// it open.
TEST_F(FanotifyAuthSourceTest, AFileItsUserCanChangeIsJudgedAgainAfterEveryChange) {
    cacheAnswers = true;
    openToOthers();
    start();
    enum class Change { write, truncate, sharedMapping, sharedMappingKept };
    struct Case {
        std::string name;
        Change change;
    };
    const Case cases[] = {
        {"write", Change::write},
        {"truncate", Change::truncate},
        {"shared mapping", Change::sharedMapping},
        {"shared mapping kept", Change::sharedMappingKept},
    };
    auto openOnce = [&](const std::filesystem::path& file) {
        EXPECT_EQ(waitExit(startChild({opener.string(), "open", file.string(), "r"}, kNobody), 5s), 0) << file;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = watched / ("users-" + std::to_string(static_cast<int>(c.change)));
        mirelane::testing::overwriteFile(file, "harmless content");
        ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
        openOnce(file);
        openOnce(file);
        ASSERT_EQ(seenCount(file), 1u) << "left to the kernel once judged";

        // The user changes it, as themself; with `kept`, the child keeps its
        // mapping until the pipe closes.
        int hold[2];
        ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
        int changed[2];
        ASSERT_EQ(::pipe2(changed, O_CLOEXEC), 0);
        const pid_t writer = ::fork();
        if (writer == 0) {
            // Only calls safe in the child of a threaded process from here.
            ::close(hold[1]);
            ::close(changed[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
            if (c.change == Change::truncate) {
                if (::truncate(file.c_str(), 4) != 0) ::_exit(90);
            } else {
                const int fd = ::open(file.c_str(), (c.change == Change::write ? O_WRONLY : O_RDWR) | O_CLOEXEC);
                if (fd < 0) ::_exit(91);
                if (c.change == Change::write) {
                    if (::pwrite(fd, "HARM", 4, 0) != 4) ::_exit(92);
                } else {
                    void* at = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                    if (at == MAP_FAILED) ::_exit(93);
                    std::memcpy(at, "HARM", 4);
                    if (c.change == Change::sharedMapping && ::munmap(at, 4096) != 0) ::_exit(94);
                }
                ::close(fd);
            }
            const char done = 1;
            if (::write(changed[1], &done, 1) != 1) ::_exit(95);
            char byte = 0;
            [[maybe_unused]] const auto n = ::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        ::close(hold[0]);
        ::close(changed[1]);
        char done = 0;
        ASSERT_EQ(::read(changed[0], &done, 1), 1) << "the writer failed: " << waitExit(writer, 5s).value_or(-1);
        ::close(changed[0]);
        EXPECT_EQ(mirelane::testing::fileContents(file).substr(0, 4), c.change == Change::truncate ? "harm" : "HARM");

        const std::size_t before = seenCount(file);
        openOnce(file);
        EXPECT_EQ(seenCount(file), before + 1) << "judged again after the change";
        openOnce(file);
        // Left to the kernel again once judged, unless a writer still holds
        // the file (its mapping can change it at any moment).
        EXPECT_EQ(seenCount(file), before + (c.change == Change::sharedMappingKept ? 2 : 1));
        ::close(hold[1]);
        EXPECT_EQ(waitExit(writer, 5s), 0);
    }
}

// Each file left to the kernel under a lease holds a descriptor: past the
// bound, the one leased first is judged again at its next open.
TEST_F(FanotifyAuthSourceTest, LeasedFilesAreBoundedOldestFirst) {
    cacheAnswers = true;
    start(FanotifyAuthSource::Options{.folders = {watched},
                                      .filesystemsUnder = {},
                                      .answerDeadline = 3s,
                                      .memfdNoexecSetting = std::nullopt,
                                      .maxDeciders = 64,
                                      .maxLeasedFiles = 2});
    auto openOnce = [&](const std::filesystem::path& file) {
        EXPECT_EQ(waitExit(startChild({opener.string(), "open", file.string(), "r"}), 5s), 0) << file;
    };
    std::vector<std::filesystem::path> files;
    for (const char* name : {"first", "second", "third"}) {
        files.push_back(watched / name);
        mirelane::testing::overwriteFile(files.back(), name);
        ASSERT_EQ(::chown(files.back().c_str(), kNobody, kNobody), 0);
        openOnce(files.back());
    }
    EXPECT_EQ(source->leasedFiles(), 2u);
    openOnce(files[2]);
    openOnce(files[1]);
    openOnce(files[0]);
    EXPECT_EQ(seenCount(files[2]), 1u);
    EXPECT_EQ(seenCount(files[1]), 1u);
    EXPECT_EQ(seenCount(files[0]), 2u) << "let go when the third came";
}

namespace {

// The mounts marked in this process's own mount namespace. Another test's
// process that makes a mount namespace while one of these tests' mounts
// exists holds a copy of it, which the guard marks too, through that
// process's root (/proc/PID/root/...): each of those must be a copy of one
// of ours, and is left out.
std::vector<std::string> ownMarkedMounts(const FanotifyAuthSource& source, const std::vector<std::string>& ours) {
    std::vector<std::string> own;
    for (const auto& point : source.markedMounts()) {
        if (!point.starts_with("/proc/")) {
            own.push_back(point);
            continue;
        }
        EXPECT_TRUE(std::ranges::any_of(ours, [&](const std::string& mine) { return point.ends_with("/root" + mine); }))
            << point << " is no copy of this test's mounts";
    }
    return own;
}

}  // namespace

TEST_F(FanotifyAuthSourceTest, FilesystemsMountedLaterAreWatchedAsTheyAppear) {
    const auto media = dir.path() / "media";
    std::filesystem::create_directories(media);
    start(FanotifyAuthSource::Options{.folders = {},
                                      .filesystemsUnder = {media},
                                      .answerDeadline = 3s,
                                      .memfdNoexecSetting = std::nullopt,
                                      .maxDeciders = 64});
    EXPECT_TRUE(source->markedMounts().empty()) << "nothing of the machine's own is marked";

    // A stick plugged in later: a filesystem of its own, mounted in the test's folder.
    const auto stick = media / "stick";
    std::filesystem::create_directories(stick);
    if (::mount("mirelane-test", stick.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{stick};
    EXPECT_TRUE(mirelane::testing::waitUntil(
        [&] { return ownMarkedMounts(*source, {stick.string()}) == std::vector<std::string>{stick.string()}; }, 2s));
    copyProgram(stick / "denied");
    copyProgram(stick / "allowed");
    EXPECT_EQ(waitExit(startChild({(stick / "denied").string()}), 5s), 100 + EPERM);
    EXPECT_EQ(waitExit(startChild({(stick / "allowed").string()}), 5s), 0);

    ::umount2(stick.c_str(), MNT_DETACH);
    EXPECT_TRUE(mirelane::testing::waitUntil([&] { return ownMarkedMounts(*source, {stick.string()}).empty(); }, 2s));
}

// In a container the filesystem under a mount may be the host's: only the
// mount is marked, and a launch through another mount of the same
// filesystem (the host's view) is none of the guard's business. Outside
// one, the whole filesystem is marked.
TEST_F(FanotifyAuthSourceTest, InAContainerOnlyTheMountsAreMarked) {
    const auto media = dir.path() / "media";
    const auto host = dir.path() / "host";
    const auto bound = media / "bound";
    std::filesystem::create_directories(bound);
    std::filesystem::create_directories(host);
    if (::mount("mirelane-test", host.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::vector<std::filesystem::path> at;
        ~Unmount() {
            for (const auto& p : at) ::umount2(p.c_str(), MNT_DETACH);
        }
    } unmount{{host}};
    copyProgram(host / "denied");
    ASSERT_EQ(::mount(host.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    unmount.at.insert(unmount.at.begin(), bound);

    for (const bool container : {true, false}) {
        SCOPED_TRACE(container ? "in a container" : "on the host");
        start(FanotifyAuthSource::Options{.folders = {},
                                          .filesystemsUnder = {media},
                                          .answerDeadline = 3s,
                                          .memfdNoexecSetting = std::nullopt,
                                          .maxDeciders = 64,
                                          .inContainer = container});
        if (!source) return;
        EXPECT_EQ(source->marksMounts(), container);
        EXPECT_EQ(ownMarkedMounts(*source, {bound.string()}), std::vector<std::string>{bound.string()});
        EXPECT_EQ(waitExit(startChild({(bound / "denied").string()}), 5s), 100 + EPERM);
        EXPECT_EQ(waitExit(startChild({(host / "denied").string()}), 5s), container ? 0 : 100 + EPERM)
            << "the same file through the host's own mount";
        source->stop();
    }
}

// The record of the settings to put back lies where the source marks (as
// /run does when every filesystem is marked), with a record a crashed run
// left there or without one: the start reads and writes it without waiting
// on itself, and the stop puts the setting back. Run in a child, so a start
// that waits on itself fails the test instead of hanging it.
TEST_F(FanotifyAuthSourceTest, TheSettingsRecordWhereItMarksHoldsUpNeitherStartNorStop) {
    const auto media = dir.path() / "media";
    std::filesystem::create_directories(media);
    if (::mount("mirelane-test", media.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{media};
    const auto setting = dir.path() / "setting";
    struct Case {
        const char* name;
        bool wholeFilesystem;
        bool leftByACrash;
    };
    for (const Case& c : {Case{"a marked folder", false, false}, Case{"a marked folder, after a crash", false, true},
                          Case{"a marked filesystem", true, false},
                          Case{"a marked filesystem, after a crash", true, true}}) {
        SCOPED_TRACE(c.name);
        const auto record = (c.wholeFilesystem ? media : watched) / "held-settings";
        mirelane::testing::overwriteFile(setting, c.leftByACrash ? "0\n" : "5\n");
        if (c.leftByACrash) mirelane::testing::overwriteFile(record, setting.string() + "\t5\n");
        else std::filesystem::remove(record);
        FanotifyAuthSource::Options options{.folders = {},
                                            .filesystemsUnder = {},
                                            .answerDeadline = 3s,
                                            .memfdNoexecSetting = std::nullopt,
                                            .heldSettings = {{setting, "0", "a setting"}},
                                            .settingsRecord = record};
        if (c.wholeFilesystem) options.filesystemsUnder = {media};
        else options.folders = {watched};
        const auto result = mirelane::testing::runInChildWithin(10s, [&]() -> int {
            FanotifyAuthSource own(signing, options);
            if (!own.start({AuthKind::exec, AuthKind::open}, [](const AuthMessage&, AuthResponder& r) {
                    r.respondFlags(authopen::kAllFlags);
                }))
                return 3;
            if (mirelane::testing::fileContents(setting) != "0\n") return 4;
            if (mirelane::testing::fileContents(record) != setting.string() + "\t5\n") return 5;
            own.stop();
            return 0;
        });
        ASSERT_TRUE(result.has_value()) << "the start or the stop waited on its own open";
        EXPECT_NE(*result, 3) << "fanotify is not available";
        EXPECT_NE(*result, 4) << "the setting was not held";
        EXPECT_NE(*result, 5) << "the values to put back were not recorded";
        EXPECT_EQ(*result, 0);
        EXPECT_EQ(mirelane::testing::fileContents(setting), "5\n") << "put back at the stop";
        EXPECT_FALSE(std::filesystem::exists(record));
    }
}

namespace {

// A user's namespaces of their own, made by user 65534 before the guard
// starts (a user namespace and a mount namespace in it) and kept by a
// process that only waits, as a long-lived sandbox of theirs would.
class UserNamespaceHolder {
public:
    UserNamespaceHolder() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
            // Its own /proc files are its own again after the change of user.
            ::prctl(PR_SET_DUMPABLE, 1);
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(98);
            auto write = [](const char* file, const std::string& text) {
                const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
                const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                if (fd >= 0) ::close(fd);
                return ok;
            };
            if (!write("/proc/self/setgroups", "deny") || !write("/proc/self/uid_map", "0 65534 1") ||
                !write("/proc/self/gid_map", "0 65534 1"))
                ::_exit(97);
            // What it mounts stays its own.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(96);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(95);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        const bool made = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!made) return;
        const std::string ns = "/proc/" + std::to_string(pid_) + "/ns/";
        user_ = ::open((ns + "user").c_str(), O_RDONLY | O_CLOEXEC);
        mnt_ = ::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~UserNamespaceHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (user_ >= 0) ::close(user_);
        if (mnt_ >= 0) ::close(mnt_);
    }
    bool made() const { return user_ >= 0 && mnt_ >= 0; }
    pid_t pid() const { return pid_; }
    // `work`'s result, run in the namespaces as the user (root there).
    std::optional<int> run(const std::function<int()>& work) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
            if (::setns(user_, CLONE_NEWUSER) != 0 || ::setns(mnt_, CLONE_NEWNS) != 0) ::_exit(98);
            ::_exit(work());
        }
        return waitExit(pid, 10s);
    }

private:
    pid_t pid_ = -1;
    int user_ = -1, mnt_ = -1;
};

}  // namespace

// A user's namespaces made before the source started: what they mount there
// later under the covered folders (a filesystem of their own with a copy of
// a blocked program, an overlay over a blocked program's folder, a bind
// mount of that folder) is marked as it appears and judged like any other,
// on the host (filesystems marked) and in a container (mounts marked). Only
// filesystems the test mounted are marked.
TEST_F(FanotifyAuthSourceTest, MountsInANamespaceMadeBeforeTheStartAreJudged) {
    const auto media = dir.path() / "media";
    const auto store = dir.path() / "store";  // the blocked program's folder, on a filesystem of the test's
    for (const auto& folder : {media, store}) std::filesystem::create_directories(folder);
    if (::mount("mirelane-test", store.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{store};
    std::filesystem::create_directories(store / "apps");
    copyProgram(store / "apps/denied");
    for (const auto& name : {"own", "over", "bound", "scratch"}) std::filesystem::create_directories(media / name);
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(media, std::filesystem::perms(0755));
    // The user writes their copy where it is judged.
    cacheAnswers = true;

    for (const bool container : {false, true}) {
        SCOPED_TRACE(container ? "in a container" : "on the host");
        const UserNamespaceHolder holder;
        if (!holder.made()) GTEST_SKIP() << "user 65534 cannot make a user namespace here";
        start(FanotifyAuthSource::Options{.folders = {},
                                          .filesystemsUnder = {media},
                                          .answerDeadline = 3s,
                                          .memfdNoexecSetting = std::nullopt,
                                          .maxDeciders = 64,
                                          .inContainer = container});
        if (!source) return;
        EXPECT_TRUE(source->markedMounts().empty()) << "nothing is mounted there yet";
        const std::string scratch = (media / "scratch").string();
        struct Case {
            const char* name;
            std::filesystem::path mountPoint;
            std::function<int()> mount;
            std::filesystem::path program;  // as the user sees it
        };
        const std::vector<Case> cases{
            {"a filesystem of their own with a copy",
             media / "own",
             [&] {
                 if (::mount("mine", (media / "own").c_str(), "tmpfs", 0, "size=16m") != 0) return 10;
                 std::error_code error;
                 std::filesystem::copy_file(store / "apps/denied", media / "own/denied", error);
                 if (error || ::chmod((media / "own/denied").c_str(), 0755) != 0) return 11;
                 return 0;
             },
             media / "own/denied"},
            {"an overlay over the program's folder",
             media / "over",
             [&] {
                 if (::mount("mine", scratch.c_str(), "tmpfs", 0, "size=16m") != 0) return 10;
                 std::filesystem::create_directories(scratch + "/upper");
                 std::filesystem::create_directories(scratch + "/work");
                 const std::string data =
                     "lowerdir=" + (store / "apps").string() + ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
                 return ::mount("overlay", (media / "over").c_str(), "overlay", 0, data.c_str()) == 0 ? 0 : 12;
             },
             media / "over/denied"},
            {"a bind mount of the program's folder",
             media / "bound",
             [&] { return ::mount((store / "apps").c_str(), (media / "bound").c_str(), nullptr, MS_BIND, nullptr) == 0 ? 0 : 13; },
             media / "bound/denied"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(holder.run(c.mount), 0);
            EXPECT_TRUE(mirelane::testing::waitUntil(
                [&] {
                    const auto marked = source->markedMounts();
                    return std::ranges::any_of(marked, [&](const std::string& point) {
                        return point.starts_with("/proc/") && point.ends_with("/root" + c.mountPoint.string());
                    });
                },
                2s))
                << "marked as it appeared";
            EXPECT_EQ(holder.run([&] {
                char* argv[] = {const_cast<char*>(c.program.c_str()), nullptr};
                ::execv(argv[0], argv);
                return 100 + errno;
            }),
                      100 + EPERM)
                << "the blocked program ran from the user's own mount";
        }
        source->stop();
        source.reset();
    }
}

// A user's overlay over their own FUSE server, which stops answering once a
// name in it is looked up, in their namespace made before the start, its
// layer named with a double slash or through a symbolic link of theirs: it
// is never marked (the kernel would open each event's file there for the
// source's reader, and that open would wait for ever), so opens there hold
// none of the source's threads; another open in that namespace is judged
// meanwhile, and the stop leaves no thread behind. Nor is it marked once the
// user's FUSE mount is detached from under it (its layer's path then leads
// to the folder beneath, not to what the overlay holds).
TEST_F(FanotifyAuthSourceTest, AUsersOverlayOverTheirOwnServerIsNeverMarkedHoweverItsLayerIsSpelled) {
    const auto media = dir.path() / "media";
    for (const auto& name : {"fm", "scratch", "slashes", "linked", "later"})
        std::filesystem::create_directories(media / name);
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(media, std::filesystem::perms(0755));
    const UserNamespaceHolder holder;
    if (!holder.made()) GTEST_SKIP() << "user 65534 cannot make a user namespace here";
    mirelane::testing::SystemLogCapture log;
    start(FanotifyAuthSource::Options{.folders = {},
                                      .filesystemsUnder = {media},
                                      .answerDeadline = 3s,
                                      .memfdNoexecSetting = std::nullopt,
                                      .maxDeciders = 64});
    if (!source) return;
    const std::string ns = "/proc/" + std::to_string(holder.pid()) + "/ns/";
    // Enters the user's namespaces as root (whose /dev/fuse is).
    auto enter = [ns] {
        const int user = ::open((ns + "user").c_str(), O_RDONLY | O_CLOEXEC);
        const int mnt = ::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
        return user >= 0 && mnt >= 0 && ::setns(user, CLONE_NEWUSER) == 0 && ::setns(mnt, CLONE_NEWNS) == 0;
    };
    const std::string scratch = (media / "scratch").string();
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        if (!enter()) ::_exit(98);
        char result = 0;
        {
            mirelane::testing::StallingFuse fuse(media / "fm", mirelane::testing::StallingFuse::Opens::never);
            // The rest as the namespace's own root (the user).
            if (!fuse.mounted()) result = 10;
            else if (::setgid(0) != 0 || ::setuid(0) != 0) result = 14;
            else if (::mount("mine", scratch.c_str(), "tmpfs", 0, "size=16m") != 0) result = 11;
            else {
                for (const char* folder : {"/u1", "/w1", "/u2", "/w2"}) std::filesystem::create_directories(scratch + folder);
                mirelane::testing::overwriteFile(scratch + "/probe", "probe");
                std::filesystem::create_symlink(media / "fm", scratch + "/link");
                const std::string slashes = "lowerdir=" + media.string() + "//fm,upperdir=" + scratch + "/u1,workdir=" + scratch + "/w1";
                const std::string linked = "lowerdir=" + scratch + "/link,upperdir=" + scratch + "/u2,workdir=" + scratch + "/w2";
                if (::mount("overlay", (media / "slashes").c_str(), "overlay", 0, slashes.c_str()) != 0) result = 12;
                else if (::mount("overlay", (media / "linked").c_str(), "overlay", 0, linked.c_str()) != 0) result = 13;
            }
            (void)::write(ready[1], &result, 1);
            // Told to: detaches the FUSE mount, then mounts one more
            // filesystem (a change the source is seen to have followed once
            // that one is marked).
            char byte = 0;
            if (::read(done[0], &byte, 1) == 1) {
                result = ::umount2((media / "fm").c_str(), MNT_DETACH) == 0 &&
                                 ::mount("later", (media / "later").c_str(), "tmpfs", 0, "size=1m") == 0
                             ? 0
                             : 15;
                (void)::write(ready[1], &result, 1);
                (void)::read(done[0], &byte, 1);
            }
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    std::vector<pid_t> openers;
    struct Cleanup {
        pid_t server;
        int done, ready;
        std::vector<pid_t>& openers;
        ~Cleanup() {
            for (const pid_t pid : openers) ::kill(pid, SIGKILL);
            for (const pid_t pid : openers) ::waitpid(pid, nullptr, 0);
            ::close(done);
            ::close(ready);
            if (server > 0) ::waitpid(server, nullptr, 0);
        }
    } cleanup{server, done[1], ready[0], openers};
    char made = -1;
    ASSERT_EQ(::read(ready[0], &made, 1), 1);
    if (made == 10) GTEST_SKIP() << "cannot mount a FUSE filesystem in a user namespace here";
    ASSERT_EQ(made, 0) << "the user's mounts could not be made";

    for (const auto& name : {"slashes", "linked"}) {
        SCOPED_TRACE(name);
        const std::string said = "mounted at " + (media / name).string() + " (overlay)";
        EXPECT_TRUE(mirelane::testing::waitUntil([&] { return !log.messages(said).empty(); }, 5s))
            << "not told for a user's";
        for (const auto& point : source->markedMounts()) EXPECT_FALSE(point.ends_with("/" + std::string(name))) << point;
    }
    // The user's opens there: each waits on their server, as they chose.
    for (int i = 0; i < 16; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!enter()) ::_exit(98);
            const int fd = ::open((media / (i % 2 == 0 ? "slashes/file" : "linked/file")).c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(fd >= 0 ? 0 : 1);
        }
        openers.push_back(pid);
    }
    std::this_thread::sleep_for(500ms);
    const pid_t probe = ::fork();
    if (probe == 0) {
        if (!enter()) ::_exit(98);
        const int fd = ::open((scratch + "/probe").c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    EXPECT_EQ(waitExit(probe, 10s), 0);
    EXPECT_FALSE(seenFor(probe).empty()) << "the user's own tmpfs there is judged";

    const char detach = 'd';
    ASSERT_EQ(::write(done[1], &detach, 1), 1);
    ASSERT_EQ(::read(ready[0], &made, 1), 1);
    ASSERT_EQ(made, 0) << "the FUSE mount could not be detached";
    EXPECT_TRUE(mirelane::testing::waitUntil(
        [&] {
            return std::ranges::any_of(source->markedMounts(), [](const std::string& p) { return p.ends_with("/later"); });
        },
        5s));
    for (const auto& point : source->markedMounts())
        EXPECT_FALSE(point.ends_with("/slashes") || point.ends_with("/linked")) << point << " marked once detached";
    const auto begun = std::chrono::steady_clock::now();
    source->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    EXPECT_TRUE(log.messages("held in the kernel").empty()) << "a thread was held by the user's server";
    source.reset();
}

// An overlay's layer is on the mount its path reaches, however the path is
// spelled (a double slash, "..", a symbolic link from the root or from
// where it lies): found name by name, and no name is ever looked up on a
// user's mount (its server, which stops answering once a name in it is
// looked up, is asked nothing).
TEST_F(FanotifyAuthSourceTest, ALayersMountIsFoundHoweverItIsSpelledAskingNoUsersServer) {
    const auto fm = dir.path() / "fm";
    mirelane::testing::StallingFuse fuse(fm, mirelane::testing::StallingFuse::Opens::never, 0ms, true);
    if (!fuse.mounted()) GTEST_SKIP() << fuse.error();
    std::filesystem::create_directories(dir.path() / "sub");
    std::filesystem::create_symlink(fm, dir.path() / "absolute");
    std::filesystem::create_symlink("fm", dir.path() / "relative");
    std::filesystem::create_symlink("../absolute", dir.path() / "sub/chained");
    const auto table = FanotifyAuthSource::parseMountInfo(mirelane::testing::fileContents("/proc/self/mountinfo"));
    struct statx st {};
    ASSERT_EQ(::statx(AT_FDCWD, fm.c_str(), AT_STATX_DONT_SYNC, STATX_MNT_ID, &st), 0);
    const int fuseMount = static_cast<int>(st.stx_mnt_id);
    ASSERT_EQ(::statx(AT_FDCWD, dir.path().c_str(), 0, STATX_MNT_ID, &st), 0);
    const int dirMount = static_cast<int>(st.stx_mnt_id);
    mirelane::files::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    const std::string base = dir.path().string();
    for (const std::string layer : {base + "//fm", base + "/fm/", base + "/./fm/file/deeper", base + "/sub/../fm/file",
                                    base + "/absolute/file", base + "/relative//file", base + "/sub/chained/file"}) {
        SCOPED_TRACE(layer);
        EXPECT_EQ(FanotifyAuthSource::layerMount(root.get(), layer, table, {fuseMount}), fuseMount);
    }
    EXPECT_EQ(FanotifyAuthSource::layerMount(root.get(), base + "/sub", table, {fuseMount}), dirMount);
    EXPECT_EQ(FanotifyAuthSource::layerMount(root.get(), base + "/missing", table, {fuseMount}), std::nullopt);
    EXPECT_FALSE(fuse.stalled()) << "a name was looked up on the user's filesystem";
}

// Settings held while the source runs go back at stop. After a crash the
// settings stay as the crashed run left them, with its record: the next
// start puts back what was there before that run, not what it finds.
TEST_F(FanotifyAuthSourceTest, HeldSettingsGoBackAtStopAndAfterACrash) {
    const auto a = dir.path() / "setting-a";
    const auto b = dir.path() / "setting-b";
    const auto record = dir.path() / "held-settings";
    mirelane::testing::overwriteFile(a, "5\n");
    mirelane::testing::overwriteFile(b, "0\n");
    auto options = [&] {
        return FanotifyAuthSource::Options{.folders = {watched},
                                           .filesystemsUnder = {},
                                           .answerDeadline = 3s,
                                           .memfdNoexecSetting = std::nullopt,
                                           .heldSettings = {{a, "0", "first"},
                                                            {b, "0", "second"},
                                                            {dir.path() / "missing", "0", "third"}},
                                           .settingsRecord = record};
    };
    start(options());
    if (!source) return;
    EXPECT_EQ(mirelane::testing::fileContents(a), "0\n");
    EXPECT_EQ(mirelane::testing::fileContents(b), "0\n");
    EXPECT_EQ(source->degraded(), std::vector<std::string>{"third"}) << "a setting this system lacks";
    const std::string recorded = mirelane::testing::fileContents(record);
    EXPECT_EQ(recorded, a.string() + "\t5\n") << "only what it changed";
    source->stop();
    EXPECT_EQ(mirelane::testing::fileContents(a), "5\n");
    EXPECT_EQ(mirelane::testing::fileContents(b), "0\n");
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_TRUE(source->degraded().empty());

    // What a crash leaves behind.
    mirelane::testing::overwriteFile(a, "0\n");
    mirelane::testing::overwriteFile(record, recorded);
    start(options());
    EXPECT_EQ(mirelane::testing::fileContents(a), "0\n");
    source->stop();
    EXPECT_EQ(mirelane::testing::fileContents(a), "5\n") << "the value from before the crashed run";
    EXPECT_FALSE(std::filesystem::exists(record));

    // A record left behind while the setting was changed since: stale.
    mirelane::testing::overwriteFile(a, "7\n");
    mirelane::testing::overwriteFile(record, recorded);
    start(options());
    source->stop();
    EXPECT_EQ(mirelane::testing::fileContents(a), "7\n") << "the value found, not the stale record's";
}

#endif
