#include "support/DaemonProcess.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mirelane::testing {

DaemonProcess::DaemonProcess(const std::filesystem::path& binary, const std::filesystem::path& root,
                             const std::filesystem::path& errorFile, const std::string& extraEnv,
                             std::optional<mode_t> umaskValue)
    : DaemonProcess(binary, root, errorFile, std::vector<std::string>{extraEnv}, umaskValue) {}

DaemonProcess::DaemonProcess(const std::filesystem::path& binary, const std::filesystem::path& root,
                             const std::filesystem::path& errorFile, const std::vector<std::string>& extraEnv,
                             std::optional<mode_t> umaskValue)
    : errorFile_(errorFile) {
    const std::string rootEnv = "MIRELANE_ROOT=" + root.string();
    const std::string apiEnv = "MIRELANE_API_BASE=http://127.0.0.1:9";
    const std::string program = binary.string();
    // Built before the fork: the child only calls what is safe after it.
    std::vector<char*> envp = {const_cast<char*>(rootEnv.c_str()), const_cast<char*>(apiEnv.c_str()),
                               const_cast<char*>("TZ=UTC")};
    for (const auto& entry : extraEnv) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        std::FILE* err = std::freopen(errorFile.c_str(), "w", stderr);
        (void)err;
        if (umaskValue) ::umask(*umaskValue);
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
}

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

void DaemonProcess::terminate() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

std::string DaemonProcess::errorOutput() const {
    std::ifstream in(errorFile_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace mirelane::testing
