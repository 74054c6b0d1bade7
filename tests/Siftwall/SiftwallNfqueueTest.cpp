// The real Siftwall on the NFQUEUE backend, deciding real loopback traffic in
// a network namespace of its own. Needs root, network namespaces, iptables
// and openssl; skips with a message without them.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

#if defined(SIFTWALL_BINARY) && defined(CONNECT_HELPER_BINARY)

constexpr const char* kChain = "MIRELANE-SIFTWALL";
constexpr const char* kBlockedTeam = "BLOCKTEAM1";
constexpr const char* kPython = "/usr/bin/python3";

ProcessResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 10s,
                  std::optional<std::string> input = std::nullopt) {
    ProcessRequest request;
    request.argv = std::move(argv);
    request.timeout = timeout;
    request.stdinData = std::move(input);
    auto result = ProcessRunner::shared().run(request);
    if (!result) {
        ProcessResult failed;
        failed.standardError = result.error().message();
        return failed;
    }
    return *result;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// A program started inside the namespace, its standard error in a file.
class Inside {
public:
    Inside(const std::string& ns, std::vector<std::string> command, const std::filesystem::path& errorFile,
           std::vector<std::string> env = {})
        : errorFile_(errorFile) {
        std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", ns};
        argv.insert(argv.end(), command.begin(), command.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!std::freopen(errorFile.c_str(), "w", stderr) || !std::freopen("/dev/null", "r", stdin) ||
                !std::freopen("/dev/null", "w", stdout))
                ::_exit(126);
            for (auto& e : env) ::putenv(e.data());
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Inside() { kill(SIGKILL); }
    pid_t pid() const { return pid_; }
    std::string errorOutput() const { return testing::fileContents(errorFile_); }
    void kill(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
    }
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::filesystem::path errorFile_;
};

class SiftwallNfqueueTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::TempDir work;
    std::string ns = "mlsw" + std::to_string(::getpid());
    bool haveNamespace = false;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for NFQUEUE and a network namespace";
        for (const char* tool : {"iptables", "ip6tables", "openssl"})
            if (!run({"/usr/bin/which", tool}).succeeded()) GTEST_SKIP() << tool << " is not installed";
        if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is not installed";
        if (!run({"/usr/sbin/ip", "netns", "add", ns}).succeeded())
            GTEST_SKIP() << "network namespaces are not available here";
        haveNamespace = true;
        ASSERT_TRUE(inside({"ip", "link", "set", "lo", "up"}).succeeded());
        if (!inside({"iptables", "-S"}).succeeded()) GTEST_SKIP() << "iptables does not work in a namespace here";
        root.makeSystemFolders();
    }
    void TearDown() override {
        if (haveNamespace) run({"/usr/sbin/ip", "netns", "del", ns});
    }

    ProcessResult inside(std::vector<std::string> command, std::chrono::milliseconds timeout = 10s,
                         std::optional<std::string> input = std::nullopt) {
        std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", ns};
        argv.insert(argv.end(), command.begin(), command.end());
        return run(std::move(argv), timeout, std::move(input));
    }
    std::string rules() {
        return inside({"iptables", "-S"}).standardOutput + inside({"ip6tables", "-S"}).standardOutput;
    }
    std::unique_ptr<Inside> startSiftwall(const std::string& name) {
        auto filter = std::make_unique<Inside>(
            ns, std::vector<std::string>{SIFTWALL_BINARY, "--flow-source", "nfqueue", "--queue-num", "7"},
            work.path() / (name + ".err"),
            std::vector<std::string>{"MIRELANE_ROOT=" + root.path().string(), "MIRELANE_PLATFORM=linux", "TZ=UTC"});
        EXPECT_TRUE(waitUntil([&] { return filter->errorOutput().find("Filter settings applied") != std::string::npos; },
                              10s))
            << filter->errorOutput();
        EXPECT_TRUE(waitUntil(
            [&] { return filter->errorOutput().find("reading flows from netfilter queue 7") != std::string::npos; },
            5s))
            << filter->errorOutput();
        return filter;
    }
    // A TLS server on address:443 inside the namespace. Each check that may
    // leave a connection hanging has a server of its own: s_server serves one
    // connection at a time.
    std::unique_ptr<Inside> tlsServer(const std::string& address) {
        const auto key = work.path() / "key.pem", cert = work.path() / "cert.pem";
        if (!std::filesystem::exists(cert)) {
            EXPECT_TRUE(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", key.string(), "-out", cert.string(), "-subj", "/CN=test", "-days",
                             "1"})
                            .succeeded());
        }
        return std::make_unique<Inside>(ns,
                                        std::vector<std::string>{"openssl", "s_server", "-accept", address + ":443",
                                                                 "-key", key.string(), "-cert", cert.string(),
                                                                 "-quiet"},
                                        work.path() / ("s_server-" + address + ".err"));
    }
    bool tlsHandshake(const std::string& address, const std::string& serverName) {
        const auto result = inside(
            {"openssl", "s_client", "-connect", address + ":443", "-servername", serverName, "-brief"}, 3s,
            std::string());
        return result.succeeded() && result.standardError.find("CONNECTION ESTABLISHED") != std::string::npos;
    }
    bool helperConnects() { return inside({CONNECT_HELPER_BINARY, "127.0.0.1", "9000", "2000"}, 5s).succeeded(); }
    bool pythonConnects() {
        return inside({kPython, "-c", "import socket; socket.create_connection(('127.0.0.1', 9000), timeout=2)"}, 5s)
            .succeeded();
    }
};

