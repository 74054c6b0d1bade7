#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

// What a server blocklist may hold: host names, each covering its subdomains.
// A list comes from outside, and an entry such as "com" would block every
// site of a top-level domain, so an entry is kept only when it is a valid host
// name:
//   - at most 253 characters, labels of 1 to 63 (a trailing dot is dropped);
//   - every label valid under IDNA (UTS #46, nontransitional, STD3 rules:
//     letters, digits and inner hyphens; no blanks, wildcards, underscores or
//     control characters), checked by ICU;
//   - two labels at least, the last not all digits (no address literals);
//   - not itself a public suffix ("com", "co.uk").
// The kept form is lower-case ASCII (internationalised labels as "xn--"),
// the form in which hosts reach the filter.
struct BlocklistEntry {
    static constexpr std::size_t kMaxLength = 253;

    // The entry's kept form, or none when it is not a host name a list may hold.
    static std::optional<std::string> normalized(std::string_view entry);
    // A name through UTS #46 (the rules above) to its ASCII form, lower
    // case with "xn--" labels; none on any error.
    static std::optional<std::string> toASCII(std::string_view name);
    // The byte length of each label of the name's ASCII form, whether or not
    // UTS #46 takes the name: its mapping (lower case, full stops) and a
    // label holding anything but ASCII measured as its "xn--" form. For
    // measuring a name that may be no host name at all; none for a name
    // longer than 4 * kMaxLength bytes (no ASCII form of it fits).
    static std::optional<std::vector<std::size_t>> asciiLabelLengths(std::string_view name);
};

}  // namespace mirelane
