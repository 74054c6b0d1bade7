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

}  // namespace
}  // namespace mirelane
