// The server blocklist updater and the categories map download, against a
// stand-in server on loopback: the files written, the versions in the saved
// daemon-state.json, the diag lines in mirelaned.log and the posts.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/enforcement/BlocklistUpdater.h"
#include "mirelaned/enforcement/CategoriesMap.h"
#include "support/ChildStandIn.h"
#include "support/FakeHttpServer.h"
#include "support/ResidentMemory.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeHttpServer;
using testing::StateWorld;
using Response = FakeHttpServer::Response;

// The product's server as far as the updater sees it: per category a probe
// reply and a list reply; every category not scripted answers version 0.
class BlocklistServer {
public:
    BlocklistServer() {
        http.setHandler([this](const FakeHttpServer::Request& r) { return answer(r.target); });
    }
    static Response version(const std::string& category, std::int64_t v) {
        return {.status = 200, .body = json{{"category", category}, {"version", v}}.dump()};
    }
    static Response list(const std::string& category, std::int64_t v, const json& domains) {
        return {.status = 200, .body = json{{"category", category}, {"version", v}, {"domains", domains}}.dump()};
    }
    void probe(const std::string& category, Response r) {
        std::lock_guard lock(mutex_);
        probes_[category] = std::move(r);
    }
    void serve(const std::string& category, Response r) {
        std::lock_guard lock(mutex_);
        lists_[category] = std::move(r);
    }
    void mapProbe(Response r) { serve("/api/v1/categories/version", std::move(r), true); }
    void map(Response r) { serve("/api/v1/categories", std::move(r), true); }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : http.requests()) out.push_back(r.target);
        return out;
    }
    std::string base() const { return http.baseUrl(); }

private:
    void serve(const std::string& path, Response r, bool) {
        std::lock_guard lock(mutex_);
        paths_[path] = std::move(r);
    }
    Response answer(const std::string& target) {
        std::lock_guard lock(mutex_);
        if (auto it = paths_.find(target); it != paths_.end()) return it->second;
        const std::string prefix = "/api/v1/blocklist/";
        if (!target.starts_with(prefix)) return {.status = 404};
        std::string category = target.substr(prefix.size());
        if (category.ends_with("/version")) {
            category.resize(category.size() - 8);
            if (auto it = probes_.find(category); it != probes_.end()) return it->second;
            return version(category, 0);
        }
        if (auto it = lists_.find(category); it != lists_.end()) return it->second;
        return {.status = 404};
    }
    mutable std::mutex mutex_;
    std::map<std::string, Response> probes_, lists_, paths_;

public:
    // Last, so it stops before the scripts its handler reads go.
    FakeHttpServer http;
};

class BlocklistUpdaterTest : public ::testing::Test {
public:
    StateWorld world;
    std::unique_ptr<DaemonState> state = world.start();
    BlocklistServer server;

    std::unique_ptr<BlocklistUpdater> makeUpdater(DaemonState* s, std::chrono::milliseconds fetchTimeout = 2s) {
        return std::make_unique<BlocklistUpdater>(BlocklistUpdater::Options{.serverBaseURL = server.base(),
                                                                            .state = s,
                                                                            .notifyCenter = &world.notify,
                                                                            .opLog = world.opLog.get(),
                                                                            .probeTimeout = 300ms,
                                                                            .fetchTimeout = fetchTimeout});
    }
    std::unique_ptr<BlocklistUpdater> updater = makeUpdater(state.get());

