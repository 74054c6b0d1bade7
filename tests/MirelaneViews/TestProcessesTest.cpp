// What a test starts ends with it: a daemon and an X server started by a
// test process that dies without running its destructors (a crash, an abort)
// do not outlive it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <string>

#include "XvfbServer.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

constexpr const char* kHolderMark = "MIRELANE_TEST_PROCESS_HOLDER";

// Whether `pid` has ended (gone, or a zombie no one has reaped yet).
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The holder: starts a long-running program and an X server, says their
// process ids, and aborts.
TEST(TestProcesses, HolderThatAborts) {
    if (!std::getenv(kHolderMark)) GTEST_SKIP() << "started by TestProcesses.WhatADyingTestStartedEndsWithIt";
    testing::TempRoot root;
    testing::DaemonProcess daemon(testing::ProgramLaunch{.binary = "/bin/sleep",
                                                         .root = root.path(),
                                                         .errorFile = root.path() / "sleep.err",
                                                         .outputFile = root.path() / "sleep.out",
                                                         .args = {"300"},
                                                         .env = {},
                                                         .umask = std::nullopt});
    std::printf("daemon %d\n", static_cast<int>(daemon.pid()));
    if (testing::haveXvfb()) {
        auto* x = new testing::Xvfb();
        if (!x->display().empty()) std::printf("xserver %d\n", static_cast<int>(x->pid()));
    }
    std::fflush(stdout);
    std::abort();
}

TEST(TestProcesses, WhatADyingTestStartedEndsWithIt) {
    // The holder is waited for by itself: nothing here holds a pipe its
    // children inherit or ends its process group, as a shell or ctest would not.
    testing::TempDir work;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string output = (work.path() / "holder.out").string();
    std::vector<std::string> args = {self, "--gtest_filter=TestProcesses.HolderThatAborts"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {std::string(kHolderMark) + "=1"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    pid_t holder = -1;
    const int spawned = posix_spawn(&holder, self.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the holder was meant to abort";
    const std::string said = testing::fileContents(output);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(said, m, std::regex(R"(daemon (\d+))"))) << said;
    const pid_t daemon = std::stoi(m[1]);
    EXPECT_TRUE(testing::waitFor([&] { return ended(daemon); }, std::chrono::seconds(10))) << "daemon " << daemon;
    if (!ended(daemon)) ::kill(daemon, SIGKILL);
    if (std::regex_search(said, m, std::regex(R"(xserver (\d+))"))) {
        const pid_t server = std::stoi(m[1]);
        EXPECT_TRUE(testing::waitFor([&] { return ended(server); }, std::chrono::seconds(10))) << "Xvfb " << server;
        if (!ended(server)) ::kill(server, SIGKILL);
    }
}

}  // namespace
}  // namespace mirelane
