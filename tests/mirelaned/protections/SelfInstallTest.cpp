// The self-install of a newer release: the manifest's evaluation, the
// install-attempt guard, the download with its digest and signature checks
// and the installer job handed to the service manager.
#include <gtest/gtest.h>

#include <algorithm>

#include <sodium.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimPackageVerifier.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/DebPackageVerifier.h"
#include "MirelanePlatform/linux/LinuxServiceManager.h"
#include "MirelanePlatform/sim/SimServiceManager.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "mirelaned/core/HexString.h"
#include "mirelaned/http/UpdateRoutes.h"
#include "mirelaned/protections/UpdateChecker.h"
#include "support/ChildStandIn.h"
#include "support/FakeHttpServer.h"
#include "support/ResidentMemory.h"
#include "support/TempRoot.h"
#include "support/UpdatePackages.h"
#include "support/SystemLogCapture.h"

using namespace mirelane;
using namespace mirelane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string sha256Hex(std::string_view data) {
    return joinedHexString(
        crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class SelfInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
        verifier = std::make_unique<SimPackageVerifier>(
            base64::encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk)));
        state = world.start();
        services.setBootoutAction([] {});
        checker = makeChecker(services);
        manifest = release("1.0.1", "422");
        web.setHandler([this](const FakeHttpServer::Request& r) -> FakeHttpServer::Response {
            std::lock_guard lock(mutex);
            if (r.target == "/downloads/latest.json")
                return {.status = manifestStatus, .body = manifest.dump(), .delay = manifestDelay};
            if (r.target == "/pkg/Mirelane.pkg") return {200, packageBytes};
            if (r.target.starts_with("/pkg/Mirelane-")) return {.status = 200, .body = buildPackage(r.target), .delay = packageDelay};
            return {404, "not here"};
        });
        world.opLog->drainAll();
    }
    void TearDown() override { checker.reset(); }

    std::unique_ptr<UpdateChecker> makeChecker(ServiceManager& installer) {
        return std::make_unique<UpdateChecker>(
            *state, UpdateChecker::Options{.manifestURL = web.baseUrl() + "/downloads/latest.json",
                                           .fetchTimeout = 2000ms,
                                           .opLog = world.opLog.get(),
                                           .verifier = verifier.get(),
                                           .services = &installer,
                                           .downloadTimeout = 5000ms});
    }

    std::string sign(std::string_view data) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        return base64::encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
    }
    json release(const std::string& version, const std::string& build) const {
        return {{"version", version},
                {"build", build},
                {"url", web.baseUrl() + "/pkg/Mirelane.pkg"},
                {"sha256", upper(sha256Hex(packageBytes))},
                {"sizeBytes", packageBytes.size()},
                {"signature", sign(packageBytes)}};
    }
    void check() {
        checker->checkForUpdates();
        checker->waitForInstalls();
    }
    std::vector<std::string> diags() {
        std::vector<std::string> out;
        for (const auto& line : world.opLog->drainAll()) {
            auto j = json::parse(line, nullptr, false);
            if (j.value("kind", "") == "diag_log") out.push_back(j.value("msg", ""));
        }
        return out;
    }
    static std::vector<std::string> updateFiles() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(UpdateChecker::updatesFolder(), ec))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::optional<std::string> published() {
        return state->read([](const DaemonState::Fields& f) {
            return f.availableUpdate ? std::optional<std::string>(f.availableUpdate->build) : std::nullopt;
        });
    }

    StateWorld world;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::unique_ptr<SimPackageVerifier> verifier;
    SimServiceManager services;
    std::string packageBytes = simPackage("1.0.1+422", std::string(50'000, 'p'));
    // A package of its own per build, at /pkg/Mirelane-<build>.pkg, of that build.
    static std::string buildPackage(const std::string& target) {
        const std::string build = target.substr(14, target.find('.', 14) - 14);
        return simPackage("1.0.1+" + build, target + std::string(20'000, 'q'));
    }
    json buildRelease(int build) const {
        const std::string target = "/pkg/Mirelane-" + std::to_string(build) + ".pkg";
        const std::string bytes = buildPackage(target);
        json m = release("1.0.1", std::to_string(build));
        m["url"] = web.baseUrl() + target;
        m["sha256"] = sha256Hex(bytes);
        m["sizeBytes"] = bytes.size();
        m["signature"] = sign(bytes);
        return m;
    }
    std::size_t requestsFor(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& r : web.requests()) n += r.target.starts_with(prefix) ? 1 : 0;
        return n;
    }

    std::mutex mutex;
    json manifest;
    int manifestStatus = 200;
    std::chrono::milliseconds manifestDelay{0};
    std::chrono::milliseconds packageDelay{0};
    // After what its handlers read, so that it stops before they go.
    FakeHttpServer web;
    std::unique_ptr<DaemonState> state;
    std::unique_ptr<UpdateChecker> checker;
};

}  // namespace

TEST_F(SelfInstallTest, ANewerBuildIsInstalledOnceAndAnOlderManifestClearsEverything) {
    check();
    const auto package = UpdateChecker::updatesFolder() / "Mirelane-422.pkg";
    EXPECT_EQ(diags(), (std::vector<std::string>{
                           "update: newer build 1.0.1+422 (running 1.0.1+421) — self-installing",
                           "selfupdate: installer submitted to launchd for build 422"}));
    EXPECT_EQ(files::readFile(UpdateChecker::installAttemptPath()).value_or(""), "422");
    EXPECT_EQ(published(), "422");
    EXPECT_EQ(files::readFile(package).value_or(""), packageBytes);
    EXPECT_EQ(updateFiles(), (std::vector<std::string>{"Mirelane-422.pkg"}));
    struct stat st {};
    ASSERT_EQ(::stat(UpdateChecker::updatesFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(services.jobs(),
              (std::vector<SimServiceManager::Job>{
                  {"local.mirelane.mac.selfupdate", {"/usr/sbin/installer", "-pkg", package.string(), "-target", "/"}}}));

    // The same build again: the guard stops it, the release stays offered.
    check();
    EXPECT_EQ(diags(), (std::vector<std::string>{
                           "update: newer build 1.0.1+422 (running 1.0.1+421) — self-installing",
                           "update: skipped — already attempted install for build 422 (loop guard)"}));
    EXPECT_EQ(services.jobs().size(), 1u);
    EXPECT_EQ(published(), "422");

    // A guard with a line end still holds.
    ASSERT_TRUE(files::writeFileAtomically(UpdateChecker::installAttemptPath(), "422\n", 0644).has_value());
    EXPECT_EQ(UpdateChecker::readInstallAttempt(), "422");

    // Back at or below the running release: guard deleted, offer cleared.
    {
        std::lock_guard lock(mutex);
        manifest = release("1.0.0", "999");
    }
    check();
    EXPECT_TRUE(diags().empty());
    EXPECT_FALSE(std::filesystem::exists(UpdateChecker::installAttemptPath()));
    EXPECT_EQ(published(), std::nullopt);
}

TEST_F(SelfInstallTest, TheVersionDecidesBeforeTheBuild) {
    struct Case {
        const char* version;
        const char* build;
        bool newer;
    };
    for (const Case c : {Case{"1.0.2", "400", true}, Case{"1.0.1", "422", true}, Case{"1.0.1.0", "421", false},
                         Case{"1.0.0", "999", false}, Case{"1.x", "422", true}, Case{"1.0.1", "421", false}}) {
        state->update([](DaemonState::Fields& f) { f.availableUpdate.reset(); });
        UpdateChecker::writeInstallAttempt(std::nullopt);
        auto m = plainJSONDecoder().decode<AvailableUpdate>(release(c.version, c.build).dump());
        ASSERT_TRUE(m.has_value());
        checker->evaluateManifest(*m);
        checker->waitForInstalls();
        EXPECT_EQ(published().has_value(), c.newer) << c.version << "+" << c.build;
        EXPECT_EQ(UpdateChecker::readInstallAttempt().has_value(), c.newer) << c.version << "+" << c.build;
    }
}

TEST_F(SelfInstallTest, ARefusedDownloadLeavesNoPackageAndNoJob) {
    struct Case {
        const char* name;
        std::function<void(json&, std::string&)> change;
        std::string line;  // a prefix
    };
    const std::vector<Case> cases = {
        {"tampered package",
         [](json&, std::string& bytes) { bytes += "evil"; },
         "selfupdate: sha256 MISMATCH manifest="},
        {"bad signature",
         [this](json& m, std::string&) { m["signature"] = sign("something else"); },
         "selfupdate: pkg signing identity not Mirelane Developer ID — aborting: "},
        {"no signature", [](json& m, std::string&) { m.erase("signature"); },
         "selfupdate: pkg signing identity not Mirelane Developer ID — aborting: "},
        {"package missing", [this](json& m, std::string&) { m["url"] = web.baseUrl() + "/pkg/gone.pkg"; },
         "selfupdate: pkg download non-200"},
        {"package off loopback over http", [](json& m, std::string&) { m["url"] = "http://example.com/x.pkg"; },
         "selfupdate: bad manifest url"},
    };
    const std::string original = packageBytes;
    for (const auto& c : cases) {
        UpdateChecker::writeInstallAttempt(std::nullopt);
        {
            std::lock_guard lock(mutex);
            packageBytes = original;
            manifest = release("1.0.1", "422");
            c.change(manifest, packageBytes);
        }
        check();
        const auto lines = diags();
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_TRUE(lines[1].starts_with(c.line)) << c.name << ": " << lines[1];
        EXPECT_TRUE(updateFiles().empty()) << c.name;
        EXPECT_TRUE(services.jobs().empty()) << c.name;
        EXPECT_EQ(UpdateChecker::readInstallAttempt(), "422") << c.name << ": not retried for this build";
    }
    // The mismatch line shows twelve characters of each digest.
    UpdateChecker::writeInstallAttempt(std::nullopt);
    {
        std::lock_guard lock(mutex);
        manifest = release("1.0.1", "422");
        packageBytes = original + "evil";
    }
    check();
    EXPECT_EQ(diags().back(), "selfupdate: sha256 MISMATCH manifest=" + upper(sha256Hex(original)).substr(0, 12) +
                                  " got=" + sha256Hex(original + "evil").substr(0, 12) + " — aborting");
}

TEST_F(SelfInstallTest, AManifestThatCouldSteerThePathIsRefusedWhole) {
    for (const char* build : {"422;touch x", "../x", "422/../../x", ""}) {
        // Refused like a manifest that does not decode: a fetch failure in
        // the system log, nothing in the operation log.
        mirelane::testing::SystemLogCapture systemLog;
        {
            std::lock_guard lock(mutex);
            manifest = release("1.0.1", build);
        }
        check();
        EXPECT_TRUE(diags().empty()) << build;
        EXPECT_EQ(systemLog.messages("manifest fetch failed: invalid version or build").size(), 1u) << build;
        EXPECT_EQ(published(), std::nullopt) << build;
        EXPECT_FALSE(std::filesystem::exists(UpdateChecker::installAttemptPath())) << build;
        EXPECT_TRUE(updateFiles().empty()) << build;
        EXPECT_TRUE(services.jobs().empty()) << build;
    }
}

TEST_F(SelfInstallTest, NothingChangesWhileAnUninstallIsRequested) {
    state->update([](DaemonState::Fields& f) { f.uninstallRequested = true; });
    check();
    EXPECT_EQ(diags(), (std::vector<std::string>{"update: skipped — uninstall in progress"}));
    EXPECT_EQ(published(), std::nullopt);
    EXPECT_TRUE(services.jobs().empty());
}

TEST_F(SelfInstallTest, OverlappingChecksSubmitOneJob) {
    std::vector<std::shared_future<std::optional<std::string>>> checks;
    for (int i = 0; i < 3; ++i) checks.push_back(checker->startCheck());
    for (auto& c : checks) c.wait();
    checker->waitForInstalls();
    EXPECT_EQ(services.jobs().size(), 1u);
    const auto lines = diags();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "selfupdate: installer submitted to launchd for build 422"), 1);
}

TEST_F(SelfInstallTest, ASubmissionTheServiceManagerRefusesIsLogged) {
    ASSERT_TRUE(files::makeDirectories(Paths::dbDir() / "sim").has_value());
    overwriteFile(Paths::dbDir() / "sim/services.json", R"({"submitError":"Input/output error"})");
    check();
    EXPECT_EQ(diags().back(), "selfupdate: launchctl submit FAILED for build 422");
    EXPECT_TRUE(services.jobs().empty());
}

// The installed Linux system: the verified package, saved as a Debian
// package file, is installed by apt in a transient unit outside the daemon.
TEST_F(SelfInstallTest, OnLinuxThePackageManagerInstallsTheVerifiedPackage) {
    struct Recording final : ProcessRunner {
        SysResult<ProcessResult> run(const ProcessRequest& request) override {
            std::lock_guard lock(mutex);
            calls.push_back(request.argv);
            ProcessResult result;
            result.exitStatus = 0;
            return result;
        }
        std::mutex mutex;
        std::vector<std::vector<std::string>> calls;
    } runner;
    LinuxServiceManager systemd(runner);
    checker = makeChecker(systemd);
    check();
    const auto package = UpdateChecker::updatesFolder() / "Mirelane-422.deb";
    EXPECT_EQ(files::readFile(package).value_or(""), packageBytes);
    EXPECT_EQ(updateFiles(), (std::vector<std::string>{"Mirelane-422.deb"}));
    // The transient unit runs the installer's command: apt-get install of
    // the package, every enabled unit started after it.
    const auto installer = systemd.installerCommand(package.string());
    ASSERT_TRUE(installer);
    EXPECT_NE(std::find(installer->begin(), installer->end(), package.string()), installer->end());
    std::vector<std::string> transient{"/usr/bin/systemd-run", "--unit=local.mirelane.mac.selfupdate",
                                       "--description=local.mirelane.mac.selfupdate", "--collect", "--no-block",
                                       "--quiet", "--"};
    transient.insert(transient.end(), installer->begin(), installer->end());
    std::lock_guard lock(runner.mutex);
    EXPECT_EQ(runner.calls,
              (std::vector<std::vector<std::string>>{
                  {"/usr/bin/systemctl", "stop", "--no-block", "local.mirelane.mac.selfupdate.service"}, transient}));
    checker.reset();
}

// A 256 MiB package, served from disk by Python's own http.server: it streams
// to the Updates folder, its digest is taken on the way and its signature
// checked from the file in pieces, so the daemon never holds it (it held the
// whole package, then a second copy for the signature check).
TEST_F(SelfInstallTest, ALargePackageIsNeverHeldInMemory) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    constexpr std::size_t kSize = 256u << 20;
    TempDir served;
    std::string sha, signature;
    {
        // The version's head, then zeros: a sparse file on the server's
        // side; signed once here.
        std::string bytes = simPackage("1.0.1+422", "");
        bytes.resize(kSize, '\0');
        sha = sha256Hex(bytes);
        signature = sign(bytes);
    }
    {
        std::ofstream(served.path() / "Mirelane.pkg") << simPackage("1.0.1+422", "");
        std::filesystem::resize_file(served.path() / "Mirelane.pkg", kSize);
    }
    ChildStandIn files;
    ASSERT_TRUE(files.startFileServer(served.path().string()))
        << files.firstLine();
    {
        std::lock_guard lock(mutex);
        manifest = release("1.0.1", "422");
        manifest["url"] = "http://127.0.0.1:" + std::to_string(files.port()) + "/Mirelane.pkg";
        manifest["sha256"] = sha;
        manifest["sizeBytes"] = kSize;
        manifest["signature"] = signature;
    }
    checker = std::make_unique<UpdateChecker>(
        *state, UpdateChecker::Options{.manifestURL = web.baseUrl() + "/downloads/latest.json",
                                       .fetchTimeout = 2000ms,
                                       .opLog = world.opLog.get(),
                                       .verifier = verifier.get(),
                                       .services = &services,
                                       .downloadTimeout = 60'000ms});
    ResidentPeak memory;
    check();
    memory.stop();
    expectGrowthBelow(memory, 100 * kMiB);
    const auto lines = diags();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "selfupdate: installer submitted to launchd for build 422"),
              lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_EQ(files::fileSize(UpdateChecker::updatesFolder() / "Mirelane-422.pkg"), kSize);
    EXPECT_EQ(updateFiles(), (std::vector<std::string>{"Mirelane-422.pkg"}));
}

// A download cut off with the daemon (a SIGTERM mid-transfer) leaves its
// temporary file; the next start removes it, and only it.
TEST_F(SelfInstallTest, UnfinishedDownloadsAreRemovedAtStart) {
    ASSERT_TRUE(files::makeDirectories(UpdateChecker::updatesFolder(), 0700).has_value());
    for (const char* name : {"ml-download-a1B2c3", "ml-download-Zz9y8x", "Mirelane-420.pkg", "ml-download-notmine",
                             "notes.txt"}) {
        ASSERT_TRUE(files::writeFileAtomically(UpdateChecker::updatesFolder() / name, "partial", 0600).has_value());
    }
    {
        std::lock_guard lock(mutex);
        manifestStatus = 404;  // the start's check installs nothing here
    }
    checker->start(std::chrono::seconds(21'600));
    EXPECT_EQ(updateFiles(), (std::vector<std::string>{"Mirelane-420.pkg", "ml-download-notmine", "notes.txt"}));
    const auto lines = diags();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "selfupdate: removed 2 unfinished download(s)"), lines.end())
        << ::testing::PrintToString(lines);
}

// A slow manifest host and a flood of check requests: one check runs, on a
// thread of its own, and every request made meanwhile joins it (each used
// to start a check of its own, and the server link's ran on the shared pool).
TEST_F(SelfInstallTest, ChecksAskedWhileOneRunsJoinIt) {
    {
        std::lock_guard lock(mutex);
        manifestDelay = 1500ms;
    }
    std::vector<std::shared_future<std::optional<std::string>>> checks;
    for (int i = 0; i < 40; ++i) checks.push_back(checker->startCheck());
    // The shared pool stays free while the check waits on the host.
    std::promise<void> ran;
    Dispatcher::shared().post([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(1000ms), std::future_status::ready);
    for (auto& c : checks) c.wait();
    checker->waitForInstalls();
    EXPECT_EQ(requestsFor("/downloads/latest.json"), 1u);
    EXPECT_EQ(services.jobs().size(), 1u);
    // Once it has ended, the next request starts a new check.
    checker->startCheck().wait();
    EXPECT_EQ(requestsFor("/downloads/latest.json"), 2u);
}

// A server raising the build number at every check while a slow download
// runs: one download at a time, and one package left on disk at the end
// (each newer build used to start a download of its own, all kept).
TEST_F(SelfInstallTest, OneDownloadAtATimeAndOnePackageKept) {
    std::atomic<int> running{0}, most{0};
    web.setHandler([this, &running, &most](const FakeHttpServer::Request& r) -> FakeHttpServer::Response {
        if (r.target == "/downloads/latest.json") {
            std::lock_guard lock(mutex);
            return {200, manifest.dump()};
        }
        if (!r.target.starts_with("/pkg/Mirelane-")) return {404, ""};
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(300ms);
        --running;
        return {200, buildPackage(r.target)};
    });
    for (int build = 422; build < 442; ++build) {
        {
            std::lock_guard lock(mutex);
            manifest = buildRelease(build);
        }
        checker->checkForUpdates();
    }
    checker->waitForInstalls();
    EXPECT_EQ(most.load(), 1);
    {
        std::lock_guard lock(mutex);
        manifest = buildRelease(450);
    }
    check();
    EXPECT_EQ(updateFiles(), (std::vector<std::string>{"Mirelane-450.pkg"}));
    const auto lines = diags();
    EXPECT_GE(std::count(lines.begin(), lines.end(), "update: skipped — a self-install is already running"), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "selfupdate: installer submitted to launchd for build 450");
}

// The signature covers the bytes, not the version: a real release served
// again under new build numbers, or an older one after a newer, is refused
// before any download, across checkers, and no older package is kept.
TEST_F(SelfInstallTest, APackageInstalledBeforeIsNeverInstalledAgain) {
    const json first = buildRelease(422);
    const json second = buildRelease(423);
    auto offer = [this](json m, int build) {
        m["build"] = std::to_string(build);
        std::lock_guard lock(mutex);
        manifest = std::move(m);
    };
    offer(first, 422);
    check();
    offer(second, 423);
    check();
    EXPECT_EQ(updateFiles(), (std::vector<std::string>{"Mirelane-423.pkg"}));
    // Both installs are over: the package manager has the later one.
    ASSERT_TRUE(files::makeDirectories(Paths::dbDir() / "sim").has_value());
    overwriteFile(Paths::dbDir() / "sim/services.json", R"({"installedVersion":"1.0.1+423"})");
    web.clearRequests();
    diags();
    for (int build = 424; build < 436; ++build) {
        offer(build % 2 ? first : second, build);
        if (build == 430) checker = std::make_unique<UpdateChecker>(*state, UpdateChecker::Options{
            .manifestURL = web.baseUrl() + "/downloads/latest.json", .fetchTimeout = 2000ms,
            .opLog = world.opLog.get(), .verifier = verifier.get(), .services = &services});
        check();
    }
    const auto lines = diags();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("selfupdate: package "); }),
              12);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "selfupdate: package " + second["sha256"].get<std::string>().substr(0, 12) +
                            " was installed before — refusing build 424"),
              lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "selfupdate: installer submitted to launchd for build 424"), 0);
    EXPECT_EQ(requestsFor("/pkg/"), 0u);
    EXPECT_EQ(updateFiles(), (std::vector<std::string>{"Mirelane-423.pkg"}));
    EXPECT_EQ(services.jobs().size(), 1u);
}

