// The real daemon against what any local user can send it: bodies built to
// crash it, connections that never finish, floods, forged alerts, and the
// files it writes as root.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelaneSharedCore/FileLog.h"
#include "MirelaneSharedCore/EventLog.h"
#include "support/DaemonProcess.h"
#include "support/FakeHttpServer.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"
#include "support/UnixSocketClient.h"

namespace mirelane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

#ifdef MIRELANED_BINARY

using testing::requestHTTP;

// The unprivileged account the tests act as when they run as root.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

class DaemonHardeningTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::TempDir logs;
    std::filesystem::path socket() const { return root.path() / "var/run/mirelane/mirelaned.sock"; }

    std::unique_ptr<testing::DaemonProcess> start(const std::string& name = "daemon",
                                                  std::optional<mode_t> umaskValue = std::nullopt) {
        return std::make_unique<testing::DaemonProcess>(MIRELANED_BINARY, root.path(), logs.path() / (name + ".err"),
                                                        "TZ=UTC", umaskValue);
    }
    // Waits until /status answers 200 (start-up is done).
    bool waitUntilServing(testing::DaemonProcess& daemon) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(socket()) && requestHTTP(socket(), "GET", "/status").status == 200) return true;
            if (daemon.waitForExit(0ms)) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    testing::HTTPReply get(const std::string& target) { return requestHTTP(socket(), "GET", target); }

    std::filesystem::path support() const { return root.path() / "Library/Application Support/Mirelane"; }

    // The temporary root is private to the test's user; other users must be
    // able to walk to the socket, as they can on a real system.
    void letOthersReachTheSocket() {
        std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    }

    // How long GET /status takes over a fresh connection.
    std::chrono::milliseconds timedStatus() {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(get("/status").status, 200);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    }

    // What the answers took, fastest first: the daemon's /status and, at the
    // same moments, the same request to a stand-in in this process that
    // answers at once, which takes what the machine's load adds anyway.
    struct Times {
        std::vector<std::chrono::milliseconds> status;
        std::vector<std::chrono::milliseconds> reference;
    };

    // Polls /status and the stand-in every 50 ms until `done`.
    Times statusTimesUntil(const std::function<bool()>& done) {
        testing::UnixHttpListener standIn(logs.path() / "reference.sock");
        Times times;
        while (!done()) {
            times.status.push_back(timedStatus());
            const auto began = std::chrono::steady_clock::now();
            EXPECT_EQ(requestHTTP(standIn.socketPath(), "GET", "/status").status, 200);
            times.reference.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began));
            std::this_thread::sleep_for(50ms);
        }
        std::sort(times.status.begin(), times.status.end());
        std::sort(times.reference.begin(), times.reference.end());
        return times;
    }

    static std::chrono::milliseconds ninetiethPercentile(const std::vector<std::chrono::milliseconds>& times) {
        return times.empty() ? std::chrono::milliseconds(0) : times[times.size() * 9 / 10];
    }

    // How /status answers on this machine with nothing else going on, over
    // half a second: the tests share the machine with others, and its own
    // delays are not the daemon's.
    std::chrono::milliseconds baseline() {
        const auto until = std::chrono::steady_clock::now() + 500ms;
        return ninetiethPercentile(statusTimesUntil([&] { return std::chrono::steady_clock::now() > until; }).status);
    }

    // Answers within 100 ms of what they take on the machine anyway (at rest,
    // or the stand-in's at the same moments, whichever is longer: the flood's
    // own clients load the machine too); one in ten may be late by the
    // scheduler's doing, never by a second. A daemon held up by the flood
    // misses both by far.
    static void expectQuick(const Times& times, std::chrono::milliseconds usual) {
        ASSERT_FALSE(times.status.empty());
        const auto typical = std::max(usual, ninetiethPercentile(times.reference));
        const auto worst = std::max(usual, times.reference.back());
        EXPECT_LT(ninetiethPercentile(times.status), 100ms + typical)
            << "usually " << usual.count() << " ms, the stand-in " << ninetiethPercentile(times.reference).count()
            << " ms";
        EXPECT_LT(times.status.back(), 1000ms + worst) << "the stand-in's slowest " << times.reference.back().count()
                                                       << " ms";
    }
};

int connectTo(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A child process running as the unprivileged account; its result comes
// back through a pipe. Only for a test running as root. Fork it while this
// process runs no other thread of its own: the child allocates, and a lock
// of the allocator held by a thread at the fork would never be let go there.
class NobodyChild {
public:
    explicit NobodyChild(const std::function<int()>& work, uid_t uid = kNobody) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipeFds[0]);
            int result = -1;
            if (::setgroups(0, nullptr) == 0 && ::setgid(kNogroup) == 0 && ::setuid(uid) == 0) result = work();
            (void)!::write(pipeFds[1], &result, sizeof result);
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        fd_ = pipeFds[0];
    }
    NobodyChild(const NobodyChild&) = delete;
    NobodyChild& operator=(const NobodyChild&) = delete;
    ~NobodyChild() { (void)result(); }
    // Waits for the child's result (-1 when it could not run).
    int result() {
        if (fd_ >= 0) {
            if (pid_ < 0 || ::read(fd_, &result_, sizeof result_) != sizeof result_) result_ = -1;
            ::close(fd_);
            fd_ = -1;
        }
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return result_;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int result_ = -1;
};

