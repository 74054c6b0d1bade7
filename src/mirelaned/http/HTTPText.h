#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirelaneSharedCore/UTF8.h"

// Text helpers of the local API's parser, kept apart so they can be tested on
// their own. Every function here works on bytes that may come from any local
// process, so none of them trusts its input.
namespace mirelane::httptext {

// Splits at `sep`, dropping empty pieces, stopping after `maxSplits` pieces
// have been taken; whatever follows the separator that ended the last piece
// is the final piece (when not empty), as it stands.
std::vector<std::string_view> splitSkippingEmpty(std::string_view text, char sep,
                                                 std::size_t maxSplits = static_cast<std::size_t>(-1));

// True when the bytes are well-formed UTF-8.
using mirelane::isValidUTF8;

// Trims tabs and Unicode space separators (general category Zs) from both
// ends; line breaks are kept. The input must be valid UTF-8.
std::string_view trimWhitespace(std::string_view text);

// Decodes %XX escapes. Absent when an escape is malformed or the result is
// not valid UTF-8. "+" is not a space.
std::optional<std::string> percentDecode(std::string_view text);

// ASCII case mapping only: header names and methods are ASCII.
std::string asciiUpper(std::string_view text);
bool startsWithAsciiCaseless(std::string_view text, std::string_view lowerPrefix);

// A Content-Length value: ASCII digits only (no sign, no blanks), fitting in
// 64 bits. Absent otherwise.
std::optional<std::uint64_t> parseContentLength(std::string_view text);

}  // namespace mirelane::httptext
