#include "support/DaemonProcess.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mirelane::testing {

namespace {

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

DaemonProcess::DaemonProcess(const ProgramLaunch& launch)
    : errorFile_(launch.errorFile), outputFile_(launch.outputFile) {
    // Everything the child needs is built before the fork: after it, only
    // calls that are safe in a forked child of a threaded process.
    const std::string program = launch.binary.string();
    std::vector<std::string> args{program};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env{"MIRELANE_ROOT=" + launch.root.string(), "MIRELANE_API_BASE=http://127.0.0.1:9",
                                 "TZ=UTC"};
    // A sanitizer build's options (suppressions of faults inside system
    // libraries) must reach the program too.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    // A setting given again replaces the default (the first of a name is
    // the one a program reads).
    for (const auto& extra : launch.env) {
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    }
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string errorPath = launch.errorFile.string();
    const std::string outputPath = launch.outputFile ? launch.outputFile->string() : std::string();
    const std::optional<mode_t> umaskValue = launch.umask;

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // The program ends with the test process even when that one dies
        // without running its destructors (a crash, an abort, a kill), so no
        // daemon outlives the test that started it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int out = outputPath.empty()
                            ? STDOUT_FILENO
                            : ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || err < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 ||
            (out != STDOUT_FILENO && ::dup2(out, STDOUT_FILENO) < 0) || ::dup2(err, STDERR_FILENO) < 0)
            ::_exit(126);
        if (umaskValue) ::umask(*umaskValue);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

DaemonProcess::DaemonProcess(const std::filesystem::path& binary, const std::filesystem::path& root,
                             const std::filesystem::path& errorFile, const std::string& extraEnv,
                             std::optional<mode_t> umaskValue)
    : DaemonProcess(binary, root, errorFile, std::vector<std::string>{extraEnv}, umaskValue) {}

DaemonProcess::DaemonProcess(const std::filesystem::path& binary, const std::filesystem::path& root,
                             const std::filesystem::path& errorFile, const std::vector<std::string>& extraEnv,
                             std::optional<mode_t> umaskValue)
    : DaemonProcess(ProgramLaunch{.binary = binary,
                                  .root = root,
                                  .errorFile = errorFile,
                                  .outputFile = std::nullopt,
                                  .args = {},
                                  .env = extraEnv,
                                  .umask = umaskValue}) {}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> DaemonProcess::waitForExit(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!status_ && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void DaemonProcess::terminate() { signal(SIGTERM); }

void DaemonProcess::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string DaemonProcess::errorOutput() const { return contents(errorFile_); }

std::string DaemonProcess::output() const { return outputFile_ ? contents(*outputFile_) : std::string(); }

}  // namespace mirelane::testing
