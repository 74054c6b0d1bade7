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
// lower-cased end to end in one block, one small sorted record per host and
// each category name once. A map of 1.5 million hosts takes tens of
// megabytes, where a tree of it took hundreds.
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

    // Decodes a whole map: "categories" (required) and "dual_use"
    // (optional), every member they hold of the right type, other members
    // ignored. The error is readable; nothing is partly loaded. Two hosts
    // that differ only in letter case: the later one in the text wins.
    static std::expected<CategoriesIndex, std::string> read(std::istream& in);
    // Only checks that the text is such a map (nothing kept).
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
    struct Host {
        std::uint32_t offset;    // into names_
        std::uint32_t length;
        std::uint32_t category : 31;  // into categories_
        std::uint32_t recreational : 1;
    };
    std::string_view name(const Host& h) const { return std::string_view(names_).substr(h.offset, h.length); }

    std::string names_;
    std::vector<Host> hosts_;  // sorted by name, one per name
    std::vector<std::string> categories_;
    std::map<std::string, std::vector<DualUseRule>, std::less<>> dualUse_;
};

}  // namespace mirelane
