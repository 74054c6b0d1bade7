#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelaneApple/policy/PolicyDefaults.h"
#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/FilterConfigStore.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/sim/SimFlowSource.h"
#include "MirelanePlatform/sim/SimNotifyCenter.h"
#include "Siftwall/FilterDataProvider.h"
#include "SiftwallFixture.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

using namespace mirelane;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kPolicy =
    R"({"blockedDomains":["Blocked.Example","b.example"],"blockedCategories":["adult","gaming"],)"
    R"("blockedAppTeamIds":["TEAM000001"],"competitionMode":false,"dormantMode":false,)"
    R"("allowedDomains":["OK.Example"],"browserAppNames":["Safari","Firefox"]})";

}  // namespace

// --- Loading ------------------------------------------------------------------

TEST_F(SiftwallTest, LoadsThePolicyAndTheBlocklistsBesideIt) {
    write(support() / "policy.json", kPolicy);
    write(support() / "blocklists/Adult.json", R"(["  Porn.Example \n", "   ", "x.example", "x.example"])");
    write(support() / "blocklists/gambling.json", R"(["bet.example"])");
    write(support() / "blocklists/GAMING.JSON", R"(["game.example"])");
    write(support() / "blocklists/.hidden.json", R"(["hidden.example"])");
    write(support() / "blocklists/broken.json", R"(["a", 1])");
    write(support() / "blocklists/object.json", R"({"a":1})");
    write(support() / "blocklists/notes.txt", R"(["n.example"])");
    auto provider = make();
    provider->loadPolicy();

    const auto policy = provider->policy();
    EXPECT_EQ(policy->blockedDomains, (TextSet{"Blocked.Example", "b.example"}));  // as written
    EXPECT_EQ(policy->allowedDomains, (TextSet{"ok.example"}));                   // lower-cased
    EXPECT_EQ(policy->blockedCategories, (TextSet{"adult", "gaming"}));
    EXPECT_EQ(policy->blockedAppTeamIds, (TextSet{"TEAM000001"}));
    EXPECT_EQ(policy->browserAppNames, (std::vector<std::string>{"safari", "firefox"}));
    // Absent lists take the built-in ones.
    EXPECT_EQ(policy->safeSearchBypassDomains.size(), defaultSafeSearchBypassDomains.size());
    EXPECT_EQ(policy->gamingSiteDomains.size(), defaultGamingSiteDomains.size());

    std::map<std::string, TextSet> expected{{"Adult", {"porn.example", "x.example"}},
                                            {"gambling", {"bet.example"}},
                                            {".hidden", {"hidden.example"}}};
    EXPECT_EQ(policy->serverBlocklists, expected);
    EXPECT_EQ(provider->policyEpoch(), 1u);
    ASSERT_EQ(logged("Policy loaded:").size(), 1u);
    EXPECT_EQ(logged("Policy loaded:")[0].message,
              "Policy loaded: 2 domains, 2 categories, 1 apps, 4 server-list domains, competition=false, "
              "dormant=false");
    EXPECT_EQ(logged("loadPolicy: reading from container")[0].message,
              "loadPolicy: reading from container " + support().string());
}

TEST_F(SiftwallTest, TheSupportFolderWinsAndTheContainerServesWhenItCannotBeRead) {
    write(container() / "policy.json",
          R"({"blockedDomains":["container.example"],"blockedCategories":[],"blockedAppTeamIds":[],)"
          R"("competitionMode":true})");
    write(container() / "blocklists/adult.json", R"(["c.example"])");
    write(support() / "policy.json", kPolicy);
    setMtime(support() / "policy.json", 1000);
    auto provider = make();
    provider->loadPolicy();
    EXPECT_TRUE(provider->policy()->blockedDomains.contains("b.example"));
    EXPECT_TRUE(provider->policy()->serverBlocklists.empty());

    // Unreadable support copy (a folder in its place): the container, with its own blocklists.
    std::filesystem::remove(support() / "policy.json");
    std::filesystem::create_directories(support() / "policy.json");
    provider->loadPolicy();
    EXPECT_EQ(provider->policy()->blockedDomains, (TextSet{"container.example"}));
    EXPECT_TRUE(provider->policy()->competitionMode);
    EXPECT_EQ(provider->policy()->serverBlocklists.at("adult"), (TextSet{"c.example"}));
    EXPECT_EQ(logged("loadPolicy: reading from container").back().message,
              "loadPolicy: reading from container " + container().string());
    EXPECT_EQ(provider->policyEpoch(), 2u);
}

