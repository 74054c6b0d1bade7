// An X server of the test's own for the tests that run the real app on a
// display (the rest of the view tests draw offscreen), and the waiting those
// tests share.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "support/XvfbProcess.h"

namespace mirelane::testing {


// Set in the environment of a run of this binary that runOnOwnXServer started;
// the second holds the seconds after which that run prints its threads'
// stacks, shortly before its bound kills it without a word.
inline constexpr const char* kOnOwnXServer = "MIRELANE_VIEW_TEST_ON_OWN_X_SERVER";
inline constexpr const char* kHangReportAfter = "MIRELANE_VIEW_TEST_HANG_REPORT_AFTER";

// A run that hangs shows where: every thread's stack (by gdb, when it is
// installed) goes to its output, and the run ends failed.
inline void armHangReport() {
    const char* after = std::getenv(kHangReportAfter);
    if (!after || std::atoi(after) <= 0) return;
    const auto seconds = std::chrono::seconds(std::atoi(after));
    std::thread([seconds] {
        std::this_thread::sleep_for(seconds);
        std::fprintf(stderr, "\n*** still running after %lld s; its threads:\n", static_cast<long long>(seconds.count()));
        std::fflush(stdout);
        std::fflush(stderr);
        const std::string command = "gdb -p " + std::to_string(::getpid()) +
                                    " -batch -nx -ex 'thread apply all bt' </dev/null 1>&2 2>/dev/null";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "(no stacks: gdb did not run)\n");
        std::fflush(stderr);
        ::_exit(3);
    }).detach();
}

inline bool onOwnXServer() {
    if (std::getenv(kOnOwnXServer) == nullptr) return false;
    static std::once_flag armed;
    std::call_once(armed, armHangReport);
    return true;
}

// Runs the test `test` ("Suite.Name") of this binary in a process of its own,
// on an X server of its own that outlives it. A process has one Qt
// application for its whole life, on one platform and connected to one
// display, and the app's shared objects are made once: a test that needs a
// fresh app on a display of its own gets a fresh process, whatever ran in
// this one before. The test there checks onOwnXServer() and skips without it.
inline void runOnOwnXServer(const std::string& test, std::chrono::seconds bound = std::chrono::seconds(240)) {
    if (!haveXvfb()) GTEST_SKIP() << "Xvfb is not installed; " << test << " needs it";
    Xvfb x;
    if (x.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    ProcessRequest child;
    child.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test};
    const auto reportAfter = bound > std::chrono::seconds(60) ? bound - std::chrono::seconds(20) : bound * 2 / 3;
    child.environment = {{kOnOwnXServer, "1"},
                         {kHangReportAfter, std::to_string(reportAfter.count())},
                         {"DISPLAY", x.display()},
                         {"QT_QPA_PLATFORM", "xcb"}};
    child.timeout = bound;
    child.standardErrorToOutput = true;
    const auto ran = ProcessRunner::shared().run(child);
    ASSERT_TRUE(ran.has_value()) << test << " did not start";
    EXPECT_TRUE(ran->succeeded()) << ran->standardOutput;
    EXPECT_NE(ran->standardOutput.find("[  PASSED  ] 1 test."), std::string::npos) << ran->standardOutput;
}

// Polls `predicate` until it holds or `bound` has passed; its last answer.
template <class Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds bound = std::chrono::seconds(30),
             std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(step);
    }
    return predicate();
}

}  // namespace mirelane::testing
