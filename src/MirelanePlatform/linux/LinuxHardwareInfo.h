#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "MirelanePlatform/sim/SimHardwareInfo.h"

namespace mirelane {

// This computer's model and name on Linux: the model is the firmware's
// product name (DMI), the name systemd's PRETTY_HOSTNAME from machine-info,
// else the kernel's host name. Linux has no Mac version, model identifier or
// hardware UUID: those come from the sim.
class LinuxHardwareInfo final : public HardwareInfo {
public:
    struct Sources {
        std::filesystem::path productName = "/sys/class/dmi/id/product_name";
        std::filesystem::path machineInfo = "/etc/machine-info";
        // The kernel's host name; none: gethostname().
        std::function<std::optional<std::string>()> hostName;
    };

    LinuxHardwareInfo() : LinuxHardwareInfo(Sources{}) {}
    explicit LinuxHardwareInfo(Sources sources);

    OSVersion osVersion() const override { return mac_.osVersion(); }
    std::optional<std::string> modelIdentifier() const override { return mac_.modelIdentifier(); }
    std::optional<std::string> hardwareUUID() const override { return mac_.hardwareUUID(); }
    std::optional<std::string> hardwareModel() const override;
    std::optional<std::string> localizedHostName() const override;

    // PRETTY_HOSTNAME's value in a machine-info text (shell-style quoting
    // undone); none when it is missing or empty.
    static std::optional<std::string> prettyHostName(std::string_view machineInfo);

private:
    Sources sources_;
    SimHardwareInfo mac_;
};

}  // namespace mirelane