    // Stored versions: set in memory and saved, as a previous run leaves them.
    void store(const std::string& category, std::int64_t v, const std::string& content) {
        state->update([&](DaemonState::Fields& f) { f.blocklistVersions[category] = v; });
        ASSERT_TRUE(state->saveState());
        StateWorld::write(BlocklistUpdater::blocklistPath(category), content);
    }
    // The versions in the saved daemon-state.json.
    static json savedVersions() {
        const json saved = json::parse(StateWorld::contents(StateWorld::statePath()), nullptr, false);
        return saved.is_object() ? saved.value("blocklistVersions", json::object()) : json();
    }
    // The diag messages in mirelaned.log that start with `prefix`, in order.
    static std::vector<std::string> diagLines(const std::string& prefix) {
        std::vector<std::string> out;
        std::istringstream in(StateWorld::contents(OpLog::mirrorPath()));
        const std::string marker = "[diag_log] msg=";
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(marker);
            if (at == std::string::npos) continue;
            const std::string msg = line.substr(at + marker.size());
            if (msg.starts_with(prefix)) out.push_back(msg);
        }
        return out;
    }
    std::size_t posts() const { return world.notify.postCount(DaemonState::kPolicyChangedNotification); }
    static std::string gamingFile() { return StateWorld::contents(BlocklistUpdater::blocklistPath("gaming")); }
    static bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }
};

