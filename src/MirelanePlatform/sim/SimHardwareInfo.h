#pragma once

#include <mutex>
#include <string_view>

#include "MirelanePlatform/HardwareInfo.h"

namespace mirelane {

// A simulated Mac running macOS 14.5 unless a test sets another version, of
// no known model unless a test names one. In a sandbox,
// <root>/var/db/mirelane/sim/hardware.json may name the model: {"model": "..."},
// and give the hardware UUID as ioreg prints it: {"ioreg": "... \"IOPlatformUUID\" = \"...\"\n"}.
// Its hardware UUID is otherwise kDefaultUUID. {"hostName": "..."} names the computer.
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

    std::optional<std::string> hardwareUUID() const override;
    void setHardwareUUID(std::optional<std::string> uuid) {
        std::lock_guard lock(mutex_);
        uuid_ = std::move(uuid);
    }

    // The script's text "hostName" when it has one, else a name a test set,
    // else this machine's host name.
    std::string localizedHostName() const override;
    void setLocalizedHostName(std::optional<std::string> name) {
        std::lock_guard lock(mutex_);
        hostName_ = std::move(name);
    }

    static constexpr std::string_view kFacility = "hardware";
    static constexpr const char* kDefaultUUID = "5A1E0F7C-0000-4A11-8000-000000000421";

private:
    mutable std::mutex mutex_;
    OSVersion version_{14, 5, 0};
    std::optional<std::string> model_;
    std::optional<std::string> uuid_ = std::string(kDefaultUUID);
    std::optional<std::string> hostName_;
};

}  // namespace mirelane
