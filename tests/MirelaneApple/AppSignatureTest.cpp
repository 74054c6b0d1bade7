#include "MirelaneApple/policy/AppSignature.h"
#include "MirelaneApple/policy/AppSigners.h"

#include "MirelaneApple/coding/WireJSON.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace mirelane {
namespace {

TEST(AppSignature, LookupFindsTheFirstEntryByEqualityOrContainment) {
    struct Case {
        std::string query;
        const char* expected;  // nullptr: no entry
    };
    const std::vector<Case> cases = {
        {"Roblox", "Roblox"},
        {"ROBLOX", "Roblox"},
        {"roblox", "Roblox"},
        {"  roblox player ", "Roblox"},            // the query contains the entry name
        {"Epic", "Epic Games Launcher"},           // the entry name contains the query
        {"steam deck", "Steam"},
        {"minecraft launcher", "Minecraft"},
        {"app", "WhatsApp"},                       // an earlier entry beats "YouTube (App)"
        {"a", "Steam"},                            // the first entry whose name holds it
        {"chat", "Gmail Chat"},
        {"chrome", "Google Chrome"},
        {"youtube", "YouTube (App)"},
        {"", nullptr},                             // the empty text is contained in nothing
        {"Fortnite", nullptr},
        {"xyzzy", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("query \"" + c.query + "\"");
        const AppSignature* found = AppSignature::lookup(c.query);
        if (c.expected == nullptr) {
            EXPECT_EQ(found, nullptr) << found->appName;
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->appName, c.expected);
        }
    }
}

TEST(AppSignature, CatalogueEntriesAreWellFormed) {
    const auto& apps = AppSignature::knownApps();
    ASSERT_EQ(apps.size(), 17u);
    EXPECT_EQ(apps.front().appName, "Roblox");
    EXPECT_EQ(apps.back().appName, "YouTube (App)");
    std::set<std::string> ids;
    size_t domainCount = 0;
    for (const auto& app : apps) {
        SCOPED_TRACE(app.appName);
        EXPECT_EQ(app.id, app.bundleId);
        EXPECT_TRUE(ids.insert(app.id).second) << "duplicate id";
        EXPECT_TRUE(app.teamId.size() == 10 || app.teamId == "apple" || app.teamId.empty());
        EXPECT_EQ(app.category == AppCategory::browser, app.domains.empty());
        for (const auto& d : app.domains) {
            EXPECT_EQ(d, PolicyText::lowercased(d));
            EXPECT_NE(d.find('.'), std::string::npos) << d;
            EXPECT_EQ(d.find(' '), std::string::npos) << d;
        }
        domainCount += app.domains.size();
    }
    EXPECT_EQ(domainCount, 30u);
    // Only the web-service entry has no Team ID.
    const AppSignature* web = AppSignature::lookup("Gmail Chat");
    ASSERT_NE(web, nullptr);
    EXPECT_TRUE(web->teamId.empty());
}

TEST(AppSignature, ExemptTeamIdsAreTheSystemAndTheBrowserVendor) {
    EXPECT_EQ(AppSignature::exemptTeamIds(), (StringSet{"EQHXZ8M8AV", "apple"}));
    EXPECT_EQ(AppSignature::lookup("Safari")->teamId, "apple");
    EXPECT_EQ(AppSignature::lookup("Google Chrome")->teamId, AppSignature::lookup("YouTube")->teamId);
}

TEST(AppSignature, ShortFormTakesTheBundleIdAsId) {
    const AppSignature a("Example", "com.example.app", "ABCDE12345", AppCategory::other, {"example.com"});
    EXPECT_EQ(a.id, "com.example.app");
    EXPECT_EQ(a.appName, "Example");
}

TEST(AppCategory, RawValuesMatchCaseSensitively) {
    const std::vector<std::pair<AppCategory, std::string>> all = {
        {AppCategory::gaming, "gaming"},       {AppCategory::socialMedia, "socialMedia"},
        {AppCategory::messaging, "messaging"}, {AppCategory::browser, "browser"},
        {AppCategory::streaming, "streaming"}, {AppCategory::productivity, "productivity"},
        {AppCategory::system, "system"},       {AppCategory::other, "other"},
    };
    for (const auto& [category, raw] : all) {
        EXPECT_EQ(wireText(category), raw);
        EXPECT_EQ(fromWireText<AppCategory>(raw), category);
    }
    EXPECT_EQ(fromWireText<AppCategory>("socialmedia"), std::nullopt);
    EXPECT_EQ(fromWireText<AppCategory>("Gaming"), std::nullopt);
    EXPECT_EQ(fromWireText<AppCategory>(""), std::nullopt);
}

TEST(AppSignature, JsonRoundTripsAndRequiresEveryMember) {
    const AppSignature& roblox = AppSignature::knownApps().front();
    const auto text = wireJSONEncoder().encode(roblox);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              R"({"appName":"Roblox","bundleId":"com.roblox.RobloxPlayer","category":"gaming",)"
              R"("domains":["roblox.com","rbxcdn.com"],"id":"com.roblox.RobloxPlayer","teamId":"2CFABCH843"})");
    const auto back = wireJSONDecoder().decode<AppSignature>(*text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, roblox);

