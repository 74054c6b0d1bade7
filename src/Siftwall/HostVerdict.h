#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MirelaneApple/policy/PolicyDefaults.h"
#include "Siftwall/FilterDataProvider.h"

namespace mirelane::verdict {

// Precedence of the categories that label a block: malware first.
inline constexpr std::array<std::string_view, 9> kCategoryRank = knownCategories;
// Server blocklists whose hits are trusted enough to log a waiver as an error.
inline constexpr std::array<std::string_view, 5> kValidatedBlocklistCategories{"adult", "malware", "gaming",
                                                                                "torrents", "proxy_vpn"};

// Whether the set holds the lower-cased host or one of its parent suffixes.
bool suffixMatches(std::string_view lowerHost, const TextSet& set);
// The number of labels of the most specific entry of `set` covering the
// lower-cased host: n for the host itself, fewer for a parent suffix, 0 for none.
std::size_t matchSpecificity(std::string_view lowerHost, const TextSet& set);

bool isBrowserApp(const std::optional<std::string>& displayName, const std::vector<std::string>& browserNames);
bool isBrowserOrWebKit(const std::optional<std::string>& displayName, const std::vector<std::string>& browserNames);
bool isSafariOrChrome(const std::optional<std::string>& displayName);

// The blocked categories by their rank, names outside the table after them in
// text order.
std::vector<std::string> sortedBlockedCategories(const TextSet& categories);
// The names without repeats compared lower-cased, each spelled as it first occurs.
std::vector<std::string> uniqueCaseInsensitive(const std::vector<std::string>& names);

// What the policy's lists say of one lower-cased host, from one walk over
// its label-suffixes in the domain index.
struct HostMatch {
    std::size_t allowSpecificity = 0;  // as matchSpecificity over allowedDomains
    std::size_t blockSpecificity = 0;  // as matchSpecificity over blockedDomains
    std::uint8_t flags = 0;            // every DomainIndex flag of a matching suffix
    bool has(DomainIndex::Flag flag) const { return (flags & flag) != 0; }
};
HostMatch matchHost(const FilterPolicySnapshot& policy, std::string_view lowerHost);
// The specificity rule over a match.
bool isBlockedBySpecificity(const HostMatch& match, const DomainIndex& index);

// The tests of the host verdict over one policy.
bool isBlockedBySpecificity(const FilterPolicySnapshot& policy, std::string_view host);
std::vector<std::pair<std::string, std::string>> categoryMatches(const FilterPolicySnapshot& policy,
                                                                 std::string_view host);
bool shouldTrackHost(const FilterPolicySnapshot& policy, std::string_view host);
bool isSafeSearchBypassHost(const FilterPolicySnapshot& policy, std::string_view host);

}  // namespace mirelane::verdict
