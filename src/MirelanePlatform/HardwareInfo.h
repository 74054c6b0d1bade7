#pragma once

#include <string>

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

    // "macOS <major>.<minor>.<patch>", the patch always written (0 included).
    static std::string osVersionText(const OSVersion& v);
};

}  // namespace mirelane
