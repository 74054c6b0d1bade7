#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirelaned/enforcement/CategoriesIndex.h"

namespace mirelane {

// The in-memory index of the server's categories map (categories.json, kept
// by the blocklist updater): the category of a host, and for dual-use hosts
// the category a page path gives. It reloads itself whenever the file's
// modification time differs from the one last loaded; a missing or broken
// file leaves the last good tables in force, and a file refused for what it
// holds is not read again until its modification time changes.
//
// The file is decoded as it is read into a compact index (CategoriesIndex):
// neither its text nor a parsed tree of it is ever held.
//
// Thread-safe. One lock guards the tables and the loaded time; the file is
// read and decoded outside it, and both tables are swapped together, so a
// lookup never sees a half-built index. Two threads may both reload; the last
// swap wins, and a swap of older content is corrected by the next lookup.
class CategoriesMap final {
public:
    using HostCategory = CategoriesIndex::HostCategory;
    using DualUseRule = CategoriesIndex::DualUseRule;

    // The daemon's instance, over categories.json of the support folder.
    static CategoriesMap& shared();
    // An index over another file (tests); none: categories.json of the
    // support folder under the current root, resolved at each use.
    explicit CategoriesMap(std::optional<std::filesystem::path> file = std::nullopt);
    CategoriesMap(const CategoriesMap&) = delete;
    CategoriesMap& operator=(const CategoriesMap&) = delete;

    static std::filesystem::path defaultPath();

    // Brings the index up to date with the file; the lookups call it first.
    void reloadIfNeeded();
    // The category of exactly this host (case-insensitive): no parent
    // domains, no "www." removal.
    std::optional<HostCategory> hostCategory(std::string_view host);
    // Whether the map has path rules for the host (even an empty list).
    bool isDualUse(std::string_view host);
    // The category the host's first matching rule gives the page path
    // (lower-cased; an empty path is tested as "/").
    std::optional<HostCategory> dualUseCategory(std::string_view host, std::string_view path);

private:
    std::filesystem::path path() const;

    const std::optional<std::filesystem::path> file_;
    std::mutex lock_;  // not recursive: no lookup calls another while holding it
    CategoriesIndex index_;
    std::optional<std::filesystem::file_time_type> loadedMtime_;
    // The modification time of the last file refused for what it holds.
    std::optional<std::filesystem::file_time_type> refusedMtime_;
};

}  // namespace mirelane
