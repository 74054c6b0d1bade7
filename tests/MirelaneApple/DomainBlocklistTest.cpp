#include "MirelaneApple/policy/DomainBlocklist.h"

#include "MirelaneApple/coding/WireJSON.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirelane {
namespace {

struct HostCase {
    std::string host;
    bool blocked;
};

void expectHosts(const DomainBlocklist& list, const std::vector<HostCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(list.isBlocked(c.host), c.blocked) << "host \"" << c.host << "\"";
    }
}

TEST(DomainBlocklist, BlockedDomainsCoverSubdomainsAtWholeLabels) {
    DomainBlocklist list;
    list.blockedDomains = {"example.com"};
    expectHosts(list, {
                          {"example.com", true},
                          {"a.b.example.com", true},
                          {"EXAMPLE.COM", true},
                          {"Mail.Example.Com", true},
                          {"example.com.", true},        // a trailing full stop does not count
                          {"a.example.com.", true},
                          {"a..example.com", true},       // empty labels are dropped
                          {"badexample.com", false},
                          {"example.com.evil.net", false},
                          {"example.org", false},
                          {" example.com", false},        // not trimmed
                          {"", false},
                          {".", false},
                      });
}

TEST(DomainBlocklist, AllowedEntriesMatchOnlyTheExactHost) {
    DomainBlocklist list;
    list.blockedDomains = {"example.com"};
    list.allowedDomains = {"example.com"};
    expectHosts(list, {{"example.com", false}, {"Example.com.", false}, {"mail.example.com", true}});
}

TEST(DomainBlocklist, EntriesWithATrailingDotNameTheSameHost) {
    DomainBlocklist list;
    list.blockedDomains = {"example.com."};
    list.allowedDomains = {"ok.example.com."};
    expectHosts(list, {{"example.com", true}, {"a.example.com", true}, {"ok.example.com", false}});
}

TEST(DomainBlocklist, ATopLevelEntryBlocksEverythingUnderIt) {
    DomainBlocklist list;
    list.blockedDomains = {"com"};
    expectHosts(list, {{"anything.com", true}, {"a.b.com", true}, {"example.org", false}});
}

TEST(DomainBlocklist, HostsWithoutLabelsMatchOnlyExactEntries) {
    DomainBlocklist list;
    list.blockedDomains = {""};
    list.blockedCategories = {DomainCategory::gaming};
    expectHosts(list, {{"", true}, {"...", true}, {"example.com", false}});
    list.blockedDomains.clear();
    expectHosts(list, {{"", false}, {"...", false}});
}

TEST(DomainBlocklist, BlockedCategoriesBlockTheirBuiltInSets) {
    DomainBlocklist gaming;
    gaming.blockedCategories = {DomainCategory::gaming};
    for (const auto& d : DomainBlocklist::gamingDomains()) {
        EXPECT_TRUE(gaming.isBlocked(d)) << d;
        EXPECT_TRUE(gaming.isBlocked("play." + d)) << d;
        EXPECT_FALSE(gaming.isBlocked("not" + d)) << d;
    }
    gaming.allowedDomains = {"roblox.com"};
    EXPECT_FALSE(gaming.isBlocked("roblox.com"));
    EXPECT_TRUE(gaming.isBlocked("www.roblox.com"));

    DomainBlocklist social;
    social.blockedCategories = {DomainCategory::socialMedia};
    EXPECT_TRUE(social.isBlocked("www.instagram.com"));
    EXPECT_FALSE(social.isBlocked("roblox.com"));

    DomainBlocklist empty;
    empty.blockedCategories = {DomainCategory::adult, DomainCategory::malware, DomainCategory::ads};
    for (const auto& [category, domains] : DomainBlocklist::categoryDomains()) {
        for (const auto& d : domains) EXPECT_FALSE(empty.isBlocked(d)) << d;
    }
}

