// The event reader: categories and counters, merging of repeats, the cache
// and its files, polling on driven time, and the real daemon's event log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "AppTestSupport.h"
#include "DaemonTestSupport.h"
#include "Mirelane/core/EventReader.h"
#include "MirelaneApple/api/EventsResponse.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using Category = EventReader::Category;
using CountedEvent = EventReader::CountedEvent;

MirelaneEvent event(std::int64_t t, std::string cat, std::string kind, std::optional<std::string> target = {}) {
    MirelaneEvent e;
    e.t = t;
    e.cat = std::move(cat);
    e.kind = std::move(kind);
    e.target = std::move(target);
    return e;
}

mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(EventReaderRules, CategoriesFollowTheCatTextExactly) {
    const std::vector<std::pair<std::string, Category>> cases = {
        {"browser", Category::browserLockdown}, {"launch", Category::appLaunchBlocking},
        {"dns", Category::familyDNS},           {"vpn", Category::familyDNS},
        {"prefs", Category::tamper},            {"tamper", Category::tamper},
        {"games", Category::gameBlocking},      {"safesearch", Category::safeSearch},
        {"filter", Category::contentFilter},    {"Browser", Category::contentFilter},
        {"", Category::contentFilter}};
    for (const auto& [cat, expected] : cases) EXPECT_EQ(EventReader::category(cat), expected) << cat;
    for (Category c : EventReader::kCategories) {
        EXPECT_EQ(EventReader::categoryFromRawValue(EventReader::rawValue(c)), c);
    }
    EXPECT_EQ(EventReader::categoryFromRawValue("ContentFilter"), std::nullopt);
    EXPECT_EQ(EventReader::emptyStats().size(), 7u);
}

TEST(EventReaderRules, KindsRaiseTheirCounterAndEveryEventIsTheLast) {
    struct Case {
        std::string kind;
        std::int64_t blocks, tamper, status;
        bool isBlock;
    };
    const std::vector<Case> cases = {{"block", 3, 0, 0, true},         {"drop", 3, 0, 0, true},
                                     {"tamper", 0, 3, 0, false},       {"repair", 0, 3, 0, false},
                                     {"repair_failed", 0, 3, 0, false}, {"detected", 0, 3, 0, false},
                                     {"status", 0, 0, 3, false},       {"enforce", 0, 0, 3, false},
                                     {"active", 0, 0, 3, false},       {"Block", 0, 0, 0, false},
                                     {"override", 0, 0, 0, false}};
    for (const auto& c : cases) {
        auto stats = EventReader::emptyStats();
        const auto e = event(10, "dns", c.kind, "x.example");
        EventReader::apply(stats, e, 3);
        const auto& entry = stats.at(Category::familyDNS);
        EXPECT_EQ(entry.blocks, c.blocks) << c.kind;
        EXPECT_EQ(entry.tamperEvents, c.tamper) << c.kind;
        EXPECT_EQ(entry.statusEvents, c.status) << c.kind;
        EXPECT_EQ(entry.lastEvent, e) << c.kind;
        EXPECT_EQ(entry.lastBlock.has_value(), c.isBlock) << c.kind;
        EXPECT_EQ(stats.at(Category::contentFilter), EventReader::CategoryStats{});
    }
}

// An event a local program posted (it carries the "via" marker) is counted
// as posted, never as a block, tamper incident or status of the system's own,
// nor made a category's last event; it is listed apart from a real one.
TEST(EventReaderRules, PostedEventsAreCountedAsPostedAndListedApart) {
    auto stats = EventReader::emptyStats();
    const auto real = event(10, "tamper", "tamper");
    auto posted = event(11, "tamper", "tamper");
    posted.app = "Mirelane";
    posted.via = "local";
    EventReader::apply(stats, real, 1);
    for (const auto* kind : {"tamper", "block", "status"}) {
        auto forged = posted;
        forged.kind = kind;
        EventReader::apply(stats, forged, 2);
    }
    const auto& entry = stats.at(Category::tamper);
    EXPECT_EQ(entry.tamperEvents, 1);
    EXPECT_EQ(entry.blocks, 0);
    EXPECT_EQ(entry.statusEvents, 0);
    EXPECT_EQ(entry.postedEvents, 6);
    EXPECT_EQ(entry.lastEvent, real);
    EXPECT_EQ(entry.lastBlock, std::nullopt);

    auto real2 = real;
    real2.t = 12;
    std::vector<CountedEvent> recent;
    EventReader::merge(recent, {real, posted, real2});
    EXPECT_EQ(recent, (std::vector<CountedEvent>{{real2, 1}, {posted, 1}, {real, 1}}));

    // The marker comes through the daemon's reply and the app's cache.
    EventsResponse reply;
    reply.events = {posted};
    const auto text = plainJSONEncoder().encode(reply);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("via":"local")"), std::string::npos) << *text;
    const auto back = plainJSONDecoder().decode<EventsResponse>(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->events.at(0).via, "local");
    const auto line = plainJSONEncoder().encode(CountedEvent{posted, 3});
    ASSERT_TRUE(line);
    const auto cached = plainJSONDecoder().decode<CountedEvent>(*line);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->event.via, "local");
}

