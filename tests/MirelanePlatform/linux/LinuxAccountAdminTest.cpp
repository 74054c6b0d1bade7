#include <gtest/gtest.h>

#include <mutex>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxAccountAdmin.h"

using namespace mirelane;

namespace {

// Records every request and answers from a script.
class RecordingRunner final : public ProcessRunner {
public:
    SysResult<ProcessResult> run(const ProcessRequest& request) override {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        if (failLaunch) return std::unexpected(SysError{2, "spawn " + request.argv[0]});
        ProcessResult r = next;
        r.exitStatus = request.argv[0].ends_with(failingTool) ? failingStatus : 0;
        if (r.exitStatus != 0) r.standardError = failingError;
        return r;
    }
    std::mutex mutex;
    std::vector<ProcessRequest> requests;
    ProcessResult next;
    bool failLaunch = false;
    std::string failingTool = "<none>";
    int failingStatus = 0;
    std::string failingError;
};

}  // namespace

TEST(LinuxAccountAdmin, PassesThePasswordOnStandardInputOnly) {
    RecordingRunner runner;
    LinuxAccountAdmin admin(runner);
    const std::string password = "s3cret pass";
    ASSERT_TRUE(admin.create({"mum", "Mum Example", password, true}).has_value());
    ASSERT_EQ(runner.requests.size(), 3u);
    EXPECT_EQ(runner.requests[0].argv,
              (std::vector<std::string>{"/usr/sbin/useradd", "-m", "-c", "Mum Example", "--", "mum"}));
    EXPECT_EQ(runner.requests[1].argv, (std::vector<std::string>{"/usr/sbin/chpasswd"}));
    EXPECT_EQ(runner.requests[1].stdinData, "mum:" + password + "\n");
    EXPECT_EQ(runner.requests[2].argv,
              (std::vector<std::string>{"/usr/sbin/usermod", "-a", "-G", "sudo", "--", "mum"}));
    for (const auto& request : runner.requests) {
        for (const auto& arg : request.argv) EXPECT_EQ(arg.find(password), std::string::npos) << arg;
    }
}

TEST(LinuxAccountAdmin, ReportsTheToolsOwnErrors) {
    RecordingRunner runner;
    LinuxAccountAdmin admin(runner);
    runner.failingTool = "chpasswd";
    runner.failingStatus = 1;
    runner.failingError = "chpasswd: (user kid) pam_chauthtok() failed\n";
    EXPECT_EQ(admin.create({"kid", "Kid", "abcd", false}).error(), "chpasswd: chpasswd: (user kid) pam_chauthtok() failed");
    runner.failingTool = "gpasswd";
    runner.failingError = "";
    runner.failingStatus = 3;
    EXPECT_EQ(admin.demote("kid").error(), "gpasswd exited with status 3.");
    runner.failLaunch = true;
    EXPECT_EQ(admin.demote("kid").error().rfind("gpasswd failed to launch: spawn /usr/bin/gpasswd", 0), 0u);
    EXPECT_FALSE(admin.exists("kid"));
    EXPECT_EQ(admin.admins(), std::nullopt);
}

TEST(LinuxAccountAdmin, ReadsTheAdministratorsFromTheGroup) {
    RecordingRunner runner;
    LinuxAccountAdmin admin(runner);
    runner.next.standardOutput = "sudo:x:27:amy,ben\n";
    EXPECT_EQ(admin.admins(), (std::vector<std::string>{"amy", "ben"}));
    runner.next.standardOutput = "sudo:x:27:\n";
    EXPECT_EQ(admin.admins(), std::vector<std::string>{});
    EXPECT_TRUE(admin.exists("amy"));
    EXPECT_EQ(runner.requests.back().argv, (std::vector<std::string>{"/usr/bin/getent", "passwd", "--", "amy"}));
}
