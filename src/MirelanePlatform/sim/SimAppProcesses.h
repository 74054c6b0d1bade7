#pragma once

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "MirelanePlatform/AppProcesses.h"

namespace mirelane {

// Processes kept in memory: apps by bundle identifier, processes by exact
// name, command lines and start times, set by tests. Signals are recorded,
// never sent: a signalled process ends (it leaves every table) on SIGKILL, and
// on SIGTERM unless it was marked as ignoring SIGTERM.
//
// A shell user scripts it in "<root>/var/db/mirelane/sim/processes.json",
// read at each call; its members (each optional) add to the in-memory tables:
//   "apps":         {"<bundle id>": [pid, ...]}
//   "named":        {"<process name>": [pid, ...]}
//   "commandLines": ["<command line>", ...]
//   "startTimes":   {"<pid>": <seconds since 1970>}
//   "bootTime":     <seconds since 1970> (replaces the sim's own)
// Every signal is appended to processes.log beside it.
class SimAppProcesses final : public AppProcesses {
public:
    static constexpr const char* kFacility = "processes";

    std::vector<pid_t> pidsForBundleId(const std::string& bundleId) override;
    bool anyCommandLineContains(const std::string& text) override;
    std::optional<pid_t> firstPidNamed(const std::string& name) override;
    std::optional<Date> startTime(pid_t pid) override;
    std::unique_ptr<ProcessHandle> open(pid_t pid) override;
    // pgrep and pkill answer from the named processes; pkill and killall
    // signal them as recorded signals (never sent).
    std::expected<ToolAnswer, std::string> pgrepExact(const std::string& name) override;
    std::expected<int, std::string> pkillExact(const std::string& name) override;
    void killall(const std::string& name) override;
    // The names killall was given, in order.
    std::vector<std::string> killalls() const;
    std::vector<ProcessInfo> list() override;
    std::optional<std::int64_t> bootTime() override;

    // The listing list() gives (its start times also answer startTime());
    // a process stopped by SIGSTOP shows stopped until SIGCONT.
    void setProcesses(std::vector<ProcessInfo> processes);
    void setBootTime(std::optional<std::int64_t> seconds);

    // The app runs with these pids (an empty list: it does not run).
    void setApp(const std::string& bundleId, std::vector<pid_t> pids);
    // Processes named exactly `name`, in the order a lookup lists them.
    void setNamed(const std::string& name, std::vector<pid_t> pids);
    void addCommandLine(std::string commandLine);
    void clearCommandLines();
    void setStartTime(pid_t pid, Date when);
    // The process stays alive through SIGTERM.
    void ignoreTerm(pid_t pid);

    // Every signal delivered so far: (pid, signal number), in order.
    std::vector<std::pair<pid_t, int>> signals() const;
    bool isAlive(pid_t pid) const;
    bool deliver(pid_t pid, int signalNumber);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<pid_t>> apps_;
    std::map<std::string, std::vector<pid_t>> named_;
    std::vector<std::string> commandLines_;
    std::map<pid_t, Date> startTimes_;
    std::set<pid_t> ignoresTerm_;
    std::set<pid_t> ended_;
    std::vector<std::pair<pid_t, int>> signals_;
    std::vector<std::string> killalls_;

    // The living processes named exactly `name`, in lookup order.
    std::vector<pid_t> livingNamed(const std::string& name);
    std::vector<ProcessInfo> listing_;
    std::optional<std::int64_t> bootTime_ = 1'765'000'000;
};

}  // namespace mirelane