int asNobody(const std::function<int()>& work) { return NobodyChild(work).result(); }

std::uint64_t residentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

TEST_F(DaemonHardeningTest, DeeplyNestedBodiesAre400AndTheDaemonLives) {
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const std::string deep = std::string(87'000, '[') + std::string(87'000, ']');
    // The append route takes 64 KiB at most: nested as deep as fits in that.
    const std::string deepAppend = std::string(32'000, '[') + std::string(32'000, ']');
    struct Post {
        std::string path;
        std::string body;
        int status;
    };
    const std::vector<Post> posts = {
        {"/oplog/append", R"({"kind":"diag_log","fields":{"msg":)" + deepAppend + "}}", 400},
        {"/oplog/append", R"({"kind":"diag_log","fields":{"msg":)" + deep + "}}", 413},
        {"/api/event-alert", R"({"cat":"web","kind":"block","target":)" + deep + "}", 400},
        {"/setup", R"({"action":)" + deep + "}", 400},
        // A body it cannot read is no name: the display name is used.
        {"/pairing-data", R"({"deviceName":)" + deep + "}", 200},
    };
    for (const auto& [path, body, status] : posts) {
        SCOPED_TRACE(path);
        const auto reply = requestHTTP(socket(), "POST", path, body);
        EXPECT_EQ(reply.status, status) << reply.body.substr(0, 200);
        EXPECT_FALSE(daemon->waitForExit(0ms)) << daemon->errorOutput();
    }
    EXPECT_EQ(get("/status").status, 200);
}

TEST_F(DaemonHardeningTest, SlowConnectionsAreCutWhileStatusStaysQuick) {
    if (::geteuid() != 0) GTEST_SKIP() << "the slow clients run as another user, which needs root";
    letOthersReachTheSocket();
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const auto usual = baseline();
    std::atomic<bool> finished{false};
    // 1,100 connections of one unprivileged user, each sending a byte every
    // 500 ms: beyond its 32 they are closed at once. The child reports how
    // many were still open after 3 s. It starts before the status requests
    // and their stand-in's thread.
    NobodyChild slowClient([&] {
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> fds;
        for (int i = 0; i < 1100; ++i) {
            const int fd = connectTo(socket());
            if (fd >= 0) fds.push_back(fd);
        }
        const std::string request = "GET /status HTTP/1.1\r\nX-Filler: aaaaaaaaaa";
        int open = 0;
        for (std::size_t step = 0; step < 6; ++step) {
            open = 0;
            for (int& fd : fds) {
                if (fd < 0) continue;
                char c;
                const ssize_t got = ::recv(fd, &c, 1, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN) ||
                    ::send(fd, &request[step], 1, MSG_NOSIGNAL) != 1) {
                    ::close(fd);
                    fd = -1;
                    continue;
                }
                ++open;
            }
            std::this_thread::sleep_for(500ms);
        }
        return open;
    });
    auto stillOpen = std::async(std::launch::async, [&] {
        const int open = slowClient.result();
        finished = true;
        return open;
    });
    const auto times = statusTimesUntil([&] { return finished.load(); });
    const int open = stillOpen.get();
    EXPECT_GE(open, 0) << "the slow client did not run";
    EXPECT_LE(open, 32);
    expectQuick(times, usual);
    EXPECT_FALSE(daemon->waitForExit(0ms));
}

TEST_F(DaemonHardeningTest, AFloodOfLargeAppendsIsRefusedAndMemoryStaysBounded) {
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const auto usual = baseline();
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the daemon starts out above 200 MB (shadow
    // memory, the allocator's own regions): only what the flood adds counts.
    const std::uint64_t start = residentBytes(daemon->pid());
#else
    const std::uint64_t start = 0;
#endif
    const std::string big = R"({"kind":"diag_log","fields":{"msg":")" + std::string(1 << 20, 'x') + R"("}})";
    std::atomic<bool> finished{false};
    std::atomic<int> refused{0};
    auto flood = std::async(std::launch::async, [&] {
        for (int round = 0; round < 5; ++round) {
            std::vector<std::future<int>> posts;
            for (int i = 0; i < 16; ++i) {
                posts.push_back(std::async(std::launch::async, [&] {
                    const auto head = "POST /oplog/append HTTP/1.1\r\nContent-Length: " +
                                      std::to_string(big.size()) + "\r\n\r\n";
                    return testing::exchangeHTTP(socket(), head + big).status;
                }));
            }
            for (auto& p : posts) refused += p.get() == 413 ? 1 : 0;
        }
        finished = true;
    });
    const auto times = statusTimesUntil([&] { return finished.load(); });
    flood.get();
    EXPECT_EQ(refused.load(), 80);
    expectQuick(times, usual);
    const std::uint64_t resident = residentBytes(daemon->pid());
    EXPECT_LT(resident - std::min(resident, start), 100u << 20);
    const auto pending = files::fileSize(root.path() / "var/db/mirelane/oplog-pending.jsonl");
    EXPECT_LT(pending.value_or(0), 1u << 20);
}

TEST_F(DaemonHardeningTest, AnotherUsersBlockAlertIsMarkedAndNeverForwarded) {
    if (::geteuid() != 0) GTEST_SKIP() << "the forging client runs as another user, which needs root";
    letOthersReachTheSocket();
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const int status = asNobody([&] {
        return requestHTTP(socket(), "POST", "/api/event-alert",
                           R"({"cat":"web","kind":"block","target":"forged.example"})")
            .status;
    });
    EXPECT_EQ(status, 200);
    EXPECT_EQ(requestHTTP(socket(), "POST", "/api/event-alert", R"({"cat":"web","kind":"block","target":"root.example"})")
                  .status,
              200);
    const auto events = files::readFile(support() / "events.jsonl").value_or("");
    const auto forged = events.find("forged.example");
    const auto own = events.find("root.example");
    ASSERT_NE(forged, std::string::npos) << events;
    ASSERT_NE(own, std::string::npos) << events;
    const auto lineOf = [&](std::size_t at) {
        const auto begin = events.rfind('\n', at);
        return events.substr(begin == std::string::npos ? 0 : begin + 1, events.find('\n', at) - begin);
    };
    EXPECT_NE(lineOf(forged).find(R"("via":"local")"), std::string::npos) << lineOf(forged);
    EXPECT_EQ(lineOf(own).find("via"), std::string::npos) << lineOf(own);
}

TEST_F(DaemonHardeningTest, UnderUmask000FoldersAreNotWritableByOthersAndLinksAreNotFollowed) {
    // A temporary file a crashed write left a while ago goes; a fresh one stays.
    std::filesystem::create_directories(support());
    const auto stale = support() / ".daemon-state.json.tmp-0123456789abcdef";
    const auto fresh = support() / ".daemon-state.json.tmp-fedcba9876543210";
    std::ofstream(stale) << "{";
    std::ofstream(fresh) << "{";
    const timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);

    auto daemon = start("daemon", 0);
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    for (const auto& [folder, mode] : std::vector<std::pair<std::filesystem::path, unsigned>>{
             {root.path() / "var/run/mirelane", 0755u},
             {root.path() / "var/db/mirelane", 0700u},
             {root.path() / "Library/Logs/Mirelane", 0755u}}) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) continue;  // not made by this start
        EXPECT_EQ(st.st_mode & 07777, mode) << folder;
    }
    // Whatever the daemon created under the root is not writable by others.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) continue;
        EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << entry.path();
    }

    // A user replaces the mirror log with a link to a file of their choice.
    const auto mirror = support() / "mirelaned.log";
    const auto target = logs.path() / "victim";
    std::ofstream(target) << "untouched\n";
    // Renamed into place: the daemon keeps writing its log, so a removed
    // file may be back before a link could be made at its name.
    const auto link = support() / "mirelaned.log.link";
    std::filesystem::create_symlink(target, link);
    std::filesystem::rename(link, mirror);
    EXPECT_EQ(requestHTTP(socket(), "POST", "/oplog/append", R"({"kind":"diag_log","fields":{"msg":"hello"}})").status,
              200);
    EXPECT_EQ(files::readFile(target).value_or(""), "untouched\n");
    EXPECT_TRUE(std::filesystem::is_symlink(mirror));
}