TEST(EventReaderRules, OnlyConsecutiveRepeatsOfCatKindAndTargetMerge) {
    struct Case {
        std::string name;
        std::vector<MirelaneEvent> events;
        std::vector<CountedEvent> expected;  // newest first
    };
    const auto a1 = event(1, "filter", "block", "a.example");
    const auto a2 = event(2, "filter", "block", "a.example");
    const auto b = event(3, "filter", "block", "b.example");
    const auto a3 = event(4, "filter", "block", "a.example");
    const auto n1 = event(5, "dns", "block");
    const auto n2 = event(6, "dns", "block");
    const auto k = event(7, "filter", "drop", "a.example");
    const std::vector<Case> cases = {
        {"two equal", {a1, a2}, {{a2, 2}}},
        {"A B A", {a1, b, a3}, {{a3, 1}, {b, 1}, {a1, 1}}},
        {"no target both", {n1, n2}, {{n2, 2}}},
        {"other kind", {a1, k}, {{k, 1}, {a1, 1}}},
    };
    for (const auto& c : cases) {
        std::vector<CountedEvent> recent;
        EventReader::merge(recent, c.events);
        EXPECT_EQ(recent, c.expected) << c.name;
    }
    // A new reply merges into the newest entry of the list it extends.
    std::vector<CountedEvent> recent{{a2, 2}};
    EventReader::merge(recent, {a3, b});
    EXPECT_EQ(recent, (std::vector<CountedEvent>{{b, 1}, {a3, 3}}));
    // The list keeps the newest 200 entries.
    std::vector<MirelaneEvent> many;
    for (int i = 0; i < 300; ++i) many.push_back(event(i, "filter", "block", "s" + std::to_string(i)));
    recent.clear();
    EventReader::merge(recent, many);
    ASSERT_EQ(recent.size(), EventReader::kMaxRecent);
    EXPECT_EQ(recent.front().event.t, 299);
    EXPECT_EQ(recent.back().event.t, 100);
}

