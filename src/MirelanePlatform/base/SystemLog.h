#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mirelane {

enum class LogLevel { debug, info, notice, error, fault };

struct SystemLogRecord {
    LogLevel level;
    std::string subsystem;  // e.g. "local.mirelane.daemon"
    std::string category;   // e.g. "state"
    std::string message;
};

// The system log: syslog(3), which journald collects on Linux. Tests capture
// the records instead through a sink.
namespace SystemLog {

void log(LogLevel level, std::string_view subsystem, std::string_view category, std::string_view message);

// Replaces the output with `sink` (tests); an empty function restores syslog.
void setSinkForTesting(std::function<void(const SystemLogRecord&)> sink);

// Whether descriptor `fd` (standard error) is the journal's stream, as
// systemd says through JOURNAL_STREAM ("<device>:<inode>" of the stream it
// gave the service): the system log reaches the journal already, and a
// program that copies its lines to standard error for a terminal would put
// each one there twice.
bool standardErrorIsJournal(const char* journalStream, int fd = 2);
bool standardErrorIsJournal();

}  // namespace SystemLog

// A logger bound to one subsystem and category.
class SystemLogger {
public:
    SystemLogger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
    void debug(std::string_view m) const { SystemLog::log(LogLevel::debug, subsystem_, category_, m); }
    void info(std::string_view m) const { SystemLog::log(LogLevel::info, subsystem_, category_, m); }
    void notice(std::string_view m) const { SystemLog::log(LogLevel::notice, subsystem_, category_, m); }
    void error(std::string_view m) const { SystemLog::log(LogLevel::error, subsystem_, category_, m); }
    void fault(std::string_view m) const { SystemLog::log(LogLevel::fault, subsystem_, category_, m); }

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace mirelane