// A child asks for admin challenges every 50 ms while root asks as often:
// the child's share fills and root still gets every one it asks for, so
// local rule changes, disarm and uninstall stay possible.
TEST_F(DaemonHardeningTest, ChallengesAskedForAsAnotherUserLeaveRootItsShare) {
    if (::geteuid() != 0) GTEST_SKIP() << "the asking client runs as another user, which needs root";
    letOthersReachTheSocket();
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    NobodyChild child([&] {
        int granted = 0;
        for (int i = 0; i < 74; ++i) {
            if (requestHTTP(socket(), "POST", "/auth-challenge").status == 200) ++granted;
            std::this_thread::sleep_for(50ms);
        }
        return granted;
    });
    int rootGranted = 0;
    for (int i = 0; i < 40; ++i) {
        if (requestHTTP(socket(), "POST", "/auth-challenge").status == 200) ++rootGranted;
        std::this_thread::sleep_for(50ms);
    }
    const int childGranted = child.result();
    EXPECT_EQ(rootGranted, 40);
    EXPECT_GE(childGranted, 1) << "the child did not run";
    EXPECT_LE(childGranted, 8);
    EXPECT_FALSE(daemon->waitForExit(0ms));
}

// A support folder that already existed open to everyone (what `mkdir -p`
// under umask 000 leaves), with a policy another user put there: the daemon
// takes the folders back, sets the stranger's file aside and writes its own,
// and that user can no longer put anything there.
TEST_F(DaemonHardeningTest, APreMadeLooseSupportFolderIsTakenBackFromAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root to make";
    letOthersReachTheSocket();
    const std::vector<std::filesystem::path> loose = {root.path() / "Library",
                                                      root.path() / "Library/Application Support", support()};
    for (const auto& folder : loose) {
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    }
    const std::string hostile = R"({"blockedDomains":[],"blockedCategories":[],"blockedAppTeamIds":[],)"
                                R"("competitionMode":false,"dormantMode":true})";
    ASSERT_EQ(asNobody([&] { return files::writeFileAtomically(support() / "policy.json", hostile, 0666) ? 0 : 1; }), 0);

    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    for (const auto& folder : loose) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 022, 0u) << folder;
    }
    struct stat st {};
    ASSERT_EQ(::stat(support().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat((support() / "policy.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(files::readFile(support() / "policy.json").value_or(hostile), hostile);
    bool setAside = false;
    for (const auto& entry : std::filesystem::directory_iterator(support()))
        setAside = setAside || entry.path().filename().string().starts_with("policy.json.bad-");
    EXPECT_TRUE(setAside) << "the stranger's file is kept aside for inspection";

    // The other user tries again: replacing, creating and renaming all fail.
    const int tries = asNobody([&] {
        int succeeded = 0;
        if (files::writeFileAtomically(support() / "policy.json", hostile, 0644)) ++succeeded;
        if (std::ofstream(support() / "es_policy.json.new") << "{}") ++succeeded;
        if (::rename(support().c_str(), (root.path() / "Library/Application Support/elsewhere").c_str()) == 0)
            ++succeeded;
        return succeeded;
    });
    EXPECT_EQ(tries, 0);
    EXPECT_NE(files::readFile(support() / "policy.json").value_or(hostile), hostile);
    EXPECT_FALSE(daemon->waitForExit(0ms));
}

// A support folder below an "Application Support" that another user owns,
// though not open to others by its mode: that user could rename the daemon's
// folder away and put one of their own in its place, so the daemon refuses
// to start there and keeps none of its state in it.
TEST_F(DaemonHardeningTest, AFolderOnTheWayThatAnotherUserOwnsStopsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folders need root to make";
    const auto middle = root.path() / "Library/Application Support";
    std::filesystem::create_directories(support());
    ASSERT_EQ(::chown(middle.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(::chmod(middle.c_str(), 0755), 0);

    auto daemon = start();
    EXPECT_EQ(daemon->waitForExit(15s), 1) << daemon->errorOutput();
    // Nothing is written there: no log, state, events or policy. Why it
    // refused goes to the system log and standard error.
    for (const auto& entry : std::filesystem::directory_iterator(support()))
        ADD_FAILURE() << "written: " << entry.path();
    EXPECT_NE(daemon->errorOutput().find("refusing to start"), std::string::npos) << daemon->errorOutput();
}

// Another user floods the operation log through its append route: its
// entries keep to their share of the pending queue, and the daemon's own
// (from start-up and after the flood) are all still there to upload.
TEST_F(DaemonHardeningTest, AnotherUsersFloodOfLogEntriesNeverPushesTheDaemonsOwnOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "the flooding client runs as another user, which needs root";
    letOthersReachTheSocket();
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const auto pendingFile = root.path() / "var/db/mirelane/oplog-pending.jsonl";
    // The first upload attempt (refused: no server here) puts what it took
    // back; the next one is half a minute away.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (files::readFile(pendingFile).value_or("").find("init: process entered main") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(files::readFile(pendingFile).value_or("").find("init: process entered main"), std::string::npos)
        << files::readFile(pendingFile).value_or("(none)");

    std::string words;
    while (words.size() < 4000) words += "flood words ";
    const std::string body = R"({"kind":"diag_log","fields":{"msg":"flood )" + words + R"("}})";
    const int accepted = asNobody([&] {
        int ok = 0;
        for (int i = 0; i < 600; ++i) ok += requestHTTP(socket(), "POST", "/oplog/append", body).status == 200 ? 1 : 0;
        return ok;
    });
    EXPECT_EQ(accepted, 600) << "the route answers as before";
    EXPECT_EQ(requestHTTP(socket(), "POST", "/oplog/append", R"({"kind":"diag_log","fields":{"msg":"own marker"}})")
                  .status,
              200);

    const std::string pending = files::readFile(pendingFile).value_or("");
    EXPECT_NE(pending.find("init: process entered main"), std::string::npos);
    EXPECT_NE(pending.find("own marker"), std::string::npos);
    // The flood's own entries, not the count of what was left out of it
    // (written once the minute ends, which a slow run may reach): that
    // count names the flood's kind, words and all, and takes the place of
    // the flood's oldest entry, whose line stays in the file until it is
    // next rewritten.
    std::size_t flood = 0;
    std::istringstream lines(pending);
    for (std::string line; std::getline(lines, line);)
        flood += line.find("flood words") != std::string::npos &&
                         line.find(R"("kind":"left_out")") == std::string::npos
                     ? 1
                     : 0;
    EXPECT_GT(flood, 0u);
    EXPECT_LE(flood, 64u);
    EXPECT_FALSE(daemon->waitForExit(0ms));
}

// Another user calls the routes that need no proof, over and over: 600
// begin-binds write one line of their kind a minute (each wrote one of the
// daemon's own, and a few hundred pushed its start-up lines out of the upload
// queue), and 2,100 appends leave the budget of root's components whole (a
// root component's line that minute is kept).
TEST_F(DaemonHardeningTest, AnotherUsersUnprovenCallsNeitherPushTheDaemonsLinesOutNorSpendRootsBudget) {
    if (::geteuid() != 0) GTEST_SKIP() << "the flooding client runs as another user, which needs root";
    letOthersReachTheSocket();
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const auto pendingFile = root.path() / "var/db/mirelane/oplog-pending.jsonl";
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (files::readFile(pendingFile).value_or("").find("init: process entered main") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    const int answered = asNobody([&] {
        int ok = 0;
        for (int i = 0; i < 600; ++i) ok += requestHTTP(socket(), "POST", "/filter/begin-bind").status == 200 ? 1 : 0;
        for (int i = 0; i < 2100; ++i) {
            const std::string kind(1 + i % 40 / 26, static_cast<char>('a' + i % 40 % 26));
            ok += requestHTTP(socket(), "POST", "/oplog/append",
                              R"({"kind":"diag_log","fields":{"msg":"flood )" + kind + " " + std::to_string(i) + R"("}})")
                              .status == 200;
        }
        return ok;
    });
    EXPECT_EQ(answered, 2700) << "the routes answer as before";
    EXPECT_EQ(requestHTTP(socket(), "POST", "/oplog/append",
                          R"({"kind":"diag_log","fields":{"source":"local.mirelane.mac","msg":"root component line"}})")
                  .status,
              200);
    const std::string pending = files::readFile(pendingFile).value_or("");
    EXPECT_NE(pending.find("init: process entered main"), std::string::npos) << pending.substr(0, 2000);
    EXPECT_NE(pending.find("root component line"), std::string::npos);
    std::size_t binds = 0;
    for (std::size_t at = 0; (at = pending.find("filter/begin-bind: minted epoch", at)) != std::string::npos; ++at)
        ++binds;
    EXPECT_LE(binds, 2u) << "one a minute (the flood may span a minute's end)";
    EXPECT_FALSE(daemon->waitForExit(0ms));
}

// The processor time a process has used so far (user and system).
std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

// What a process has caused to be written to storage so far.
std::uint64_t writtenBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("write_bytes:")) return std::stoull(line.substr(12));
    }
    return 0;
}

// A user who floods the routes that need no proof, from two processes at
// once, one route after another: each flood costs the daemon at most a
// fifth of a core, and root's and another user's requests meanwhile keep
// their usual answer time.
TEST_F(DaemonHardeningTest, AUsersFloodOfAnyOpenRouteCostsAFifthOfACoreAndDelaysNoOneElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "the flooding client runs as another user, which needs root";
    letOthersReachTheSocket();
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const auto usual = baseline();
    constexpr uid_t kOtherUser = 65533;
    struct Flood {
        const char* method;
        const char* target;
        std::string body;
    };
    const std::vector<Flood> floods = {
        {"GET", "/status", {}},
        {"GET", "/managed-state", {}},
        {"POST", "/update/install", {}},
        {"POST", "/update/check", {}},
        {"POST", "/filter/begin-bind", {}},
        {"POST", "/auth-challenge", {}},
        {"POST", "/blocklist/refresh", {}},
        {"POST", "/api/event-alert", R"({"cat":"web","kind":"block","target":"flood.example"})"},
        {"GET", "/rules", {}},
        {"GET", "/diag/tunnels", {}},
        {"POST", "/oplog/append", R"({"kind":"diag_log","fields":{"msg":"flood"}})"},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(std::string(flood.method) + " " + flood.target);
        const auto began = std::chrono::steady_clock::now();
        const auto until = began + 1500ms;
        auto flooding = [&] {
            int answered = 0;
            while (std::chrono::steady_clock::now() < until)
                answered += requestHTTP(socket(), flood.method, flood.target, flood.body).status > 0 ? 1 : 0;
            return answered;
        };
        // Forked before this process starts a thread (the stand-in's).
        NobodyChild first(flooding), second(flooding);
        // The flood as the user may keep it up: from once the budget's
        // burst (which any user may spend at once) is used up.
        std::this_thread::sleep_for(500ms);
        const auto cpuBefore = cpuTime(daemon->pid());
        const auto measuredFrom = std::chrono::steady_clock::now();
        NobodyChild other(
            [&] {
                std::vector<std::chrono::milliseconds> times;
                while (std::chrono::steady_clock::now() < until) {
                    const auto at = std::chrono::steady_clock::now();
                    if (requestHTTP(socket(), "GET", "/status").status != 200) return -1;
                    times.push_back(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at));
                    std::this_thread::sleep_for(50ms);
                }
                std::sort(times.begin(), times.end());
                return static_cast<int>(ninetiethPercentile(times).count());
            },
            kOtherUser);
        const Times rootTimes = statusTimesUntil([&] { return std::chrono::steady_clock::now() > until; });
        EXPECT_GT(first.result(), 0);
        EXPECT_GT(second.result(), 0);
        const int otherTypical = other.result();
        const auto wall = std::chrono::steady_clock::now() - measuredFrom;
        const auto used = cpuTime(daemon->pid()) - cpuBefore;
        EXPECT_LT(std::chrono::duration<double>(used).count() / std::chrono::duration<double>(wall).count(), 0.20)
            << used.count() << " ms of processor time in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() << " ms";
        expectQuick(rootTimes, usual);
        ASSERT_GE(otherTypical, 0) << "another user's /status failed";
        EXPECT_LT(std::chrono::milliseconds(otherTypical),
                  100ms + std::max(usual, ninetiethPercentile(rootTimes.reference)));
    }
    EXPECT_FALSE(daemon->waitForExit(0ms));
}

// Two hundred calls each of the two routes that wrote on every call (a new
// bind epoch, synced; four log lines) make the daemon write next to nothing.
TEST_F(DaemonHardeningTest, AUsersBeginBindsAndManagedStateCallsWriteNextToNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "the calling client runs as another user, which needs root";
    letOthersReachTheSocket();
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const auto pendingFile = root.path() / "var/db/mirelane/oplog-pending.jsonl";
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (files::readFile(pendingFile).value_or("").find("init: process entered main") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);  // the rest of start-up's writes
    const std::uint64_t before = writtenBytes(daemon->pid());
    const int answered = asNobody([&] {
        int ok = 0;
        std::set<std::string> epochs;
        for (int i = 0; i < 200; ++i) {
            const auto reply = requestHTTP(socket(), "POST", "/filter/begin-bind");
            const auto body = json::parse(reply.body, nullptr, false);
            if (reply.status == 200 && body.is_object()) epochs.insert(body.value("epoch", ""));
            ok += reply.status == 200 ? 1 : 0;
            ok += requestHTTP(socket(), "GET", "/managed-state").status == 200 ? 1 : 0;
        }
        // No filter ran meanwhile: every call answered the same epoch.
        return epochs.size() == 1 ? ok : -1;
    });
    EXPECT_EQ(answered, 400);
    const std::uint64_t written = writtenBytes(daemon->pid()) - before;
    EXPECT_LT(written, 256u * 1024) << written << " bytes";
    EXPECT_FALSE(daemon->waitForExit(0ms));
}

// Another user's update checks and installs, against the real daemon and a
// stand-in for the product's server: each user's checks read the manifest
// once a minute (never answered from another user's), and a user's installs
// fetch an offered release's package once, however often they are asked for.
TEST_F(DaemonHardeningTest, AUsersUpdateChecksAndInstallsFetchOnceEach) {
    if (::geteuid() != 0) GTEST_SKIP() << "the asking clients run as other users, which needs root";
    letOthersReachTheSocket();
    const std::string package = "a package the daemon will not accept";
    std::atomic<int> manifests{0}, packages{0};
    testing::FakeHttpServer web;
    web.setHandler([&](const testing::FakeHttpServer::Request& r) -> testing::FakeHttpServer::Response {
        if (r.target == "/downloads/latest.json") {
            ++manifests;
            return {200, json{{"version", "999.0.0"},
                              {"build", "99999"},
                              {"url", web.baseUrl() + "/pkg/Mirelane.pkg"},
                              {"sha256", std::string(64, 'a')},
                              {"sizeBytes", package.size()},
                              {"signature", "AAAA"}}
                             .dump()};
        }
        if (r.target == "/pkg/Mirelane.pkg") {
            ++packages;
            return {200, package};
        }
        return {404, ""};
    });
    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), logs.path() / "daemon.err",
                                  std::vector<std::string>{"TZ=UTC", "MIRELANE_MANIFEST_URL=" + web.baseUrl() +
                                                                         "/downloads/latest.json"});
    ASSERT_TRUE(waitUntilServing(daemon)) << daemon.errorOutput();
    // The daemon's own check at its start (which may install, so fetches
    // the package too) is over before the users ask.
    const auto settle = std::chrono::steady_clock::now() + 10s;
    while ((manifests.load() < 1 || packages.load() < 1) && std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    const int before = manifests.load();
    const int fetchedBefore = packages.load();
    // 1: each check offered the release; then the installs' answers, all one.
    auto askAs = [&](uid_t uid, int checks, int installs) {
        return NobodyChild(
                   [&] {
                       for (int i = 0; i < checks; ++i) {
                           const auto reply = requestHTTP(socket(), "POST", "/update/check");
                           if (reply.status != 200 || reply.body.find("999.0.0") == std::string::npos) return 0;
                       }
                       std::set<std::string> answers;
                       for (int i = 0; i < installs; ++i) {
                           const auto reply = requestHTTP(socket(), "POST", "/update/install");
                           if (reply.status == 200) return 0;
                           answers.insert(reply.body);
                       }
                       return answers.size() <= 1 ? 1 : 0;
                   },
                   uid)
            .result();
    };
    EXPECT_EQ(askAs(kNobody, 20, 30), 1);
    EXPECT_EQ(manifests.load() - before, 1) << "one check a minute for the user";
    EXPECT_EQ(packages.load() - fetchedBefore, 1) << "one fetch of the release for the user";
    EXPECT_EQ(askAs(65533, 5, 10), 1);
    EXPECT_EQ(manifests.load() - before, 2) << "another user's check is its own";
    EXPECT_EQ(packages.load() - fetchedBefore, 2);
    EXPECT_FALSE(daemon.waitForExit(0ms));
}

// A user's blocklist refreshes, against the real daemon and a stand-in for
// the lists' server: the answer says what was done, the first queued a run,
// the next joined it while it ran, and once it is over, within the user's
// minute, nothing is queued and the answer says so and when to ask again.
// Another user's minute is its own.
TEST_F(DaemonHardeningTest, AUsersBlocklistRefreshesSayWhatWasDone) {
    if (::geteuid() != 0) GTEST_SKIP() << "the asking clients run as other users, which needs root";
    letOthersReachTheSocket();
    testing::FakeHttpServer lists;
    lists.setDefault({.status = 404, .delay = 100ms});
    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), logs.path() / "daemon.err",
                                  std::vector<std::string>{"TZ=UTC", "MIRELANE_BLOCKLIST_BASE=" + lists.baseUrl()});
    ASSERT_TRUE(waitUntilServing(daemon)) << daemon.errorOutput();
    // 1: queued, joined while running, then told nothing was queued.
    const int outcome = asNobody([&] {
        if (requestHTTP(socket(), "POST", "/blocklist/refresh").body != R"({"status":"queued"})") return 2;
        const auto until = std::chrono::steady_clock::now() + 40s;
        while (std::chrono::steady_clock::now() < until) {
            const auto reply = requestHTTP(socket(), "POST", "/blocklist/refresh");
            if (reply.status == 200) {
                if (reply.body != R"({"status":"running"})") return 3;
            } else {
                const auto body = json::parse(reply.body, nullptr, false);
                if (reply.status != 429 || !body.is_object()) return 4;
                const int retry = body.value("retryAfterSeconds", 0);
                if (body.value("error", "") != "a blocklist refresh was started at your request less than a minute "
                                               "ago; nothing was queued" ||
                    retry < 1 || retry > 60)
                    return 5;
                return 1;
            }
            std::this_thread::sleep_for(100ms);
        }
        return 6;
    });
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(NobodyChild([&] { return requestHTTP(socket(), "POST", "/blocklist/refresh").status; }, 65533).result(),
              200);
    EXPECT_FALSE(daemon.waitForExit(0ms));
}

