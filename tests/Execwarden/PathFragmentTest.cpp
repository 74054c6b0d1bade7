// The browser-path search against the plain definition: the lower-cased path
// contains the fragment.

#include <gtest/gtest.h>

#include <algorithm>

#include "Execwarden/PolicyValues.h"
#include "MirelaneApple/policy/PolicyText.h"

namespace mirelane::execwarden {
namespace {

TEST(PathFragment, FindsWhatTheLowerCasedPathContains) {
    const std::vector<std::string> fragments = {"/firefox.app/", "/google chrome.app/", "/a", "app/", "aaab", "/",
                                                "/téléchargements/", "x"};
    const std::vector<std::string> paths = {
        "/Applications/Firefox.app/Contents/MacOS/firefox",
        "/Users/kid/Downloads/FIREFOX.APP/Contents/MacOS/firefox",
        "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
        "/Applications/Google  Chrome.app/Contents",
        "/Users/kid/Téléchargements/Firefox.app/Contents/MacOS/firefox",
        "/Users/kid/TÉLÉCHARGEMENTS/x",
        "aaaab",
        "aaa",
        "",
        "/",
        "firefox.app/",
    };
    for (const auto& f : fragments) {
        const PathFragment fragment(PolicyText::lowercased(f));
        for (const auto& p : paths) {
            const std::string lower = PolicyText::lowercased(p);
            const bool expected = lower.find(PolicyText::lowercased(f)) != std::string::npos;
            const bool ascii = std::ranges::all_of(p, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            EXPECT_EQ(fragment.occursIn(ascii ? std::string_view(p) : std::string_view(lower), ascii), expected)
                << f << " in " << p;
        }
    }
    EXPECT_TRUE(PathFragment("").occursIn("anything", true));
}

}  // namespace
}  // namespace mirelane::execwarden