// Handed to the installer is not installed: a job that fails (a held apt
// lock, a dpkg error) recorded the package's digest as installed all the
// same, and the install route then refused, 409 "installed before", the
// release the app keeps offering. The failed attempt is not retried for
// that build, the release stays offered and the route installs it; the
// digest counts as installed once the package manager's installed version
// (or the running release) has reached the package's.
TEST_F(SelfInstallTest, AFailedInstallLeavesTheReleaseToInstallByHand) {
    const std::string digest = sha256Hex(packageBytes);
    check();
    ASSERT_EQ(services.jobs().size(), 1u);  // the sim's job installs nothing
    diags();
    EXPECT_EQ(UpdateChecker::installRefusal(digest), std::nullopt) << "handed over is not installed";
    check();
    EXPECT_EQ(diags().back(), "update: skipped — already attempted install for build 422 (loop guard)");
    EXPECT_EQ(services.jobs().size(), 1u);
    EXPECT_EQ(published(), "422");
    const UpdateRouteServices route{*state, *checker, *verifier, 5000ms, 5000ms};
    const auto byHand = handleUpdateInstall(route);
    EXPECT_EQ(byHand.status, 200) << byHand.body;

    // An installed version that has not reached the package's changes nothing.
    ASSERT_TRUE(files::makeDirectories(Paths::dbDir() / "sim").has_value());
    overwriteFile(Paths::dbDir() / "sim/services.json", R"({"installedVersion":"1.0.1+421"})");
    check();
    EXPECT_EQ(UpdateChecker::installRefusal(digest), std::nullopt);
    // Once it has, the package is installed, on every path.
    overwriteFile(Paths::dbDir() / "sim/services.json", R"({"installedVersion":"1.0.1+422"})");
    check();
    EXPECT_EQ(UpdateChecker::installRefusal(digest), "this package was installed before");
    EXPECT_EQ(handleUpdateInstall(route).status, 409);
    // And across a restart of the daemon, with the record kept.
    checker = makeChecker(services);
    EXPECT_EQ(UpdateChecker::installRefusal(digest), "this package was installed before");
}

