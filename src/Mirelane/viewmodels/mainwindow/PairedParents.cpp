#include "Mirelane/viewmodels/mainwindow/PairedParents.h"

#include <algorithm>

namespace mirelane {

std::string parentLabel(const AppState::PairedParentInfo& parent, std::size_t position) {
    if (parent.displayName && !parent.displayName->empty()) return *parent.displayName;
    return "Parent " + std::to_string(position);
}

std::string parentEmoji(const AppState::PairedParentInfo& parent) {
    return parent.avatarEmoji ? *parent.avatarEmoji : std::string(kDefaultParentEmoji);
}

std::vector<ParentBadge> parentBadges(const std::vector<AppState::PairedParentInfo>& parents) {
    std::vector<ParentBadge> badges;
    badges.reserve(parents.size());
    for (std::size_t i = 0; i < parents.size(); ++i) {
        badges.push_back({parents[i].publicKeyBase64, parentEmoji(parents[i]), parentLabel(parents[i], i + 1)});
    }
    return badges;
}

HeaderParentBadge headerParentBadge(const std::vector<AppState::PairedParentInfo>& parents) {
    if (parents.empty()) return {std::nullopt, "Paired", std::nullopt};
    HeaderParentBadge badge;
    badge.emoji = parentEmoji(parents.front());
    badge.name = parentLabel(parents.front(), 1);
    if (parents.size() > 1) badge.pill = "+" + std::to_string(parents.size() - 1);
    return badge;
}

bool listsParentKey(const std::vector<AppState::PairedParentInfo>& parents, const std::optional<std::string>& key) {
    if (!key) return false;
    return std::any_of(parents.begin(), parents.end(),
                       [&](const AppState::PairedParentInfo& p) { return p.publicKeyBase64 == *key; });
}

}  // namespace mirelane
