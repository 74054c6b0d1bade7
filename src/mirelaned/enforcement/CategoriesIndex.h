#pragma once

#include <cstdint>
#include <expected>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

// A compact, read-only index of the categories map, built by decoding the
// map as it streams in (no parsed tree, no copy of the text): the host names
// lower-cased end to end in blocks, one small sorted record per host and
// each category name once. A map of 1.5 million hosts takes tens of
// megabytes, where a tree of it took hundreds.
//
// The map comes from a server, so what decoding it may cost is bounded
// whatever it holds: nesting deeper than kMaxDepth is refused; a text is
// read no further than kMaxTextBytes (what lies beyond is skipped, never
// kept). A map past a bound is refused whole, never loaded in part (a rule
// left out would change which of a host's rules comes first): a host name
// longer than kMaxHostBytes, a category text longer than kMaxCategoryBytes,
// a path condition of kMaxTextBytes or more, more than kMaxCategories
// distinct category texts, more than kMaxDualUseHosts dual-use hosts or
// more than kMaxDualUseRules rules for one. The refusal names the bound. A
// real map (a few dozen categories, a few hundred dual-use hosts) stays far
// below each.
class CategoriesIndex {
public:
    struct HostCategory {
        std::string category;
        bool recreational = false;
        bool operator==(const HostCategory&) const = default;
    };
    struct DualUseRule {
        std::optional<std::string> pathPrefix;
        std::optional<std::string> pathContains;
        std::string category;
        bool recreational = false;
    };

    static constexpr std::size_t kMaxDepth = 64;
    static constexpr std::size_t kMaxTextBytes = 1024;
    static constexpr std::size_t kMaxHostBytes = 253;
    static constexpr std::size_t kMaxCategoryBytes = 64;
    static constexpr std::size_t kMaxCategories = 1024;
    static constexpr std::size_t kMaxDualUseHosts = 10'000;
    static constexpr std::size_t kMaxDualUseRules = 64;
    static constexpr std::size_t kMaxNumberBytes = 512;

    // Decodes a whole map: "categories" (required) and "dual_use"
    // (optional), every member they hold of the right type, other members
    // ignored. The error is readable; nothing is partly loaded. Two hosts
    // that differ only in letter case: the later one in the text wins.
    static std::expected<CategoriesIndex, std::string> read(std::istream& in);
    // Only checks that the text is such a map (nothing kept): the same
    // decoding as read() with every test of what a map may hold, so a map
    // it takes is one read() takes, refused with the same words.
    static std::expected<void, std::string> check(std::istream& in);

    // The map's own "version" (text, required) and "count" (integer,
    // optional), read without keeping the rest.
    struct Version {
        std::string version;
        std::optional<std::int64_t> count;
    };
    static std::expected<Version, std::string> readVersion(std::istream& in);

    // Exact, already lower-cased host.
    std::optional<HostCategory> host(std::string_view lowerHost) const;
    const std::vector<DualUseRule>* dualUse(std::string_view lowerHost) const;
    std::size_t hostCount() const { return hosts_.size(); }

private:
    friend class CategoriesIndexBuilder;
    // Names lie in blocks of kNameBlockBytes, none across two: a name's
    // offset says its block (above kNameBlockBits) and its place there.
    static constexpr unsigned kNameBlockBits = 20;
    static constexpr std::size_t kNameBlockBytes = std::size_t{1} << kNameBlockBits;
    struct Host {
        std::uint32_t offset;        // into names_
        std::uint32_t length : 8;    // at most kMaxHostBytes
        std::uint32_t category : 23;  // into categories_
        std::uint32_t recreational : 1;
    };
    std::string_view name(const Host& h) const {
        return std::string_view(names_[h.offset >> kNameBlockBits])
            .substr(h.offset & (kNameBlockBytes - 1), h.length);
    }

    std::vector<std::string> names_;
    std::vector<Host> hosts_;  // sorted by name, one per name
    std::vector<std::string> categories_;
    std::map<std::string, std::vector<DualUseRule>, std::less<>> dualUse_;
};

}  // namespace mirelane