// The installed-digests file is read line by line whatever its line ends; a
// file that cannot be read, or is larger than any this system writes,
// refuses installs (it was ignored whole, and then every package passed).
TEST_F(SelfInstallTest, TheInstalledDigestsDecideWhateverTheirLineEnds) {
    const std::string digest = sha256Hex(packageBytes);
    const std::string other(64, 'a');
    const auto file = Paths::appSupport() / "update-installed-digests.txt";
    struct Case {
        const char* what;
        std::function<void()> write;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"no file", [&] { std::filesystem::remove(file); }, true},
        {"other digests", [&] { overwriteFile(file, other + "\n"); }, true},
        {"the digest, LF", [&] { overwriteFile(file, other + "\n" + digest + "\n"); }, false},
        {"the digest, CRLF", [&] { overwriteFile(file, other + "\r\n" + digest + "\r\n"); }, false},
        {"the digest, upper case", [&] { overwriteFile(file, upper(digest) + "\r\n"); }, false},
        {"oversized", [&] {
             std::string text;
             while (text.size() < 100'000) text += other + "\n";
             overwriteFile(file, text);
         }, false},
        {"unreadable", [&] { std::filesystem::create_directories(file); }, false},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        std::filesystem::remove_all(file, ec);
        std::filesystem::remove_all(UpdateChecker::updatesFolder(), ec);
        std::filesystem::remove(Paths::appSupport() / "update-pending-installs.txt", ec);
        UpdateChecker::writeInstallAttempt(std::nullopt);
        c.write();
        diags();
        check();
        const auto lines = diags();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "selfupdate: installer submitted to launchd for build 422"),
                  c.installed ? 1 : 0)
            << c.what;
        std::filesystem::remove_all(file, ec);
    }
}

