#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "MirelanePlatform/AppProcesses.h"

namespace mirelane {

class ProcessRunner;

// Processes as /proc shows them, and the two name probes through pgrep.
//
// Apps: a bundle identifier stands for the executable file names of its
// Linux build; an app's pids are those whose /proc/<pid>/exe has one of those
// names (read as root for other users' processes). Probes: pgrep -x for an
// exact process name (the kernel keeps the first 15 bytes of a name, so a
// longer name never matches) and pgrep -f for command-line text, both taken
// literally, each run with both pipes drained and a time limit at which its
// process group is killed and the answer is "not running".
//
// Signals go through a pidfd opened on the pid, so a process that ends and
// whose pid is given to another one meanwhile is never signalled.
class LinuxAppProcesses final : public AppProcesses {
public:
    // What Mac names mean on this system, kept as data.
    struct Table {
        // bundle identifier -> executable file names
        std::map<std::string, std::vector<std::string>> executables;
        // product name -> process name (the exact-name probe)
        std::map<std::string, std::string> processNames;
        // product name -> command-line text (the command-line probe)
        std::map<std::string, std::string> commandLineTexts;
        std::string pgrep = "/usr/bin/pgrep";
        std::string pkill = "/usr/bin/pkill";
        std::string killall = "/usr/bin/killall";  // psmisc

        // The builds of the catalogue's apps and browsers found on Linux.
        static Table standard();
    };
    struct Options {
        std::filesystem::path proc = "/proc";
        std::chrono::milliseconds toolTimeout{std::chrono::seconds(5)};
    };

    explicit LinuxAppProcesses(ProcessRunner& runner, Table table = Table::standard());
    LinuxAppProcesses(ProcessRunner& runner, Table table, Options options);

    std::vector<pid_t> pidsForBundleId(const std::string& bundleId) override;
    bool anyCommandLineContains(const std::string& text) override;
    std::optional<pid_t> firstPidNamed(const std::string& name) override;
    std::optional<Date> startTime(pid_t pid) override;
    std::unique_ptr<ProcessHandle> open(pid_t pid) override;
    std::expected<ToolAnswer, std::string> pgrepExact(const std::string& name) override;
    std::expected<int, std::string> pkillExact(const std::string& name) override;
    void killall(const std::string& name) override;
    // /proc: executables from /proc/<pid>/exe (readable for other users'
    // processes only as root), uids of the /proc/<pid> folders (effective),
    // parents and states from /proc/<pid>/stat.
    std::vector<ProcessInfo> list() override;
    // "btime" of /proc/stat.
    std::optional<std::int64_t> bootTime() override;

    // A pgrep pattern matching `text` literally.
    static std::string literalPattern(const std::string& text);
    // The first pid of pgrep's output: the first non-empty line, a decimal
    // 32-bit number; none otherwise.
    static std::optional<pid_t> firstPidOf(const std::string& output);

private:
    // The process name this system gives `name`.
    const std::string& processName(const std::string& name) const;

    ProcessRunner& runner_;
    Table table_;
    Options options_;
};

// A process held by a pidfd (Linux 5.3 and later).
class PidfdProcessHandle final : public ProcessHandle {
public:
    // None when the process is gone or pidfds are not available.
    static std::unique_ptr<PidfdProcessHandle> open(pid_t pid);
    ~PidfdProcessHandle() override;

    pid_t pid() const override { return pid_; }
    bool isAlive() override;
    bool signal(int signalNumber) override;
    // The pidfd itself, for a poll beside other descriptors: readable once
    // the process has ended.
    int descriptor() const { return fd_; }

private:
    PidfdProcessHandle(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    pid_t pid_;
    int fd_;
};

}  // namespace mirelane