TEST_F(BlocklistUpdaterTest, FirstStartWritesTheListSavesTheVersionAndPostsOnce) {
    const Response list = BlocklistServer::list("gaming", 5, {"Roblox.com", "roblox.com", " x.example"});
    server.probe("gaming", BlocklistServer::version("gaming", 5));
    server.serve("gaming", list);
    updater->updateAll(false);

    // The host names, lower-cased, in the order received; not the name with a blank.
    EXPECT_EQ(gamingFile(), R"(["roblox.com","roblox.com"])") << "compact";
    EXPECT_EQ(StateWorld::mode(BlocklistUpdater::blocklistPath("gaming")), 0644u);
    EXPECT_EQ(StateWorld::mode(BlocklistUpdater::blocklistFolder()), 0755u);
    EXPECT_EQ(savedVersions(), (json{{"gaming", 5}}));
    EXPECT_EQ(posts(), 1u);
    const auto lines = diagLines("blocklist gaming ");
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "blocklist gaming fetch start (local=v0)");
    EXPECT_TRUE(lines[1].starts_with("blocklist gaming fetch done in ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("ms, bytes=" + std::to_string(list.body.size()))) << lines[1];
    EXPECT_EQ(lines[2], "blocklist gaming dropped 1 entries: 1 not host names");
    EXPECT_EQ(lines[3], "blocklist gaming updated v5 (2 domains)");
    // Every other category answered 0 with nothing stored: up to date, no fetch.
    EXPECT_EQ(diagLines("blocklist messaging "), std::vector<std::string>{"blocklist messaging up to date (v0)"});
    const std::vector<std::string> expected = {"/api/v1/blocklist/gaming/version", "/api/v1/blocklist/gaming",
                                               "/api/v1/blocklist/messaging/version",
                                               "/api/v1/blocklist/malware/version", "/api/v1/blocklist/adult/version",
                                               "/api/v1/blocklist/gambling/version",
                                               "/api/v1/blocklist/adult_mixed/version",
                                               "/api/v1/blocklist/torrents/version",
                                               "/api/v1/blocklist/proxy_vpn/version", "/api/v1/categories"};
    EXPECT_EQ(server.targets(), expected);
}

// The version rules: what the probe and the body say against what is stored.
// Each case has a world of its own.
TEST(BlocklistVersionRules, KeepsOrReplacesTheListByTheVersionsAlone) {
    const std::string stored = R"(["old.example"])";
    struct Case {
        std::string name;
        std::optional<std::int64_t> local;  // stored version and file
        Response probe;
        std::optional<Response> list;
        bool force = false;
        std::vector<std::string> lines;  // the category's diag lines (the fetch-done line left out)
        std::string file;                // gaming.json afterwards ("" when none)
        json versions;                   // saved blocklistVersions afterwards
        std::size_t posts = 0;
        std::size_t requests = 0;        // to the gaming list and its probe
    };
    const std::vector<Case> cases = {
        {"probe equal to the stored version", 5, BlocklistServer::version("gaming", 5), std::nullopt, false,
         {"blocklist gaming up to date (v5)"}, stored, {{"gaming", 5}}, 0, 1},
        {"probe 0 with nothing stored", std::nullopt, BlocklistServer::version("gaming", 0), std::nullopt, false,
         {"blocklist gaming up to date (v0)"}, "", json(), 0, 1},  // nothing saved at all
        {"probe 0 with v5 stored", 5, BlocklistServer::version("gaming", 0), std::nullopt, false,
         {"blocklist gaming probe returned 0 while local v5; keeping local"}, stored, {{"gaming", 5}}, 0, 1},
        {"v4 over v5", 5, BlocklistServer::version("gaming", 4), BlocklistServer::list("gaming", 4, {"new.example"}),
         false, {"blocklist gaming fetch start (local=v5)", "blocklist gaming updated v4 (1 domains)"},
         R"(["new.example"])", {{"gaming", 4}}, 1, 2},
        {"a body with v0", 5, BlocklistServer::version("gaming", 7), BlocklistServer::list("gaming", 0, {"x.example"}),
         false, {"blocklist gaming fetch start (local=v5)", "blocklist gaming body v0 while local v5; keeping local"},
         stored, {{"gaming", 5}}, 0, 2},
        {"a forced run on an unchanged list", 5, BlocklistServer::version("gaming", 5),
         BlocklistServer::list("gaming", 5, {"new.example"}), true,
         {"blocklist gaming fetch start (local=v5)", "blocklist gaming up to date after body (v5)"}, stored,
         {{"gaming", 5}}, 0, 1},
        {"an empty domains array", 5, BlocklistServer::version("gaming", 6),
         BlocklistServer::list("gaming", 6, json::array()), false,
         {"blocklist gaming fetch start (local=v5)", "blocklist gaming updated v6 (0 domains)"}, "[]", {{"gaming", 6}},
         1, 2},
        {"a probe that fails is no obstacle", 5, Response{.status = 500},
         BlocklistServer::list("gaming", 6, {"a.example"}), false,
         {"blocklist gaming fetch start (local=v5)", "blocklist gaming updated v6 (1 domains)"},
         R"(["a.example"])", {{"gaming", 6}}, 1, 2},
        {"a body that is not a list reply", 5, BlocklistServer::version("gaming", 6),
         Response{.status = 200, .body = R"({"category":"gaming","version":"6","domains":[]})"}, false,
         {"blocklist gaming fetch start (local=v5)", "blocklist gaming update error: "}, stored, {{"gaming", 5}}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateWorld fresh;
        auto s = fresh.start();
        BlocklistServer srv;
        srv.probe("gaming", c.probe);
        if (c.list) srv.serve("gaming", *c.list);
        BlocklistUpdater u({.serverBaseURL = srv.base(), .categories = {"gaming"}, .state = s.get(),
                            .notifyCenter = &fresh.notify, .opLog = fresh.opLog.get(), .probeTimeout = 300ms});
        if (c.local) {
            s->update([&](DaemonState::Fields& f) { f.blocklistVersions["gaming"] = *c.local; });
            ASSERT_TRUE(s->saveState());
            StateWorld::write(BlocklistUpdater::blocklistPath("gaming"), stored);
        }
        u.update("gaming", c.force);

        std::vector<std::string> lines;
        for (const auto& line : BlocklistUpdaterTest::diagLines("blocklist gaming "))
            if (!line.starts_with("blocklist gaming fetch done in ")) lines.push_back(line);
        ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
        EXPECT_EQ(BlocklistUpdaterTest::gamingFile(), c.file);
        EXPECT_EQ(BlocklistUpdaterTest::savedVersions(), c.versions);
        EXPECT_EQ(fresh.notify.postCount(DaemonState::kPolicyChangedNotification), c.posts);
        EXPECT_EQ(srv.http.requestCount(), c.requests);
    }
}

TEST_F(BlocklistUpdaterTest, AProbeThatNeverAnswersDoesNotStopTheFetch) {
    Response silent = BlocklistServer::version("gaming", 5);
    silent.delay = 6s;  // far past the probe's 300 ms
    server.probe("gaming", silent);
    server.serve("gaming", BlocklistServer::list("gaming", 5, {"a.example"}));
    const auto started = std::chrono::steady_clock::now();
    updater->update("gaming", false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the fetch did not wait for the probe's answer";
    EXPECT_EQ(gamingFile(), R"(["a.example"])");
    EXPECT_EQ(savedVersions(), (json{{"gaming", 5}}));
    EXPECT_EQ(posts(), 1u);
}

TEST_F(BlocklistUpdaterTest, A404InMidRunLeavesTheLaterCategoriesAndTheMapRunning) {
    server.probe("malware", BlocklistServer::version("malware", 3));
    server.serve("malware", Response{.status = 404});
    server.probe("proxy_vpn", BlocklistServer::version("proxy_vpn", 2));
    server.serve("proxy_vpn", BlocklistServer::list("proxy_vpn", 2, {"vpn.example"}));
    server.map(Response{.status = 200, .body = R"({"version":"2026-12-01","count":1,"categories":{"a.example":{"c":"games","r":true}}})"});
    updater->updateAll(false);

    const auto malware = diagLines("blocklist malware ");
    ASSERT_FALSE(malware.empty());
    EXPECT_EQ(malware.back(), "blocklist malware fetch HTTP 404");
    EXPECT_FALSE(std::filesystem::exists(BlocklistUpdater::blocklistPath("malware")));
    EXPECT_EQ(StateWorld::contents(BlocklistUpdater::blocklistPath("proxy_vpn")), R"(["vpn.example"])");
    EXPECT_EQ(savedVersions(), (json{{"proxy_vpn", 2}}));
    EXPECT_EQ(posts(), 1u);
    EXPECT_EQ(diagLines("categories map "), std::vector<std::string>{"categories map updated version=2026-12- count=1"});
}

TEST_F(BlocklistUpdaterTest, OnlyTheValueOneForcesTheStartUpRun) {
    for (const char* value : {"true", "yes", "0", "", "1 ", "01"}) EXPECT_FALSE(BlocklistUpdater::forcesDownload(value)) << value;
    EXPECT_FALSE(BlocklistUpdater::forcesDownload(nullptr));
    EXPECT_TRUE(BlocklistUpdater::forcesDownload("1"));
}

// Refreshes asked for while one runs join it: any local user may ask, and
// each request queued a whole run of its own (forty requests, forty runs).
TEST_F(BlocklistUpdaterTest, RefreshesAskedWhileOneRunsJoinIt) {
    Response slow = BlocklistServer::version("gaming", 5);
    slow.delay = 200ms;
    server.probe("gaming", slow);
    for (int i = 0; i < 40; ++i) updater->refresh();
    ASSERT_TRUE(waitFor([&] { return diagLines("categories map fetch HTTP 404").size() >= 1; }));
    updater->updateAll(false);  // waits for the queued run(s), then one more
    const auto targets = server.targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/api/v1/blocklist/gaming/version"), 2)
        << "the forty refreshes made one run; updateAll one more";
}

TEST_F(BlocklistUpdaterTest, StartLogsAndRunsAtOnceAndARefreshDuringThatRunWaitsItsTurn) {
    // The start-up run's first probe is slow, so the refresh comes while it works.
    Response slow = BlocklistServer::version("gaming", 5);
    slow.delay = 200ms;
    server.probe("gaming", slow);
    server.serve("gaming", BlocklistServer::list("gaming", 5, {"a.example", "b.example"}));
    updater = makeUpdater(state.get());  // probe time-out 300 ms: the slow probe still answers
    updater->start(6);
    ASSERT_TRUE(server.http.waitForRequests(1));
    updater->refresh();
    ASSERT_TRUE(waitFor([&] { return diagLines("categories map fetch HTTP 404").size() == 2; }));

    EXPECT_EQ(diagLines("BlocklistUpdater"),
              (std::vector<std::string>{"BlocklistUpdater: startup updateAll (probe-and-skip-if-current)",
                                        "BlocklistUpdater started — interval 6h, categories: gaming, messaging, "
                                        "malware, adult, gambling, adult_mixed, torrents, proxy_vpn"}));
    // The second run began only after the first had ended, and found the list current.
    const auto targets = server.targets();
    ASSERT_EQ(targets.size(), 10u + 9u);
    EXPECT_EQ(targets[9], "/api/v1/categories");
    EXPECT_EQ(targets[10], "/api/v1/blocklist/gaming/version");
    EXPECT_EQ(diagLines("blocklist gaming ").back(), "blocklist gaming up to date (v5)");
    EXPECT_EQ(gamingFile(), R"(["a.example","b.example"])");
    EXPECT_EQ(savedVersions(), (json{{"gaming", 5}}));
    EXPECT_EQ(posts(), 1u);
}

TEST_F(BlocklistUpdaterTest, WithoutAStateTheListIsWrittenAndAnnouncedButNoVersionKept) {
    auto stateless = makeUpdater(nullptr);
    server.probe("gaming", BlocklistServer::version("gaming", 5));
    server.serve("gaming", BlocklistServer::list("gaming", 5, {"a.example"}));
    stateless->update("gaming", false);
    EXPECT_EQ(gamingFile(), R"(["a.example"])");
    EXPECT_EQ(posts(), 1u);
    EXPECT_EQ(state->read([](const DaemonState::Fields& f) { return f.blocklistVersions.size(); }), 0u);
}

TEST_F(BlocklistUpdaterTest, AListOverTheCapIsATransportFailure) {
    server.probe("gaming", BlocklistServer::version("gaming", 5));
    server.serve("gaming", Response{.status = 200,
                                    .body = std::string(BlocklistUpdater::kMaxListBytes + 1, ' ')});
    // The stand-in takes a while to send so large a reply on a busy machine.
    updater = makeUpdater(state.get(), 30s);
    updater->update("gaming", false);
    EXPECT_EQ(diagLines("blocklist gaming ").back(),
              "blocklist gaming update error: response body larger than 67108864 bytes");
    EXPECT_EQ(gamingFile(), "");
    EXPECT_EQ(posts(), 0u);
}

// What a broken or hostile server may put in a list: only host names are
// kept, in their lower-case ASCII form; the rest is counted and logged.
TEST_F(BlocklistUpdaterTest, OnlyHostNamesAreKept) {
    const json domains = {"com", "co.uk", "", "*.example.com", "ex ample.com", "tab\t.example", "a\u0001b.example",
                          std::string(300, 'a') + ".example", std::string(64, 'l') + ".example", "-x.example",
                          "under_score.example", "1.2.3.4", "B\u00fccher.example", "Kept.EXAMPLE.", "sub.example.co.uk"};
    server.probe("gaming", BlocklistServer::version("gaming", 5));
    server.serve("gaming", BlocklistServer::list("gaming", 5, domains));
    updater->update("gaming", false);
    EXPECT_EQ(gamingFile(), R"(["xn--bcher-kva.example","kept.example","sub.example.co.uk"])");
    const auto lines = diagLines("blocklist gaming ");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "blocklist gaming dropped 12 entries: 12 not host names");
    EXPECT_EQ(lines.back(), "blocklist gaming updated v5 (3 domains)");
    EXPECT_EQ(posts(), 1u);
}

// Lists written before entries were checked are cleaned once, at start.
TEST_F(BlocklistUpdaterTest, TheStartUpRunCleansStoredLists) {
    store("gaming", 5, R"(["com","ok.example","*.bad.example"])");
    StateWorld::write(BlocklistUpdater::blocklistPath("adult"), R"(["clean.example"])");
    server.probe("gaming", BlocklistServer::version("gaming", 5));
    updater->start(6);
    ASSERT_TRUE(waitFor([&] { return !diagLines("categories map ").empty(); }));
    EXPECT_EQ(gamingFile(), R"(["ok.example"])");
    EXPECT_EQ(StateWorld::contents(BlocklistUpdater::blocklistPath("adult")), R"(["clean.example"])");
    EXPECT_EQ(diagLines("blocklist gaming stored list"),
              std::vector<std::string>{
                  "blocklist gaming stored list: dropped 2 entries: 2 not host names"});
    EXPECT_EQ(diagLines("blocklist adult stored list"), std::vector<std::string>{});
    EXPECT_EQ(savedVersions(), (json{{"gaming", 5}}));
    EXPECT_EQ(posts(), 1u);
}

// A list of seven million entries (six million of them junk), served from
// disk so that the stand-in holds none of it: the updater held the whole body,
// its parsed tree and a copy of every entry (1.31 GB for ten million
// entries); now it streams, keeps every one of the million host names (twice
// what an entry cap once kept) and stays far below 100 MB more than before.
TEST_F(BlocklistUpdaterTest, AHugeListIsReadInOnePassAndKeptWhole) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    testing::TempDir served;
    const auto listPath = served.path() / "api" / "v1" / "blocklist" / "gaming";
    std::filesystem::create_directories(listPath.parent_path());
    {
        std::string body = R"({"category":"gaming","domains":[)";
        for (int i = 0; i < 6'000'000; ++i) body += "\"x\",";
        for (int i = 0; i < 1'000'000; ++i) body += (i ? ",\"h" : "\"h") + std::to_string(i) + ".example\"";
        body += R"(],"version":9})";
        ASSERT_LT(body.size(), BlocklistUpdater::kMaxListBytes);
        testing::overwriteFile(listPath, body);
    }
    testing::ChildStandIn files;
    ASSERT_TRUE(files.startFileServer(served.path().string()))
        << files.firstLine();
    auto streaming = std::make_unique<BlocklistUpdater>(BlocklistUpdater::Options{
        .serverBaseURL = "http://127.0.0.1:" + std::to_string(files.port()),
        .categories = {"gaming"},
        .state = state.get(),
        .notifyCenter = &world.notify,
        .opLog = world.opLog.get(),
        .fetchTimeout = 60s});
    testing::ResidentPeak memory;
    streaming->update("gaming", true);
    memory.stop();
    testing::expectGrowthBelow(memory, 100 * testing::kMiB);
    const auto lines = diagLines("blocklist gaming ");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "blocklist gaming dropped 6000000 entries: 6000000 not host names");
    EXPECT_EQ(lines.back(), "blocklist gaming updated v9 (1000000 domains)");
    const std::string file = gamingFile();
    EXPECT_TRUE(file.starts_with(R"(["h0.example","h1.example",)"));
    EXPECT_TRUE(file.ends_with(R"("h999998.example","h999999.example"])"));
    EXPECT_EQ(savedVersions(), (json{{"gaming", 9}}));
}

