#include <gtest/gtest.h>

#include <unistd.h>

#include "mirelaned/channel/ChannelTestSupport.h"

namespace mirelane {
namespace {

TEST(DeviceDisplayNameTest, ChildNameThenStoredNameThenHostName) {
    testing::ChannelWorld w;
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    struct Case {
        std::optional<std::string> kidName, deviceName;
        std::string expected;
    };
    for (const Case& c : {Case{"Amy", "Study Mac", "Amy's Mac"}, Case{"", "Study Mac", "Study Mac"},
                          Case{std::nullopt, "", ""}, Case{std::nullopt, std::nullopt, host}}) {
        w.state->update([&](DaemonState::Fields& f) {
            f.kidName = c.kidName;
            f.deviceName = c.deviceName;
        });
        EXPECT_EQ(w.state->deviceDisplayName(), c.expected);
    }
}

}  // namespace
}  // namespace mirelane
