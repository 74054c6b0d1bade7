#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "MirelaneApple/policy/PolicyDefaults.h"

using namespace mirelane;

namespace {
template <std::size_t N>
void expectLowerCaseDistinctHosts(const std::array<std::string_view, N>& list, bool hosts) {
    std::set<std::string_view> seen;
    for (std::string_view entry : list) {
        EXPECT_TRUE(seen.insert(entry).second) << "twice: " << entry;
        EXPECT_FALSE(entry.empty());
        EXPECT_TRUE(std::ranges::none_of(entry, [](char c) { return c >= 'A' && c <= 'Z'; })) << entry;
        if (hosts) {
            EXPECT_NE(entry.find('.'), std::string_view::npos) << entry;
            EXPECT_FALSE(entry.starts_with("www.") || entry.starts_with('.') || entry.ends_with('.')) << entry;
            EXPECT_TRUE(std::ranges::all_of(entry, [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
            })) << entry;
        }
    }
}
}  // namespace

TEST(PolicyDefaults, ListsAreLowerCaseAndHoldEachEntryOnce) {
    expectLowerCaseDistinctHosts(defaultSafeSearchBypassDomains, true);
    expectLowerCaseDistinctHosts(defaultGamingSiteDomains, true);
    expectLowerCaseDistinctHosts(defaultBrowserAppNames, false);
}

TEST(PolicyDefaults, BrowserNamesAndCategoriesComeInTheirFixedOrder) {
    EXPECT_EQ(std::vector<std::string_view>(defaultBrowserAppNames.begin(), defaultBrowserAppNames.end()),
              (std::vector<std::string_view>{"safari", "google chrome", "chrome", "firefox", "brave browser",
                                             "microsoft edge", "edge", "opera", "vivaldi", "arc", "tor browser"}));
    // Every category that can never be allowed is blocked by default.
    for (std::string_view c : nonAllowableCategories)
        EXPECT_NE(std::ranges::find(defaultBlockedCategories, c), defaultBlockedCategories.end()) << c;
}