// ---- The categories map download.

class CategoriesMapDownloadTest : public BlocklistUpdaterTest {
protected:
    static constexpr const char* kGood =
        R"({"version":"v2026-12-13-a","count":2,"categories":{"Games.example":{"c":"gaming","r":true}},)"
        R"("dual_use":{"youtube.com":{"rules":[{"path_prefix":"/edu","c":"education","r":false}]}}})";
    static std::string stored() { return StateWorld::contents(BlocklistUpdater::categoriesMapPath()); }
};

TEST_F(CategoriesMapDownloadTest, StoresTheMapAsReceivedAndThenFindsItUpToDate) {
    server.map(Response{.status = 200, .body = kGood});
    updater->updateCategoriesMap();
    EXPECT_EQ(stored(), kGood);
    EXPECT_EQ(StateWorld::mode(BlocklistUpdater::categoriesMapPath()), 0644u);
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/api/v1/categories"}) << "nothing stored: no probe";

    server.mapProbe(Response{.status = 200, .body = R"({"version":"v2026-12-13-a"})"});
    updater->updateCategoriesMap();
    EXPECT_EQ(diagLines("categories map "),
              (std::vector<std::string>{"categories map updated version=v2026-12 count=2",
                                        "categories map up to date (v2026-12)"}));
    EXPECT_EQ(server.targets().back(), "/api/v1/categories/version");
    EXPECT_EQ(posts(), 0u) << "a new map is not announced";
}

