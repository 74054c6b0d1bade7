// The in-memory index of categories.json: lookups, reloads by modification
// time, and what a broken file leaves in force.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "mirelaned/enforcement/CategoriesIndex.h"
#include "mirelaned/enforcement/CategoriesMap.h"
#include "support/ForkedCall.h"
#include "support/ResidentMemory.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using HostCategory = CategoriesMap::HostCategory;

class CategoriesMapTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path file = dir.path() / "categories.json";
    CategoriesMap map{file};
    std::filesystem::file_time_type stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);

    // Writes the file with a modification time of its own.
    void write(const std::string& content) {
        testing::overwriteFile(file, content);
        touch();
    }
    void touch() {
        stamp += std::chrono::seconds(10);
        std::filesystem::last_write_time(file, stamp);
    }
};

constexpr const char* kMap = R"({
  "version": "v1", "count": 3,
  "categories": {"Games.EXAMPLE": {"c": "gaming", "r": true}, "news.example": {"c": "news", "r": false}},
  "dual_use": {
    "YouTube.com": {"rules": [
      {"path_prefix": "/edu", "c": "education", "r": false},
      {"path_prefix": "/watch", "path_contains": "lesson", "c": "education", "r": false},
      {"path_prefix": "/Shorts", "c": "never", "r": true},
      {"c": "video", "r": true}
    ]},
    "docs.example": {"rules": []}
  }
})";

