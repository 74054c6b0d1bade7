#pragma once

// What the parts of the NFQUEUE flow source share (its rules, its packet
// reading, its connection table and its queue): not for use elsewhere.

#include <cstdint>

#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane::nfqueue {

inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;

// The flow source's log.
const SystemLogger& logger();

}  // namespace mirelane::nfqueue
