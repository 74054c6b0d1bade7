#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace mirelane::testing {

// One daemon process of a program built in this tree: started with the root
// in its environment (and a closed loopback port as the product's server, so
// uploads fail at once), its standard error kept in a file. Killed at
// destruction unless it has ended.
class DaemonProcess {
public:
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

    // The exit status, once the process has ended within `wait`.
    std::optional<int> waitForExit(std::chrono::milliseconds wait = std::chrono::seconds(10));
    void terminate();
    std::string errorOutput() const;
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path errorFile_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace mirelane::testing