// On Linux the packages are Debian package files: one left from an earlier
// install goes when the next one comes, and once the running release is the
// newest none is kept (every .deb stayed: only .pkg names were removed).
TEST_F(SelfInstallTest, OnLinuxNoDebianPackageIsKeptOnceInstalled) {
    struct Recording final : ProcessRunner {
        SysResult<ProcessResult> run(const ProcessRequest&) override {
            ProcessResult result;
            result.exitStatus = 0;
            return result;
        }
    } runner;
    LinuxServiceManager systemd(runner);
    checker = makeChecker(systemd);
    ASSERT_TRUE(files::makeDirectories(UpdateChecker::updatesFolder(), 0700).has_value());
    overwriteFile(UpdateChecker::updatesFolder() / "Mirelane-400.deb", "an earlier package");
    check();
    EXPECT_EQ(updateFiles(), (std::vector<std::string>{"Mirelane-422.deb"}));
    {
        std::lock_guard lock(mutex);
        manifest = release("1.0.1", "421");  // the running release: the install is over
    }
    check();
    EXPECT_EQ(updateFiles(), (std::vector<std::string>{}));
    checker.reset();
}

// The signature covers the package's bytes, not the manifest's version or
// build: a validly signed older release offered as a newer build is refused
// by the version the package carries inside itself, on the simulated
// platform's packages and on real Debian package files alike (it was
// installed: a server could take the machine back to any older release).
TEST_F(SelfInstallTest, APackageWhoseOwnVersionIsNotNewerIsRefused) {
    struct Recording final : ProcessRunner {
        SysResult<ProcessResult> run(const ProcessRequest& request) override {
            std::lock_guard lock(mutex);
            if (!request.argv.empty() && request.argv[0] == "/usr/bin/systemd-run") ++submitted;
            ProcessResult result;
            result.exitStatus = 0;
            return result;
        }
        int count() {
            std::lock_guard lock(mutex);
            return submitted;
        }
        std::mutex mutex;
        int submitted = 0;
    } runner;
    LinuxServiceManager systemd(runner);
    VersionedPackages packages(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
    using Case = VersionedPackages::Case;
    // The running release is 1.0.1+421; every manifest offers build 422.
    const std::vector<Case> cases = {
        {false, "1.0.0+999", false}, {false, "1.0.1+420", false}, {false, "1.0.1+421", false},
        {false, "1.0.1+422", true},  {false, "2.0+1", true},      {false, nullptr, false},
        {false, "1.x+422", false},   {true, "1.0.0+999", false},  {true, "1.0.1+420", false},
        {true, "1.0.1+421", false},  {true, "1.0.1+422", true},   {true, "1.0.2~rc1+1", true},
        {true, nullptr, false},
    };
    for (const Case& c : cases) {
        const std::string what = VersionedPackages::name(c);
        const std::string bytes = packages.bytes(c, std::string(5'000, 'p'));
        ASSERT_FALSE(bytes.empty()) << what;
        std::error_code ec;
        std::filesystem::remove_all(UpdateChecker::updatesFolder(), ec);
        std::filesystem::remove(Paths::appSupport() / "update-installed-digests.txt", ec);
        std::filesystem::remove(Paths::appSupport() / "update-pending-installs.txt", ec);  // each case a machine of its own
        UpdateChecker::writeInstallAttempt(std::nullopt);
        {
            std::lock_guard lock(mutex);
            packageBytes = bytes;
            manifest = release("1.0.1", "422");
        }
        services.removeJob(UpdateChecker::kSelfUpdateLabel);
        const int debJobs = runner.count();
        checker = std::make_unique<UpdateChecker>(
            *state, UpdateChecker::Options{.manifestURL = web.baseUrl() + "/downloads/latest.json",
                                           .fetchTimeout = 2000ms,
                                           .opLog = world.opLog.get(),
                                           .verifier = c.deb ? static_cast<PackageVerifier*>(&packages.debian()) : verifier.get(),
                                           .services = c.deb ? static_cast<ServiceManager*>(&systemd) : &services,
                                           .downloadTimeout = 5000ms});
        diags();
        check();
        checker.reset();
        const auto lines = diags();
        const int jobs = c.deb ? runner.count() - debJobs : static_cast<int>(services.jobs().size());
        EXPECT_EQ(jobs, c.accepted ? 1 : 0) << what << ": " << ::testing::PrintToString(lines);
        if (c.accepted) continue;
        EXPECT_TRUE(updateFiles().empty()) << what;
        ASSERT_FALSE(lines.empty()) << what;
        const std::string& last = lines.back();
        EXPECT_TRUE(last.starts_with("selfupdate: the package's own version ")) << what << ": " << last;
        EXPECT_TRUE(last.ends_with(" — refusing build 422")) << what << ": " << last;
        if (c.version && std::string_view(c.version).find('x') == std::string_view::npos) {
            EXPECT_EQ(last, "selfupdate: the package's own version " + std::string(c.version) +
                                " is not newer than the running 1.0.1+421 — refusing build 422")
                << what;
        }
    }
}

// A release is handed to the installer once. A package handed over whose
// install no installed version has confirmed (the simulated job installs
// nothing, as an install that fails or a version never reached) counts as
// handed over: served again under new build numbers it is not downloaded
// or handed over again, after a restart too; other bytes carrying the same
// version of their own are not handed over either. (Each build number
// downloaded it and ran the installer again, restarting the filter and
// the guard each time.)
TEST_F(SelfInstallTest, APendingPackageIsHandedToTheInstallerOnce) {
    const std::string never = simPackage("99.0.0+1", std::string(30'000, 'n'));
    const std::string sameVersion = simPackage("99.0.0+1", std::string(30'000, 'm'));
    auto offer = [&](const std::string& bytes, int build) {
        std::lock_guard lock(mutex);
        packageBytes = bytes;
        manifest = release("1.0.1", std::to_string(build));
    };
    auto submissions = [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("selfupdate: installer submitted"); });
    };
    offer(never, 422);
    check();
    ASSERT_EQ(submissions(diags()), 1);
    web.clearRequests();
    const std::string cut = sha256Hex(never).substr(0, 12);
    for (int build = 423; build <= 426; ++build) {
        SCOPED_TRACE(build);
        if (build == 425) checker = makeChecker(services);  // a restart of the daemon
        offer(never, build);
        check();
        const auto lines = diags();
        EXPECT_EQ(submissions(lines), 0) << ::testing::PrintToString(lines);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "selfupdate: package " + cut +
                                " was handed to the installer before and is not installed yet — refusing build " +
                                std::to_string(build)),
                  lines.end())
            << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(requestsFor("/pkg/"), 0u) << "not downloaded again";
    for (int build = 427; build <= 428; ++build) {
        SCOPED_TRACE(build);
        if (build == 428) checker = makeChecker(services);
        offer(sameVersion, build);
        check();
        const auto lines = diags();
        EXPECT_EQ(submissions(lines), 0) << ::testing::PrintToString(lines);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "selfupdate: the package's own version 99.0.0+1 was handed to the installer before "
                                "and is not installed yet — refusing build " + std::to_string(build));
    }
    EXPECT_EQ(services.jobs().size(), 1u);
}

// POST /update/check needs no proof: a local user's check (the child's, or
// any account's) reads the manifest and offers the release but starts no
// install; the product's own (root's) check does.
TEST_F(SelfInstallTest, ALocalUsersCheckStartsNoInstall) {
    const UpdateRouteServices route{*state, *checker, *verifier, 5000ms, 5000ms};
    struct Case {
        const char* who;
        std::optional<PeerCredentials> peer;
        bool installs;
    };
    const std::vector<Case> cases = {
        {"a local user", PeerCredentials{65534, 4242}, false},
        {"a caller the kernel would not name", std::nullopt, false},
        {"root", PeerCredentials{0, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        HTTPRequest request;
        request.method = "POST";
        request.path = "/update/check";
        request.peer = c.peer;
        const HTTPResponse reply = handleUpdateCheck(route, request);
        EXPECT_EQ(reply.status, 200) << reply.body;
        checker->waitForInstalls();
        EXPECT_EQ(published(), "422") << "the release is offered";
        const auto lines = diags();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "selfupdate: installer submitted to launchd for build 422"),
                  c.installs ? 1 : 0)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(services.jobs().size(), c.installs ? 1u : 0u);
        EXPECT_EQ(requestsFor("/pkg/"), c.installs ? 1u : 0u);
    }
}

// A local user asking for checks over and over cannot keep the daemon's own
// check from installing: it never joins theirs (one joined, and installed
// nothing), while theirs join the daemon's.
TEST_F(SelfInstallTest, TheDaemonsCheckNeverJoinsALocalUsersCheck) {
    {
        std::lock_guard lock(mutex);
        manifestDelay = 300ms;
    }
    auto local = checker->startCheck(false);
    auto own = checker->startCheck(true);
    auto localAgain = checker->startCheck(false);
    for (auto* check : {&local, &own, &localAgain}) check->wait();
    checker->waitForInstalls();
    EXPECT_EQ(services.jobs().size(), 1u);
    const auto lines = diags();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "selfupdate: installer submitted to launchd for build 422"), 1);
    EXPECT_EQ(requestsFor("/downloads/latest.json"), 2u) << "the second local check joined the daemon's";
}