// A reader on driven time, its cache in the user's folder of the temporary root.
class EventReaderTest : public ::testing::Test {
protected:
    EventReaderTest() {
        root.makeSystemFolders();
        client = std::make_unique<DaemonClient>(app.environment());
    }
    ~EventReaderTest() override {
        readers.clear();
        client.reset();
    }
    EventReader& newReader() {
        readers.push_back(std::make_unique<EventReader>(*client));
        auto& reader = *readers.back();
        reader.addObserver([this](EventReader::Field field) { published.count(field); });
        return reader;
    }
    void pollAndWait(EventReader& reader) {
        std::promise<void> done;
        reader.poll([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(15s), std::future_status::ready);
    }
    std::filesystem::path folder() const { return Paths::userAppSupport(::getuid()); }
    void writeCache(const std::string& lines, const std::string& offset) {
        std::filesystem::create_directories(folder());
        testing::overwriteFile(folder() / "events-cache.jsonl", lines);
        testing::overwriteFile(folder() / "events-cache.offset", offset);
    }
    static std::string cacheLine(const MirelaneEvent& e, std::int64_t count) {
        return R"({"count":)" + std::to_string(count) + R"(,"event":)" + *MirelaneEventLog::encodeLine(e);
    }

    testing::TempRoot root;
    testing::DrivenApp app;
    std::unique_ptr<DaemonClient> client;
    std::vector<std::unique_ptr<EventReader>> readers;
    testing::PublicationCounter<EventReader::Field> published;
};

// encodeLine ends with a line feed: close the object before it.
std::string closeLine(std::string line) {
    line.insert(line.size() - 1, "}");
    return line;
}

TEST_F(EventReaderTest, TheOffsetFileMustHoldADecimalNumber) {
    const std::string lines = closeLine(cacheLine(event(5, "dns", "block", "x"), 2));
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"42", 42}, {" 42\n", 42}, {"\t+42 \n", 42}, {"-3", std::nullopt}, {"12a", std::nullopt},
        {"", std::nullopt}, {" \n", std::nullopt}, {"+", std::nullopt}, {"18446744073709551616", std::nullopt}};
    for (const auto& [text, offset] : cases) {
        writeCache(lines, text);
        EventReader reader(*client);
        EXPECT_EQ(reader.hasLoadedOnce(), offset.has_value()) << '"' << text << '"';
        EXPECT_EQ(reader.lastOffset(), offset.value_or(0)) << '"' << text << '"';
        EXPECT_EQ(reader.blockCount(Category::familyDNS), offset ? 2 : 0) << '"' << text << '"';
        EXPECT_EQ(reader.recentEvents().size(), offset ? 1u : 0u) << '"' << text << '"';
    }
}

TEST_F(EventReaderTest, ACacheOfTwoHundredFiftyLinesCountsAllAndListsTwoHundred) {
    std::string lines;
    // Newest first, as the list is written; one damaged and one zero-count line are skipped.
    for (int i = 249; i >= 0; --i) lines += closeLine(cacheLine(event(1000 + i, "filter", "block", "s" + std::to_string(i)), 1));
    lines += "{\"count\":3,\"event\":{\"t\":1}}\n";
    lines += closeLine(cacheLine(event(1, "filter", "block", "zero"), 0));
    lines += "\n\n";
    writeCache(lines, "777");
    EventReader& reader = newReader();
    EXPECT_TRUE(reader.hasLoadedOnce());
    EXPECT_EQ(reader.lastOffset(), 777u);
    EXPECT_EQ(reader.blockCount(Category::contentFilter), 250);
    EXPECT_EQ(reader.totalBlocks(), 250);
    EXPECT_EQ(reader.incidentCount(Category::contentFilter), 250);
    ASSERT_EQ(reader.recentEvents().size(), 200u);
    EXPECT_EQ(reader.recentEvents().front().event.t, 1249);
    // Applied oldest first: the newest is the category's last event and block.
    EXPECT_EQ(reader.lastBlock(Category::contentFilter)->t, 1249);
    EXPECT_EQ(reader.stats().at(Category::contentFilter).lastEvent->t, 1249);

    // Nothing decodes: the cache is ignored, offset included.
    writeCache("not json\n{\"count\":1}\n", "777");
    EventReader& ignored = newReader();
    EXPECT_FALSE(ignored.hasLoadedOnce());
    EXPECT_EQ(ignored.lastOffset(), 0u);
}

TEST_F(EventReaderTest, ClearEmptiesTheViewsKeepsTheOffsetAndTheNextStartReadsEverythingAgain) {
    writeCache(closeLine(cacheLine(event(5, "launch", "block", "Game.app"), 4)), "300");
    EventReader& reader = newReader();
    ASSERT_EQ(reader.blockCount(Category::appLaunchBlocking), 4);
    reader.clear();
    app.settle();
    reader.waitForCacheWrites();
    EXPECT_EQ(reader.totalBlocks(), 0);
    EXPECT_TRUE(reader.recentEvents().empty());
    EXPECT_EQ(reader.lastOffset(), 300u);
    EXPECT_EQ(testing::fileContents(reader.cacheFile()), "");
    EXPECT_EQ(testing::fileContents(reader.offsetFile()), "300");
    EventReader& restarted = newReader();
    EXPECT_FALSE(restarted.hasLoadedOnce());
    EXPECT_EQ(restarted.lastOffset(), 0u);
}

