#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirelane {

// Strict standard base64 (alphabet "+/", "=" fill required, no white space or
// line breaks) of text carried by server messages; absent when invalid.
std::optional<std::string> strictBase64Decode(std::string_view text);

}  // namespace mirelane
