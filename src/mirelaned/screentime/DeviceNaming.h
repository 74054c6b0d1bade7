#pragma once

#include <string>
#include <string_view>

namespace mirelane {

class HardwareInfo;

// The Mac family name of a hardware model identifier: "MacBook Air",
// "MacBook Pro", "MacBook", "Mac mini", "Mac Pro", "iMac", else "Mac" (also
// for the "Mac14,2" form of newer models).
std::string macModelName(std::string_view modelIdentifier);
// The running machine's (no hardware facts, or no model: "Mac").
std::string macModelName(const HardwareInfo* hardware);

}  // namespace mirelane
