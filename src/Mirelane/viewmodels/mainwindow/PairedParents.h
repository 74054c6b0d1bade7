#pragma once

// How the main window names its paired parents: the strip's badges under the
// header, each opening a popover with the parent's public key, and the
// header's own badge for the first parent. Pure functions over the app
// state's list; the widgets draw what these return as plain text.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Mirelane/core/AppState.h"

namespace mirelane {

// One badge of the strip, in list order.
struct ParentBadge {
    std::string publicKeyBase64;  // also the badge's identity
    std::string emoji;            // may be empty: then nothing is drawn
    std::string label;
    bool operator==(const ParentBadge&) const = default;
};

// The header's badge: the seal, then for the first parent its emoji and
// name and, with further parents, a "+N" pill; with no parent listed yet
// (paired, list still empty) only the word "Paired".
struct HeaderParentBadge {
    std::optional<std::string> emoji;
    std::string name;
    std::optional<std::string> pill;
    bool operator==(const HeaderParentBadge&) const = default;
};

inline constexpr const char* kDefaultParentEmoji = "\U0001F464";  // 👤
inline constexpr const char* kParentBadgeTooltip = "Click to view Ed25519 public key";
inline constexpr const char* kPairedWithLabel = "Paired with:";

// The display name when present and not empty, else "Parent <position>"
// (counted from 1).
std::string parentLabel(const AppState::PairedParentInfo& parent, std::size_t position);
// The emoji when present (an empty one stays empty), else 👤.
std::string parentEmoji(const AppState::PairedParentInfo& parent);
std::vector<ParentBadge> parentBadges(const std::vector<AppState::PairedParentInfo>& parents);
HeaderParentBadge headerParentBadge(const std::vector<AppState::PairedParentInfo>& parents);
// Whether `key` still names a listed parent (none names none).
bool listsParentKey(const std::vector<AppState::PairedParentInfo>& parents, const std::optional<std::string>& key);

}  // namespace mirelane
