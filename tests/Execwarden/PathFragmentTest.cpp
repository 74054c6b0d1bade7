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

// The one-pass search of a whole set against the same definition: each
// fragment alone, every set of them, and the set that holds none.
TEST(PathFragment, ASetFindsWhatAnyOfItsFragmentsFinds) {
    const std::vector<std::string> fragments = {"/firefox.app/", "/google chrome.app/", "/a", "app/", "aaab",
                                                "/téléchargements/", "x", "/fire", "chrome.app/contents/macos/x"};
    const std::vector<std::string> paths = {
        "/Applications/Firefox.app/Contents/MacOS/firefox",
        "/Users/kid/Downloads/FIREFOX.APP/Contents/MacOS/firefox",
        "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
        "/Applications/Google  Chrome.app/Contents",
        "/Users/kid/Téléchargements/Firefox.app/Contents/MacOS/firefox",
        "/Users/kid/TÉLÉCHARGEMENTS/x",
        "/FIRE",
        "/fir",
        "/Users/kid/Library/Caches/Some Long Folder Name/Another/Google Chrome.app/Contents/MacOS/x",
        "/Users/kid/Library/Caches/Some Long Folder Name/Another/Google Chrome.ap/Contents/MacOS/x",
        "/Volumes/USB/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab/firefox.app",
        "aaaab",
        "aaa",
        "",
        "/",
        "firefox.app/",
    };
    const auto contains = [](const std::string& path, const std::string& f) {
        return PolicyText::lowercased(path).find(PolicyText::lowercased(f)) != std::string::npos;
    };
    for (std::uint32_t mask = 0; mask < (1u << fragments.size()); ++mask) {
        std::vector<std::string> chosen;
        for (std::size_t i = 0; i < fragments.size(); ++i)
            if (mask & (1u << i)) chosen.push_back(PolicyText::lowercased(fragments[i]));
        const FragmentSet set(chosen);
        EXPECT_EQ(set.empty(), chosen.empty());
        for (const auto& p : paths) {
            const bool expected = std::ranges::any_of(chosen, [&](const std::string& f) { return contains(p, f); });
            const bool ascii = std::ranges::all_of(p, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            const std::string lower = PolicyText::lowercased(p);
            ASSERT_EQ(set.occursIn(ascii ? std::string_view(p) : std::string_view(lower)), expected)
                << "set " << mask << " in " << p;
        }
    }
    EXPECT_TRUE(FragmentSet(std::vector<std::string>{""}).occursIn("anything"));
    EXPECT_FALSE(FragmentSet(std::vector<std::string>{}).occursIn("anything"));
}

}  // namespace
}  // namespace mirelane::execwarden
