#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mirelane::testing {

// Runs `work` in a forked child and waits at most `limit` for it: the
// child's exit status (work's result), or nothing when it had not finished
// by then (it is killed). For a call that may block for ever: the test then
// fails instead of hanging. Fork while no other thread of the test holds a
// lock the child needs (the allocator's, a logger's).
inline std::optional<int> runInChildWithin(std::chrono::milliseconds limit, const std::function<int()>& work) {
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) ::_exit(work());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        if (done < 0 || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

}  // namespace mirelane::testing
