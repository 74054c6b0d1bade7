#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mirelane {

// A SHA-256 digest as 32 texts of two lower-case hexadecimal digits ("%02x"),
// one per byte in order; joined with no separator they are the usual 64-digit
// form.
std::vector<std::string> hexString(std::span<const std::uint8_t, 32> digest);

// The 64-digit form.
std::string joinedHexString(std::span<const std::uint8_t, 32> digest);

}  // namespace mirelane
