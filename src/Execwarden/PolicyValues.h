#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Execwarden/ExecwardenPaths.h"

namespace mirelane {
struct ESPolicy;
}

namespace mirelane::execwarden {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// A hash set of texts probed without copying the probe.
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A lower-case path fragment with its Horspool skip table: found in a path
// without copying or lower-casing the path first (every launch is tested
// against every fragment).
class PathFragment {
public:
    explicit PathFragment(std::string lowerCased);
    const std::string& text() const { return text_; }
    // Whether the fragment occurs in `path` with its ASCII letters lower-cased
    // (asciiFold), or in `path` exactly as given.
    bool occursIn(std::string_view path, bool asciiFold) const;

private:
    std::string text_;
    std::array<std::uint32_t, 256> skip_{};
};

// Every fragment searched in one pass over a path, skipping ahead as
// Wu and Manber's search does: with m the shortest fragment's length, the
// four bytes (ASCII letters lower-cased) ending m bytes into each position say
// how far no fragment can begin; only where none can be ruled out are the
// fragments compared. Fragments shorter than four bytes are searched one by
// one. When every fragment begins with the same byte (a path component's
// "/"), only the places that byte stands are looked at, each by the four
// bytes beginning there.
class FragmentSet {
public:
    FragmentSet() = default;
    explicit FragmentSet(const std::vector<std::string>& lowerCased);
    bool empty() const { return count_ == 0; }
    // Whether any fragment occurs in `path` with its ASCII letters
    // lower-cased. A path with other bytes is to be lower-cased in full by
    // the caller first.
    bool occursIn(std::string_view path) const;

private:
    static constexpr unsigned kBlockBits = 12;
    static std::uint32_t slot(std::uint32_t block) { return (block * 0x9E3779B1u) >> (32 - kBlockBits); }
    std::size_t count_ = 0;
    bool hasEmpty_ = false;
    std::size_t shortest_ = 0;                         // of the long fragments
    std::array<std::uint8_t, 1u << kBlockBits> shift_{};
    // The byte every fragment begins with, when one does and case folding
    // leaves it alone (-1: none); then the blocks fragments begin with.
    int anchor_ = -1;
    std::array<std::uint64_t, (1u << kBlockBits) / 64> heads_{};
    std::vector<std::string> long_;
    std::vector<PathFragment> short_;
};

// The policy the handlers enforce: one immutable value, replaced whole when a
// policy file loads, so a decision never sees half of one policy.
struct PolicyValues {
    TextSet blockedTeamIds;
    bool tamperProtection = false;
    bool dormantMode = false;
    bool lockdownMode = false;
    TextSet lockdownAllowlist;
    std::optional<std::uint32_t> lockdownUID;
    TextSet blockedBrowserBundleIds;             // lower-cased
    std::vector<std::string> browserAppPathFragments;  // lower-cased
    FragmentSet browserFragmentSearch;                 // the same, ready to search
    // The base paths, then the extra ones, then the resolved form (links
    // followed where the path exists) of each that differs: the kernel names
    // opened files resolved.
    std::vector<std::string> protectedPaths;

    // What holds before any policy file has loaded.
    static PolicyValues defaults(const ExecwardenPaths& paths);
    // The values a decoded policy file sets; what it leaves out takes its
    // default. Extra protected paths are system paths mapped under the root.
    static PolicyValues fromPolicy(const ESPolicy& policy, const ExecwardenPaths& paths);
};

// The unapproved-browser path fragments that apply when the policy names none.
inline constexpr std::string_view kDefaultBrowserFragments[] = {
    "/google chrome.app/", "/firefox.app/", "/brave browser.app/", "/microsoft edge.app/",
    "/opera.app/",         "/vivaldi.app/", "/arc.app/",           "/tor browser.app/",
};

}  // namespace mirelane::execwarden
