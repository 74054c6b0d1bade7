#include "MirelanePlatform/base/SystemLog.h"

#include <mutex>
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

void setSinkForTesting(std::function<void(const SystemLogRecord&)> s) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(s);
}

}  // namespace mirelane::SystemLog
