#pragma once

#include <mutex>

#include "MirelanePlatform/HardwareInfo.h"

namespace mirelane {

// A simulated Mac running macOS 14.5 unless a test sets another version.
class SimHardwareInfo final : public HardwareInfo {
public:
    OSVersion osVersion() const override {
        std::lock_guard lock(mutex_);
        return version_;
    }
    void setOSVersion(OSVersion v) {
        std::lock_guard lock(mutex_);
        version_ = v;
    }

private:
    mutable std::mutex mutex_;
    OSVersion version_{14, 5, 0};
};

}  // namespace mirelane