TEST_F(SiftwallNfqueueTest, DecidesRealConnectionsAndLeavesNoRuleBehind) {
    // The policy: one domain and one Team ID; the helper's content signed by that team.
    const json policy{{"blockedDomains", {"blocked.test"}},
                      {"blockedCategories", json::array()},
                      {"blockedAppTeamIds", {kBlockedTeam}},
                      {"competitionMode", false}};
    testing::overwriteFile(Paths::appSupport() / "policy.json", policy.dump());
    std::filesystem::create_directories(Paths::codeSignerTable().parent_path());
    const auto digest = SignerTable::contentDigest(CONNECT_HELPER_BINARY);
    ASSERT_TRUE(digest);
    testing::overwriteFile(Paths::codeSignerTable(), json{{*digest, {{"teamId", kBlockedTeam}}}}.dump());

    // TLS servers and a plain TCP listener inside the namespace.
    const auto blockedServer = tlsServer("127.0.0.1");
    const auto allowedServer = tlsServer("127.0.0.2");
    const auto bypassServer = tlsServer("127.0.0.3");
    Inside listener(ns,
                    {kPython, "-c",
                     "import socket, time\n"
                     "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                     "s.bind(('127.0.0.1', 9000)); s.listen(64); time.sleep(120)"},
                    work.path() / "listener.err");
    ASSERT_TRUE(waitUntil([&] { return pythonConnects() && tlsHandshake("127.0.0.1", "before.test"); }, 10s))
        << blockedServer->errorOutput() << listener.errorOutput();

    auto filter = startSiftwall("first");
    EXPECT_NE(rules().find(std::string("-j ") + kChain), std::string::npos) << rules();
    EXPECT_FALSE(tlsHandshake("127.0.0.1", "blocked.test")) << "the server name decides: no handshake";
    EXPECT_TRUE(tlsHandshake("127.0.0.2", "allowed.test"));
    EXPECT_FALSE(helperConnects()) << "the blocked team's program cannot connect";
    EXPECT_TRUE(pythonConnects()) << "another program's same connect gets through";

    // The heartbeat's state file counts the flows and the server-name block.
    const auto statePath = Paths::appSupport() / "filter-state.json";
    json state;
    EXPECT_TRUE(waitUntil(
        [&] {
            state = json::parse(testing::fileContents(statePath), nullptr, false);
            return state.is_object() && state.value("blocksTotal", 0) >= 1 && state.value("flowsTotal", 0) >= 4;
        },
        40s))
        << state.dump() << filter->errorOutput();
    EXPECT_GE(state.value("nonBrowserAllowsTotal", 0), 1) << "allowed.test, from a program that is no browser";
    EXPECT_EQ(state.value("lastBlockedHost", std::string()), "blocked.test");

    filter->kill(SIGTERM);
    EXPECT_TRUE(WIFEXITED(filter->status()) && WEXITSTATUS(filter->status()) == 0) << filter->errorOutput();
    EXPECT_EQ(rules().find(kChain), std::string::npos) << rules();

    // Killed outright, it leaves its rules; the bypass keeps traffic flowing,
    // and the next start clears them away.
    filter = startSiftwall("second");
    filter->kill(SIGKILL);
    EXPECT_NE(rules().find(kChain), std::string::npos);
    EXPECT_TRUE(helperConnects()) << "nobody reads the queue: the packets bypass it";
    EXPECT_TRUE(tlsHandshake("127.0.0.3", "blocked.test"));
    filter = startSiftwall("third");
    const std::string jump = std::string("-A OUTPUT -j ") + kChain;
    const std::string v4 = inside({"iptables", "-S", "OUTPUT"}).standardOutput;
    EXPECT_EQ(v4.find(jump), v4.rfind(jump)) << "one jump, not two: " << v4;
    EXPECT_FALSE(helperConnects());
    filter->kill(SIGTERM);
    EXPECT_EQ(rules().find(kChain), std::string::npos) << rules();
}

#endif

}  // namespace
}  // namespace mirelane
