#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// A process held so that signals can only ever reach it: on Linux a pidfd
// opened while the process was known to be the one looked up, so a pid the
// kernel recycles meanwhile is never hit.
class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;
    virtual pid_t pid() const = 0;
    // False once the process has ended (also while it waits to be reaped).
    virtual bool isAlive() = 0;
    // Sends the signal; false when it could not be delivered (the process
    // has ended, or the caller may not signal it).
    virtual bool signal(int signalNumber) = 0;
};

// The running applications and processes of the machine: lookups by an app's
// bundle identifier, by exact process name and by command-line text, start
// times, and signals through a held process handle. Every answer may be stale
// by the time it is used; callers act only through a handle.
//
// Lookups never fail towards the caller: a tool that cannot run, hangs or
// prints nonsense gives "not running" (none, false or an empty list).
class AppProcesses {
public:
    // One running process.
    struct ProcessInfo {
        pid_t pid = 0;
        pid_t ppid = 0;
        uid_t uid = 0;
        // The executable's whole path (empty when it cannot be read).
        std::string path;
        // When it started; none when unreadable.
        std::optional<Date> startTime;
        // Stopped by a signal (ps shows "T").
        bool stopped = false;
        bool operator==(const ProcessInfo&) const = default;
    };

    virtual ~AppProcesses() = default;

    // Every process of the machine, in the system's listing order; empty
    // when the listing fails.
    virtual std::vector<ProcessInfo> list() = 0;
    // The moment the machine booted, in whole seconds since 1970; none when
    // it cannot be read.
    virtual std::optional<std::int64_t> bootTime() = 0;

    // Every pid of the app with this bundle identifier, ascending; empty when
    // it does not run or the identifier is unknown to the backend.
    virtual std::vector<pid_t> pidsForBundleId(const std::string& bundleId) = 0;
    // The lowest of those pids; none when the app does not run.
    std::optional<pid_t> pidForBundleId(const std::string& bundleId);

    // Whether some process's command line contains `text` (the backend may
    // translate a product name into its own platform's spelling).
    virtual bool anyCommandLineContains(const std::string& text) = 0;
    // The first pid, as the system's tool lists them, of a process whose name
    // is exactly `name` (translated the same way); none when there is none.
    virtual std::optional<pid_t> firstPidNamed(const std::string& name) = 0;
    // Whether a process named exactly `name` runs.
    bool isRunningNamed(const std::string& name) { return firstPidNamed(name).has_value(); }

    // What a process tool answered: its exit status and standard output.
    struct ToolAnswer {
        int exitStatus = 0;
        std::string output;
    };
    // "pgrep -x <name>" (the name translated as above): the pids one a line,
    // exit status 0 when some process matched and 1 when none; the error
    // says why the tool could not be started.
    virtual std::expected<ToolAnswer, std::string> pgrepExact(const std::string& name) = 0;
    // "pkill -x <name>": SIGTERM to every process of that exact name; its
    // exit status (0: some process was signalled, 1: none).
    virtual std::expected<int, std::string> pkillExact(const std::string& name) = 0;
    // "killall <name>": started and not waited for; a tool that cannot
    // start is ignored.
    virtual void killall(const std::string& name) = 0;

    // The moment the process started; none when it is gone or unreadable.
    virtual std::optional<Date> startTime(pid_t pid) = 0;

    // A handle on the process; none when it is gone, or the pid is one never
    // to be signalled (0, 1, negative: a process group or every process, or
    // this very process).
    virtual std::unique_ptr<ProcessHandle> open(pid_t pid) = 0;
    // A handle on the process only while it is the one that started at
    // `startTime` (compared to the millisecond): the start time is read again
    // after the handle is held, so a pid given to another process is never
    // signalled.
    std::unique_ptr<ProcessHandle> openStartedAt(pid_t pid, Date startTime);
    // A start time as whole milliseconds since 1970 (the form kept in files).
    static std::int64_t startTimeMillis(Date startTime);

    // Asks every running copy of the app with this bundle identifier to quit
    // (SIGTERM through a handle, as a polite terminate request) and notes the
    // request as "terminateApp <bundle id> (<n> running)" in the sim folder's
    // processes.log (kept only under a sandbox root or where that folder
    // exists). Returns how many copies were asked.
    std::size_t terminateApp(const std::string& bundleId);
    // Force-terminates every copy still running (SIGKILL through a handle),
    // noted as "forceTerminateApp <bundle id> (<n> running)". Returns how
    // many copies were signalled.
    std::size_t forceTerminateApp(const std::string& bundleId);

    // Whether `pid` may be handed to open(): positive, not init, not ourselves.
    static bool isSignallable(pid_t pid);
};

}  // namespace mirelane
