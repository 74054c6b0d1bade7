// The app opened in a user's session (the transient unit's command line, with
// the launcher the bundle's name calls for as its own arguments), and whether
// the daemon's unit is installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxServiceManager.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

class RecordingRunner final : public ProcessRunner {
public:
    SysResult<ProcessResult> run(const ProcessRequest& request) override {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        ProcessResult result;
        result.exitStatus = 0;
        return result;
    }
    std::mutex mutex;
    std::vector<ProcessRequest> requests;
};

TEST(LinuxServiceManager, OpensChromeByItsCommandAndTheAppByItsBundleProgram) {
    if (!Paths::userName(::getuid())) GTEST_SKIP() << "this user has no account name to start a session unit for";
    const std::string name = *Paths::userName(::getuid());
    struct Case {
        std::string appPath;
        std::string program;
    };
    const std::vector<Case> cases = {
        {"/Applications/Google Chrome.app", "/usr/bin/google-chrome"},
        {"/tmp/root x/Applications/Google Chrome.app", "/usr/bin/google-chrome"},
        {"/Applications/Mirelane.app", "/Applications/Mirelane.app/Contents/MacOS/Mirelane"},
        // A name that only contains Chrome's is not Chrome.
        {"/Applications/Google Chrome.app; rm -rf", "/Applications/Google Chrome.app; rm -rf/Contents/MacOS/Mirelane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appPath);
        RecordingRunner runner;
        LinuxServiceManager services(runner);
        ASSERT_TRUE(services.openAppAsUser(::getuid(), c.appPath));
        ASSERT_EQ(runner.requests.size(), 1u);
        EXPECT_EQ(runner.requests[0].argv,
                  (std::vector<std::string>{"/usr/bin/systemd-run", "--user", "--machine=" + name + "@.host",
                                            "--no-block", "--collect", "--quiet", "--", c.program}));
    }
}

TEST(LinuxServiceManager, TheDaemonIsInstalledWhenAnyUnitFolderHoldsItsUnitFile) {
    testing::TempDir work;
    const auto etc = work.path() / "etc";
    const auto lib = work.path() / "lib";
    std::filesystem::create_directories(etc);
    std::filesystem::create_directories(lib);
    LinuxServiceManager services(ProcessRunner::shared(), {etc, lib});
    EXPECT_FALSE(services.isDaemonInstalled());

    // Another unit is not the daemon's.
    testing::overwriteFile(lib / "other.service", "[Service]\n");
    EXPECT_FALSE(services.isDaemonInstalled());

    // In the last folder, and as a link from the first (as "systemctl link" leaves it).
    testing::overwriteFile(lib / "mirelaned.service", "[Service]\nExecStart=/usr/sbin/mirelaned\n");
    EXPECT_TRUE(services.isDaemonInstalled());
    std::filesystem::rename(lib / "mirelaned.service", lib / "kept.service");
    EXPECT_FALSE(services.isDaemonInstalled());
    std::filesystem::create_symlink(lib / "kept.service", etc / "mirelaned.service");
    EXPECT_TRUE(services.isDaemonInstalled());
    // A dangling link is no unit.
    std::filesystem::remove(lib / "kept.service");
    EXPECT_FALSE(services.isDaemonInstalled());
}

TEST(LinuxServiceManager, LooksInTheSystemUnitFoldersAdministratorsFirst) {
    const auto folders = LinuxServiceManager::standardUnitFolders();
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.front(), "/etc/systemd/system");
    EXPECT_NE(std::find(folders.begin(), folders.end(), "/usr/lib/systemd/system"), folders.end());
}

}  // namespace
}  // namespace mirelane
