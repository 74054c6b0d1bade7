#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirelane::execwarden {

// The text value of `key` in the property list at `plist` (XML or binary),
// when the file holds a dictionary and the value is text (empty text
// included); nothing otherwise.
std::optional<std::string> bundleInfoString(const std::filesystem::path& plist, std::string_view key);

}  // namespace mirelane::execwarden
