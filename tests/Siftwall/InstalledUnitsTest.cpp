// The package's systemd units, run as systemd would run them (PID 1 here is
// not systemd, so nothing starts a real unit): the daemon and the content
// filter started with their units' own command lines and environment (the
// installed programs' paths standing for this build's), told their readiness
// through NOTIFY_SOCKET as Type=notify asks, inside a network namespace of
// their own and on a sandbox root. A domain rule added through the daemon's
// API then blocks that name end to end. Needs root, network namespaces,
// iptables and openssl; skips with a message without them.

#include <gtest/gtest.h>

#include <linux/bpf.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/linux/KernelFileTables.h"
#include "support/NetNamespace.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;

#if defined(SIFTWALL_BINARY) && defined(MIRELANED_BINARY) && defined(MIRELANE_UNITS_DIR) && defined(MIRELANE_PACKAGING_DIR)

// What a unit file says of how its program runs.
struct UnitCommand {
    std::vector<std::string> argv;         // ExecStart=, split at spaces
    std::vector<std::string> environment;  // Environment=, split at spaces
    std::vector<std::string> stopPost;     // ExecStopPost=, split at spaces
    std::string watchdog;                  // WatchdogSec=
    // CapabilityBoundingSet=, as setpriv's --bounding-set takes it ("" for
    // none named).
    std::string boundingSet;
};

UnitCommand readUnit(const std::string& name) {
    std::ifstream in(std::filesystem::path(MIRELANE_UNITS_DIR) / name);
    UnitCommand unit;
    std::string line;
    auto words = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream split(text);
        for (std::string word; split >> word;) out.push_back(word);
        return out;
    };
    while (std::getline(in, line)) {
        if (line.starts_with("ExecStart=")) unit.argv = words(line.substr(10));
        if (line.starts_with("ExecStopPost=")) unit.stopPost = words(line.substr(13));
        if (line.starts_with("WatchdogSec=")) unit.watchdog = line.substr(12);
        if (line.starts_with("CapabilityBoundingSet=")) {
            // "CAP_A CAP_B" keeps only those; "~CAP_A CAP_B" drops those.
            std::string set = line.substr(22);
            const bool dropping = set.starts_with("~");
            if (dropping) set = set.substr(1);
            unit.boundingSet = dropping ? "" : "-all";
            for (auto word : words(set)) {
                if (word.starts_with("CAP_")) word = word.substr(4);
                std::ranges::transform(word, word.begin(), [](unsigned char ch) { return std::tolower(ch); });
                if (!unit.boundingSet.empty()) unit.boundingSet += ",";
                unit.boundingSet += (dropping ? "-" : "+") + word;
            }
        }
        if (line.starts_with("Environment=")) {
            for (auto& word : words(line.substr(12))) unit.environment.push_back(word);
        }
    }
    return unit;
}

// Whether the process holds a BPF tracing program (as the kernel's fdinfo
// of its descriptors says).
bool holdsTracingProgram(pid_t pid) {
    const auto folder = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "fd", error)) {
        if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:bpf-prog") continue;
        std::ifstream info(folder / "fdinfo" / entry.path().filename());
        for (std::string line; std::getline(info, line);)
            if (line == "prog_type:\t" + std::to_string(BPF_PROG_TYPE_TRACING)) return true;
    }
    return false;
}

// A datagram socket standing for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    std::string variable() const { return "NOTIFY_SOCKET=" + path_.string(); }
    // Whether "READY=1" arrived within `limit`.
    bool readyWithin(std::chrono::milliseconds limit) { return receivedWithin("READY=1", 1, limit); }
    // Whether `message` had arrived `times` times within `limit`.
    bool receivedWithin(const std::string& message, int times, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const auto count = [&] {
            int n = 0;
            for (auto at = received_.find(message + "\n"); at != std::string::npos;
                 at = received_.find(message + "\n", at + 1))
                ++n;
            return n;
        };
        while (count() < times && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            received_ += std::string(buffer, static_cast<std::size_t>(n)) + "\n";
        }
        return count() >= times;
    }
    const std::string& received() const { return received_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool bound_ = false;
    std::string received_;
};

class InstalledUnitsTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::TempDir work;
    std::unique_ptr<testing::NetNamespace> ns;

    void SetUp() override {
        ns = std::make_unique<testing::NetNamespace>("units");
        if (ns->unavailable()) GTEST_SKIP() << *ns->unavailable();
        if (!testing::runProgram({"/usr/bin/which", "openssl"}).succeeded()) GTEST_SKIP() << "openssl is not installed";
        root.makeSystemFolders();
    }
    // The filter's hold on the namespace goes with the namespace.
    void TearDown() override {
        if (!ns || ns->unavailable()) return;
        struct stat nsFile {};
        if (::stat(("/run/netns/" + ns->name()).c_str(), &nsFile) != 0) return;
        std::filesystem::remove("/run/siftwall-" + std::to_string(nsFile.st_ino) + "-MIRELANE-SIFTWALL.lock");
    }
    // The unit's command line with this build's program for the installed
    // one, and its environment on the sandbox root.
    std::pair<std::vector<std::string>, std::vector<std::string>> asRun(const UnitCommand& unit,
                                                                        const std::string& installedName,
                                                                        const std::string& binary,
                                                                        const NotifySocket& notify) const {
        std::vector<std::string> argv = unit.argv;
        EXPECT_FALSE(argv.empty());
        if (argv.empty()) return {};
        EXPECT_TRUE(argv[0].starts_with("/usr/lib/mirelane/Mirelane.app/Contents/")) << argv[0];
        EXPECT_EQ(std::filesystem::path(argv[0]).filename(), installedName);
        argv[0] = binary;
        // With no more capabilities than the unit lets it have.
        if (!unit.boundingSet.empty() && std::filesystem::exists("/usr/bin/setpriv"))
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--bounding-set", unit.boundingSet});
        std::vector<std::string> environment = unit.environment;
        environment.push_back("MIRELANE_ROOT=" + root.path().string());
        environment.push_back(notify.variable());
        environment.push_back("TZ=UTC");
        return {argv, environment};
    }
    bool handshake(const std::string& serverName) const {
        const auto result = ns->run(
            {"openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", serverName, "-brief"}, 5s, "");
        return result.succeeded() && result.standardError.find("CONNECTION ESTABLISHED") != std::string::npos;
    }
};

TEST_F(InstalledUnitsTest, TheDaemonAndTheFilterAsTheirUnitsRunThemBlockANameEndToEnd) {
    const UnitCommand daemonUnit = readUnit("mirelaned.service");
    const UnitCommand filterUnit = readUnit("siftwall.service");
    ASSERT_NE(std::find(filterUnit.argv.begin(), filterUnit.argv.end(), "nfqueue"), filterUnit.argv.end())
        << "the filter's unit decides this machine's traffic";

    // A TLS server on the namespace's loopback.
    const auto key = work.path() / "key.pem", cert = work.path() / "cert.pem";
    ASSERT_TRUE(testing::runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                                     cert.string(), "-subj", "/CN=test", "-days", "1"})
                    .succeeded());
    testing::BackgroundProgram server(*ns,
                                      {"openssl", "s_server", "-accept", "127.0.0.1:443", "-cert", cert.string(),
                                       "-key", key.string(), "-quiet", "-naccept", "100"},
                                      work.path() / "server.err");
    ASSERT_TRUE(testing::waitUntil([&] { return handshake("before.test"); }, 10s)) << server.errorOutput();

    NotifySocket daemonNotify(work.path() / "daemon.notify");
    NotifySocket filterNotify(work.path() / "filter.notify");
    ASSERT_TRUE(daemonNotify.bound() && filterNotify.bound());

    const auto [daemonArgv, daemonEnv] = asRun(daemonUnit, "mirelaned", MIRELANED_BINARY, daemonNotify);
    testing::BackgroundProgram daemon(*ns, daemonArgv, work.path() / "daemon.err", daemonEnv);
    ASSERT_TRUE(daemonNotify.readyWithin(30s)) << daemon.errorOutput();
    EXPECT_EQ(testing::requestHTTP(Paths::daemonSocket(), "GET", "/status").status, 200);

    // A rule, through the daemon's API with an administrator's proof.
    const auto challenge = testing::requestHTTP(Paths::daemonSocket(), "POST", "/auth-challenge");
    ASSERT_EQ(challenge.status, 200) << challenge.body;
    const auto c = nlohmann::json::parse(challenge.body);
    const std::string proof =
        c["nonce"].get<std::string>() + ":" + testing::fileContents(c["path"].get<std::string>());
    const auto added = testing::requestHTTP(Paths::daemonSocket(), "POST", "/rules/add",
                                            R"({"type":"domain","target":"blocked.test","action":"block"})", proof);
    ASSERT_EQ(added.status, 200) << added.body;

    // The filter after the daemon, as the unit orders it.
    const auto [filterArgv, filterEnv] = asRun(filterUnit, "Siftwall", SIFTWALL_BINARY, filterNotify);
    testing::BackgroundProgram filter(*ns, filterArgv, work.path() / "filter.err", filterEnv);
    ASSERT_TRUE(filterNotify.readyWithin(15s)) << filter.errorOutput();
    EXPECT_NE(ns->rules().find("MIRELANE-SIFTWALL"), std::string::npos) << ns->rules();

    // Another name first: the server answers one connection at a time, and
    // a refused hello leaves it waiting on its connection.
    EXPECT_TRUE(handshake("allowed.test")) << filter.errorOutput();
    // What the kernel does for the filter here, it does within the unit's
    // capabilities too: the filter holds its file walk (a tracing program).
    if (!KernelFileTables::shared().unavailable()) {
        EXPECT_TRUE(holdsTracingProgram(filter.pid())) << "the filter's descriptor tables are not walked by the kernel";
    }
    // And it records connects on the machine's cgroup hierarchy, found from
    // the namespace's own mounts (which have none here) as from the unit's.
    EXPECT_EQ(filter.errorOutput().find("no cgroup v2 hierarchy"), std::string::npos) << filter.errorOutput();
    EXPECT_EQ(filter.errorOutput().find("connects are not recorded"), std::string::npos) << filter.errorOutput();
    EXPECT_FALSE(handshake("blocked.test")) << "the rule's name is refused";
    EXPECT_FALSE(handshake("www.blocked.test")) << "with its subdomains";
    EXPECT_NE(filter.errorOutput().find("Blocked domain (sni): www.blocked.test"), std::string::npos)
        << filter.errorOutput();

    // SIGTERM, as systemd stops a unit: the filter's rules stay for the
    // next one (the unit's clean-up decides whether they go).
    filter.kill(SIGTERM);
    EXPECT_TRUE(filter.exitedWith(0)) << filter.errorOutput();
    EXPECT_NE(ns->rules().find("MIRELANE-SIFTWALL"), std::string::npos) << ns->rules();
    daemon.kill(SIGTERM);
    EXPECT_TRUE(daemon.exitedWith(0)) << daemon.errorOutput();
}

