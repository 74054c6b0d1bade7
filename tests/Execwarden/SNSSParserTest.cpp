#include "Execwarden/opentabs/SNSSParser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "Execwarden/ExecwardenFixture.h"
#include "Execwarden/OpenTabsFixtures.h"
#include "MirelanePlatform/base/HomeFolder.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "support/TempRoot.h"

namespace mirelane::execwarden {
namespace {

using SNSSParser::Tab;
using testing::SNSSBuilder;

Tab tab(std::int32_t id, std::optional<std::int64_t> window, std::string url, std::optional<std::string> title = {}) {
    return Tab{id, window, std::move(url), std::move(title), std::nullopt};
}

std::string describe(const std::optional<std::vector<Tab>>& tabs) {
    if (!tabs) return "none";
    std::string out = "[";
    for (const auto& t : *tabs)
        out += "{" + std::to_string(t.tabId) + " w=" + (t.windowId ? std::to_string(*t.windowId) : "-") + " " + t.url +
               " \"" + t.title.value_or("<none>") + "\"}";
    return out + "]";
}

TEST(SNSSParser, EdgeCasesOfTheCommandStream) {
    std::string truncatedLength;  // a body length of 20 in an 8-byte payload
    SNSSBuilder::putU32(truncatedLength, 20);
    truncatedLength += "abcd";

    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::vector<Tab>> expected;
    };
    const std::vector<Case> cases = {
        {"shorter than the header", std::string("SNSS\x03\0\0", 7), std::nullopt},
        {"empty", "", std::nullopt},
        {"wrong magic", std::string("SNSX\x03\0\0\0", 8), std::nullopt},
        {"only the header", SNSSBuilder().bytes(), std::vector<Tab>{}},
        {"a later command for the same tab and index replaces the entry",
         SNSSBuilder().navigation(7, 2, "https://a.example/one", u"One").navigation(7, 2, "https://b.example/two", u"Two")
             .bytes(),
         std::vector{tab(7, {}, "https://b.example/two", "Two")}},
        {"without a selection the highest index is used",
         SNSSBuilder().navigation(7, 0, "https://a.example/0").navigation(7, 2, "https://a.example/2")
             .navigation(7, 1, "https://a.example/1").bytes(),
         std::vector{tab(7, {}, "https://a.example/2")}},
        {"the selected index is used",
         SNSSBuilder().navigation(7, 0, "https://a.example/0").navigation(7, 1, "https://a.example/1").selected(7, 0)
             .bytes(),
         std::vector{tab(7, {}, "https://a.example/0")}},
        {"a selected index without an entry drops the tab",
         SNSSBuilder().navigation(7, 0, "https://a.example/0").selected(7, 5).navigation(8, 0, "https://b.example/")
             .bytes(),
         std::vector{tab(8, {}, "https://b.example/")}},
        {"a close before the navigation still drops the tab",
         SNSSBuilder().closed(7).navigation(7, 0, "https://a.example/").navigation(9, 0, "https://c.example/").bytes(),
         std::vector{tab(9, {}, "https://c.example/")}},
        {"the window command names the window",
         SNSSBuilder().window(3, 7).navigation(7, 0, "https://a.example/", u"A").window(-4, 8)
             .navigation(8, 0, "https://b.example/").bytes(),
         std::vector{tab(7, 3, "https://a.example/", "A"), tab(8, -4, "https://b.example/")}},
        {"a tab named only by window and selection does not appear",
         SNSSBuilder().window(3, 7).selected(7, 0).bytes(), std::vector<Tab>{}},
        {"size 0 ends the commands",
         SNSSBuilder().navigation(7, 0, "https://a.example/").raw(std::string("\0\0", 2))
             .navigation(8, 0, "https://b.example/").bytes(),
         std::vector{tab(7, {}, "https://a.example/")}},
        {"a truncated command ends the commands; earlier ones count",
         [] {
             auto b = SNSSBuilder().navigation(7, 0, "https://a.example/").navigation(8, 0, "https://b.example/").bytes();
             return b.substr(0, b.size() - 5);
         }(),
         std::vector{tab(7, {}, "https://a.example/")}},
        {"fewer than three bytes left ends the commands",
         SNSSBuilder().navigation(7, 0, "https://a.example/").raw("\x05\x00").bytes(),
         std::vector{tab(7, {}, "https://a.example/")}},
        {"a pickle shorter than its length is skipped, the next command read",
         SNSSBuilder().command(6, truncatedLength).navigation(8, 0, "https://b.example/").bytes(),
         std::vector{tab(8, {}, "https://b.example/")}},
        {"a payload shorter than the pickle header is skipped",
         SNSSBuilder().command(6, "ab").navigation(8, 0, "https://b.example/").bytes(),
         std::vector{tab(8, {}, "https://b.example/")}},
        {"a URL of 5 bytes takes 3 bytes of padding before the title",
         SNSSBuilder().navigation(7, 0, "a:b/c", u"Padded").bytes(), std::vector{tab(7, {}, "a:b/c", "Padded")}},
        {"an empty URL is not stored",
         SNSSBuilder().navigation(7, 0, "https://a.example/").navigation(7, 1, "").bytes(),
         std::vector{tab(7, {}, "https://a.example/")}},
        {"a URL that is not UTF-8 makes the command void",
         SNSSBuilder().navigation(7, 0, "https://a.example/").navigation(7, 1, "https://\xC3\x28.example/").bytes(),
         std::vector{tab(7, {}, "https://a.example/")}},
        {"a URL length above 65536 makes the command void",
         [] {
             std::string body;
             SNSSBuilder::putU32(body, 7);
             SNSSBuilder::putU32(body, 1);
             SNSSBuilder::putU32(body, 65537);
             body += std::string(600, 'a');
             return SNSSBuilder().navigation(7, 0, "https://a.example/").command(6, SNSSBuilder::pickle(body)).bytes();
         }(),
         std::vector{tab(7, {}, "https://a.example/")}},
        {"a long URL that fits its command is read",
         SNSSBuilder().navigation(7, 0, "https://a.example/" + std::string(60000, 'a')).bytes(),
         std::vector{tab(7, {}, "https://a.example/" + std::string(60000, 'a'))}},
        {"an empty title is no title", SNSSBuilder().navigation(7, 0, "https://a.example/", u"").bytes(),
         std::vector{tab(7, {}, "https://a.example/")}},
        {"a title cut short leaves the entry without one",
         [] {
             std::string body;
             SNSSBuilder::putU32(body, 7);
             SNSSBuilder::putU32(body, 0);
             body += SNSSBuilder::string8("https://a.example/");
             SNSSBuilder::putU32(body, 40);  // 40 code units, 4 bytes there
             body += "a\0b\0";
             return SNSSBuilder().command(6, SNSSBuilder::pickle(body)).bytes();
         }(),
         std::vector{tab(7, {}, "https://a.example/")}},
        {"UTF-16 titles become UTF-8; an unpaired surrogate becomes U+FFFD",
         SNSSBuilder().navigation(7, 0, "https://a.example/", u"Caf\u00e9 \U0001F600 x\xD800y").bytes(),
         std::vector{tab(7, {}, "https://a.example/", "Caf\xC3\xA9 \xF0\x9F\x98\x80 x\xEF\xBF\xBDy")}},
        {"unknown commands are skipped",
         SNSSBuilder().command(9, "12345678").command(255, "").navigation(7, 0, "https://a.example/").bytes(),
         std::vector{tab(7, {}, "https://a.example/")}},
        {"fixed-size commands too short for their fields have no effect",
         SNSSBuilder().navigation(7, 0, "https://a.example/").command(16, "\x07").command(0, "\x01\0\0\0\x07\0\0")
             .bytes(),
         std::vector{tab(7, {}, "https://a.example/")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(SNSSParser::parse(c.bytes)), describe(c.expected)) << c.name;
        EXPECT_EQ(SNSSParser::parse(c.bytes), c.expected) << c.name;
    }
}

TEST(SNSSParser, PickleReaderChecksEveryLength) {
    std::string body = SNSSBuilder::string8("hello");  // 4 + 5 + 3 padding
    SNSSBuilder::putU32(body, 0xFFFFFFFFu);
    SNSSParser::PickleReader reader(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    EXPECT_EQ(reader.readString(), "hello");
    EXPECT_EQ(reader.offset(), 12u);
    EXPECT_EQ(reader.readUInt32(), 0xFFFFFFFFu);
    EXPECT_EQ(reader.readUInt32(), std::nullopt);
    EXPECT_TRUE(reader.readBytes(10).empty());

    std::string shortPadding;
    SNSSBuilder::putU32(shortPadding, 5);
    shortPadding += "hello";  // padding missing
    SNSSParser::PickleReader cut(
        std::span(reinterpret_cast<const std::uint8_t*>(shortPadding.data()), shortPadding.size()));
    EXPECT_EQ(cut.readString(), std::nullopt);

    std::string huge;
    SNSSBuilder::putU32(huge, 65537);
    huge += std::string(65540 * 2, 'a');
    SNSSParser::PickleReader big(std::span(reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()));
    EXPECT_EQ(big.readString16(), std::nullopt);

    EXPECT_EQ(SNSSParser::maxNavigationIndex({}), std::nullopt);
    EXPECT_EQ(SNSSParser::maxNavigationIndex({{-3, {}}, {4, {}}, {1, {}}}), 4);
}

TEST(SNSSParser, BadMagicIsLoggedShortDataIsNot) {
    testing::CapturedLog log;
    EXPECT_EQ(SNSSParser::parse(std::string("SNS")), std::nullopt);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(SNSSParser::parse(std::string("XXXXXXXXXXXX")), std::nullopt);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "SNSS: bad magic");
    EXPECT_EQ(records[0].category, "snss");
    EXPECT_EQ(records[0].level, LogLevel::info);
}

// The real session file of a Chromium run (see fixtures/chromium): three
// tabs open at quit, a fourth closed before, and the start page closed.
TEST(SNSSParser, RealChromiumSessionListsTheTabsOpenAtQuit) {
    const auto file = std::filesystem::path(MIRELANE_SOURCE_DIR) /
                      "tests/Execwarden/fixtures/chromium/profile/Default/Sessions/Session_fixture";
    const auto tabs = SNSSParser::parse(mirelane::testing::fileContents(file));
    ASSERT_TRUE(tabs);
    std::vector<std::string> urls;
    for (const auto& t : *tabs) {
        urls.push_back(t.url);
        EXPECT_TRUE(t.windowId.has_value()) << t.url;
    }
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{"http://localhost:46495/local", "http://news.example.co.uk/news?page=2",
                                              "http://shop.example.com/shop"}));
}