TEST_F(SiftwallTest, AFailedLoadChangesNothing) {
    write(support() / "policy.json", kPolicy);
    write(container() / "policy.json", kPolicy);
    auto provider = make();
    provider->loadPolicy();
    const auto before = provider->policy();
    const double mtimeBefore = provider->lastPolicyResourceMtime();
    ASSERT_GT(mtimeBefore, 0);

    // A wrong type: the old policy stays and the container copy is not tried.
    write(support() / "policy.json",
          R"({"blockedDomains":[],"blockedCategories":[],"blockedAppTeamIds":[],"competitionMode":"no"})");
    setMtime(support() / "policy.json", mtimeBefore + 10);
    clearLogs();
    provider->loadPolicy();
    EXPECT_EQ(provider->policy(), before);
    EXPECT_EQ(provider->policyEpoch(), 1u);
    EXPECT_EQ(provider->lastPolicyResourceMtime(), mtimeBefore);
    ASSERT_EQ(logged("loadPolicy: could not decode policy.json").size(), 1u);
    EXPECT_EQ(logged("loadPolicy: could not decode policy.json")[0].level, LogLevel::error);
    EXPECT_EQ(logged("reading from container").size(), 1u);
    EXPECT_TRUE(logged("Policy loaded").empty());

    // Neither copy readable.
    std::filesystem::remove(support() / "policy.json");
    std::filesystem::remove(container() / "policy.json");
    provider->loadPolicy();
    EXPECT_EQ(logged("loadPolicy: no policy.json found in any known location").size(), 1u);
    EXPECT_EQ(provider->policy(), before);
    EXPECT_EQ(provider->policyEpoch(), 1u);
}

TEST_F(SiftwallTest, TheNeutralPolicyLoadsWithTheBuiltInLists) {
    write(support() / "policy.json",
          R"({"blockedDomains":[],"blockedCategories":[],"blockedAppTeamIds":[],"allowedDomains":[],)"
          R"("competitionMode":false,"dormantMode":true})");
    auto provider = make();
    provider->loadPolicy();
    const auto policy = provider->policy();
    EXPECT_TRUE(policy->dormantMode);
    EXPECT_EQ(policy->browserAppNames.size(), 11u);
    EXPECT_EQ(provider->policyEpoch(), 1u);

    // An empty browser list is a list of no browsers, not the default.
    write(support() / "policy.json",
          R"({"blockedDomains":[],"blockedCategories":[],"blockedAppTeamIds":[],"competitionMode":false,)"
          R"("browserAppNames":[]})");
    provider->loadPolicy();
    EXPECT_TRUE(provider->policy()->browserAppNames.empty());
    EXPECT_FALSE(provider->policy()->dormantMode);
}

// --- Reload by notification and poll ---------------------------------------------

TEST_F(SiftwallTest, TheNotificationReloadsAndThePollThenStaysQuiet) {
    write(support() / "policy.json", kPolicy);
    auto provider = make();
    provider->startFilter([](std::optional<std::string>) {});
    ASSERT_EQ(provider->policyEpoch(), 1u);

    write(support() / "policy.json",
          R"({"blockedDomains":["new.example"],"blockedCategories":[],"blockedAppTeamIds":[],"competitionMode":false})");
    notifyCenter.post(FilterDataProvider::kPolicyChangedNotification);
    ASSERT_TRUE(waitUntil([&] { return provider->policyEpoch() == 2; }));
    EXPECT_EQ(provider->policy()->blockedDomains, (TextSet{"new.example"}));

    clearLogs();
    provider->checkPolicyResourceMtime();
    EXPECT_TRUE(logged("mtime moved").empty());
    EXPECT_EQ(provider->policyEpoch(), 2u);
}