// Another user posts large events every 50 ms while the exec guard (root)
// blocks five launches: each block reaches the parents (here, with no parent
// paired, the report sender's note that it had no one to send to) and stays
// in today's log; the flood is held to its budget.
TEST_F(DaemonHardeningTest, AnotherUsersFloodOfEventsNeitherSilencesNorDropsRealBlocks) {
    if (::geteuid() != 0) GTEST_SKIP() << "the flooding client runs as another user, which needs root";
    letOthersReachTheSocket();
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const std::string body =
        R"({"cat":"web","kind":"block","target":"flood.example","detail":")" + std::string(200'000, 'f') + R"("})";
    NobodyChild flood([&] {
        int answered = 0;
        for (int i = 0; i < 80; ++i) {
            answered += requestHTTP(socket(), "POST", "/api/event-alert", body).status == 200 ? 1 : 0;
            std::this_thread::sleep_for(50ms);
        }
        return answered;
    });
    const auto now = [] { return toUnixSecondsFloor(Clock::system().now()); };
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(500ms);
        MirelaneEventLog::append(MirelaneEvent{now(), "launch", "block", "Game " + std::to_string(i), std::nullopt,
                                               "blocked by the parents", std::nullopt});
    }
    EXPECT_EQ(flood.result(), 80) << "every post is answered as before";

    // Each block is alerted once the monitor polls (every 5 s).
    const auto mirror = support() / "mirelaned.log";
    const std::string alerted = "report dropped \u2014 no target parents in roster type=blockedAttempt";
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + 12s;
    while (count(files::readFile(mirror).value_or(""), alerted) < 5 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count(files::readFile(mirror).value_or(""), alerted), 5u);

    // Today's log still holds all five (the reports count them), and far
    // less of the flood than was sent.
    const std::string log = files::readFile(support() / "events.jsonl").value_or("");
    for (int i = 0; i < 5; ++i) EXPECT_NE(log.find("\"Game " + std::to_string(i) + "\""), std::string::npos) << i;
    EXPECT_LE(count(log, "flood.example"), 25u);
    EXPECT_LE(log.size(), MirelaneEventLog::kRotationLimit);
    EXPECT_FALSE(daemon->waitForExit(0ms));
}

