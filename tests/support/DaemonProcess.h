#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>
#include <vector>

namespace mirelane::testing {

// How to start one program of this tree on a temporary root.
struct ProgramLaunch {
    std::filesystem::path binary;
    std::filesystem::path root;
    // Standard error goes here, standard output to `outputFile` (the test's
    // own when none).
    std::filesystem::path errorFile;
    std::optional<std::filesystem::path> outputFile;
    // The arguments after the program's name.
    std::vector<std::string> args;
    // More "NAME=value" entries for its environment.
    std::vector<std::string> env;
    // The umask it starts under (the test's own when none).
    std::optional<mode_t> umask;
};

// One daemon process of a program built in this tree: started with the root
// in its environment (and a closed loopback port as the product's server, so
// uploads fail at once), standard input from /dev/null, its standard error
// kept in a file. Killed at destruction unless it has ended.
class DaemonProcess {
public:
    explicit DaemonProcess(const ProgramLaunch& launch);
    // `extraEnv` is one more "NAME=value" for its environment; `umaskValue`
    // the umask it starts under (the test's own when none).
    DaemonProcess(const std::filesystem::path& binary, const std::filesystem::path& root,
                  const std::filesystem::path& errorFile, const std::string& extraEnv = "TZ=UTC",
                  std::optional<mode_t> umaskValue = std::nullopt);
    // With several more "NAME=value" entries.
    DaemonProcess(const std::filesystem::path& binary, const std::filesystem::path& root,
                  const std::filesystem::path& errorFile, const std::vector<std::string>& extraEnv,
                  std::optional<mode_t> umaskValue = std::nullopt);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // The exit status (128 + the signal when a signal ended it), once the
    // process has ended within `wait`.
    std::optional<int> waitForExit(std::chrono::milliseconds wait = std::chrono::seconds(10));
    void terminate();
    // Sends `sig` while the process runs.
    void signal(int sig);
    std::string errorOutput() const;
    // What it wrote to `outputFile` so far.
    std::string output() const;
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path errorFile_;
    std::optional<std::filesystem::path> outputFile_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace mirelane::testing
