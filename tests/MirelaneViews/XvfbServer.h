// An X server of the test's own for the tests that run the real app on a
// display (the rest of the view tests draw offscreen), and the waiting those
// tests share.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane::testing {

// Xvfb on a free display (it names the display through -displayfd), ended
// with the object. display() is empty when it did not start.
class Xvfb {
public:
    // `screen` is the first screen's geometry; `options` go to the server
    // as they stand ("-noreset" keeps it across clients, "-terminate" ends
    // it with its last client).
    explicit Xvfb(const std::string& screen = "1280x1024x24", const std::vector<std::string>& options = {}) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1])};
        args.insert(args.end(), options.begin(), options.end());
        for (const char* arg : {"-screen", "0"}) args.push_back(arg);
        args.push_back(screen);
        for (const char* arg : {"-nolisten", "tcp"}) args.push_back(arg);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            ::execvp("Xvfb", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Whether a program is on the PATH.
inline bool installed(const std::string& tool) {
    ProcessRequest which;
    which.argv = {"sh", "-c", "command -v \"$0\"", tool};
    auto result = ProcessRunner::shared().run(which);
    return result && result->succeeded();
}

inline bool haveXvfb() { return installed("Xvfb"); }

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