TEST_F(CategoriesMapTest, HostsAreFoundByTheirWholeNameInAnyCase) {
    write(kMap);
    struct Case {
        const char* host;
        std::optional<HostCategory> expected;
    };
    const std::vector<Case> cases = {
        {"games.example", HostCategory{"gaming", true}},
        {"GAMES.example", HostCategory{"gaming", true}},
        {"Games.Example", HostCategory{"gaming", true}},
        {"news.example", HostCategory{"news", false}},
        {"www.games.example", std::nullopt},  // no "www." removal
        {"play.games.example", std::nullopt},  // no parent-domain walk
        {"games.example.", std::nullopt},     // no trailing-dot trim
        {"example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(map.hostCategory(c.host), c.expected) << c.host;
}

TEST_F(CategoriesMapTest, DualUseRulesPickTheFirstMatchOnTheLowerCasedPath) {
    write(kMap);
    struct Case {
        const char* host;
        const char* path;
        std::optional<HostCategory> expected;
    };
    const HostCategory education{"education", false};
    const HostCategory video{"video", true};
    const std::vector<Case> cases = {
        {"youtube.com", "/EDU/physics?x=1", education},        // lower-cased before the test
        {"YOUTUBE.com", "/edu", education},
        {"youtube.com", "/watch?v=lesson-12", education},      // prefix and fragment both hold
        {"youtube.com", "/watch?v=cats", video},               // the fragment is missing
        {"youtube.com", "/other/lesson", video},               // the prefix is missing
        {"youtube.com", "/Shorts/abc", video},                 // a capital in a rule never matches
        {"youtube.com", "", video},                            // tested as "/"
        {"youtube.com", "/", video},
        {"docs.example", "/anything", std::nullopt},           // an empty rule list
        {"news.example", "/edu", std::nullopt},                // not dual-use
        {"m.youtube.com", "/edu", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(map.dualUseCategory(c.host, c.path), c.expected) << c.host << c.path;

    EXPECT_TRUE(map.isDualUse("youtube.com"));
    EXPECT_TRUE(map.isDualUse("DOCS.example")) << "true even for an empty rule list";
    EXPECT_FALSE(map.isDualUse("news.example"));
}

TEST_F(CategoriesMapTest, AFileWithoutDualUseLoadsAndNoHostIsDualUse) {
    write(R"({"categories":{"a.example":{"c":"x","r":false}}})");
    EXPECT_EQ(map.hostCategory("a.example"), (HostCategory{"x", false}));
    EXPECT_FALSE(map.isDualUse("a.example"));
    EXPECT_FALSE(map.isDualUse("youtube.com"));
}

// Members nobody reads are stepped over whatever they hold; of two keys that
// differ only in letter case the later one wins; null path conditions are
// absent ones.
TEST_F(CategoriesMapTest, OtherMembersAreIgnoredAndTheLaterOfTwoSpellingsWins) {
    write(R"({"extra":{"categories":{"no.example":{"c":"z","r":true}}},"categories":{)"
          R"("b.example":{"c":"x","r":false,"note":[1,{"c":2}]},"B.Example":{"c":"y","r":true},)"
          R"("a.example":{"r":true,"c":"w"}},"count":2.5,)"
          R"("dual_use":{"v.example":{"rules":[{"path_prefix":null,"path_contains":null,"c":"all","r":false,"x":{}}],"y":1}}})");
    EXPECT_EQ(map.hostCategory("b.example"), (HostCategory{"y", true}));
    EXPECT_EQ(map.hostCategory("a.example"), (HostCategory{"w", true}));
    EXPECT_EQ(map.hostCategory("no.example"), std::nullopt);
    EXPECT_EQ(map.dualUseCategory("v.example", "/any"), (HostCategory{"all", false}));
}

TEST_F(CategoriesMapTest, WithoutAFileEveryLookupAnswersNothing) {
    EXPECT_EQ(map.hostCategory("games.example"), std::nullopt);
    EXPECT_FALSE(map.isDualUse("youtube.com"));
    EXPECT_EQ(map.dualUseCategory("youtube.com", "/"), std::nullopt);
}

TEST_F(CategoriesMapTest, ABrokenFileLeavesTheLastGoodTablesUntilAGoodOneComes) {
    write(kMap);
    ASSERT_EQ(map.hostCategory("games.example"), (HostCategory{"gaming", true}));
    for (const char* broken : {R"({"version":"v2"})",                                        // no categories
                               R"({"categories":{"a.example":{"c":"x"}}})",                  // entry without r
                               R"({"categories":{},"dual_use":{"y.example":{"rules":{}}}})", // rules not a list
                               R"({"categories":{"a.example":{"c":null,"r":true}}})",        // c null
                               R"({"categories":{"a.example":{"c":"x","r":1}}})",            // r a number
                               R"({"categories":{"a.example":["x",true]}})",                 // entry a list
                               R"({"categories":null})",                                     // categories null
                               R"({"categories":{},"dual_use":[]})",                         // dual_use a list
                               R"({"categories":{},"dual_use":{"y.example":{}}})",           // no rules
                               R"({"categories":{},"dual_use":{"y.example":{"rules":[{"c":"x"}]}}})",
                               R"({"categories":{},"dual_use":{"y.example":{"rules":[{"c":"x","r":true,"path_prefix":3}]}}})",
                               R"([{"categories":{}}])",                                     // not an object
                               R"({"categories":{}} {})",                                    // trailing text
                               "{\"categories\":"}) {                                        // not JSON
        SCOPED_TRACE(broken);
        write(broken);
        EXPECT_EQ(map.hostCategory("games.example"), (HostCategory{"gaming", true}));
        EXPECT_TRUE(map.isDualUse("youtube.com"));
    }
    // A file that disappears changes nothing either.
    std::filesystem::remove(file);
    EXPECT_EQ(map.hostCategory("games.example"), (HostCategory{"gaming", true}));

    // The broken file was not recorded as loaded: the same date with good
    // content is picked up.
    write(R"({"categories":{"fixed.example":{"c":"y","r":true}}})");
    EXPECT_EQ(map.hostCategory("fixed.example"), (HostCategory{"y", true}));
    EXPECT_EQ(map.hostCategory("games.example"), std::nullopt) << "both tables replaced together";
    EXPECT_FALSE(map.isDualUse("youtube.com"));
}

// Maps just at each bound load whole; one step past it, the map is refused
// whole (by the index and by the download step's check alike), the bound
// named, and the tables loaded before stay. An entry dropped in silence
// changed what the map said: a middle dual-use rule left out made a later
// rule win.
std::string boundedMap(std::size_t categories, std::size_t dualHosts, std::size_t rules, std::size_t hostBytes,
                       std::size_t categoryBytes, std::size_t pathBytes) {
    std::string out = R"({"categories":{)";
    for (std::size_t i = 0; i < categories; ++i)
        out += (i ? "," : "") + ("\"c" + std::to_string(i) + ".example\":{\"c\":\"k" + std::to_string(i) + "\",\"r\":false}");
    const std::string longHost = std::string(hostBytes - 8, 'h') + ".example";
    out += ",\"" + longHost + R"(":{"c":")" + std::string(categoryBytes, 'k') + R"(","r":true}},"dual_use":{)";
    for (std::size_t i = 0; i < dualHosts; ++i) out += (i ? "," : "") + ("\"d" + std::to_string(i) + ".example\":{\"rules\":[]}");
    out += R"(,"video.example":{"rules":[)";
    for (std::size_t i = 0; i < rules; ++i) {
        // The last rule catches every path; the ones before it one path each.
        const std::string prefix = i + 1 == rules ? "/" : "/p" + std::to_string(i) + "/";
        out += (i ? "," : "") + (R"({"path_prefix":")" + prefix + R"(","c":"r)" + std::to_string(i) + R"(","r":true})");
    }
    out += R"(,{"path_contains":")" + std::string(pathBytes, 'x') + R"(","c":"late","r":true}]}}})";
    return out;
}

TEST_F(CategoriesMapTest, AMapPastABoundIsRefusedWholeAndNamesTheBound) {
    using I = CategoriesIndex;
    // categories, dual-use hosts, rules, host bytes, category bytes, path bytes;
    // the long host's category is one more category, video.example one more host.
    struct Case {
        const char* what;
        std::array<std::size_t, 6> sizes;
        const char* bound;  // none: loads
    };
    const std::vector<Case> cases = {
        {"every bound just met", {I::kMaxCategories - 1, I::kMaxDualUseHosts - 1, I::kMaxDualUseRules - 1,
                                  I::kMaxHostBytes, I::kMaxCategoryBytes, I::kMaxTextBytes - 1}, nullptr},
        {"one category more", {I::kMaxCategories, 1, 1, 20, 8, 8}, "more than 1024 categories"},
        {"one dual-use host more", {1, I::kMaxDualUseHosts, 1, 20, 8, 8}, "more than 10000 dual-use hosts"},
        {"one rule more", {1, 1, I::kMaxDualUseRules, 20, 8, 8}, "more than 64 rules for video.example"},
        {"a host name too long", {1, 1, 1, I::kMaxHostBytes + 1, 8, 8}, "a host name longer than 253 bytes ("},
        {"a category too long", {1, 1, 1, 20, I::kMaxCategoryBytes + 1, 8}, "a category longer than 64 bytes"},
        {"a path condition too long", {1, 1, 1, 20, 8, I::kMaxTextBytes}, "a path condition of 1024 bytes or more"},
        {"a path condition far too long", {1, 1, 1, 20, 8, 100'000}, "a path condition of 1024 bytes or more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto& n = c.sizes;
        const std::string text = boundedMap(n[0], n[1], n[2], n[3], n[4], n[5]);
        std::istringstream forIndex(text), forCheck(text);
        const auto index = CategoriesIndex::read(forIndex);
        const auto checked = CategoriesIndex::check(forCheck);
        write(kMap);
        ASSERT_EQ(map.hostCategory("games.example"), (HostCategory{"gaming", true}));
        write(text);
        if (!c.bound) {
            ASSERT_TRUE(index) << index.error();
            EXPECT_TRUE(checked) << checked.error();
            EXPECT_EQ(index->hostCount(), n[0] + 1);
            EXPECT_EQ(map.hostCategory("c0.example"), (HostCategory{"k0", false}));
            EXPECT_EQ(map.dualUseCategory("video.example", "/anything"),
                      (HostCategory{"r" + std::to_string(n[2] - 1), true}));
            EXPECT_EQ(map.dualUseCategory("video.example", "/p0/x"), (HostCategory{"r0", true}));
            EXPECT_TRUE(map.isDualUse("d" + std::to_string(n[1] - 1) + ".example"));
            continue;
        }
        ASSERT_FALSE(index);
        EXPECT_TRUE(index.error().starts_with(c.bound)) << index.error();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), index.error());
        EXPECT_EQ(map.hostCategory("games.example"), (HostCategory{"gaming", true})) << "the loaded map stays";
        EXPECT_EQ(map.hostCategory("c0.example"), std::nullopt);
        EXPECT_FALSE(map.isDualUse("video.example"));
    }
}

// One function decides what a map may hold: the download's check and the
// loader refuse the same maps with the same words. "İ" (2 bytes) lower-cases
// to "i̇" (3 bytes): a host of 253 bytes starting with it passed the check
// and was stored, and the loader then refused the file at every look-up.
std::string longHostStartingWith(const std::string& first) {
    return first + std::string(CategoriesIndex::kMaxHostBytes - first.size() - 8, 'h') + ".example";
}

TEST_F(CategoriesMapTest, TheDownloadCheckIsTheLoaders) {
    const std::string capitalDotted = longHostStartingWith("\u0130");  // 253 bytes, 254 once lower-cased
    const std::string plain = longHostStartingWith("i");                // 253 bytes either way
    ASSERT_EQ(capitalDotted.size(), CategoriesIndex::kMaxHostBytes);
    struct Case {
        const char* what;
        std::string text;
        const char* refusal;  // none: both take it
    };
    const std::vector<Case> cases = {
        {"a host at the bound", R"({"categories":{")" + plain + R"(":{"c":"x","r":true}}})", nullptr},
        {"a host past the bound once lower-cased",
         R"({"categories":{"a.example":{"c":"x","r":true},")" + capitalDotted + R"(":{"c":"x","r":true}}})",
         "a host name longer than 253 bytes ("},
        {"a dual-use host past the bound once lower-cased",
         R"({"categories":{},"dual_use":{")" + capitalDotted + R"(":{"rules":[]}}})",
         "a host name longer than 253 bytes ("},
        {"an empty host name", R"({"categories":{"":{"c":"x","r":true}}})", nullptr},
        {"more categories than the bound", [] {
             std::string text = R"({"categories":{)";
             for (std::size_t i = 0; i <= CategoriesIndex::kMaxCategories; ++i)
                 text += (i ? "," : "") + ("\"h" + std::to_string(i) + ".example\":{\"c\":\"k" + std::to_string(i) +
                                           "\",\"r\":false}");
             return text + "}}";
         }(), "more than 1024 categories"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream forIndex(c.text), forCheck(c.text);
        const auto index = CategoriesIndex::read(forIndex);
        const auto checked = CategoriesIndex::check(forCheck);
        EXPECT_EQ(index.has_value(), checked.has_value());
        if (!c.refusal) {
            EXPECT_TRUE(index) << index.error();
            EXPECT_TRUE(checked) << checked.error();
            continue;
        }
        ASSERT_FALSE(index);
        ASSERT_FALSE(checked);
        EXPECT_TRUE(checked.error().starts_with(c.refusal)) << checked.error();
        EXPECT_EQ(checked.error(), index.error());
    }
}

// A file the loader refuses keeps the tables loaded before and is not read
// again at every look-up (each one parsed it whole again, about 78 ms for a
// served map): only a new modification date reads it again.
TEST_F(CategoriesMapTest, ARefusedFileIsReadOnceUntilItChanges) {
    write(kMap);
    ASSERT_EQ(map.hostCategory("games.example"), (HostCategory{"gaming", true}));
    const std::string refused =
        R"({"categories":{"fresh.example":{"c":"x","r":true},")" + longHostStartingWith("\u0130") +
        R"(":{"c":"x","r":true}}})";
    write(refused);
    EXPECT_EQ(map.hostCategory("games.example"), (HostCategory{"gaming", true})) << "the loaded map stays";
    EXPECT_EQ(map.hostCategory("fresh.example"), std::nullopt);
    // Other content under the refused file's date is not read...
    const auto refusedAt = std::filesystem::last_write_time(file);
    testing::overwriteFile(file, R"({"categories":{"fresh.example":{"c":"y","r":true}}})");
    std::filesystem::last_write_time(file, refusedAt);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(map.hostCategory("fresh.example"), std::nullopt) << "look-up " << i;
    EXPECT_EQ(map.hostCategory("games.example"), (HostCategory{"gaming", true}));
    // ...until the file changes.
    touch();
    EXPECT_EQ(map.hostCategory("fresh.example"), (HostCategory{"y", true}));
    EXPECT_EQ(map.hostCategory("games.example"), std::nullopt);
}