// What one file's parse keeps is bounded: the tabs it follows (a closed tab
// gives its place back), and the bytes of their entries.
TEST(SNSSParser, WhatAFileKeepsIsBounded) {
    SNSSBuilder many;
    const auto limit = static_cast<std::int32_t>(SNSSParser::kMaxTabsPerFile);
    for (std::int32_t t = 1; t <= limit + 100; ++t) many.navigation(t, 0, "https://t" + std::to_string(t) + ".example/");
    auto tabs = SNSSParser::parse(many.bytes());
    ASSERT_TRUE(tabs);
    ASSERT_EQ(tabs->size(), SNSSParser::kMaxTabsPerFile);
    EXPECT_EQ(tabs->back().tabId, limit);

    // Closing tabs makes room for later ones; a closed tab stays closed.
    for (std::int32_t t = 1; t <= 10; ++t) many.closed(t);
    many.navigation(limit + 500, 0, "https://later.example/").navigation(3, 1, "https://reopened.example/");
    tabs = SNSSParser::parse(many.bytes());
    ASSERT_TRUE(tabs);
    EXPECT_EQ(tabs->size(), SNSSParser::kMaxTabsPerFile - 9);
    EXPECT_EQ(tabs->front().tabId, 11);
    EXPECT_EQ(tabs->back().url, "https://later.example/");

    // Long entries of one tab: no more than the byte bound is kept, and a
    // later short one still replaces its index.
    const std::string longPath(60000, 'x');
    SNSSBuilder heavy;
    const std::size_t entries = SNSSParser::kMaxKeptBytesPerFile / longPath.size() + 20;
    for (std::size_t i = 0; i < entries; ++i)
        heavy.navigation(1, static_cast<std::int32_t>(i), "https://heavy.example/" + longPath);
    heavy.navigation(1, 0, "https://short.example/").selected(1, 0).navigation(2, 0, "https://second.example/");
    tabs = SNSSParser::parse(heavy.bytes());
    ASSERT_TRUE(tabs);
    EXPECT_EQ(describe(tabs), describe(std::vector{tab(1, {}, "https://short.example/"),
                                                   tab(2, {}, "https://second.example/")}));
}

