#pragma once

// What the tests of the real Siftwall on the NFQUEUE backend share: a network
// namespace of the test's own, its loopback at the common 1500-byte MTU (so
// that a large hello spans segments as on a real link), a temporary root with
// the system's folders, a test certificate for the loopback servers, and the
// filter started in the namespace. Skips with a message where a namespace
// cannot be made.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MirelanePlatform/base/Paths.h"
#include "support/NetNamespace.h"
#include "support/TempRoot.h"
#include "support/TestCgroup.h"
#include "support/WaitUntil.h"

#if defined(SIFTWALL_BINARY)

namespace mirelane::testing {

inline constexpr const char* kSiftwallChain = "MIRELANE-SIFTWALL";

class NfqueueNamespaceTest : public ::testing::Test {
protected:
    explicit NfqueueNamespaceTest(std::string namespaceName) : namespaceName_(std::move(namespaceName)) {}

    // First, so that it goes last: the filter records the connects of the
    // test's processes alone, and whatever they left running ends with it.
    TestCgroup cgroup{"mirelane-nfqueue-test"};
    TempRoot root;
    TempDir work;
    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<BackgroundProgram> servers;

    // A fixture's own SetUp calls this first and returns when the test is
    // skipped or failed by it.
    void SetUp() override {
        ns = std::make_unique<NetNamespace>(namespaceName_);
        if (ns->unavailable()) GTEST_SKIP() << *ns->unavailable();
        ASSERT_TRUE(ns->run({"ip", "link", "set", "lo", "mtu", "1500"}).succeeded());
        root.makeSystemFolders();
        std::filesystem::create_directories(Paths::codeSignerTable().parent_path());
    }
    bool setUpStopped() const { return IsSkipped() || HasFatalFailure(); }

    // A filter the test ends with SIGKILL leaves its hold on the namespace in
    // the machine's run folder: it goes with the namespace.
    void TearDown() override {
        if (!ns || ns->unavailable()) return;
        const auto lock = lockFile();
        if (!lock.empty()) std::filesystem::remove(lock);
    }
    std::filesystem::path lockFile() const {
        struct stat nsFile {};
        if (::stat(("/run/netns/" + ns->name()).c_str(), &nsFile) != 0) return {};
        return "/run/siftwall-" + std::to_string(nsFile.st_ino) + "-" + std::string(kSiftwallChain) + ".lock";
    }

    std::vector<std::string> filterEnvironment() const {
        return {"MIRELANE_ROOT=" + root.path().string(), "MIRELANE_PLATFORM=linux", "TZ=UTC"};
    }
    // The filter on queue `queue`, once it reads the queue and its chain is in
    // place: from there every new flow goes through it. `recordConnects`:
    // the kernel records the connects (and ping sockets' makers) of the
    // test's cgroup for it, where there is one; else nothing is recorded.
    std::unique_ptr<BackgroundProgram> startSiftwall(const std::string& name, int queue, bool recordConnects = true) {
        using namespace std::chrono_literals;
        auto filter = std::make_unique<BackgroundProgram>(
            *ns,
            std::vector<std::string>{SIFTWALL_BINARY, "--flow-source", "nfqueue", "--queue-num", std::to_string(queue),
                                     "--connect-cgroup",
                                     cgroup.path().empty() || !recordConnects ? "none"
                                                                              : cgroup.seenFromAnyMountNamespace().string()},
            work.path() / (name + ".err"), filterEnvironment());
        const std::string reading = "reading flows from netfilter queue " + std::to_string(queue);
        EXPECT_TRUE(waitUntil(
            [&] {
                return filter->errorOutput().find(reading) != std::string::npos &&
                       ns->rules().find(std::string("-j ") + kSiftwallChain) != std::string::npos;
            },
            10s))
            << filter->errorOutput();
        return filter;
    }

    // A self-signed key and certificate for the loopback servers, in the
    // test's folder: (key, certificate); none when openssl failed.
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> makeCertificate() {
        const auto key = work.path() / "key.pem", cert = work.path() / "cert.pem";
        if (!runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", key.string(), "-out", cert.string(), "-subj", "/CN=test", "-days", "1"})
                 .succeeded())
            return std::nullopt;
        return std::pair{key, cert};
    }

private:
    std::string namespaceName_;
};

}  // namespace mirelane::testing

#endif
