#include "MirelanePlatform/base/ProcessRunner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MirelanePlatform/base/Files.h"

extern char** environ;

namespace mirelane {

namespace {
using files::UniqueFd;

struct Pipe {
    UniqueFd read, write;
};

SysResult<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SysError::fromErrno("pipe"));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes to the child's standard input without letting SIGPIPE end this
// process when the child has closed it (EPIPE is returned instead). The
// signal is blocked for this thread during the write; one the write raised
// is taken off again, one already pending before is left alone.
ssize_t writeWithoutSigpipe(int fd, std::string_view data) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pendingBefore;
    sigemptyset(&pendingBefore);
    ::sigpending(&pendingBefore);
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    const ssize_t n = ::write(fd, data.data(), data.size());
    const int writeErrno = errno;
    if (n < 0 && writeErrno == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
        const timespec noWait{0, 0};
        while (::sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = writeErrno;
    return n;
}

std::vector<std::string> buildEnvironment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        std::string key = entry.substr(0, eq);
        if (!extra.contains(key)) env.push_back(std::move(entry));
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}
}  // namespace

ProcessRunner& ProcessRunner::shared() {
    static ProcessRunner runner;
    return runner;
}

SysResult<ProcessResult> ProcessRunner::run(const ProcessRequest& request) {
    if (request.argv.empty()) return std::unexpected(SysError{EINVAL, "run: empty argument vector"});

    auto out = makePipe();
    auto err = makePipe();
    auto in = makePipe();
    if (!out) return std::unexpected(out.error());
    if (!err) return std::unexpected(err.error());
    if (!in) return std::unexpected(in.error());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (request.stdinData) {
        posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, request.standardErrorToOutput ? out->write.get() : err->write.get(), 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a time-out can kill everything it started.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto envStrings = buildEnvironment(request.environment);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(SysError{rc, "spawn " + request.argv[0]});

    out->write.reset();
    err->write.reset();
    in->read.reset();
    if (!request.stdinData) in->write.reset();

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    std::string_view pendingInput = request.stdinData ? std::string_view(*request.stdinData) : std::string_view();
    if (in->write) {
        setNonBlocking(in->write.get());
        if (pendingInput.empty()) in->write.reset();
    }
    setNonBlocking(out->read.get());
    setNonBlocking(err->read.get());

    auto drain = [&](UniqueFd& fd, std::string& sink) {
        char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                size_t room = request.maxOutputBytes > sink.size() ? request.maxOutputBytes - sink.size() : 0;
                sink.append(buf, std::min(room, static_cast<size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            fd.reset();  // end of stream or a hard error
            return;
        }
    };

    bool killed = false;
    while (out->read || err->read || in->write) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        int waitMs = static_cast<int>(
            std::min<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1, 1000));
        pollfd fds[3];
        int nfds = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (out->read) { outIdx = nfds; fds[nfds++] = {out->read.get(), POLLIN, 0}; }
        if (err->read) { errIdx = nfds; fds[nfds++] = {err->read.get(), POLLIN, 0}; }
        if (in->write) { inIdx = nfds; fds[nfds++] = {in->write.get(), POLLOUT, 0}; }
        int pr = ::poll(fds, static_cast<nfds_t>(nfds), waitMs);
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) continue;
        if (outIdx >= 0 && fds[outIdx].revents) drain(out->read, result.standardOutput);
        if (errIdx >= 0 && fds[errIdx].revents) drain(err->read, result.standardError);
        if (inIdx >= 0 && fds[inIdx].revents) {
            if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
                in->write.reset();
            } else {
                ssize_t n = writeWithoutSigpipe(in->write.get(), pendingInput);
                if (n > 0) pendingInput.remove_prefix(static_cast<size_t>(n));
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || pendingInput.empty()) in->write.reset();
            }
        }
    }

    // The streams closed: the child has exited or closed them. Wait for it, but
    // never past the deadline.
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::unexpected(SysError::fromErrno("waitpid"));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            killed = true;
            continue;
        }
        ::usleep(2000);
    }
    // Whatever the child left running in its group goes with it on a time-out.
    if (killed) ::kill(-pid, SIGKILL);
    result.timedOut = killed;
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.terminatingSignal = WTERMSIG(status);
    }
    return result;
}

}  // namespace mirelane
