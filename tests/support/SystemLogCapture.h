#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane::testing {

// Captures the system log for the life of the object (one at a time).
class SystemLogCapture {
public:
    SystemLogCapture() {
        SystemLog::setSinkForTesting([this](const SystemLogRecord& r) {
            std::lock_guard lock(mutex_);
            records_.push_back(r);
        });
    }
    ~SystemLogCapture() { SystemLog::setSinkForTesting({}); }
    SystemLogCapture(const SystemLogCapture&) = delete;
    SystemLogCapture& operator=(const SystemLogCapture&) = delete;

    std::vector<SystemLogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // The messages that contain `containing`, in order.
    std::vector<std::string> messages(std::string_view containing = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_)
            if (r.message.find(containing) != std::string::npos) out.push_back(r.message);
        return out;
    }
    // The daemon's messages of the category at the level, in order.
    std::vector<std::string> lines(std::string_view category, LogLevel level) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_)
            if (r.subsystem == "local.mirelane.daemon" && r.category == category && r.level == level)
                out.push_back(r.message);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<SystemLogRecord> records_;
};

}  // namespace mirelane::testing
