#pragma once

// The one entry through which JSON from outside the process is parsed: HTTP
// bodies, files other programs write, frames from the server. Nesting deeper
// than the limit is refused before any tree is built, so no later copy,
// comparison or serialisation of the tree can recurse deeper than the limit.

#include <cstddef>
#include <expected>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// Deeper than any record of the system nests.
inline constexpr std::size_t kMaxJSONNesting = 64;

// The JSON value of `text`; a text that is not JSON, or whose arrays and
// objects nest deeper than `maxNesting`, fails as data corrupted.
std::expected<nlohmann::json, DecodingError> parseJSON(std::string_view text,
                                                       std::size_t maxNesting = kMaxJSONNesting);

// Whether the arrays and objects of `text` nest at most `maxNesting` deep
// (a scalar is depth 0, "[]" depth 1). Exact for valid JSON; for a text that
// is not JSON the answer only bounds what a parser would build before it fails.
bool jsonNestingWithin(std::string_view text, std::size_t maxNesting);

}  // namespace mirelane
