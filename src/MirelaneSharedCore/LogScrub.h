#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mirelane {

// Removes personal and identifying details from diagnostic text before it
// leaves the machine: user folder names, e-mail addresses, URLs,
// device-management topics, long hexadecimal and base64 runs, and host names
// outside a short keep-list. Pure functions, safe from any thread; the
// expressions are compiled once per process.
struct MLLogScrub {
    // The scrubbed text. Input that is not valid UTF-8 comes back with
    // U+FFFD in place of the bad bytes.
    static std::string scrub(std::string_view text);

    // A record of named fields with every text value scrubbed, recursing into
    // nested records and lists; keys, numbers, booleans and null are kept.
    // A value that is not an object is scrubbed as a single value.
    static nlohmann::json scrubFields(const nlohmann::json& fieldsObject);
};

// The same operations under short names.
std::string mlLogScrub(std::string_view text);
nlohmann::json mlLogScrubFields(const nlohmann::json& fieldsObject);

}  // namespace mirelane