TEST_F(SiftwallTest, ATouchedPolicyReloadsOnceThroughThePoll) {
    write(support() / "policy.json", kPolicy);
    write(support() / "blocklists/adult.json", R"(["a.example"])");
    setMtime(support() / "policy.json", 1'700'000'000.0);
    setMtime(support() / "blocklists/adult.json", 1'700'000'100.0);
    EXPECT_DOUBLE_EQ(newestPolicyResourceMtime(), 1'700'000'100.0);
    auto provider = make();
    provider->loadPolicy();
    EXPECT_DOUBLE_EQ(provider->lastPolicyResourceMtime(), 1'700'000'100.0);

    provider->checkPolicyResourceMtime();
    EXPECT_TRUE(logged("mtime moved").empty());

    setMtime(support() / "policy.json", 1'700'000'112.25);
    provider->checkPolicyResourceMtime();
    ASSERT_EQ(logged("policy resource mtime moved").size(), 1u);
    EXPECT_EQ(logged("policy resource mtime moved")[0].message,
              "policy resource mtime moved (\u0394=12.2s) \u2014 reloading via mtime backup");
    EXPECT_EQ(provider->policyEpoch(), 2u);
    provider->checkPolicyResourceMtime();
    EXPECT_EQ(logged("policy resource mtime moved").size(), 1u);
    EXPECT_EQ(provider->policyEpoch(), 2u);

    // A blocklist named in capitals is not watched.
    write(support() / "blocklists/GAMING.JSON", R"(["g.example"])");
    setMtime(support() / "blocklists/GAMING.JSON", 1'800'000'000.0);
    EXPECT_DOUBLE_EQ(newestPolicyResourceMtime(), 1'700'000'112.25);

    // Everything deleted: the probe says 0 and the poll stays quiet; the policy stays.
    std::filesystem::remove_all(support() / "blocklists");
    std::filesystem::remove(support() / "policy.json");
    EXPECT_EQ(newestPolicyResourceMtime(), 0.0);
    provider->checkPolicyResourceMtime();
    EXPECT_EQ(provider->policyEpoch(), 2u);
    EXPECT_TRUE(provider->policy()->blockedDomains.contains("b.example"));
}

TEST_F(SiftwallTest, AFailedLoadIsRetriedByEveryPoll) {
    write(support() / "policy.json", kPolicy);
    auto provider = make();
    provider->loadPolicy();
    write(support() / "policy.json", "{not json");
    setMtime(support() / "policy.json", provider->lastPolicyResourceMtime() + 5);
    provider->checkPolicyResourceMtime();
    provider->checkPolicyResourceMtime();
    EXPECT_EQ(logged("policy resource mtime moved").size(), 2u);
    EXPECT_EQ(logged("could not decode").size(), 2u);
    EXPECT_EQ(provider->policyEpoch(), 1u);
}

TEST_F(SiftwallTest, ThePollRunsOnItsTimerAfterTheSettingsAreApplied) {
    write(support() / "policy.json", kPolicy);
    auto provider = make({1h, 1h, 20ms, 20ms, 1h, 1h});
    provider->startFilter([](std::optional<std::string>) {});
    ASSERT_TRUE(provider->policyPollRunning());
    setMtime(support() / "policy.json", provider->lastPolicyResourceMtime() + 1);
    ASSERT_TRUE(waitUntil([&] { return provider->policyEpoch() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(provider->policyEpoch(), 2u);
    EXPECT_EQ(logged("policy resource mtime moved").size(), 1u);
}

// --- Start and stop ------------------------------------------------------------------

TEST_F(SiftwallTest, StartsWithTheBuildIdentityAndTheBindEpoch) {
    write(support() / "policy.json", kPolicy);
    write(support() / "filter-bind-epoch", " 0F3A1C2E-1111-2222-3333-444455556666\n");
    auto provider = make();
    std::optional<std::optional<std::string>> completed;
    provider->startFilter([&](std::optional<std::string> error) { completed = error; });
    ASSERT_TRUE(completed);
    EXPECT_EQ(*completed, std::nullopt);

    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(logged("Mirelane content filter started")[0].message,
              "Mirelane content filter started (build 1.0.1/421 pid=" + pid + ")");
    EXPECT_EQ(logged("Filter settings applied").size(), 1u);
    const auto lines = fileLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, "startFilter(completionHandler:)");
    EXPECT_EQ(lines[0].second,
              "Siftwall start: build=1.0.1/421 pid=" + pid + " bindEpoch=0F3A1C2E-1111-2222-3333-444455556666");
    EXPECT_EQ(provider->policyLoadedAt(), clock.now());
    EXPECT_TRUE(provider->heartbeatRunning());
    EXPECT_TRUE(provider->policyPollRunning());
    ASSERT_TRUE(source.appliedSettings());
    EXPECT_EQ(source.appliedSettings()->rules, FilterDataProvider::localTrafficRules());
    EXPECT_EQ(source.appliedSettings()->rules.size(), 10u);
}

TEST_F(SiftwallTest, WithoutABindEpochOrAVersionTheLineSaysSo) {
    auto env = environment();
    env.bundleVersion.reset();
    auto provider = FilterDataProvider::make(std::move(env));
    provider->startFilter([](std::optional<std::string>) {});
    const std::string pid = std::to_string(::getpid());
    ASSERT_EQ(fileLog().size(), 1u);
    EXPECT_EQ(fileLog()[0].second, "Siftwall start: build=1.0.1/? pid=" + pid + " bindEpoch=nil");
    EXPECT_EQ(provider->bindEpoch(), std::nullopt);
    // The start goes on without any policy.
    EXPECT_EQ(logged("no policy.json found").size(), 1u);

    // Bytes that are no UTF-8 text are no epoch; an empty file is the empty one.
    write(support() / "filter-bind-epoch", std::string("\xff\xfe", 2));
    auto second = make();
    second->startFilter([](std::optional<std::string>) {});
    EXPECT_EQ(second->bindEpoch(), std::nullopt);
    write(support() / "filter-bind-epoch", "");
    auto third = make();
    third->startFilter([](std::optional<std::string>) {});
    EXPECT_EQ(third->bindEpoch(), std::string());
    EXPECT_EQ(fileLog().back().second, "Siftwall start: build=1.0.1/421 pid=" + pid + " bindEpoch=");
}

TEST_F(SiftwallTest, ASavedFilterConfigurationRebindsToTheNewEpochAtOnce) {
    write(support() / "policy.json", kPolicy);
    write(support() / "filter-bind-epoch", "E-OLD\n");
    auto provider = make();
    // Before the start, a change is for the start to read.
    notifyCenter.post(FilterConfigStore::kChangedNotification);
    provider->startFilter([](std::optional<std::string>) {});
    ASSERT_EQ(provider->bindEpoch(), "E-OLD");

    write(support() / "filter-bind-epoch", "E-NEW\n");
    notifyCenter.post(FilterConfigStore::kChangedNotification);
    const auto path = support() / "filter-state.json";
    ASSERT_TRUE(waitUntil([&] {
        const auto state = json::parse(mirelane::testing::fileContents(path), nullptr, false);
        return state.is_object() && state.value("bindEpoch", "") == "E-NEW";
    })) << "the heartbeat carries the new epoch without waiting for the next tick";
    EXPECT_EQ(provider->bindEpoch(), "E-NEW");
    const auto lines = fileLog();
    const std::string rebind = "Siftwall rebind: build=1.0.1/421 pid=" + std::to_string(::getpid()) + " bindEpoch=E-NEW";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.second == rebind; }));
}

TEST_F(SiftwallTest, FailingSettingsGiveOneErrorAndNoHeartbeatPollOrState) {
    write(support() / "policy.json", kPolicy);
    source.setApplySettingsFailure("The configuration is invalid");
    auto provider = make({10ms, 10ms, 10ms, 10ms, 1h, 1h});
    std::optional<std::optional<std::string>> completed;
    provider->startFilter([&](std::optional<std::string> error) { completed = error; });
    ASSERT_TRUE(completed);
    EXPECT_EQ(*completed, "The configuration is invalid");
    const auto errors = logged("Failed to apply filter settings");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Failed to apply filter settings: The configuration is invalid");
    EXPECT_EQ(errors[0].level, LogLevel::error);
    EXPECT_FALSE(provider->heartbeatRunning());
    EXPECT_FALSE(provider->policyPollRunning());
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(support() / "filter-state.json"));
    EXPECT_TRUE(fileLog().empty());
    EXPECT_EQ(provider->bindEpoch(), std::nullopt);

    // The observer still reloads.
    notifyCenter.post(FilterDataProvider::kPolicyChangedNotification);
    EXPECT_TRUE(waitUntil([&] { return provider->policyEpoch() == 2; }));
}

TEST_F(SiftwallTest, StoppingEmptiesTheTrackedFlows) {
    auto provider = make();
    provider->trackFlow(flowNumbered(1), "a.example", {});
    provider->trackFlow(flowNumbered(2), std::nullopt, {});
    EXPECT_EQ(provider->trackedFlowCount(), 2u);
    bool done = false;
    provider->stopFilter(FilterStopReason::terminated, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(provider->trackedFlowCount(), 0u);
    EXPECT_EQ(logged("Mirelane content filter stopped")[0].message, "Mirelane content filter stopped: terminated");
    EXPECT_EQ(provider->handleOutboundDataComplete(flowNumbered(1)), DataVerdict::allow());
}

// --- Heartbeat and filter-state.json ------------------------------------------------------

TEST_F(SiftwallTest, TheStateFileHoldsItsTwentyFourKeysInOrder) {
    write(support() / "policy.json", kPolicy);
    auto provider = make();
    provider->startFilter([](std::optional<std::string>) {});
    clock.advance(90.95s);
    provider->emitHeartbeat();

    const auto path = support() / "filter-state.json";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string text = mirelane::testing::fileContents(path);
    EXPECT_EQ(text.find(' '), std::string::npos);  // compact
    const auto state = json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : state.items()) keys.push_back(key);
    const std::vector<std::string> expected{
        "allowedDomainsCount", "allowedDomainsSample", "bindEpoch", "blockedAppTeamIdsCount",
        "blockedCategoriesCount", "blockedDomainsCount", "blockedDomainsSample", "blocksTotal", "build",
        "bulkEscapesTotal", "competitionMode", "dormantMode", "flowsTotal", "lastBlockedAt", "lastBlockedHost",
        "lastFlowAt", "lastFlowHost", "nonBrowserAllowsTotal", "nonCategoryAllowsTotal", "pid", "policyAgeSec",
        "trackedFlowsCount", "trackedHostsSample", "ts"};
    EXPECT_EQ(keys, expected);
    // The text itself keeps that order.
    std::size_t at = 0;
    for (const auto& key : expected) {
        const auto found = text.find("\"" + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    EXPECT_EQ(state["allowedDomainsCount"], 1);
    EXPECT_EQ(state["allowedDomainsSample"], json({"ok.example"}));
    EXPECT_EQ(state["bindEpoch"], "");
    EXPECT_EQ(state["blockedAppTeamIdsCount"], 1);
    EXPECT_EQ(state["blockedCategoriesCount"], 2);
    EXPECT_EQ(state["blockedDomainsCount"], 2);
    EXPECT_EQ(state["blockedDomainsSample"], json({"Blocked.Example", "b.example"}));
    EXPECT_EQ(state["build"], "1.0.1/421");
    EXPECT_EQ(state["competitionMode"], false);
    EXPECT_EQ(state["flowsTotal"], 0);
    EXPECT_EQ(state["lastBlockedAt"], -1);
    EXPECT_TRUE(state["lastBlockedHost"].is_null());
    EXPECT_EQ(state["lastFlowAt"], -1);
    EXPECT_TRUE(state["lastFlowHost"].is_null());
    EXPECT_EQ(state["pid"], ::getpid());
    EXPECT_EQ(state["policyAgeSec"], 90);
    EXPECT_EQ(state["trackedFlowsCount"], 0);
    EXPECT_EQ(state["trackedHostsSample"], json::array());
    EXPECT_EQ(state["ts"], 1'767'225'600 + 91);  // 0.9 + 90.95 s past: the fraction is cut off

    const auto lines = fileLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].first, "emitHeartbeat()");
    EXPECT_EQ(lines[1].second,
              "Siftwall heartbeat: build=1.0.1/421 pid=" + std::to_string(::getpid()) +
                  " flows=0 blocks=0 sniAttempts=0 sniResolved=0 bulkEscapes=0 nonBrowserAllows=0"
                  " nonCategoryAllows=0 tracked=0 blockedDomains=2 blockedCategories=2 allowedDomains=1"
                  " blockedAppTeamIds=1 policyAgeSec=90 dormant=false competition=false lastFlow=nil lastBlock=nil");
}

TEST_F(SiftwallTest, TheStateShowsFlowsBlocksSamplesAndTrackedHosts) {
    std::string domains;
    for (int i = 0; i < 51; ++i) domains += std::string(i ? "," : "") + "\"d" + std::to_string(100 + i) + ".example\"";
    write(support() / "policy.json", R"({"blockedDomains":[)" + domains +
                                         R"(],"blockedCategories":[],"blockedAppTeamIds":[],"competitionMode":false})");
    auto provider = make();
    provider->loadPolicy();
    Flow hostless;
    hostless.remoteEndpoint = FlowEndpoint{"203.0.113.5", "443"};
    hostless.remoteEndpoint->hostname.clear();
    hostless.identifier[0] = 9;
    provider->handleNewFlow(hostless);
    provider->noteBlock(clock.now(), "blocked.example");
    for (unsigned n = 1; n <= 3; ++n) provider->trackFlow(flowNumbered(n), "same.example", {});
    provider->trackFlow(flowNumbered(4), std::nullopt, {});
    provider->emitHeartbeat();

    const auto state = json::parse(mirelane::testing::fileContents(support() / "filter-state.json"));
    EXPECT_EQ(state["blockedDomainsCount"], 51);
    ASSERT_EQ(state["blockedDomainsSample"].size(), 50u);
    EXPECT_EQ(state["blockedDomainsSample"][0], "d100.example");
    EXPECT_EQ(state["blockedDomainsSample"][49], "d149.example");
    EXPECT_EQ(state["flowsTotal"], 1);
    EXPECT_EQ(state["lastFlowHost"], "");  // an endpoint's empty host name is a host
    EXPECT_EQ(state["lastFlowAt"], 1'767'225'600);
    EXPECT_EQ(state["lastBlockedHost"], "blocked.example");
    EXPECT_EQ(state["lastBlockedAt"], 1'767'225'600);
    EXPECT_EQ(state["policyAgeSec"], -1);  // settings never applied
    EXPECT_EQ(state["trackedFlowsCount"], 4);
    EXPECT_EQ(state["trackedHostsSample"], json({"same.example"}));
    EXPECT_NE(fileLog().back().second.find(" lastFlow=@1767225600 lastBlock=blocked.example@1767225600"),
              std::string::npos);

    // A flow without any host reads "<nil>".
    Flow none;
    none.isSocketFlow = false;
    provider->handleNewFlow(none);
    provider->emitHeartbeat();
    const auto next = json::parse(mirelane::testing::fileContents(support() / "filter-state.json"));
    EXPECT_EQ(next["lastFlowHost"], "<nil>");
    EXPECT_NE(fileLog().back().second.find(" lastFlow=<nil>@1767225600 "), std::string::npos);
}

TEST_F(SiftwallTest, TheHeartbeatPrunesTrackedFlowsBeyondTheCapAfterWritingTheFile) {
    auto provider = make();
    for (unsigned n = 0; n < 4000; ++n) {
        provider->trackFlow(flowNumbered(n), "h.example", {});
        clock.advance(1ms);
    }
    provider->emitHeartbeat();
    EXPECT_EQ(provider->trackedFlowCount(), 4000u);
    EXPECT_TRUE(logged("Pruned").empty());

    provider->trackFlow(flowNumbered(4000), "h.example", {});
    provider->emitHeartbeat();
    const auto state = json::parse(mirelane::testing::fileContents(support() / "filter-state.json"));
    EXPECT_EQ(state["trackedFlowsCount"], 4001);
    EXPECT_EQ(provider->trackedFlowCount(), 4000u);
    ASSERT_EQ(logged("Pruned").size(), 1u);
    EXPECT_EQ(logged("Pruned")[0].message, "Pruned 1 tracked flows (cap 4000)");
    // The oldest went: ending it finds nothing, the newest is still there.
    provider->handleOutboundDataComplete(flowNumbered(0));
    EXPECT_EQ(provider->trackedFlowCount(), 4000u);
    provider->handleOutboundDataComplete(flowNumbered(4000));
    EXPECT_EQ(provider->trackedFlowCount(), 3999u);
}

TEST_F(SiftwallTest, FlowsWaitingForTheirNameArePrunedLastAndNeverLetGo) {
    auto provider = make();
    provider->replacePolicyForTesting(FilterPolicySnapshot{});
    auto waiting = [](unsigned n) {
        Flow flow = flowNumbered(n);
        flow.remoteEndpoint = FlowEndpoint{"203.0.113.5", "443"};
        return flow;
    };
    // The oldest flow waits for the rest of its hello; 4000 decided ones follow.
    const std::vector<std::uint8_t> start{22, 3, 1, 0x02, 0x00, 1, 0x00, 0x01};
    ASSERT_EQ(provider->handleNewFlow(waiting(1)), NewFlowVerdict::filterData(4096));
    ASSERT_EQ(provider->handleOutboundData(waiting(1), 0, start).kind, DataVerdict::Kind::passAndPeek);
    for (unsigned n = 10; n < 4010; ++n) {
        clock.advance(1ms);
        provider->trackFlow(flowNumbered(n), "h.example", {});
    }
    provider->emitHeartbeat();
    ASSERT_EQ(logged("Pruned").size(), 1u);
    EXPECT_EQ(logged("Pruned")[0].message, "Pruned 1 tracked flows (cap 4000)");
    EXPECT_TRUE(logged("still waiting for their server name").empty()) << "a decided one went first";
    EXPECT_EQ(provider->handleOutboundDataComplete(flowNumbered(10)), DataVerdict::allow());
    EXPECT_EQ(provider->trackedFlowCount(), 4000u) << "the oldest decided one went";
    EXPECT_EQ(provider->handleOutboundDataComplete(flowNumbered(11)), DataVerdict::allow());
    EXPECT_EQ(provider->trackedFlowCount(), 3999u);

    // Past the time a name may take, it is refused: never read from its middle.
    clock.advance(FilterDataProvider::kUndecidedFlowLimit);
    provider->emitHeartbeat();
    EXPECT_EQ(logged("Dropped 1 flows still waiting for their server name").size(), 1u);
    EXPECT_EQ(provider->handleOutboundData(waiting(1), 8, std::vector<std::uint8_t>(500, 0)), DataVerdict::drop());
    EXPECT_EQ(logged("Dropped flow let go before its server name was read").size(), 1u);

    // Over the cap with none decided, the oldest waiting ones are refused.
    auto crowded = make();
    crowded->replacePolicyForTesting(FilterPolicySnapshot{});
    for (unsigned n = 100; n < 4101; ++n) {
        clock.advance(1ms);
        crowded->handleNewFlow(waiting(n));
    }
    crowded->emitHeartbeat();
    EXPECT_EQ(crowded->handleOutboundData(waiting(100), 0, start), DataVerdict::drop());
    EXPECT_EQ(crowded->handleOutboundData(waiting(4100), 0, start).kind, DataVerdict::Kind::passAndPeek);
}

TEST_F(SiftwallTest, AMissingSupportFolderWritesNothingAndTheNextHeartbeatTriesAgain) {
    auto provider = make();
    std::filesystem::remove_all(support());
    provider->emitHeartbeat();
    EXPECT_FALSE(std::filesystem::exists(support() / "filter-state.json"));
    EXPECT_EQ(fileLog().size(), 1u);  // the line is written all the same
    std::filesystem::create_directories(support());
    provider->emitHeartbeat();
    EXPECT_TRUE(std::filesystem::exists(support() / "filter-state.json"));
}

TEST_F(SiftwallTest, AReloadShowsAtTheNextTimedHeartbeat) {
    write(support() / "policy.json", kPolicy);
    auto provider = make({20ms, 50ms, 1h, 1h, 1h, 1h});
    provider->startFilter([](std::optional<std::string>) {});
    const auto blockedDomainsCount = [&] {
        const auto state = json::parse(mirelane::testing::fileContents(support() / "filter-state.json"), nullptr, false);
        return state.is_object() ? state.value("blockedDomainsCount", -1) : -1;
    };
    ASSERT_TRUE(waitUntil([&] { return blockedDomainsCount() == 2; }));
    write(support() / "policy.json",
          R"({"blockedDomains":["a.example","b.example","c.example"],"blockedCategories":[],"blockedAppTeamIds":[],)"
          R"("competitionMode":false})");
    notifyCenter.post(FilterDataProvider::kPolicyChangedNotification);
    EXPECT_TRUE(waitUntil([&] { return blockedDomainsCount() == 3; }));
    provider.reset();  // the timers end with the provider
}

// Running as root, the filter obeys only a policy that root wrote and that no
// other user could have changed or put in its place; a refused file leaves
// the policy in force.
TEST_F(SiftwallTest, APolicyFileOtherUsersCouldHaveWrittenIsRefusedWhenRunningAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
    const auto file = support() / "policy.json";
    const std::string hostile = policyJSON({}, {}, {});
    struct Case {
        const char* name;
        std::function<void()> plant;  // puts the hostile policy in place
    };
    const std::vector<Case> cases = {
        {"owned by another user",
         [&] {
             write(file, hostile);
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         }},
        {"writable by others",
         [&] {
             write(file, hostile);
             ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
         }},
        {"in a folder others may write in",
         [&] {
             write(file, hostile);
             ASSERT_EQ(::chmod(support().c_str(), 0777), 0);
         }},
        {"a link to root's file elsewhere",
         [&] {
             write(root.path() / "elsewhere.json", hostile);
             std::filesystem::remove(file);
             std::filesystem::create_symlink(root.path() / "elsewhere.json", file);
         }},
    };
    double mtime = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(support().c_str(), 0755), 0);
        std::filesystem::remove(file);
        write(file, kPolicy);
        setMtime(file, mtime += 10);
        provider->loadPolicy();
        const auto before = provider->policy();
        ASSERT_TRUE(before->blockedDomains.contains("b.example"));
        clearLogs();

        std::filesystem::remove(file);
        c.plant();
        provider->loadPolicy();
        EXPECT_EQ(provider->policy(), before);
        EXPECT_EQ(logged("loadPolicy: refusing " + file.string()).size(), 1u);
        EXPECT_TRUE(logged("Policy loaded").empty());
    }
    ASSERT_EQ(::chmod(support().c_str(), 0755), 0);
}
