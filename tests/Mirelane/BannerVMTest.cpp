// The update banner without widgets: its texts, the button by phase, which
// package paths it agrees to open, and Install against the real daemon with
// no release and against a stand-in that answers a package path.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DaemonTestSupport.h"
#include "Mirelane/viewmodels/mainwindow/BannerVM.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimWorkspace.h"
#include "support/DaemonProcess.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using Phase = BannerVM::Phase;

AvailableUpdate release(std::int64_t bytes = 52'400'000) {
    AvailableUpdate update;
    update.version = "1.2.0";
    update.build = "512";
    update.url = "https://127.0.0.1/Mirelane-1.2.0.pkg";
    update.sizeBytes = bytes;
    return update;
}

TEST(BannerTexts, SizeInDecimalMegabytesWithOneDigit) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {52'400'000, "52.4"}, {0, "0.0"}, {1'049'999, "1.0"}, {1'050'001, "1.1"}, {123'456'789, "123.5"}, {999'999'999'999, "1000000.0"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(BannerVM::megabytes(bytes), text) << bytes;
    EXPECT_EQ(BannerVM::sizeText(52'400'000), "Click Install to download (52.4 MB) and run the Installer.");
    EXPECT_EQ(BannerVM::title(release()), "Update available \u2014 1.2.0 (build 512)");
}

TEST(BannerTexts, ButtonFollowsThePhase) {
    struct Case {
        Phase phase;
        const char* label;
        bool enabled;
        bool spinner;
    };
    const Case cases[] = {
        {Phase::idle, "Install", true, false},
        {Phase::downloading, "Downloading\u2026", false, true},
        {Phase::openingInstaller, "Opening Installer\u2026", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BannerVM::buttonLabel(c.phase), c.label);
        EXPECT_EQ(BannerVM::buttonEnabled(c.phase), c.enabled);
        EXPECT_EQ(BannerVM::showsSpinner(c.phase), c.spinner);
    }
}

TEST(BannerPackagePath, OnlyARegularPackageInsideTheCache) {
    testing::TempDir dir;
    const auto cache = dir.path() / "updates";
    std::filesystem::create_directories(cache / "folder.pkg");
    std::filesystem::create_directories(dir.path() / "updates-other");
    testing::overwriteFile(cache / "Mirelane-1.2.0.pkg", "xar!");
    testing::overwriteFile(cache / "notes.txt", "text");
    testing::overwriteFile(dir.path() / "outside.pkg", "xar!");
    testing::overwriteFile(dir.path() / "updates-other" / "Mirelane.pkg", "xar!");
    std::filesystem::create_symlink(dir.path() / "outside.pkg", cache / "link.pkg");
    std::filesystem::create_symlink(cache / "Mirelane-1.2.0.pkg", dir.path() / "into-cache.pkg");
    const std::pair<std::filesystem::path, bool> cases[] = {
        {cache / "Mirelane-1.2.0.pkg", true},
        {dir.path() / "into-cache.pkg", true},  // its real path is in the cache
        {cache / "sub" / ".." / "Mirelane-1.2.0.pkg", false},  // no such folder to go through
        {cache / ".." / "outside.pkg", false},
        {cache / "link.pkg", false},
        {cache / "folder.pkg", false},
        {cache / "notes.txt", false},
        {cache / "missing.pkg", false},
        {dir.path() / "updates-other" / "Mirelane.pkg", false},
        {"Mirelane-1.2.0.pkg", false},
        {cache, false},
    };
    for (const auto& [path, allowed] : cases) EXPECT_EQ(BannerVM::isCachedPackage(path, cache), allowed) << path;
    EXPECT_FALSE(BannerVM::isCachedPackage(cache / "Mirelane-1.2.0.pkg", dir.path() / "no-cache"));
}

class BannerVMTest : public ::testing::Test, public testing::DaemonStubFixture {
protected:
    SimWorkspace workspace;
    std::unique_ptr<BannerVM> banner;
    std::filesystem::path cache = Paths::under("/Library/Caches/Mirelane/updates");

    void SetUp() override {
        BannerVM::Environment environment;
        environment.daemonClient = &client();
        environment.workspace = &workspace;
        banner = std::make_unique<BannerVM>(release(), environment);
    }
    void TearDown() override {
        queue.sync([this] { banner.reset(); });
    }
    template <class Work>
    auto onMain(Work work) {
        decltype(work()) result;
        queue.sync([&] { result = work(); });
        return result;
    }
    Phase phase() {
        return onMain([&] { return banner->phase(); });
    }
    // The sim's lines without their time stamps.
    std::string workspaceLog() {
        std::string out;
        const std::string text = testing::fileContents(simcontrol::logPath("workspace"));
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find('\n', at);
            const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            const auto space = line.find(' ');
            out += (space == std::string::npos ? line : line.substr(space + 1)) + "\n";
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }
    void serveInstall(const std::string& path) {
        serve(testing::httpReply("200 OK", R"({"success":true,"path":")" + path + R"(","sizeBytes":4})"));
    }
};