// A lockdown's lines reach the parents' server whatever a local user does
// meanwhile: 300 GET /managed-state as another user (each wrote lines of the
// daemon's own, and together they pushed a real ENTER and its EXIT out of
// the upload queue), and 300 "Dropped flow" lines posted as the content
// filter posts them for that user's refused flows (root's enforcement
// component: they filled the whole queue). Both floods are charged to the
// user; the ENTER and the EXIT are in the next upload to the stand-in.
TEST_F(DaemonHardeningTest, AUsersFloodsNeverKeepTheLockdownLinesFromTheServer) {
    if (::geteuid() != 0) GTEST_SKIP() << "the flooding client runs as another user, which needs root";
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 to post as the filter";
    letOthersReachTheSocket();
    testing::FakeHttpServer server;
    server.setDefault({.status = 200});
    const auto uploads = [&] {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.target.starts_with("/api/v1/log/c/")) out.push_back(r.body);
        return out;
    };
    // The child's account and its session on the console, in the sandbox's
    // own databases (a uid nothing on this machine runs as: the lock
    // freezes the child's programs).
    std::filesystem::create_directories(root.path() / "etc/mirelane");
    std::filesystem::create_directories(root.path() / "var/db/mirelane/sim");
    {
        std::ofstream(root.path() / "etc/passwd") << "kid:x:64123:64123:Kid:/Users/kid:/bin/sh\n";
        std::ofstream(root.path() / "var/db/mirelane/sim/console.json") << R"({"owner":{"uid":64123,"name":"kid"}})";
    }
    // The interpreter of the filter's stand-in, signed as the filter.
    const auto python = std::filesystem::canonical("/usr/bin/python3");
    const auto program = files::readFile(python, 256ull << 20);
    ASSERT_TRUE(program);
    const auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(program->data()), program->size()));
    std::string hex;
    for (const auto byte : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    std::ofstream(root.path() / "etc/mirelane/code-signers.json")
        << json{{hex, {{"teamId", build::kTeamID}, {"signingId", "local.mirelane.mac.Siftwall"}}}}.dump();

    const auto challenge = [&] {
        const json c = json::parse(requestHTTP(socket(), "POST", "/auth-challenge").body);
        return c["nonce"].get<std::string>() + ":" + files::readFile(c["path"].get<std::string>()).value_or("");
    };
    const std::vector<std::string> env{"TZ=UTC", "MIRELANE_API_BASE=" + server.baseUrl()};
    {
        // A first run saves a state (a rule added does), which names the
        // child's account before the second.
        auto first = std::make_unique<testing::DaemonProcess>(MIRELANED_BINARY, root.path(), logs.path() / "first.err", env);
        ASSERT_TRUE(waitUntilServing(*first)) << first->errorOutput();
        const auto added = requestHTTP(socket(), "POST", "/rules/add",
                                       R"({"type":"domain","target":"example.com","action":"block"})", challenge());
        ASSERT_EQ(added.status, 200) << added.body;
        first->terminate();
        ASSERT_EQ(first->waitForExit(), 0);
    }
    const auto stateFile = support() / "daemon-state.json";
    json state = json::parse(files::readFile(stateFile).value_or(""), nullptr, false);
    ASSERT_TRUE(state.is_object() && state.contains("rules")) << files::readFile(stateFile).value_or("(none)");
    state["kidAccountUsername"] = "kid";
    ASSERT_TRUE(files::writeFileAtomically(stateFile, state.dump(), 0600));

    const std::size_t before = uploads().size();
    auto daemon = std::make_unique<testing::DaemonProcess>(MIRELANED_BINARY, root.path(), logs.path() / "daemon.err", env);
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    // Its upload at start is done: the next comes half a minute later.
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (uploads().size() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_GT(uploads().size(), before) << "no upload at start";
    const std::size_t atStart = uploads().size();
    const auto startedFlooding = std::chrono::steady_clock::now();

    // A budget of no minutes locks the child's session at once.
    const auto added = requestHTTP(socket(), "POST", "/rules/add",
                                   R"({"type":"device","target":"device","action":"timeLimit","dailyMinutes":0})",
                                   challenge());
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string ruleId = json::parse(added.body).value("ruleId", "");

    const int answered = asNobody([&] {
        int ok = 0;
        for (int i = 0; i < 300; ++i) ok += requestHTTP(socket(), "GET", "/managed-state").status > 0 ? 1 : 0;
        return ok;
    });
    EXPECT_EQ(answered, 300);
    const auto removed = requestHTTP(socket(), "POST", "/rules/remove", json{{"id", ruleId}}.dump(), challenge());
    EXPECT_EQ(removed.status, 200) << removed.body;

    // The filter's line for each refused flow, as it posts it.
    testing::TempDir posts;
    for (int i = 0; i < 300; ++i)
        std::ofstream(posts.path() / std::to_string(i))
            << MLLog::postRequest("local.mirelane.mac.Siftwall",
                                  "Dropped flow: refused a flow sending urgent data before it was decided: 10.0.0.1:" +
                                      std::to_string(20000 + i),
                                  kNobody);
    const std::string poster =
        "import os, socket, sys\n"
        "ok = 0\n"
        "for name in sorted(os.listdir(sys.argv[2]), key=int):\n"
        "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        "    s.connect(sys.argv[1])\n"
        "    s.sendall(open(os.path.join(sys.argv[2], name), 'rb').read())\n"
        "    reply = b''\n"
        "    while True:\n"
        "        chunk = s.recv(65536)\n"
        "        if not chunk: break\n"
        "        reply += chunk\n"
        "    s.close()\n"
        "    ok += reply.startswith(b'HTTP/1.1 200')\n"
        "sys.exit(0 if ok == 300 else 1)\n";
    // Beside the request files, not among them.
    const auto script = logs.path() / "poster.py";
    std::ofstream(script) << poster;
    EXPECT_EQ(std::system(("/usr/bin/python3 " + script.string() + " " + socket().string() + " " + posts.path().string())
                              .c_str()),
              0)
        << "every post is answered 200";
    ASSERT_LT(std::chrono::steady_clock::now() - startedFlooding, 25s) << "the floods outlasted the upload's wait";
    ASSERT_EQ(uploads().size(), atStart) << "an upload came before the floods were over";

    // The next upload carries the lockdown's lines.
    const auto next = std::chrono::steady_clock::now() + 45s;
    while (uploads().size() == atStart && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(100ms);
    const auto sent = uploads();
    ASSERT_GT(sent.size(), atStart) << "no upload after the floods";
    std::string body;
    for (std::size_t i = atStart; i < sent.size(); ++i) body += sent[i];
    EXPECT_NE(body.find("screen-time lockdown ENTER reason="), std::string::npos) << body.substr(0, 3000);
    EXPECT_NE(body.find("screen-time lockdown EXIT reason="), std::string::npos) << body.substr(0, 3000);
    std::size_t dropped = 0, charged = 0;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        dropped += line.find("Dropped flow: refused") != std::string::npos ? 1 : 0;
        charged += line.find("Dropped flow: refused") != std::string::npos ||
                           line.find("loadInstalledProfiles") != std::string::npos ||
                           line.find("managed-state:") != std::string::npos
                       ? 1
                       : 0;
    }
    EXPECT_GT(dropped, 0u) << "the filter's lines are kept within the user's budget";
    EXPECT_LE(charged, 128u) << "the user's lines keep to the budgeted part of the queue";
    EXPECT_FALSE(daemon->waitForExit(0ms));
}

#endif

}  // namespace
}  // namespace mirelane
