#include "MirelanePlatform/base/SystemLog.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>

namespace mirelane::SystemLog {

namespace {
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const SystemLogRecord&)>& sink() {
    static std::function<void(const SystemLogRecord&)> s;
    return s;
}
int priorityOf(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return LOG_DEBUG;
        case LogLevel::info: return LOG_INFO;
        case LogLevel::notice: return LOG_NOTICE;
        case LogLevel::error: return LOG_ERR;
        case LogLevel::fault: return LOG_CRIT;
    }
    return LOG_INFO;
}
}  // namespace

void log(LogLevel level, std::string_view subsystem, std::string_view category, std::string_view message) {
    std::function<void(const SystemLogRecord&)> current;
    {
        std::lock_guard lock(sinkMutex());
        current = sink();
    }
    // Called outside the lock: a sink may itself log.
    if (current) {
        current(SystemLogRecord{level, std::string(subsystem), std::string(category), std::string(message)});
        return;
    }
    // The message is an argument, never the format.
    ::syslog(LOG_DAEMON | priorityOf(level), "[%.*s:%.*s] %.*s", static_cast<int>(subsystem.size()), subsystem.data(),
             static_cast<int>(category.size()), category.data(), static_cast<int>(message.size()), message.data());
}

bool standardErrorIsJournal(const char* journalStream, int fd) {
    if (!journalStream || !*journalStream) return false;
    std::uintmax_t device = 0, inode = 0;
    int used = 0;
    if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &used) != 2 ||
        journalStream[used] != '\0')
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<std::uintmax_t>(st.st_dev) == device && static_cast<std::uintmax_t>(st.st_ino) == inode;
}

bool standardErrorIsJournal() { return standardErrorIsJournal(std::getenv("JOURNAL_STREAM")); }

void setSinkForTesting(std::function<void(const SystemLogRecord&)> s) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(s);
}

}  // namespace mirelane::SystemLog