TEST_F(BannerVMTest, PackageInTheCacheIsOpenedAndTheButtonStaysDisabled) {
    std::filesystem::create_directories(cache);
    const auto package = cache / "Mirelane-1.2.0.pkg";
    testing::overwriteFile(package, "xar!");
    serveInstall(package.string());
    queue.sync([&] { banner->install(); });
    ASSERT_TRUE(testing::waitUntil([&] { return phase() == Phase::openingInstaller; }, 20s));
    EXPECT_TRUE(onMain([&] { return !banner->errorMessage().has_value(); }));
    EXPECT_FALSE(BannerVM::buttonEnabled(phase()));
    EXPECT_EQ(workspaceLog(), "openFile " + package.string() + "\n");
    EXPECT_NE(onlyRequest().find("POST /update/install HTTP/1.1\r\n"), std::string::npos);
    // Pressing again does nothing: the banner stays as it is for good.
    queue.sync([&] { banner->install(); });
    EXPECT_EQ(phase(), Phase::openingInstaller);
    EXPECT_EQ(stub->requests().size(), 1u);
}

TEST_F(BannerVMTest, PackageOutsideTheCacheOpensNothing) {
    testing::TempDir elsewhere;
    const auto package = elsewhere.path() / "Mirelane-1.2.0.pkg";
    testing::overwriteFile(package, "xar!");
    serveInstall(package.string());
    queue.sync([&] { banner->install(); });
    ASSERT_TRUE(testing::waitUntil([&] { return onMain([&] { return banner->errorMessage().has_value(); }); }, 20s));
    EXPECT_EQ(phase(), Phase::idle);
    EXPECT_EQ(onMain([&] { return banner->detail(); }), "Couldn't download update: unexpected package path");
    EXPECT_TRUE(onMain([&] { return banner->detailIsError(); }));
    EXPECT_FALSE(std::filesystem::exists(simcontrol::logPath("workspace")));
}

TEST_F(BannerVMTest, FailureShowsTheErrorAndANewInstallClearsIt) {
    serve(testing::httpReply("500 Internal Server Error", R"({"error":"download failed: checksum mismatch"})"));
    EXPECT_EQ(onMain([&] { return banner->detail(); }),
              "Click Install to download (52.4 MB) and run the Installer.");
    queue.sync([&] {
        banner->install();
        EXPECT_EQ(banner->phase(), Phase::downloading);
        EXPECT_EQ(BannerVM::buttonLabel(banner->phase()), "Downloading\u2026");
    });
    ASSERT_TRUE(testing::waitUntil([&] { return phase() == Phase::idle; }, 20s));
    EXPECT_EQ(onMain([&] { return banner->detail(); }),
              "Couldn't download update: Daemon error (500): download failed: checksum mismatch");
    // A reply without success and a path.
    serve(testing::httpReply("200 OK", R"({"success":false})"));
    queue.sync([&] {
        banner->install();
        EXPECT_FALSE(banner->errorMessage().has_value());
        EXPECT_FALSE(banner->detailIsError());
    });
    ASSERT_TRUE(testing::waitUntil([&] { return phase() == Phase::idle; }, 20s));
    EXPECT_EQ(onMain([&] { return banner->detail(); }), "Couldn't download update: Daemon error (500): download failed");
    EXPECT_FALSE(std::filesystem::exists(simcontrol::logPath("workspace")));
}

#if defined(MIRELANED_BINARY)
TEST_F(BannerVMTest, RealDaemonWithoutAReleaseRefusesAndInstallIsOfferedAgain) {
    stub.reset();
    testing::TempDir logs;
    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), logs.path() / "daemon.err");
    ASSERT_TRUE(testing::waitUntil(
        [&] {
            return DaemonClient::sendBlocking(Paths::daemonSocket(), "GET", "/status", std::nullopt, std::nullopt, 2)
                .has_value();
        },
        15s))
        << daemon.errorOutput();
    queue.sync([&] { banner->install(); });
    ASSERT_TRUE(testing::waitUntil([&] { return phase() == Phase::idle; }, 20s));
    EXPECT_EQ(onMain([&] { return banner->detail(); }),
              "Couldn't download update: Daemon error (409): no update available");
    EXPECT_TRUE(BannerVM::buttonEnabled(phase()));
    daemon.terminate();
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.errorOutput();
}
#endif

}  // namespace
}  // namespace mirelane
