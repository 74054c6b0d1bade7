// The wizard's filter step on the installed layout, with each side as the
// package runs it: root's filter (this build's Siftwall) and the daemon's
// routes (registered as the daemon registers them) as root, the app's side
// (mirelane-client, the app's own content filter manager and daemon client)
// as another user. No sandbox root: the Debian folders themselves, each a
// fresh tmpfs in a private mount namespace (and a network namespace of its
// own), so nothing of this machine is read or changed. The app cannot post
// into root's notification folder; the filter must still take the epoch the
// daemon minted, and what the summary reads (the manager's enabled flag in a
// fresh app) must agree with what Details shows (the filter's heartbeat).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/linux/LinuxNotifyCenter.h"
#include "MirelanePlatform/sim/SimAdminRights.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/http/AdminAuthorization.h"
#include "mirelaned/http/DaemonHTTPServer.h"
#include "mirelaned/http/RouteTable.h"
#include "mirelaned/http/Routes.h"
#include "support/ForkedCall.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

#if defined(SIFTWALL_BINARY) && defined(MIRELANE_CLIENT_BINARY)

constexpr uid_t kAppUser = 65534;  // nobody: an ordinary user no other test runs the app as
constexpr int kSkip = 77;

// The environment of every program here: the Linux platform, no sandbox root.
std::vector<std::string> installedEnvironment(const std::string& home) {
    return {"MIRELANE_PLATFORM=linux", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC", "HOME=" + home,
            "LANG=C.UTF-8"};
}

// Starts `argv` as `uid` (root keeps root), its output to `output`. Only
// async-signal-safe calls run between the fork and the exec.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& environment, uid_t uid,
            const std::filesystem::path& output) {
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test's child
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(out);
    return pid;
}

// Runs `argv` to its end (at most `limit`): its exit status and output.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                uid_t uid, const std::filesystem::path& output,
                                std::chrono::milliseconds limit = 30s) {
    const pid_t pid = start(argv, environment, uid, output);
    if (pid < 0) return {-1, "could not start " + argv[0]};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return {-1, "timed out: " + files::readFile(output).value_or("")};
        }
        std::this_thread::sleep_for(20ms);
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, files::readFile(output).value_or("")};
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The filter's bind epoch as its state file reports it.
std::string reportedEpoch() {
    const auto text = files::readFile(Paths::appSupport() / "filter-state.json");
    if (!text) return "(no filter-state.json)";
    const auto state = json::parse(*text, nullptr, false);
    return state.is_object() ? state.value("bindEpoch", "(none)") : "(unreadable)";
}

// The daemon's routes, as the daemon registers them, in a process of their
// own (forked before any thread exists); never returns.
[[noreturn]] void serveRoutes() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    DaemonHTTPServer server;
    if (!server.listen(Paths::daemonSocket())) ::_exit(3);
    AdminAuthorization authorization{Clock::system()};
    RouteTable table{server, authorization};
    SimAdminRights rights;
    OpLog opLog{Clock::system()};
    LinuxNotifyCenter notifyCenter;
    registerRoutes(table, RouteServices{rights, opLog, nullptr, &notifyCenter});
    for (;;) ::pause();
}