TEST_F(CategoriesMapDownloadTest, ABodyThatIsNotAWholeMapLeavesTheStoredFileAsItWas) {
    struct Case {
        std::string name;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"numeric version", R"({"version":7,"categories":{}})"},
        {"no categories", R"({"version":"v2"})"},
        {"bad JSON", R"({"version":"v2","categories":)"},
        {"an entry of the wrong type", R"({"version":"v2","categories":{"a.example":{"c":"x","r":"yes"}}})"},
        {"a dual-use rule of the wrong type", R"({"version":"v2","categories":{},"dual_use":{"a.example":{"rules":[{"c":1,"r":true}]}}})"},
        // 253 bytes as sent, 254 once lower-cased (U+0130 is "i" and U+0307): the loader refuses it, so
        // the download does too.
        {"a host past its bound once lower-cased",
         R"({"version":"v2","categories":{"\u0130)" + std::string(243, 'h') + R"(.example":{"c":"x","r":true}}})"},
        {"a category past its bound", R"({"version":"v2","categories":{"a.example":{"c":")" + std::string(65, 'k') + R"(","r":true}}})"},
    };
    StateWorld::write(BlocklistUpdater::categoriesMapPath(), kGood);
    server.mapProbe(Response{.status = 200, .body = R"({"version":"v2"})"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.map(Response{.status = 200, .body = c.body});
        updater->updateCategoriesMap();
        EXPECT_EQ(stored(), kGood);
        const auto lines = diagLines("categories map ");
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("categories map update error: ")) << lines.back();
        if (c.name == "a host past its bound once lower-cased")
            EXPECT_TRUE(lines.back().starts_with("categories map update error: a host name longer than 253 bytes ("))
                << lines.back();
    }
    // A map past a bound is refused whole, in one line that names the bound.
    EXPECT_EQ(diagLines("categories map ").back(), "categories map update error: a category longer than 64 bytes");
    server.map(Response{.status = 503});
    updater->updateCategoriesMap();
    EXPECT_EQ(diagLines("categories map ").back(), "categories map fetch HTTP 503");
    EXPECT_EQ(stored(), kGood);
}

