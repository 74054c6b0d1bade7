#include "MirelaneApple/policy/DomainBlocklist.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

#include <string>
#include <utility>

namespace mirelane {
namespace {

StringSet buildGamingDomains() {
    return {
        // Game stores and launchers.
        "steampowered.com", "steamcommunity.com", "epicgames.com", "gog.com", "itch.io", "humblebundle.com",
        "battle.net", "ea.com", "ubisoft.com", "xbox.com", "playstation.com", "nintendo.com",
        // Game publishers and their games' sites.
        "roblox.com", "rbxcdn.com", "minecraft.net", "mojang.com", "blizzard.com", "riotgames.com",
        "leagueoflegends.com", "playvalorant.com", "fortnite.com", "activision.com", "callofduty.com",
        "rockstargames.com", "bethesda.net", "supercell.com", "king.com", "zynga.com", "mihoyo.com",
        "hoyoverse.com", "garena.com", "pubg.com", "wargaming.net",
        // Game streaming and cloud gaming.
        "twitch.tv", "now.gg",
        // Browser-game portals.
        "poki.com", "crazygames.com", "coolmathgames.com", "miniclip.com", "kongregate.com", "armorgames.com",
        "addictinggames.com", "y8.com", "friv.com", "kizi.com", "agame.com", "silvergames.com", "lagged.com",
        "gamepix.com",
        // Online emulators.
        "retrogames.cc", "emulatorgames.net", "classicreload.com", "emulator.online",
        // Games under .io.
        "slither.io", "agar.io", "krunker.io", "diep.io", "shellshock.io", "moomoo.io", "skribbl.io",
        "paper-io.com",
        // Games meant to get past school filters.
        "unblockedgames76.com", "classroom6x.com", "unblocked-games.com",
        // General platforms whose pages often hold browser games: a site
        // builder and a children's programming community.
        "weebly.com", "scratch.mit.edu",
    };
}

std::map<DomainCategory, StringSet> buildCategoryDomains() {
    return {
        {DomainCategory::adult, {}},
        {DomainCategory::gambling,
         {"bet365.com", "pokerstars.com", "draftkings.com", "fanduel.com", "williamhill.com"}},
        {DomainCategory::gaming, DomainBlocklist::gamingDomains()},
        {DomainCategory::socialMedia,
         {"tiktok.com", "instagram.com", "snapchat.com", "facebook.com", "twitter.com", "x.com", "reddit.com"}},
        {DomainCategory::malware, {}},
        {DomainCategory::ads, {}},
    };
}

// Whether the set names the host: an entry written with a trailing full stop
// names the same host as one without.
bool names(const StringSet& set, std::string_view host) {
    if (set.contains(host)) return true;
    std::string dotted;
    dotted.reserve(host.size() + 1);
    dotted.append(host).push_back('.');
    return set.contains(dotted);
}

// Whether the set names the host or one of its parent domains at whole labels
// (from the longest proper suffix down to the last label); empty labels do not count.
bool namesAParentOf(const StringSet& set, const std::string& lowerHost) {
    // The host's labels joined again without empty ones, so every parent is a suffix of it.
    std::string joined;
    joined.reserve(lowerHost.size());
    for (char c : lowerHost) {
        if (c == '.' && (joined.empty() || joined.back() == '.')) continue;
        joined.push_back(c);
    }
    while (!joined.empty() && joined.back() == '.') joined.pop_back();
    const std::string_view view = joined;
    for (size_t dot = view.find('.'); dot != std::string_view::npos; dot = view.find('.', dot + 1)) {
        if (names(set, view.substr(dot + 1))) return true;
    }
    return false;
}

}  // namespace

const std::vector<DomainCategory>& allDomainCategories() {
    static const std::vector<DomainCategory> all = [] {
        std::vector<DomainCategory> v;
        for (const auto& entry : ClosedSet<DomainCategory>::cases) v.push_back(entry.first);
        return v;
    }();
    return all;
}

const StringSet& DomainBlocklist::gamingDomains() {
    static const StringSet gaming = buildGamingDomains();
    return gaming;
}

const std::map<DomainCategory, StringSet>& DomainBlocklist::categoryDomains() {
    static const std::map<DomainCategory, StringSet> table = buildCategoryDomains();
    return table;
}

bool DomainBlocklist::isBlocked(std::string_view host) const {
    const std::string lower = PolicyText::lowercased(host);
    const std::string_view h = PolicyText::withoutTrailingDots(lower);
    if (names(allowedDomains, h)) return false;
    if (names(blockedDomains, h)) return true;
    if (namesAParentOf(blockedDomains, lower)) return true;
    for (DomainCategory category : blockedCategories) {
        const auto it = categoryDomains().find(category);
        if (it == categoryDomains().end()) continue;
        if (names(it->second, h) || namesAParentOf(it->second, lower)) return true;
    }
    return false;
}

}  // namespace mirelane

namespace mirelane {
namespace {

// The JSON form: the three sets as arrays.
struct DomainBlocklistForm {
    std::vector<std::string> blockedDomains;
    std::vector<DomainCategory> blockedCategories;
    std::vector<std::string> allowedDomains;
};

}  // namespace

template <>
struct Codable<DomainBlocklistForm> {
    static constexpr std::string_view typeName = "DomainBlocklist";
    static void encode(nlohmann::json& out, const DomainBlocklistForm& value, EncodeContext& ctx) {
        coding::encodeFields(out, value, ctx, fields);
    }
    static Decoded<DomainBlocklistForm> decode(const nlohmann::json& in, DecodeContext& ctx) {
        return coding::decodeFields<DomainBlocklistForm>(in, ctx, typeName, fields);
    }
    static constexpr auto fields = std::tuple{
        field("blockedDomains", &DomainBlocklistForm::blockedDomains),
        field("blockedCategories", &DomainBlocklistForm::blockedCategories),
        field("allowedDomains", &DomainBlocklistForm::allowedDomains),
    };
};

void Codable<DomainBlocklist>::encode(nlohmann::json& out, const DomainBlocklist& value, EncodeContext& ctx) {
    const DomainBlocklistForm form{{value.blockedDomains.begin(), value.blockedDomains.end()},
                                   {value.blockedCategories.begin(), value.blockedCategories.end()},
                                   {value.allowedDomains.begin(), value.allowedDomains.end()}};
    Codable<DomainBlocklistForm>::encode(out, form, ctx);
}

void Codable<DomainBlocklist>::write(JSONWriter& out, const DomainBlocklist& value, EncodeContext& ctx) {
    coding::writeThroughTree(out, value, ctx);
}

Decoded<DomainBlocklist> Codable<DomainBlocklist>::decode(const nlohmann::json& in, DecodeContext& ctx) {
    auto form = Codable<DomainBlocklistForm>::decode(in, ctx);
    if (!form) return std::unexpected(std::move(form.error()));
    DomainBlocklist list;
    list.blockedDomains.insert(form->blockedDomains.begin(), form->blockedDomains.end());
    list.blockedCategories.insert(form->blockedCategories.begin(), form->blockedCategories.end());
    list.allowedDomains.insert(form->allowedDomains.begin(), form->allowedDomains.end());
    return list;
}

}  // namespace mirelane
