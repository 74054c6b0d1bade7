#pragma once

// The built-in lists that the daemon and the content filter must agree on.
// The daemon writes them into every policy.json; the filter holds the same
// lists, in the same order, as its defaults for a policy file that lacks them.
// One table, compiled into both.

#include <array>
#include <string_view>

namespace mirelane {

// Alternate search engines that do not enforce SafeSearch: blocked while
// SafeSearch is enforced, so that a search cannot step around it.
inline constexpr std::array<std::string_view, 19> defaultSafeSearchBypassDomains{
    "duckduckgo.com", "search.brave.com", "startpage.com", "ecosia.org",   "qwant.com",
    "yandex.com",     "yandex.ru",        "search.yahoo.com", "ask.com",   "swisscows.com",
    "mojeek.com",     "searx.be",         "metager.org",   "presearch.com", "you.com",
    "kagi.com",       "dogpile.com",      "search.aol.com", "baidu.com",
};

// Browser-game portals, game stores and game-streaming sites (lower case,
// each with its subdomains).
inline constexpr std::array<std::string_view, 56> defaultGamingSiteDomains{
    "roblox.com",        "rbxcdn.com",      "epicgames.com",      "fortnite.com",     "steampowered.com",
    "steamcommunity.com", "steamstatic.com", "minecraft.net",     "mojang.com",       "ea.com",
    "battle.net",        "blizzard.com",    "ubisoft.com",        "gog.com",          "itch.io",
    "gamejolt.com",      "humblebundle.com", "nintendo.com",      "playstation.com",  "xbox.com",
    "riotgames.com",     "leagueoflegends.com", "playvalorant.com", "supercell.com",  "twitch.tv",
    "ttvnw.net",         "kick.com",        "play.geforcenow.com", "miniclip.com",    "poki.com",
    "crazygames.com",    "coolmathgames.com", "friv.com",         "kongregate.com",   "armorgames.com",
    "newgrounds.com",    "addictinggames.com", "y8.com",          "agame.com",        "kizi.com",
    "silvergames.com",   "gamepix.com",     "hoodamath.com",      "iogames.space",    "slither.io",
    "agar.io",           "krunker.io",      "shellshock.io",      "diep.io",          "zombsroyale.io",
    "bloxd.io",          "smashkarts.io",   "1v1.lol",            "neopets.com",      "poptropica.com",
    "plarium.com",
};

// Browsers by their lower-case process or app names.
inline constexpr std::array<std::string_view, 11> defaultBrowserAppNames{
    "safari", "google chrome", "chrome", "firefox", "brave browser", "microsoft edge",
    "edge",   "opera",         "vivaldi", "arc",    "tor browser",
};

// Every category the content filter knows, by its lower-case name, most
// serious first (the order that picks the category labelling a block). A
// parent's category rule names one of these.
inline constexpr std::array<std::string_view, 9> knownCategories{
    "malware", "adult", "proxy_vpn", "torrents", "gaming", "adult_mixed", "gambling", "messaging", "socialmedia"};
// Their names as a parent reads them, in the same order.
inline constexpr std::array<std::string_view, knownCategories.size()> knownCategoryNames{
    "Malware", "Adult", "Proxies and VPNs", "Torrents", "Gaming", "Adult (mixed sites)", "Gambling", "Messaging",
    "Social media"};

// Categories blocked even without a rule, unless an allow rule unblocks them.
inline constexpr std::array<std::string_view, 4> defaultBlockedCategories{"gaming", "adult", "gambling", "malware"};

// Categories that no allow rule can unblock.
inline constexpr std::array<std::string_view, 3> nonAllowableCategories{"adult", "gambling", "malware"};

}  // namespace mirelane
