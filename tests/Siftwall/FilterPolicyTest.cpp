#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MirelaneApple/policy/FilterPolicyFile.h"
#include "MirelaneApple/policy/PolicyDefaults.h"
#include "Siftwall/FilterPolicy.h"

using namespace mirelane;

TEST(FilterPolicy, ReadsWhatTheDaemonWrites) {
    FilterPolicyFile written;
    written.blockedDomains = {"a.example", "B.example"};
    written.blockedCategories = {"adult", "gaming"};
    written.blockedAppTeamIds = {"TEAM000001"};
    written.competitionMode = true;
    written.dormantMode = true;
    written.allowedDomains = {"ok.example"};
    written.safeSearchBypassDomains.assign(defaultSafeSearchBypassDomains.begin(), defaultSafeSearchBypassDomains.end());
    written.gamingSiteDomains.assign(defaultGamingSiteDomains.begin(), defaultGamingSiteDomains.end());
    written.browserAppNames.assign(defaultBrowserAppNames.begin(), defaultBrowserAppNames.end());
    const auto bytes = written.encoded();
    ASSERT_TRUE(bytes);

    const auto read = FilterPolicy::decode(*bytes);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->blockedDomains, written.blockedDomains);
    EXPECT_EQ(read->blockedCategories, written.blockedCategories);
    EXPECT_EQ(read->blockedAppTeamIds, written.blockedAppTeamIds);
    EXPECT_TRUE(read->competitionMode);
    EXPECT_EQ(read->dormantMode, true);
    EXPECT_EQ(read->allowedDomains, written.allowedDomains);
    EXPECT_EQ(read->safeSearchBypassDomains, written.safeSearchBypassDomains);
    EXPECT_EQ(read->gamingSiteDomains, written.gamingSiteDomains);
    EXPECT_EQ(read->browserAppNames, written.browserAppNames);
}

TEST(FilterPolicy, NeutralPolicyAndAbsentOrNullOptionalsRead) {
    const auto neutral = FilterPolicy::decode(
        R"({"blockedDomains":[],"blockedCategories":[],"blockedAppTeamIds":[],"allowedDomains":[],)"
        R"("competitionMode":false,"dormantMode":true})");
    ASSERT_TRUE(neutral) << neutral.error().text();
    EXPECT_EQ(neutral->dormantMode, true);
    EXPECT_EQ(neutral->allowedDomains, std::vector<std::string>{});
    EXPECT_FALSE(neutral->browserAppNames);

    const auto nulls = FilterPolicy::decode(
        R"({"blockedDomains":[],"blockedCategories":[],"blockedAppTeamIds":[],"competitionMode":false,)"
        R"("dormantMode":null,"allowedDomains":null,"browserAppNames":null,"gamingSiteDomains":[],"extra":{"x":1}})");
    ASSERT_TRUE(nulls) << nulls.error().text();
    EXPECT_FALSE(nulls->dormantMode);
    EXPECT_FALSE(nulls->allowedDomains);
    EXPECT_FALSE(nulls->browserAppNames);
    // Present but empty is not absent.
    EXPECT_EQ(nulls->gamingSiteDomains, std::vector<std::string>{});
}

TEST(FilterPolicy, MissingRequiredKeysAndWrongTypesRejectTheFile) {
    const std::string required =
        R"("blockedDomains":[],"blockedCategories":[],"blockedAppTeamIds":[],"competitionMode":false)";
    const std::vector<std::string> rejected{
        "",
        "[]",
        "{}",
        R"({"blockedCategories":[],"blockedAppTeamIds":[],"competitionMode":false})",
        R"({"blockedDomains":[],"blockedCategories":[],"blockedAppTeamIds":[]})",
        R"({"blockedDomains":null,"blockedCategories":[],"blockedAppTeamIds":[],"competitionMode":false})",
        R"({"blockedDomains":"a.example","blockedCategories":[],"blockedAppTeamIds":[],"competitionMode":false})",
        R"({"blockedDomains":[1],"blockedCategories":[],"blockedAppTeamIds":[],"competitionMode":false})",
        R"({"blockedDomains":[],"blockedCategories":[],"blockedAppTeamIds":[],"competitionMode":0})",
        "{" + required + R"(,"dormantMode":"yes"})",
        "{" + required + R"(,"allowedDomains":{}})",
        "{" + required + R"(,"safeSearchBypassDomains":[null]})",
        "{" + required + R"(,"gamingSiteDomains":"roblox.com"})",
        "{" + required + R"(,"browserAppNames":[true]})",
    };
    for (const auto& text : rejected) EXPECT_FALSE(FilterPolicy::decode(text)) << text;
    EXPECT_TRUE(FilterPolicy::decode("{" + required + "}"));
}