TEST_F(CategoriesMapTest, ANewModificationDateReloadsAndTheSameDateDoesNot) {
    write(R"({"categories":{"a.example":{"c":"first","r":false}}})");
    ASSERT_EQ(map.hostCategory("a.example"), (HostCategory{"first", false}));
    // New content under the old date is not noticed...
    const auto before = std::filesystem::last_write_time(file);
    testing::overwriteFile(file, R"({"categories":{"a.example":{"c":"second","r":false}}})");
    std::filesystem::last_write_time(file, before);
    EXPECT_EQ(map.hostCategory("a.example"), (HostCategory{"first", false}));
    // ...until the file is touched; an earlier date counts as a change too.
    std::filesystem::last_write_time(file, before - std::chrono::seconds(30));
    EXPECT_EQ(map.hostCategory("a.example"), (HostCategory{"second", false}));
}

// Two threads reload from changing file states while others look up: every
// answer comes from one whole file, and the last lookup sees the last file.
TEST_F(CategoriesMapTest, ConcurrentReloadsAndLookupsSeeWholeTables) {
    write(R"({"categories":{"a.example":{"c":"0","r":false}},"dual_use":{"a.example":{"rules":[{"c":"0","r":false}]}}})");
    // Loaded once: from then on a lookup always has whole tables to answer from.
    ASSERT_EQ(map.hostCategory("a.example"), (HostCategory{"0", false}));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    auto reader = [&] {
        while (!stop.load()) {
            map.reloadIfNeeded();
            const auto host = map.hostCategory("a.example");
            const auto dual = map.dualUseCategory("a.example", "/");
            if (!host || !dual) ++torn;
        }
    };
    std::thread t1(reader), t2(reader);
    for (int i = 1; i <= 40; ++i) {
        const std::string n = std::to_string(i);
        write(R"({"categories":{"a.example":{"c":")" + n + R"(","r":false}},"dual_use":{"a.example":{"rules":[{"c":")" +
              n + R"(","r":false}]}}})");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    t1.join();
    t2.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(map.hostCategory("a.example"), (HostCategory{"40", false}));
    EXPECT_EQ(map.dualUseCategory("a.example", "/x"), (HostCategory{"40", false}));
}

}  // namespace
// Maps a hostile server may send, each just under the 64 MiB a map may be:
// the decoder's memory stays a small constant per nesting level (and nesting
// past 64 levels is refused), an overlong label is never kept, and the
// category texts are bounded in number and size (past a bound the map is
// refused). Each shape is
// decoded in a child of its own, whose peak resident set is measured.
TEST(CategoriesIndexBounds, HostileMapsUnderTheCapStayUnderAHundredMegabytes) {
    constexpr std::size_t kCap = (64u << 20) - 64;
    struct Shape {
        const char* name;
        std::function<void(std::ofstream&)> write;
        bool loads;
        std::string present;  // a host that must then be found
        std::size_t minHosts, maxHosts;
    };
    const auto repeatTo = [](std::ofstream& out, std::size_t& written, const std::function<std::string(int)>& piece,
                             std::size_t limit) {
        for (int i = 0;; ++i) {
            const std::string p = piece(i);
            if (written + p.size() > limit) return;
            out << p;
            written += p.size();
        }
    };
    // Hosts "h<n>.x" until the cap, each of the category it is given.
    const auto manyHosts = [&](std::function<std::string(const std::string&)> categoryOf) {
        return [&, categoryOf](std::ofstream& out) {
            std::size_t written = 0;
            out << R"({"categories":{"h0.x":{"c":"news","r":false})";
            repeatTo(out, written,
                     [&](int i) {
                         const std::string n = std::to_string(i + 1);
                         return ",\"h" + n + ".x\":{\"c\":\"" + categoryOf(n) + "\",\"r\":true}";
                     },
                     kCap - 80);
            out << "}}";
        };
    };
    const std::vector<Shape> shapes = {
        {"64 MiB of [",
         [&](std::ofstream& out) { out << R"({"categories":{},"x":)" << std::string(kCap - 32, '['); }, false, "", 0,
         0},
        {"balanced nesting beside the categories",
         [&](std::ofstream& out) {
             out << R"({"categories":{"ok.example":{"c":"news","r":false}},"x":)";
             const std::size_t half = (kCap - 80) / 2;
             out << std::string(half, '[') << std::string(half, ']') << "}";
         },
         false, "", 0, 0},
        {"one label of 64 MiB",
         [&](std::ofstream& out) {
             out << R"({"categories":{"ok.example":{"c":"news","r":false},")";
             out << std::string(kCap - 120, 'a') << R"(":{"c":"x","r":true}}})";
         },
         false, "", 0, 0},
        {"millions of hosts with distinct category texts", manyHosts([](const std::string& n) { return "c" + n; }),
         false, "", 0, 0},
        {"millions of hosts of one category", manyHosts([](const std::string&) { return std::string("news"); }), true,
         "h0.x", 1'500'000, 3'000'000},
    };
    testing::TempDir dir;
    const auto file = dir.path() / "categories.json";
    const auto result = dir.path() / "result";
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            shape.write(out);
        }
        ASSERT_LE(std::filesystem::file_size(file), 64u << 20);
        std::filesystem::remove(result);
        const auto exited = testing::runInChildWithin(std::chrono::seconds(120), [&] {
            const std::uint64_t before = testing::residentBytes();
            std::ifstream in(file, std::ios::binary);
            const auto index = CategoriesIndex::read(in);
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            const std::uint64_t peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
            std::FILE* out = std::fopen(result.c_str(), "w");
            if (!out) return 1;
            std::fprintf(out, "%d %zu %d %llu\n", index ? 1 : 0, index ? index->hostCount() : 0,
                         index && !shape.present.empty() && index->host(shape.present) ? 1 : 0,
                         static_cast<unsigned long long>(peak > before ? peak - before : 0));
            std::fclose(out);
            return 0;
        });
        ASSERT_EQ(exited, std::optional<int>(0)) << "the decoder did not finish";
        std::ifstream in(result);
        int loaded = 0, found = 0;
        std::size_t hosts = 0;
        std::uint64_t growth = 0;
        in >> loaded >> hosts >> found >> growth;
        EXPECT_EQ(loaded != 0, shape.loads);
        if (shape.loads) {
            EXPECT_EQ(found, 1) << shape.present;
            EXPECT_GE(hosts, shape.minHosts);
            EXPECT_LE(hosts, shape.maxHosts);
        }
        if (testing::kResidentBoundsApply) EXPECT_LT(growth, 100'000'000u) << "peak growth " << growth / testing::kMiB << " MiB";
    }
}

}  // namespace mirelane
