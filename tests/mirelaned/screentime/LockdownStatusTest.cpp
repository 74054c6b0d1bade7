// The lockdown seen from outside: the state, its local API and the sim
// console in one process; a used-up budget shows in GET /status within one
// tick of the screen-time timer.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "mirelaned/http/AdminAuthorization.h"
#include "mirelaned/http/DaemonHTTPServer.h"
#include "mirelaned/http/RouteTable.h"
#include "mirelaned/http/StateRoutes.h"
#include "support/UnixSocketClient.h"

namespace mirelane {
namespace {

using nlohmann::json;

constexpr uid_t kKid = 501;

TEST(LockdownStatus, AZeroMinuteLimitLocksWithinOneTickAndStatusShowsIt) {
    testing::ScopedTimeZone tz{"UTC"};
    LocalCalendar::resetTimeZone();
    testing::StateWorld world;
    world.useSimUsers = true;
    testing::StateWorld::addUser("kid", kKid);
    auto state = world.start();
    state->update([](DaemonState::Fields& f) { f.kidAccountUsername = "kid"; });
    world.console.logIn(kKid, "kid");

    DaemonHTTPServer server;
    ASSERT_TRUE(server.listen(Paths::daemonSocket()).has_value());
    AdminAuthorization authorization{world.clock};
    RouteTable table{server, authorization};
    registerStateRoutes(table, StateRouteServices{*state, *world.opLog, Paths::appSupport() / "events.jsonl",
                                                  &world.clock});

    // Nothing to lock yet: the timer's start reconciles and evaluates.
    state->startTimeLimitTimer();
    auto status = json::parse(testing::requestHTTP(Paths::daemonSocket(), "GET", "/status").body, nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["lockdownActive"], false);
    EXPECT_FALSE(std::filesystem::exists(DaemonState::lockdownStatePath()));

    // A parent sets a daily limit of 0 minutes; the next tick locks.
    PolicyRule limit;
    limit.id = "daily";
    limit.type = PolicyRule::RuleType::device;
    limit.action = PolicyRule::RuleAction::timeLimit;
    limit.target = "device";
    limit.timeLimit = PolicyRule::TimeLimit{0, 0};
    state->update([&](DaemonState::Fields& f) { f.rules = {limit}; });
    state->screenTimeTick();

    status = json::parse(testing::requestHTTP(Paths::daemonSocket(), "GET", "/status").body, nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["lockdownActive"], true);
    EXPECT_EQ(status["lockdownReason"], "budget");
    ASSERT_TRUE(std::filesystem::exists(DaemonState::lockdownStatePath()));
    const auto file = json::parse(testing::fileContents(DaemonState::lockdownStatePath()), nullptr, false);
    EXPECT_EQ(file["lockdownActive"], true);
    LocalCalendar::resetTimeZone();
}

HTTPRequest post(const json& body) {
    HTTPRequest r;
    r.method = "POST";
    r.body = body.dump();
    return r;
}

// A Bedtime or a pause added, switched or removed in the app on this
// computer locks and frees the child's session in the same request, as the
// parent's command from the phone does: nothing waits for the minute's tick.
TEST(LockdownStatus, RuleEditsMadeHereLockAndFreeAtOnce) {
    testing::ScopedTimeZone tz{"UTC"};
    LocalCalendar::resetTimeZone();
    testing::StateWorld world;
    world.useSimUsers = true;
    testing::StateWorld::addUser("kid", kKid);
    auto state = world.start();
    state->update([](DaemonState::Fields& f) { f.kidAccountUsername = "kid"; });
    world.console.logIn(kKid, "kid");
    state->startTimeLimitTimer();
    ASSERT_FALSE(state->statusSnapshot().lockdownActive);

    const auto add = [&](const json& body) {
        const HTTPResponse r = handleRulesAdd(post(body), *state, world.clock);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false).value("ruleId", "");
    };
    const auto remove = [&](const std::string& id) {
        EXPECT_EQ(handleRulesRemove(post({{"id", id}}), *state).status, 200);
    };
    const auto toggle = [&](const std::string& id, bool enabled) {
        EXPECT_EQ(handleRulesToggle(post({{"id", id}, {"enabled", enabled}}), *state).status, 200);
    };
    const auto lock = [&] {
        const DaemonStatus s = state->statusSnapshot();
        return std::pair{s.lockdownActive, s.lockdownReason};
    };
    using Lock = std::pair<bool, std::optional<std::string>>;

    const std::string bedtime = add({{"type", "device"},
                                     {"target", "Bedtime"},
                                     {"action", "block"},
                                     {"schedule",
                                      {{"daysOfWeek", {1, 2, 3, 4, 5, 6, 7}}, {"startTime", "00:00"}, {"endTime", "23:59"}}}});
    EXPECT_EQ(lock(), (Lock{true, "downtime"}));
    toggle(bedtime, false);
    EXPECT_EQ(lock(), (Lock{false, std::nullopt}));
    toggle(bedtime, true);
    EXPECT_EQ(lock(), (Lock{true, "downtime"}));

    // A pause over the Bedtime: each removed in turn, the lock holds while
    // one is left and says which; the last removal frees the session.
    const std::string pause = add({{"type", "device"}, {"target", "pauseUntilResume"}, {"action", "block"}});
    EXPECT_EQ(lock(), (Lock{true, "paused"}));
    remove(bedtime);
    EXPECT_EQ(lock(), (Lock{true, "paused"}));
    remove(pause);
    EXPECT_EQ(lock(), (Lock{false, std::nullopt}));
    LocalCalendar::resetTimeZone();
}

}  // namespace
}  // namespace mirelane
