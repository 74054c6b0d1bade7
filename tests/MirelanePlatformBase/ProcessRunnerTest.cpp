#include <gtest/gtest.h>

#include <chrono>

#include "MirelanePlatform/base/ProcessRunner.h"

using namespace mirelane;
using namespace std::chrono_literals;

TEST(ProcessRunner, ReturnsExitStatusAndBothStreams) {
    auto r = ProcessRunner::shared().run({{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitStatus, 3);
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->standardOutput, "out\n");
    EXPECT_EQ(r->standardError, "err\n");
}

TEST(ProcessRunner, ArgumentsAreNotInterpretedByAShell) {
    auto r = ProcessRunner::shared().run({{"echo", "$(id)", ";", "rm -rf /"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->standardOutput, "$(id) ; rm -rf /\n");
}

TEST(ProcessRunner, FeedsStandardInputAndDrainsLargeOutputWhileRunning) {
    std::string input(1 << 20, 'a');
    ProcessRequest req{{"cat"}};
    req.stdinData = input;
    auto r = ProcessRunner::shared().run(req);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->succeeded());
    EXPECT_EQ(r->standardOutput.size(), input.size());
}

// A child that stops reading its input and exits must not take this process
// down with SIGPIPE; the remaining input is dropped. (Before the fix the test
// binary died here within a few runs.)
TEST(ProcessRunner, ChildClosingItsInputEarlyDoesNotKillTheCaller) {
    const std::string input(8 << 20, 'x');
    for (int run = 0; run < 10; ++run) {
        ProcessRequest req{{"head", "-c", "300000"}};
        req.stdinData = input;
        auto r = ProcessRunner::shared().run(req);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->succeeded());
        EXPECT_EQ(r->standardOutput.size(), 300000u);
    }
}

TEST(ProcessRunner, TimeOutKillsTheWholeProcessGroup) {
    ProcessRequest req{{"/bin/sh", "-c", "sleep 30 & sleep 30; echo never"}};
    req.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto r = ProcessRunner::shared().run(req);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timedOut);
    EXPECT_FALSE(r->succeeded());
    EXPECT_EQ(r->standardOutput, "");
    EXPECT_LT(elapsed, 10s);
}

TEST(ProcessRunner, MissingProgramIsAnError) {
    auto r = ProcessRunner::shared().run({{"/nonexistent/program"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ENOENT);
    EXPECT_FALSE(ProcessRunner::shared().run({{}}));
}
