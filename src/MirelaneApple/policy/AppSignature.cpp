#include "MirelaneApple/policy/AppSignature.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

#include <utility>

namespace mirelane {
namespace {

std::vector<AppSignature> buildCatalogue() {
    using C = AppCategory;
    return {
        {"Roblox", "com.roblox.RobloxPlayer", "2CFABCH843", C::gaming, {"roblox.com", "rbxcdn.com"}},
        {"Steam", "com.valvesoftware.steam", "MXGJJ98X76", C::gaming,
         {"steampowered.com", "steamcommunity.com", "steamstatic.com"}},
        {"Epic Games Launcher", "com.epicgames.EpicGamesLauncher", "96LGXV2R7Y", C::gaming, {"epicgames.com"}},
        {"Minecraft", "com.mojang.minecraftlauncher", "8FVMANE3HQ", C::gaming, {"minecraft.net", "mojang.com"}},
        {"Discord", "com.hnc.Discord", "53Q6R32WPB", C::messaging, {"discord.com", "discordapp.com", "discord.gg"}},
        {"Telegram", "ru.keepcoder.Telegram", "C67CF9S4VU", C::messaging, {"telegram.org", "t.me"}},
        {"WhatsApp", "net.whatsapp.WhatsApp", "57T9237FN3", C::messaging, {"whatsapp.com"}},
        {"Slack", "com.tinyspeck.slackmacgap", "BQR82RBBHL", C::messaging, {"slack.com"}},
        // A web service: no app bundle and no Team ID.
        {"Gmail Chat", "web.google.chat", "", C::messaging, {"chat.google.com", "hangouts.google.com"}},
        {"Signal", "org.whispersystems.signal-desktop", "U68MSDN6DR", C::messaging, {"signal.org"}},
        {"TikTok", "com.zhiliaoapp.musically", "36DVTGFNQY", C::socialMedia, {"tiktok.com", "tiktokv.com"}},
        {"Instagram", "com.burbn.instagram", "T84QZS65DQ", C::socialMedia, {"instagram.com", "cdninstagram.com"}},
        {"Snapchat", "com.toyopagroup.picaboo", "424M5254LK", C::socialMedia, {"snapchat.com"}},
        {"Safari", "com.apple.Safari", "apple", C::browser, {}},
        {"Google Chrome", "com.google.Chrome", "EQHXZ8M8AV", C::browser, {}},
        {"Netflix", "com.netflix.Netflix", "4GT3HM4L4S", C::streaming, {"netflix.com", "nflximg.net"}},
        {"YouTube (App)", "com.google.ios.youtube", "EQHXZ8M8AV", C::streaming,
         {"youtube.com", "youtu.be", "ytimg.com", "googlevideo.com", "youtube-nocookie.com"}},
    };
}

}  // namespace

AppSignature::AppSignature(std::string id, std::string appName, std::string bundleId, std::string teamId,
                           AppCategory category, std::vector<std::string> domains)
    : id(std::move(id)),
      appName(std::move(appName)),
      bundleId(std::move(bundleId)),
      teamId(std::move(teamId)),
      category(category),
      domains(std::move(domains)) {}

AppSignature::AppSignature(std::string appName, std::string bundleId, std::string teamId, AppCategory category,
                           std::vector<std::string> domains)
    : AppSignature(bundleId, std::move(appName), bundleId, std::move(teamId), category, std::move(domains)) {}

const std::vector<AppSignature>& AppSignature::knownApps() {
    static const std::vector<AppSignature> catalogue = buildCatalogue();
    return catalogue;
}

const StringSet& AppSignature::exemptTeamIds() {
    static const StringSet exempt = {"apple", "EQHXZ8M8AV"};
    return exempt;
}

const AppSignature* AppSignature::lookup(std::string_view appName) {
    // The empty text is contained in nothing, so it matches no entry.
    if (appName.empty()) return nullptr;
    const std::string query = PolicyText::lowercased(appName);
    for (const AppSignature& entry : knownApps()) {
        const std::string name = PolicyText::lowercased(entry.appName);
        if (name == query || name.find(query) != std::string::npos || query.find(name) != std::string::npos) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace mirelane

MIRELANE_RECORD_CODING(AppSignature,
                       field("id", &AppSignature::id),
                       field("appName", &AppSignature::appName),
                       field("bundleId", &AppSignature::bundleId),
                       field("teamId", &AppSignature::teamId),
                       field("category", &AppSignature::category),
                       field("domains", &AppSignature::domains));
