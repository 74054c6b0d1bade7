#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Base64 as keys, signatures and tokens cross process and device boundaries.
namespace mirelane::base64 {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet, "=" fill, no line breaks.
std::string encode(std::span<const std::uint8_t> data);
std::string encode(std::string_view data);

// Strict standard decoding: the fill is required, and white space, base64url
// characters or stray bits after the last full byte make it fail.
std::optional<Bytes> decode(std::string_view text);

// The pairing token's form: the standard text with "+" -> "-", "/" -> "_" and
// the "=" fill removed.
std::string encodeUrl(std::span<const std::uint8_t> data);
std::string encodeUrl(std::string_view data);

// The pairing token's reading: "-" -> "+", "_" -> "/", "=" appended up to a
// multiple of four, then strict standard decoding. A length that leaves 1 after
// division by 4 can never decode.
std::optional<Bytes> decodeUrl(std::string_view text);

}  // namespace mirelane::base64