// The app's quit ends the process right after the reader goes: a cache
// write still waiting for the pool is on disk, both files of it, by then.
TEST_F(EventReaderTest, AReaderThatGoesLeavesItsCacheWrittenWhole) {
    writeCache(closeLine(cacheLine(event(5, "launch", "block", "Game.app"), 4)), "300");
    auto reader = std::make_unique<EventReader>(*client);
    ASSERT_EQ(reader->blockCount(Category::appLaunchBlocking), 4);
    // As the clearing publishes, just before it hands the cache write to
    // the pool, every pool thread is given a while's work (posted from
    // outside the pool, so that it comes first): the write waits behind it.
    std::atomic<int> sleepers{0};
    std::atomic<bool> busied{false};
    reader->addObserver([&](EventReader::Field) {
        if (busied.exchange(true)) return;
        std::thread([&] {
            for (int i = 0; i < 8; ++i)
                Dispatcher::shared().post([&sleepers] {
                    std::this_thread::sleep_for(200ms);
                    ++sleepers;
                });
        }).join();
    });
    reader->clear();
    while (!busied.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the clearing hands the write over
    reader.reset();
    EXPECT_EQ(testing::fileContents(folder() / "events-cache.jsonl"), "");
    EXPECT_EQ(testing::fileContents(folder() / "events-cache.offset"), "300");
    while (sleepers.load() < 8) std::this_thread::sleep_for(10ms);
    app.settle();
}

TEST_F(EventReaderTest, WithoutADaemonTenInitialPollsPauseAFifthOfASecondThenTheFiveSecondTimerGoesOn) {
    EventReader& reader = newReader();
    reader.startPolling();
    for (int pause = 1; pause <= 9; ++pause) {
        ASSERT_TRUE(app.sleep.waitUntil([](const auto& d) { return d.size() == 2; })) << "pause " << pause;
        EXPECT_FALSE(reader.hasLoadedOnce());
        EXPECT_EQ(app.sleep.runNext(), std::optional<std::chrono::nanoseconds>(200ms)) << "pause " << pause;
    }
    ASSERT_TRUE(published.waitFor(EventReader::Field::hasLoadedOnce, 1));
    app.settle();
    EXPECT_TRUE(reader.hasLoadedOnce());
    // Nine pauses have passed; only the poll timer is left.
    EXPECT_EQ(app.sleep.pendingDelays(), std::vector<std::chrono::nanoseconds>{5000ms - 9 * 200ms});
    EXPECT_EQ(app.sleep.runNext(), std::optional<std::chrono::nanoseconds>(5000ms - 9 * 200ms));
    EXPECT_EQ(app.sleep.pendingDelays(), std::vector<std::chrono::nanoseconds>{5000ms});
    // Failed fetches changed nothing and wrote no cache.
    EXPECT_EQ(reader.lastOffset(), 0u);
    EXPECT_FALSE(std::filesystem::exists(reader.cacheFile()));
}

TEST_F(EventReaderTest, APollAskedForWhileOneWaitsForTheDaemonDoesNothing) {
    testing::UnixHttpListener::Options options;
    options.hold = true;
    options.reply = testing::httpReply("200 OK", R"({"events":[{"t":1,"cat":"dns","kind":"block"}],"nextOffset":40})");
    testing::UnixHttpListener stub(Paths::daemonSocket(), options);
    EventReader& reader = newReader();
    std::promise<void> first;
    reader.poll([&] { first.set_value(); });
    ASSERT_TRUE(stub.waitForRequests(1));
    pollAndWait(reader);  // returns at once, without a request
    EXPECT_EQ(stub.connectionsAccepted(), 1u);
    stub.releaseHeld();
    ASSERT_EQ(first.get_future().wait_for(15s), std::future_status::ready);
    EXPECT_EQ(reader.blockCount(Category::familyDNS), 1);
    EXPECT_EQ(reader.lastOffset(), 40u);
    pollAndWait(reader);
    ASSERT_TRUE(stub.waitForRequests(2));
    EXPECT_NE(stub.requests()[1].find("GET /events?offset=40 "), std::string::npos);
}

#if defined(MIRELANED_BINARY)

TEST_F(EventReaderTest, FollowsTheRealDaemonsLogThroughRestartsAndATrim) {
    // 500 events, each pair equal: 250 merged entries.
    std::string log;
    std::int64_t gamesBlocks = 0;
    for (int i = 0; i < 500; ++i) {
        const bool games = (i / 2) % 3 == 0;
        gamesBlocks += games;
        log += *MirelaneEventLog::encodeLine(event(1'700'000'000 + i, games ? "games" : "filter", "block",
                                                   "site" + std::to_string(i / 2) + ".example"));
    }
    testing::overwriteFile(Paths::eventsFile(), log);
    ::chmod(Paths::eventsFile().c_str(), 0600);
    testing::TempDir logs;
    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), logs.path() / "daemon.err");

    // The daemon's start-up, in real time.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!DaemonClient::sendBlocking(Paths::daemonSocket(), "GET", "/status", std::nullopt, std::nullopt, 3)) {
        ASSERT_FALSE(daemon.waitForExit(0ms)) << daemon.errorOutput();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << daemon.errorOutput();
        std::this_thread::sleep_for(50ms);
    }

    EventReader& reader = newReader();
    reader.startPolling();
    // The first initial poll gives an offset: no pause follows.
    ASSERT_TRUE(published.waitFor(EventReader::Field::hasLoadedOnce, 1));
    app.settle();
    EXPECT_EQ(app.sleep.pendingDelays(), std::vector<std::chrono::nanoseconds>{5000ms});
    ASSERT_EQ(reader.lastOffset(), log.size()) << daemon.errorOutput();
    EXPECT_EQ(reader.totalBlocks(), 500);
    EXPECT_EQ(reader.blockCount(Category::gameBlocking), gamesBlocks);
    EXPECT_EQ(reader.blockCount(Category::contentFilter), 500 - gamesBlocks);
    const auto recent = reader.recentEvents();
    ASSERT_EQ(recent.size(), 200u);
    EXPECT_EQ(recent.front().count, 2);
    EXPECT_EQ(recent.front().event.t, 1'700'000'499);

    reader.waitForCacheWrites();
    EXPECT_EQ(modeOf(reader.cacheFile().parent_path()), 0700u);
    EXPECT_EQ(modeOf(reader.cacheFile()), 0600u);
    EXPECT_EQ(modeOf(reader.offsetFile()), 0600u);
    EXPECT_EQ(testing::fileContents(reader.offsetFile()), std::to_string(log.size()));

    // A restarted reader shows the same picture before it polls...
    EventReader& restarted = newReader();
    EXPECT_TRUE(restarted.hasLoadedOnce());
    EXPECT_EQ(restarted.recentEvents(), recent);
    EXPECT_EQ(restarted.lastOffset(), log.size());
    // (the cache holds 200 entries of 2: the counts it can rebuild)
    EXPECT_EQ(restarted.totalBlocks(), 400);
    // ...and then asks only for the new bytes.
    std::string more;
    for (int i = 0; i < 3; ++i) more += *MirelaneEventLog::encodeLine(event(1'800'000'000 + i, "dns", "tamper", "resolv"));
    (void)files::appendRecord(Paths::eventsFile(), more, 0600);
    pollAndWait(restarted);
    EXPECT_EQ(restarted.lastOffset(), log.size() + more.size());
    EXPECT_EQ(restarted.tamperCount(Category::familyDNS), 3);
    EXPECT_EQ(restarted.totalBlocks(), 400);
    EXPECT_EQ(restarted.recentEvents().front().count, 3);

    // A writer trims the log below our offset: the counters come from the reply only.
    std::string trimmed;
    for (int i = 0; i < 2; ++i) trimmed += *MirelaneEventLog::encodeLine(event(1'900'000'000 + i, "browser", "block", "p" + std::to_string(i)));
    ASSERT_TRUE(files::withExclusiveLock(Paths::eventsFile(), [&] { testing::overwriteFile(Paths::eventsFile(), trimmed); }));
    pollAndWait(restarted);
    EXPECT_EQ(restarted.lastOffset(), trimmed.size());
    EXPECT_EQ(restarted.totalBlocks(), 2);
    EXPECT_EQ(restarted.blockCount(Category::browserLockdown), 2);
    EXPECT_EQ(restarted.tamperCount(Category::familyDNS), 0);
    EXPECT_EQ(restarted.recentEvents().size(), 2u);

    daemon.terminate();
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.errorOutput();
}

#endif

}  // namespace
}  // namespace mirelane
