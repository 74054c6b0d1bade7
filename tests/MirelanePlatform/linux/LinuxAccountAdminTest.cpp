#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxAccountAdmin.h"
#include "support/TempRoot.h"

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

namespace {

// The names a dscl-style "-list /Users" answer holds, in order.
std::vector<std::string> listedNames(AccountAdmin& accounts) {
    const DirectoryToolRun run = accounts.directoryTool({".", "-list", "/Users"});
    EXPECT_EQ(run.exitStatus, 0);
    std::vector<std::string> names;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

}  // namespace

// A Debian machine's accounts: services with shells that end the session
// (sync), database accounts with real shells below the people's range,
// "nobody" above it, and people.
TEST(LinuxAccountAdmin, ListsOnlyPeoplesAccounts) {
    mirelane::testing::TempRoot root;
    std::filesystem::create_directories(root.path() / "etc");
    mirelane::testing::overwriteFile(root.path() / "etc/shells",
                           "# /etc/shells: valid login shells\n/bin/sh\n/usr/bin/sh\n/bin/bash\n/usr/bin/bash\n"
                           "/usr/bin/zsh\n");
    const std::string passwd =
        "root:x:0:0:root:/root:/bin/bash\n"
        "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
        "sync:x:4:65534:sync:/bin:/bin/sync\n"
        "postgres:x:114:122:PostgreSQL administrator,,,:/var/lib/postgresql:/bin/bash\n"
        "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
        "mum:x:1000:1000:Mum Example,,,:/home/mum:/bin/bash\n"
        "emma:x:1001:1001:Emma:/home/emma:/usr/bin/zsh\n"
        "far:x:60001:60001:Far Away:/home/far:/bin/bash\n"
        "edge:x:60000:60000:Edge:/home/edge:/bin/sh\n"
        "locked:x:1002:1002:Locked Out:/home/locked:/usr/sbin/nologin\n"
        "oddshell:x:1003:1003:Odd:/home/odd:/opt/unlisted/shell\n";
    mirelane::testing::overwriteFile(root.path() / "passwd", passwd);
    RecordingRunner runner;
    LinuxAccountAdmin admin(runner, root.path() / "passwd");

    // login.defs missing: Debian's defaults, 1000..60000.
    EXPECT_EQ(listedNames(admin), (std::vector<std::string>{"mum", "emma", "edge"}));
    const DirectoryToolRun shell = admin.directoryTool({".", "-read", "/Users/emma", "UserShell"});
    EXPECT_EQ(shell.output, "UserShell: /usr/bin/zsh\n");
    EXPECT_NE(admin.directoryTool({".", "-read", "/Users/sync", "UserShell"}).exitStatus, 0);

    // The machine's own range, with the comments and spacing the file has.
    mirelane::testing::overwriteFile(root.path() / "etc/login.defs",
                           "#\n# Min/max values for automatic uid selection in useradd\n#\nUID_MIN\t\t\t 1001\n"
                           "UID_MAX  60001\n#UID_MAX 1\nSYS_UID_MIN 100\n");
    EXPECT_EQ(listedNames(admin), (std::vector<std::string>{"emma", "far", "edge"}));
}

TEST(LinuxAccountAdmin, PeopleFilterJudgesRangeAndShell) {
    LinuxAccountAdmin::PeopleFilter filter;  // 1000..60000
    filter.shells = std::set<std::string, std::less<>>{"/bin/bash", "/usr/bin/fish", "/bin/sync", "/usr/sbin/nologin"};
    struct Case {
        uid_t uid;
        const char* shell;
        bool person;
    };
    const Case cases[] = {
        {1000, "/bin/bash", true},      {60000, "/usr/bin/fish", true},     {999, "/bin/bash", false},
        {60001, "/bin/bash", false},    {65534, "/bin/bash", false},        {0, "/bin/bash", false},
        {1000, "/bin/zsh", false},      {1000, "/bin/sync", false},         {1000, "/usr/sbin/nologin", false},
        {1000, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(filter.admits(c.uid, c.shell), c.person) << c.uid << " " << c.shell;
    // No shells file: any shell but one that refuses a session.
    filter.shells.reset();
    EXPECT_TRUE(filter.admits(1000, "/bin/zsh"));
    for (const char* refusing : {"/bin/false", "/usr/bin/false", "/usr/sbin/nologin", "/sbin/nologin", "/bin/sync"})
        EXPECT_FALSE(filter.admits(1000, refusing)) << refusing;
}
