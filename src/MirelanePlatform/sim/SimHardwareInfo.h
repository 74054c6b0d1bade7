#pragma once

#include <mutex>
#include <string_view>

#include "MirelanePlatform/HardwareInfo.h"

namespace mirelane {

// A simulated Mac running macOS 14.5 unless a test sets another version, of
// no known model unless a test names one. In a sandbox,
// <root>/var/db/mirelane/sim/hardware.json may name the model: {"model": "..."}.
// Linux has no Mac model: the Linux platform set uses this one too.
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
    std::optional<std::string> modelIdentifier() const override;
    void setModelIdentifier(std::optional<std::string> model) {
        std::lock_guard lock(mutex_);
        model_ = std::move(model);
    }

    static constexpr std::string_view kFacility = "hardware";

private:
    mutable std::mutex mutex_;
    OSVersion version_{14, 5, 0};
    std::optional<std::string> model_;
};

}  // namespace mirelane
