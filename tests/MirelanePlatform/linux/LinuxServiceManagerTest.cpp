// The app opened in a user's session: the transient unit's command line,
// with the launcher the bundle's name calls for as its own arguments.

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxServiceManager.h"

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

}  // namespace
}  // namespace mirelane