// The filter's unit as systemd runs it around the program: the watchdog
// hears from the queue's reading thread, the journal gets each line once,
// and the rules outlive the filter (a restart, an upgrade, a crash) until
// a stop meant to last: the command run after the filter ends
// (ExecStopPost=) leaves them while the unit is enabled, and takes out the
// rules of a filter of a disabled unit, for IPv4 and IPv6, and its stale
// lock; a live filter's rules never.
TEST_F(InstalledUnitsTest, TheFiltersRulesOutliveItUntilItsUnitIsDisabled) {
    const UnitCommand filterUnit = readUnit("siftwall.service");
    EXPECT_FALSE(filterUnit.watchdog.empty()) << "the filter's unit has no watchdog";
    ASSERT_FALSE(filterUnit.stopPost.empty()) << "the filter's unit runs no clean-up after it";
    ASSERT_EQ(std::filesystem::path(filterUnit.stopPost[0]).parent_path(), "/usr/lib/mirelane");
    const auto clearRules = std::filesystem::path(MIRELANE_PACKAGING_DIR) / std::filesystem::path(filterUnit.stopPost[0]).filename();
    ASSERT_TRUE(std::filesystem::exists(clearRules)) << clearRules;
    // systemctl as the clean-up asks it: the unit enabled or not.
    const auto tools = work.path() / "tools";
    std::filesystem::create_directories(tools);
    const auto enabledFile = work.path() / "enabled";
    {
        std::ofstream script(tools / "systemctl");
        script << "#!/bin/sh\n"
               << "case \" $* \" in *' is-enabled '*) [ -e '" << enabledFile.string() << "' ] ;; *) exit 1 ;; esac\n";
    }
    std::filesystem::permissions(tools / "systemctl", std::filesystem::perms::owner_all);
    const auto cleanUp = [&](bool enabled) {
        if (enabled) std::ofstream{enabledFile};
        else std::filesystem::remove(enabledFile);
        std::vector<std::string> command{"/usr/bin/env", "PATH=" + tools.string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                         "/bin/sh", clearRules.string()};
        command.insert(command.end(), filterUnit.stopPost.begin() + 1, filterUnit.stopPost.end());
        return ns->run(command);
    };
    struct stat nsFile {};
    ASSERT_EQ(::stat(("/run/netns/" + ns->name()).c_str(), &nsFile), 0);
    const std::filesystem::path lock =
        "/run/siftwall-" + std::to_string(nsFile.st_ino) + "-MIRELANE-SIFTWALL.lock";
    const auto chainIn = [&](const char* tool) {
        return ns->run({tool, "-S"}).standardOutput.find("MIRELANE-SIFTWALL") != std::string::npos;
    };
    const auto jumpsIn = [&](const char* tool) {
        const std::string rules = ns->run({tool, "-S", "OUTPUT"}).standardOutput;
        int jumps = 0;
        for (auto at = rules.find("-j MIRELANE-SIFTWALL"); at != std::string::npos;
             at = rules.find("-j MIRELANE-SIFTWALL", at + 1))
            ++jumps;
        return jumps;
    };

    NotifySocket notify(work.path() / "filter.notify");
    ASSERT_TRUE(notify.bound());
    auto [argv, environment] = asRun(filterUnit, "Siftwall", SIFTWALL_BINARY, notify);
    // systemd's own variable for WatchdogSec=, here a short 0.6 s.
    environment.push_back("WATCHDOG_USEC=600000");
    // Standard error is the journal's stream, as systemd gives it and names
    // it: the system log's lines reach the journal once, not copied there.
    const auto errorFile = work.path() / "filter.err";
    std::ofstream{errorFile};
    struct stat errorStat {};
    ASSERT_EQ(::stat(errorFile.c_str(), &errorStat), 0);
    environment.push_back("JOURNAL_STREAM=" + std::to_string(errorStat.st_dev) + ":" + std::to_string(errorStat.st_ino));
    auto filter = std::make_unique<testing::BackgroundProgram>(*ns, argv, errorFile, environment);
    ASSERT_TRUE(notify.readyWithin(15s)) << filter->errorOutput();
    EXPECT_TRUE(notify.receivedWithin("WATCHDOG=1", 3, 5s)) << notify.received() << filter->errorOutput();
    EXPECT_NE(filter->errorOutput().find("reading flows from netfilter queue"), std::string::npos);
    EXPECT_EQ(filter->errorOutput().find("content filter started"), std::string::npos)
        << "a line of the system log copied to the journal's stream: " << filter->errorOutput();
    ASSERT_TRUE(chainIn("iptables") && chainIn("ip6tables")) << ns->rules();

    // While the filter lives, the clean-up leaves its rules and its lock,
    // even for a disabled unit.
    EXPECT_TRUE(cleanUp(false).succeeded());
    EXPECT_TRUE(chainIn("iptables") && chainIn("ip6tables")) << ns->rules();
    EXPECT_TRUE(std::filesystem::exists(lock));

    // Killed outright (or ended by its watchdog) while enabled: the rules
    // stay through the clean-up, and the next filter takes them over.
    filter->kill(SIGKILL);
    filter.reset();
    EXPECT_TRUE(cleanUp(true).succeeded());
    ASSERT_TRUE(chainIn("iptables") && chainIn("ip6tables")) << "an enabled filter's rules stay: " << ns->rules();
    NotifySocket again(work.path() / "again.notify");
    ASSERT_TRUE(again.bound());
    auto [argv2, environment2] = asRun(filterUnit, "Siftwall", SIFTWALL_BINARY, again);
    filter = std::make_unique<testing::BackgroundProgram>(*ns, argv2, work.path() / "again.err", environment2);
    ASSERT_TRUE(again.readyWithin(15s)) << filter->errorOutput();
    EXPECT_EQ(jumpsIn("iptables"), 1) << ns->rules();
    EXPECT_EQ(jumpsIn("ip6tables"), 1) << ns->rules();

    // Stopped as systemd stops it (a restart or an upgrade's): the rules stay.
    filter->kill(SIGTERM);
    EXPECT_TRUE(filter->exitedWith(0)) << filter->errorOutput();
    filter.reset();
    EXPECT_TRUE(cleanUp(true).succeeded());
    EXPECT_EQ(jumpsIn("iptables"), 1) << "the unit's filter keeps its rules as it stops: " << ns->rules();
    EXPECT_EQ(jumpsIn("ip6tables"), 1) << ns->rules();

    // Disabled (the app's turning it off, its uninstall): they go.
    const auto cleared = cleanUp(false);
    EXPECT_TRUE(cleared.succeeded()) << cleared.standardError;
    EXPECT_FALSE(chainIn("iptables")) << ns->rules();
    EXPECT_FALSE(chainIn("ip6tables")) << ns->rules();
    EXPECT_FALSE(std::filesystem::exists(lock));
    // Nothing left to clear is no failure.
    EXPECT_TRUE(cleanUp(false).succeeded());
}

#endif

}  // namespace
}  // namespace mirelane
