#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirelane {

// Model and machine facts of this computer.
class HardwareInfo {
public:
    struct OSVersion {
        int major = 0;
        int minor = 0;
        int patch = 0;
    };

    virtual ~HardwareInfo() = default;

    // The running operating system's version.
    virtual OSVersion osVersion() const = 0;

    // The hardware model identifier (the Mac's "hw.model", such as
    // "MacBookAir10,1"); nothing when it cannot be read.
    virtual std::optional<std::string> modelIdentifier() const = 0;

    // The hardware UUID (the Mac's "IOPlatformUUID"); nothing when it cannot
    // be read.
    virtual std::optional<std::string> hardwareUUID() const = 0;

    // The computer's name as shown to people (the Mac's localised host
    // name); empty when it has none.
    virtual std::string localizedHostName() const = 0;

    // The "IOPlatformUUID" value of `ioreg -rd1 -c IOPlatformExpertDevice`'s
    // output: the first such line's text between `= "` and the next quote.
    static std::optional<std::string> platformUUIDFromIORegOutput(std::string_view output);

    // "macOS <major>.<minor>.<patch>", the patch always written (0 included).
    static std::string osVersionText(const OSVersion& v);
};

}  // namespace mirelane