TEST_F(CategoriesMapDownloadTest, AStoredMapWithoutATextVersionIsFetchedWithoutProbing) {
    StateWorld::write(BlocklistUpdater::categoriesMapPath(), R"({"version":3,"categories":{}})");
    server.mapProbe(Response{.status = 200, .body = R"({"version":"3"})"});
    server.map(Response{.status = 200, .body = kGood});
    updater->updateCategoriesMap();
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/api/v1/categories"});
    EXPECT_EQ(stored(), kGood);
}

// A served map of 1.5 million hosts (about 54 MB): the download streams it
// to disk and checks it as it reads it back, and the index decodes it as it
// reads it into a compact form (the text was held, parsed twice into trees
// and read and decoded again: 871 MB at the peak, 798 MB kept).
TEST_F(CategoriesMapDownloadTest, AMapOfOneAndAHalfMillionHostsIsDecodedAsItStreams) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    constexpr int kHosts = 1'500'000;
    testing::TempDir served;
    const auto mapPath = served.path() / "api" / "v1" / "categories";
    std::filesystem::create_directories(mapPath.parent_path());
    {
        std::ofstream out(mapPath, std::ios::binary);
        out << R"({"version":"v-large","count":)" << kHosts << R"(,"categories":{)";
        for (int i = 0; i < kHosts; ++i)
            out << (i ? ",\"H" : "\"H") << i << R"(.example":{"c":"cat)" << i % 20 << R"(","r":)"
                << (i % 2 ? "true" : "false") << "}";
        out << R"(},"dual_use":{"youtube.com":{"rules":[{"path_prefix":"/edu","c":"education","r":false}]}}})";
    }
    const auto size = std::filesystem::file_size(mapPath);
    ASSERT_GT(size, 50'000'000u);
    ASSERT_LT(size, BlocklistUpdater::kMaxListBytes);
    testing::ChildStandIn files;
    ASSERT_TRUE(files.startFileServer(served.path().string()))
        << files.firstLine();
    auto streaming = std::make_unique<BlocklistUpdater>(BlocklistUpdater::Options{
        .serverBaseURL = "http://127.0.0.1:" + std::to_string(files.port()),
        .categories = {"gaming"},
        .state = state.get(),
        .notifyCenter = &world.notify,
        .opLog = world.opLog.get(),
        .fetchTimeout = 60s});
    CategoriesMap map(BlocklistUpdater::categoriesMapPath());
    testing::ResidentPeak memory;
    streaming->updateCategoriesMap();
    const auto found = map.hostCategory("h1234567.EXAMPLE");
    memory.stop();
    const std::uint64_t kept = testing::residentBytes() - std::min(testing::residentBytes(), memory.baseline());
    RecordProperty("peakGrowthMiB", std::to_string(memory.growth() / testing::kMiB));
    RecordProperty("keptMiB", std::to_string(kept / testing::kMiB));
    testing::expectGrowthBelow(memory, 250 * testing::kMiB);
    if (testing::kResidentBoundsApply) {
        EXPECT_LT(kept, 150 * testing::kMiB) << "kept " << kept / testing::kMiB << " MiB";
    }
    const auto lines = diagLines("categories map ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "categories map updated version=v-large count=1500000");
    EXPECT_EQ(std::filesystem::file_size(BlocklistUpdater::categoriesMapPath()), size);
    EXPECT_EQ(found, (CategoriesMap::HostCategory{"cat7", true}));
    EXPECT_EQ(map.hostCategory("h0.example"), (CategoriesMap::HostCategory{"cat0", false}));
    EXPECT_EQ(map.hostCategory("h1499999.example"), (CategoriesMap::HostCategory{"cat19", true}));
    EXPECT_EQ(map.hostCategory("h1500000.example"), std::nullopt);
    EXPECT_EQ(map.dualUseCategory("youtube.com", "/EDU/x"), (CategoriesMap::HostCategory{"education", false}));
}