    using Kind = DecodingError::Kind;
    const std::string good =
        R"({"id":"x","appName":"X","bundleId":"x","teamId":"","category":"socialMedia","domains":[],"more":1})";
    ASSERT_TRUE(wireJSONDecoder().decode<AppSignature>(good).has_value());
    const std::vector<std::tuple<std::string, Kind, std::string>> bad = {
        {R"({"id":"x","appName":"X","bundleId":"x","teamId":"","category":"socialmedia","domains":[]})",
         Kind::dataCorrupted, "category"},
        {R"({"id":"x","appName":"X","bundleId":"x","teamId":"","category":"gaming"})", Kind::keyNotFound, ""},
        {R"({"id":"x","appName":null,"bundleId":"x","teamId":"","category":"gaming","domains":[]})",
         Kind::valueNotFound, "appName"},
        {R"({"id":"x","appName":"X","bundleId":"x","teamId":5,"category":"gaming","domains":[]})",
         Kind::typeMismatch, "teamId"},
    };
    for (const auto& [json, kind, path] : bad) {
        const auto r = wireJSONDecoder().decode<AppSignature>(json);
        ASSERT_FALSE(r.has_value()) << json;
        EXPECT_EQ(r.error().kind, kind) << json;
        EXPECT_EQ(r.error().pathText(), path) << json;
    }
}

}  // namespace
}  // namespace mirelane

TEST(AppSigners, AnAppIsNamedByItsTeamAndSigningIdentifierTogether) {
    struct Case {
        std::optional<std::string> teamId, signingId;
        bool platformBinary;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases{
        {"EQHXZ8M8AV", "com.google.Chrome", false, "Google Chrome"},
        {"EQHXZ8M8AV", "com.google.Chrome.helper", false, "Google Chrome"},
        {"EQHXZ8M8AV", "com.google.Chrome.canary", false, "Google Chrome Canary"},
        {"EQHXZ8M8AV", "com.google.Chrome.canary.helper", false, "Google Chrome Canary"},
        {"EQHXZ8M8AV", "com.google.Chromeless", false, std::nullopt},
        {"SOMEONE001", "com.google.Chrome", false, std::nullopt},
        {std::nullopt, "com.google.Chrome", false, std::nullopt},
        {"apple", "com.apple.Safari", false, "Safari"},
        {std::nullopt, "com.apple.Safari", true, "Safari"},
        {std::nullopt, "com.apple.WebKit.Networking", true, "com.apple.WebKit.Networking"},
        {"43AQ936H96", "org.mozilla.firefox", false, "Firefox"},
        {"2CFABCH843", "com.roblox.RobloxPlayer", false, "Roblox"},
        {"2CFABCH843", "com.roblox.Other", false, std::nullopt},
        {"", "web.google.chat", false, std::nullopt},
        {"EQHXZ8M8AV", std::nullopt, false, std::nullopt},
        {"EQHXZ8M8AV", "", false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mirelane::appNameOfSigner(c.teamId, c.signingId, c.platformBinary), c.name)
            << c.teamId.value_or("-") << " " << c.signingId.value_or("-");
}
