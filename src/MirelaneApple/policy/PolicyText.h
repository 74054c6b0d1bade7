#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace mirelane {

// A set of texts that can be probed with a string_view without a copy.
using StringSet = std::set<std::string, std::less<>>;

// The text handling the policy model shares: names, domains and hosts are
// compared lower-cased, and parents' input is trimmed before it is stored.
struct PolicyText {
    PolicyText() = delete;

    // Whether every byte is ASCII (below 0x80); eight bytes at a time, since
    // the exec guard asks it of every launched path.
    static bool isAscii(std::string_view text) {
        const char* p = text.data();
        std::size_t n = text.size();
        std::uint64_t high = 0;
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            high |= word;
        }
        for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
        return (high & 0x8080808080808080ull) == 0;
    }

    // Full Unicode lower-casing (root locale) of UTF-8 text; ASCII text takes
    // a fast path. Malformed UTF-8 sequences become U+FFFD.
    static std::string lowercased(std::string_view text);

    // The text without Unicode white space and line breaks at either end.
    static std::string_view trimmed(std::string_view text);

    // The text without the code points `isTrimmed` accepts at either end.
    // Trimming stops at a malformed UTF-8 sequence; text longer than
    // INT32_MAX bytes (beyond ICU's UTF-8 macros) comes back unchanged.
    static std::string_view trimmed(std::string_view text, bool (*isTrimmed)(char32_t));

    // The text without its trailing full stops: "example.com." names the
    // same host as "example.com".
    static std::string_view withoutTrailingDots(std::string_view text);
};

}  // namespace mirelane