// What the child saw, as one JSON object, or {"skip": why} / {"setup": what failed}.
json wizardFilterStepOnTheInstalledLayout() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return {{"skip", std::string("no private mount and network namespace here: ") + std::strerror(errno)}};
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return {{"setup", "mount private"}};
    for (const char* folder : {"/run", "/var/lib", "/var/log", "/var/cache"}) {
        if (!std::filesystem::is_directory(folder)) return {{"skip", std::string(folder) + " is missing here"}};
        if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return {{"setup", std::string("tmpfs on ") + folder + ": " + std::strerror(errno)}};
    }
    ::setenv("MIRELANE_PLATFORM", "linux", 1);
    ::unsetenv("MIRELANE_ROOT");
    Paths::setRootForTesting({});
    if (!Paths::usesDebianFolders() || Paths::appSupport() != "/var/lib/mirelane")
        return {{"setup", "not the Debian folders: " + Paths::appSupport().string()}};
    // As the package leaves them: root's folders, readable by all.
    for (const auto& folder : {Paths::runDir(), Paths::appSupport(), std::filesystem::path("/var/log/mirelane")}) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
    }
    const std::filesystem::path home = "/run/app-user-home", outputs = "/run/test-outputs";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(outputs);
    if (::chown(home.c_str(), kAppUser, kAppUser) != 0) return {{"setup", "chown home"}};
    // The app's user runs a copy of the client: the build may sit in a
    // folder only root can enter (a clone in a `mktemp -d` folder).
    const std::filesystem::path clientFolder = "/run/app-bin", client = clientFolder / "mirelane-client";
    std::filesystem::create_directories(clientFolder);
    std::error_code copied;
    std::filesystem::copy_file(MIRELANE_CLIENT_BINARY, client, std::filesystem::copy_options::overwrite_existing,
                               copied);
    if (copied || ::chmod(clientFolder.c_str(), 0755) != 0 || ::chmod(client.c_str(), 0755) != 0)
        return {{"setup", "copy the client where the app's user can run it"}};
    ::chmod(home.c_str(), 0700);
    const auto rootEnvironment = installedEnvironment("/root");
    const auto appEnvironment = installedEnvironment(home.string());

    const pid_t routes = ::fork();
    if (routes == 0) serveRoutes();
    const pid_t filter = start({SIFTWALL_BINARY}, rootEnvironment, 0, outputs / "siftwall.txt");
    json seen = json::object();
    const auto stop = [&] {
        if (filter > 0) ::kill(filter, SIGTERM);
        if (routes > 0) ::kill(routes, SIGKILL);
        if (filter > 0) ::waitpid(filter, nullptr, 0);
        if (routes > 0) ::waitpid(routes, nullptr, 0);
    };
    const auto waitFor = [](auto done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    };
    if (!waitFor([] { return std::filesystem::exists(Paths::daemonSocket()); }, 20s) ||
        !waitFor([] { return std::filesystem::exists(Paths::appSupport() / "filter-state.json"); }, 30s)) {
        seen["setup"] = "the routes or the filter did not start: " +
                        files::readFile(outputs / "siftwall.txt").value_or("");
        stop();
        return seen;
    }
    seen["epochAtStart"] = reportedEpoch();

    // The wizard's filter step, as the app's user: disable, a new epoch from
    // the daemon, enable.
    const auto [recoverStatus, recoverOutput] =
        run({client.string(), "filter", "recover", "setup_wizard"}, appEnvironment, kAppUser,
            outputs / "recover.txt");
    seen["recover"] = {{"status", recoverStatus}, {"output", trimmed(recoverOutput)}};
    const std::string minted = trimmed(files::readFile(Paths::appSupport() / "filter-bind-epoch").value_or(""));
    seen["minted"] = minted;
    // The filter takes it (the wizard gives it 12 s; a busy machine more).
    waitFor([&] { return !minted.empty() && reportedEpoch() == minted; }, 20s);
    seen["epochTaken"] = reportedEpoch();

    // A fresh app, as after Finish or at the next login: what Details shows
    // and what the summary reads.
    const auto [probeStatus, probeOutput] =
        run({client.string(), "probes"}, appEnvironment, kAppUser, outputs / "probes.txt");
    const auto probes = json::parse(probeOutput, nullptr, false);
    seen["probes"] = probes.is_object() ? probes : json(probeOutput);
    const auto [refreshStatus, refreshOutput] =
        run({client.string(), "filter", "refresh"}, appEnvironment, kAppUser, outputs / "refresh.txt");
    seen["summaryEnabled"] = trimmed(refreshOutput);

    // The app's own post of the notice could not be made: root's folder.
    struct stat folder {};
    seen["notifyFolderMode"] = ::stat((Paths::runDir() / "notify").c_str(), &folder) == 0
                                   ? static_cast<int>(folder.st_mode & 0777) : -1;
    stop();
    return seen;
}

TEST(InstalledFilterBind, TheAppAsAnOtherUserBindsRootsFilterThroughTheDaemon) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the filter and the daemon run as root, the app as nobody";
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const auto status = testing::runInChildWithin(120s, [&]() -> int {
        ::close(report[0]);
        const std::string text = wizardFilterStepOnTheInstalledLayout().dump();
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(report[1], text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(report[1]);
        return 0;
    });
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    ASSERT_EQ(status, 0) << "the child did not finish: " << text;
    const json seen = json::parse(text, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << text;
    if (seen.contains("skip")) GTEST_SKIP() << seen["skip"].get<std::string>();
    ASSERT_FALSE(seen.contains("setup")) << seen.dump(2);

    EXPECT_EQ(seen["notifyFolderMode"], 0755) << "root's folder: the app's user cannot post in it";
    EXPECT_EQ(seen["recover"]["status"], 0) << seen.dump(2);
    EXPECT_EQ(seen["recover"]["output"], "true") << seen.dump(2);
    const std::string minted = seen.value("minted", "");
    ASSERT_EQ(minted.size(), 36u) << seen.dump(2);
    EXPECT_NE(seen["epochAtStart"], minted);
    EXPECT_EQ(seen["epochTaken"], minted) << "the filter never took the new epoch: " << seen.dump(2);
    ASSERT_TRUE(seen["probes"].is_object()) << seen.dump(2);
    EXPECT_EQ(seen["probes"]["isFilterHeartbeatFresh"], true) << seen.dump(2);
    EXPECT_EQ(seen["probes"]["isFilterHeartbeatFreshRequiringBindEpoch"], true) << seen.dump(2);
    // Details shows the filter green; the summary says the same.
    EXPECT_EQ(seen["summaryEnabled"], "true") << seen.dump(2);
}

#endif

}  // namespace
}  // namespace mirelane
