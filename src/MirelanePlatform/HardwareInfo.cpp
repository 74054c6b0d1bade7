#include "MirelanePlatform/HardwareInfo.h"

namespace mirelane {

std::string HardwareInfo::osVersionText(const OSVersion& v) {
    return "macOS " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace mirelane
