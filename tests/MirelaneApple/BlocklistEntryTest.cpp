#include "MirelaneApple/policy/BlocklistEntry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mirelane {
namespace {

TEST(BlocklistEntry, KeepsOnlyHostNamesInTheirLowerCaseASCIIForm) {
    struct Case {
        std::string entry;
        std::optional<std::string> kept;
    };
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // 4 labels of 63 and the dots: 255 characters, over 253.
    const std::string tooLong = label63 + "." + label63 + "." + label63 + "." + label63;
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(57, 'b') + ".com";
    const Case cases[] = {
        // Kept.
        {"example.com", "example.com"},
        {"www.Example.COM", "www.example.com"},
        {"sub.example.co.uk", "sub.example.co.uk"},
        {"example.com.", "example.com"},
        {"a-b.example", "a-b.example"},
        {"b\u00fccher.example", "xn--bcher-kva.example"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"\u4f8b\u3048.\u30c6\u30b9\u30c8", "xn--r8jz45g.xn--zckzah"},
        {label63 + ".com", label63 + ".com"},
        {longest, longest},
        {"kawasaki.jp", "kawasaki.jp"},
        {"city.kawasaki.jp", "city.kawasaki.jp"},
        {"printer.lan", "printer.lan"},
        {"1password.com", "1password.com"},
        {"github.io", "github.io"},  // a suffix of the list's private section only
        // Refused: what would block a whole top-level or public domain.
        {"com", std::nullopt},
        {"COM", std::nullopt},
        {"co.uk", std::nullopt},
        {"example.kawasaki.jp", std::nullopt},
        {"localhost", std::nullopt},
        // Refused: not host names.
        {"", std::nullopt},
        {".", std::nullopt},
        {".com", std::nullopt},
        {"example..com", std::nullopt},
        {"example.com..", std::nullopt},
        {"*.example.com", std::nullopt},
        {"ex*ample.com", std::nullopt},
        {" example.com", std::nullopt},
        {"example.com ", std::nullopt},
        {"exa mple.com", std::nullopt},
        {"example.com\t", std::nullopt},
        {std::string("exa\0mple.com", 12), std::nullopt},
        {"exa\x01mple.com", std::nullopt},
        {"exa\x7fmple.com", std::nullopt},
        {"under_score.example.com", std::nullopt},
        {"-lead.example.com", std::nullopt},
        {"trail-.example.com", std::nullopt},
        {"ab--cd.example.com", std::nullopt},
        {"xn--a.example", std::nullopt},  // not valid punycode
        {label64 + ".com", std::nullopt},
        {tooLong, std::nullopt},
        {std::string(300, 'a') + ".com", std::nullopt},
        {"http://example.com", std::nullopt},
        {"example.com/path", std::nullopt},
        {"user@example.com", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"[::1]", std::nullopt},
        {"\xff\xfe.com", std::nullopt},
        {"a\u200d.example", std::nullopt},  // a joiner where the context forbids it
    };
    for (const Case& c : cases) EXPECT_EQ(BlocklistEntry::normalized(c.entry), c.kept) << "\"" << c.entry << "\"";
}

}  // namespace
}  // namespace mirelane
