// THE ONE SLOW TEST of the server link: 65 seconds of real time, on the real
// boot-time clock, against a stand-in that accepts the connection and never
// sends a frame. Every other timing test of the client runs on a driven clock.
#include <gtest/gtest.h>

#include "mirelaned/serverlink/LinkWorld.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;

TEST(WebSocketClientRealTime, SilentServerIsTornDownWith1006After65Seconds) {
    if (auto why = testing::standInUnavailable()) GTEST_SKIP() << *why;
    testing::TempRoot root;
    root.makeSystemFolders();
    OpLog opLog;
    testing::DiagLines diags(opLog);
    testing::StandIn server({.plan = "silent"});
    std::mutex mutex;
    std::vector<std::string> statuses;
    {
        KeyPair device = KeyPair::generate();
        WebSocketClient client(device, WebSocketClient::Options{.apiBaseURL = server.httpBase(), .opLog = &opLog});
        client.onConnectionStatusChanged = [&](const std::string& s) {
            std::lock_guard lock(mutex);
            statuses.push_back(s);
        };
        client.start();
        ASSERT_TRUE(testing::eventually([&] { return !server.events("closed").empty(); }, 90s));
        const auto closed = server.events("closed").front();
        EXPECT_EQ(closed["code"], 1006);
        EXPECT_GE(closed["after"].get<double>(), 64.5);
        EXPECT_LE(closed["after"].get<double>(), 70.0);
        EXPECT_EQ(server.received().size(), 2u) << "pings at 25 and 50 seconds";
        ASSERT_TRUE(testing::eventually([&] { return diags.has("reconnecting in 2.0s"); }));
        EXPECT_TRUE(diags.has("ws silent for 65s \u2014 forcing reconnect"));
        EXPECT_TRUE(diags.has("ws receive error: cancelled closeCode=1006"));
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(statuses, (std::vector<std::string>{"connecting", "disconnected"}));
}

}  // namespace
}  // namespace mirelane
