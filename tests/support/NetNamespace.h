#pragma once

// A network namespace of a test's own, for the tests that change iptables
// rules or read a netfilter queue: created with only its loopback up, removed
// (with every rule in it) when the object goes. Nothing outside it is touched.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane::testing {

// Runs a program to its end (argument vector, no shell); a result whose
// standard error tells why when it could not start.
ProcessResult runProgram(std::vector<std::string> argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10),
                         std::optional<std::string> input = std::nullopt);

class NetNamespace {
public:
    // The name is made unique to this process and `tag`.
    explicit NetNamespace(const std::string& tag);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // Why the namespace cannot be used here (not root, no `ip netns`, no
    // iptables in a namespace); none when it is ready.
    const std::optional<std::string>& unavailable() const { return unavailable_; }
    const std::string& name() const { return name_; }

    // Runs a program inside the namespace to its end.
    ProcessResult run(std::vector<std::string> command,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::optional<std::string> input = std::nullopt) const;
    // The iptables and ip6tables rules of the namespace, as -S prints them.
    std::string rules() const;
    // The argument vector that runs `command` inside the namespace.
    std::vector<std::string> wrap(std::vector<std::string> command) const;

private:
    std::string name_;
    bool created_ = false;
    std::optional<std::string> unavailable_;
};

// A program started in the background inside a namespace (or outside, with
// an empty namespace name), its standard error in a file. Killed with SIGKILL
// at destruction unless it was already reaped.
class BackgroundProgram {
public:
    BackgroundProgram(const NetNamespace& ns, std::vector<std::string> command, std::filesystem::path errorFile,
                      std::vector<std::string> environment = {});
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    pid_t pid() const { return pid_; }
    std::string errorOutput() const;
    // Sends `signal` and waits for the program's end.
    void kill(int signal);
    // Waits up to `limit` for the program to end by itself; whether it did.
    bool waitForExit(std::chrono::milliseconds limit);
    // The wait status once reaped (-1 before).
    int status() const { return status_; }
    bool exitedWith(int code) const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::filesystem::path errorFile_;
};

}  // namespace mirelane::testing
