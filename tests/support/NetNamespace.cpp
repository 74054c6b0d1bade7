#include "support/NetNamespace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/TempRoot.h"

namespace mirelane::testing {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";

}  // namespace

ProcessResult runProgram(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                         std::optional<std::string> input) {
    ProcessRequest request;
    request.argv = std::move(argv);
    request.timeout = timeout;
    request.stdinData = std::move(input);
    auto result = ProcessRunner::shared().run(request);
    if (!result) {
        ProcessResult failed;
        failed.standardError = result.error().message();
        return failed;
    }
    return *result;
}

NetNamespace::NetNamespace(const std::string& tag) : name_("ml" + tag + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
        unavailable_ = "needs root (CAP_NET_ADMIN) for a network namespace";
        return;
    }
    for (const char* tool : {"iptables", "ip6tables"}) {
        if (!runProgram({"/usr/bin/which", tool}).succeeded()) {
            unavailable_ = std::string(tool) + " is not installed";
            return;
        }
    }
    // A namespace of the same name left by a run that was killed goes first.
    (void)runProgram({kIp, "netns", "del", name_});
    if (!runProgram({kIp, "netns", "add", name_}).succeeded()) {
        unavailable_ = "network namespaces are not available here";
        return;
    }
    created_ = true;
    if (!run({kIp, "link", "set", "lo", "up"}).succeeded()) {
        unavailable_ = "the namespace's loopback does not come up";
        return;
    }
    if (!run({"iptables", "-S"}).succeeded()) unavailable_ = "iptables does not work in a namespace here";
}

NetNamespace::~NetNamespace() {
    if (created_) (void)runProgram({kIp, "netns", "del", name_});
}

std::vector<std::string> NetNamespace::wrap(std::vector<std::string> command) const {
    std::vector<std::string> argv{kIp, "netns", "exec", name_};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

ProcessResult NetNamespace::run(std::vector<std::string> command, std::chrono::milliseconds timeout,
                                std::optional<std::string> input) const {
    return runProgram(wrap(std::move(command)), timeout, std::move(input));
}

std::string NetNamespace::rules() const {
    return run({"iptables", "-S"}).standardOutput + run({"ip6tables", "-S"}).standardOutput;
}

BackgroundProgram::BackgroundProgram(const NetNamespace& ns, std::vector<std::string> command,
                                     std::filesystem::path errorFile, std::vector<std::string> environment)
    : errorFile_(std::move(errorFile)) {
    std::vector<std::string> argv = ns.wrap(std::move(command));
    // Everything the child needs is made before the fork: it only calls
    // async-signal-safe functions before it execs.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string errorPath = errorFile_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
        const int err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (err < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        // The program's own group, so that a kill reaches what it starts.
        ::setpgid(0, 0);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

BackgroundProgram::~BackgroundProgram() { kill(SIGKILL); }

std::string BackgroundProgram::errorOutput() const { return fileContents(errorFile_); }

void BackgroundProgram::kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
}

bool BackgroundProgram::waitForExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool BackgroundProgram::exitedWith(int code) const {
    return pid_ < 0 && status_ != -1 && WIFEXITED(status_) && WEXITSTATUS(status_) == code;
}

}  // namespace mirelane::testing