TEST(DomainBlocklist, BuiltInSetsHaveTheirSizesAndAreUsableHosts) {
    const auto& table = DomainBlocklist::categoryDomains();
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table.at(DomainCategory::adult).size(), 0u);
    EXPECT_EQ(table.at(DomainCategory::gambling).size(), 5u);
    EXPECT_EQ(table.at(DomainCategory::gaming), DomainBlocklist::gamingDomains());
    EXPECT_EQ(table.at(DomainCategory::socialMedia).size(), 7u);
    EXPECT_EQ(table.at(DomainCategory::malware).size(), 0u);
    EXPECT_EQ(table.at(DomainCategory::ads).size(), 0u);
    // The app's protections card shows this number as the sites blocked.
    EXPECT_EQ(DomainBlocklist::gamingDomains().size(), 66u);
    for (const auto& [category, domains] : table) {
        for (const auto& d : domains) {
            EXPECT_EQ(d, PolicyText::lowercased(d));
            EXPECT_EQ(d.find_first_of(" \t"), std::string::npos) << d;
            EXPECT_NE(d.find('.'), std::string::npos) << d;
        }
    }
}

TEST(DomainCategory, RawValuesMatchCaseSensitively) {
    const std::vector<std::string> raw = {"adult", "gambling", "gaming", "socialMedia", "malware", "ads"};
    ASSERT_EQ(allDomainCategories().size(), raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(wireText(allDomainCategories()[i]), raw[i]);
        EXPECT_EQ(fromWireText<DomainCategory>(raw[i]), allDomainCategories()[i]);
    }
    EXPECT_EQ(fromWireText<DomainCategory>("socialmedia"), std::nullopt);
    EXPECT_EQ(fromWireText<DomainCategory>("Adult"), std::nullopt);
}

TEST(DomainBlocklist, JsonRoundTripsAndCollapsesDuplicates) {
    DomainBlocklist list;
    list.blockedDomains = {"example.com", "b.org"};
    list.blockedCategories = {DomainCategory::socialMedia, DomainCategory::gaming};
    list.allowedDomains = {"ok.example.com"};
    const auto text = wireJSONEncoder().encode(list);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({"allowedDomains":["ok.example.com"],"blockedCategories":["gaming","socialMedia"],)"
                     R"("blockedDomains":["b.org","example.com"]})");
    const auto back = wireJSONDecoder().decode<DomainBlocklist>(*text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, list);

    const auto dup = wireJSONDecoder().decode<DomainBlocklist>(
        R"({"blockedDomains":["a.com","a.com"],"blockedCategories":["ads","ads"],"allowedDomains":[]})");
    ASSERT_TRUE(dup.has_value()) << dup.error().text();
    EXPECT_EQ(dup->blockedDomains, StringSet{"a.com"});
    EXPECT_EQ(dup->blockedCategories, std::set<DomainCategory>{DomainCategory::ads});
}

TEST(DomainBlocklist, JsonRefusesMissingMembersAndUnknownCategories) {
    using Kind = DecodingError::Kind;
    const std::vector<std::tuple<std::string, Kind, std::string>> bad = {
        {R"({"blockedDomains":[],"blockedCategories":[]})", Kind::keyNotFound, ""},
        {R"({"blockedDomains":[],"blockedCategories":["socialmedia"],"allowedDomains":[]})", Kind::dataCorrupted,
         "blockedCategories.Index 0"},
        {R"({"blockedDomains":null,"blockedCategories":[],"allowedDomains":[]})", Kind::valueNotFound,
         "blockedDomains"},
        {R"({"blockedDomains":"a.com","blockedCategories":[],"allowedDomains":[]})", Kind::typeMismatch,
         "blockedDomains"},
    };
    for (const auto& [json, kind, path] : bad) {
        const auto r = wireJSONDecoder().decode<DomainBlocklist>(json);
        ASSERT_FALSE(r.has_value()) << json;
        EXPECT_EQ(r.error().kind, kind) << json;
        EXPECT_EQ(r.error().pathText(), path) << json;
    }
}

}  // namespace
}  // namespace mirelane