// ---- The daemon's choice of server.

TEST(BlocklistUpdaterBase, TheTestBaseIsHonouredOnlyUnderASandboxRootAndWhenItPassesTheCheck) {
    struct Env {
        explicit Env(const char* value) {
            if (value) ::setenv("MIRELANE_BLOCKLIST_BASE", value, 1);
            else ::unsetenv("MIRELANE_BLOCKLIST_BASE");
        }
        ~Env() { ::unsetenv("MIRELANE_BLOCKLIST_BASE"); }
    };
    const std::string product = "https://api.mirelane.app";
    {
        testing::TempRoot root;
        Env env("http://127.0.0.1:8080/");
        EXPECT_EQ(BlocklistUpdater::baseURLForDaemon(product), "http://127.0.0.1:8080");
    }
    {
        testing::TempRoot root;
        Env env("http://blocklists.example.com");
        EXPECT_EQ(BlocklistUpdater::baseURLForDaemon(product), product) << "fails the URL check";
    }
    {
        testing::TempRoot root;
        Env env(nullptr);
        ::setenv("MIRELANE_API_BASE", "http://127.0.0.1:9", 1);
        EXPECT_EQ(BlocklistUpdater::baseURLForDaemon(product), product) << "the API base does not move it";
        ::unsetenv("MIRELANE_API_BASE");
    }
    Env env("http://127.0.0.1:8080");
    if (Paths::isSandboxed()) GTEST_SKIP() << "the test process runs under a sandbox root";
    EXPECT_EQ(BlocklistUpdater::baseURLForDaemon(product), product) << "not a sandbox";
}

}  // namespace
}  // namespace mirelane
