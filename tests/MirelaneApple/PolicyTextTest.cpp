#include "MirelaneApple/policy/PolicyText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelane {
namespace {

TEST(PolicyText, LowercasesAsciiAndUnicode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"WWW.Example.COM", "www.example.com"},
        {"", ""},
        {"ÉCOLE Ärger ΣΟΦΙΑ", "école ärger σοφια"},
        {"already lower 123", "already lower 123"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(PolicyText::lowercased(in), out) << in;
}

TEST(PolicyText, TrimsUnicodeWhiteSpaceAndLineBreaksAtTheEnds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" \t example.com\r\n", "example.com"},
        {"\u00a0example.com\u2028", "example.com"},  // no-break space, line separator
        {"a b", "a b"},
        {" \n ", ""},
        {"", ""},
        {"\xff x \xff", "\xff x \xff"},  // malformed bytes are not white space
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(PolicyText::trimmed(in), out) << in;
}

TEST(PolicyText, TrimsWhatThePredicateAccepts) {
    const auto dashes = [](char32_t c) { return c == U'-' || c == U'\u2014'; };
    EXPECT_EQ(PolicyText::trimmed("--a-b\u2014", dashes), "a-b");
    EXPECT_EQ(PolicyText::trimmed(" -- ", dashes), " -- ");
    EXPECT_EQ(PolicyText::trimmed("---", dashes), "");
    // A malformed sequence stops the trimming on its side.
    EXPECT_EQ(PolicyText::trimmed("-\xff-a-", dashes), "\xff-a");
}

TEST(PolicyText, DropsTrailingDotsOnly) {
    EXPECT_EQ(PolicyText::withoutTrailingDots("example.com."), "example.com");
    EXPECT_EQ(PolicyText::withoutTrailingDots(".example.com.."), ".example.com");
    EXPECT_EQ(PolicyText::withoutTrailingDots("."), "");
}

}  // namespace
}  // namespace mirelane