#ifdef SNSS_DUMP_BINARY
TEST(SNSSDump, PrintsTheOpenTabsOfTheRealSessionFileAsJSONLines) {
    const auto file = std::filesystem::path(MIRELANE_SOURCE_DIR) /
                      "tests/Execwarden/fixtures/chromium/profile/Default/Sessions/Session_fixture";
    auto result = ProcessRunner::shared().run({.argv = {SNSS_DUMP_BINARY, file.string()}});
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->succeeded()) << result->standardError;
    EXPECT_EQ(result->standardOutput,
              R"({"tab_id":321205880,"url":"http://news.example.co.uk/news?page=2","window_id":321205878})" "\n"
              R"({"tab_id":321205881,"url":"http://shop.example.com/shop","window_id":321205878})" "\n"
              R"({"tab_id":321205882,"url":"http://localhost:46495/local","window_id":321205878})" "\n");

    mirelane::testing::TempDir dir;
    testing::writeBytes(dir.path() / "s", SNSSBuilder().window(2, 5).navigation(5, 0, "https://a.example/", u"A\u00e9").bytes());
    result = ProcessRunner::shared().run({.argv = {SNSS_DUMP_BINARY, (dir.path() / "s").string()}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->standardOutput, "{\"tab_id\":5,\"title\":\"A\xC3\xA9\",\"url\":\"https://a.example/\",\"window_id\":2}\n");

    testing::writeBytes(dir.path() / "bad", "not a session file");
    result = ProcessRunner::shared().run({.argv = {SNSS_DUMP_BINARY, (dir.path() / "bad").string()}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, 1);
    result = ProcessRunner::shared().run({.argv = {SNSS_DUMP_BINARY}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, 2);
}
#endif

class SNSSProfileTest : public ::testing::Test {
protected:
    mirelane::testing::TempDir dir;
    std::filesystem::path sessions = dir.path() / "P" / "Sessions";

    void write(const std::string& name, const std::string& bytes, int ageSeconds) {
        testing::writeBytes(sessions / name, bytes);
        const auto t = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(ageSeconds);
        std::filesystem::last_write_time(sessions / name, t);
    }
    std::optional<std::vector<Tab>> tabs() {
        const auto home = HomeFolder::open(dir.path());
        return SNSSParser::tabs(*home, "P");
    }
};

TEST_F(SNSSProfileTest, OnlyTheNewestSessionFileIsRead) {
    write("Session_1", SNSSBuilder().navigation(1, 0, "https://old.example/").bytes(), 100);
    write("Session_2", SNSSBuilder().navigation(2, 0, "https://new.example/").bytes(), 10);
    write("Tabs_3", SNSSBuilder().navigation(3, 0, "https://tabs.example/").bytes(), 1);
    write("Other", "garbage", 0);
    EXPECT_EQ(tabs(), (std::vector{tab(2, {}, "https://new.example/")}));
}

// A file read in pieces gives what its bytes give at once, commands across
// the pieces' seams included; a second read of the same file (a link in
// another profile) in one scan gives no tabs, and one past what the scan may
// still read gives none.
TEST_F(SNSSProfileTest, AFileReadInPiecesOncePerScan) {
    SNSSBuilder big;
    for (std::int32_t t = 1; big.bytes().size() < (3u << 20) + 12345; ++t)
        big.navigation(t % 3000, t / 3000, "https://t" + std::to_string(t) + ".example/" + std::string(t % 97, 'q'),
                       u"Title").window(t % 7, t % 3000);
    big.selected(5, 0);
    write("Session_1", big.bytes(), 1);
    const auto whole = SNSSParser::parse(big.bytes());
    ASSERT_TRUE(whole);
    ASSERT_FALSE(whole->empty());
    SNSSParser::ScanReads reads;
    const auto home = HomeFolder::open(dir.path());
    EXPECT_EQ(SNSSParser::tabs(*home, "P", &reads), whole);
    EXPECT_EQ(reads.bytesLeft, SNSSParser::kMaxSessionBytesPerScan - big.bytes().size());
    EXPECT_EQ(SNSSParser::tabs(*home, "P", &reads), std::vector<Tab>{});
    SNSSParser::ScanReads spent;
    spent.bytesLeft = big.bytes().size() - 1;
    EXPECT_EQ(SNSSParser::tabs(*home, "P", &spent), std::nullopt);
}

TEST_F(SNSSProfileTest, MissingUnusableOrHostileSessionsGiveNone) {
    EXPECT_EQ(tabs(), std::nullopt);  // no Sessions folder
    std::filesystem::create_directories(sessions);
    EXPECT_EQ(tabs(), std::nullopt);  // no Session_ file
    write("Tabs_1", SNSSBuilder().navigation(3, 0, "https://tabs.example/").bytes(), 1);
    EXPECT_EQ(tabs(), std::nullopt);

    // A FIFO is no session file and never blocks the reader.
    ASSERT_EQ(::mkfifo((sessions / "Session_9").c_str(), 0600), 0);
    EXPECT_EQ(tabs(), std::nullopt);
    std::filesystem::remove(sessions / "Session_9");

    // A link to a file elsewhere is not followed.
    const auto outside = dir.path() / "outside";
    testing::writeBytes(outside, SNSSBuilder().navigation(5, 0, "https://outside.example/").bytes());
    std::filesystem::create_symlink(outside, sessions / "Session_5");
    EXPECT_EQ(tabs(), std::nullopt);
    std::filesystem::remove(sessions / "Session_5");

    // A Sessions folder that is a link is not listed.
    std::filesystem::remove_all(sessions);
    std::filesystem::create_directories(dir.path() / "real");
    testing::writeBytes(dir.path() / "real" / "Session_1", SNSSBuilder().navigation(5, 0, "https://x.example/").bytes());
    std::filesystem::create_symlink(dir.path() / "real", sessions);
    EXPECT_EQ(tabs(), std::nullopt);
}

}  // namespace
}  // namespace mirelane::execwarden
