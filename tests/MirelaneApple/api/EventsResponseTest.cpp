#include "MirelaneApple/api/EventsResponse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/RecordCheck.h"

namespace mirelane {
namespace {

using testing::checkRecord;
using testing::encoded;
using testing::opt;
using testing::RecordCase;

MirelaneEvent fullEvent() {
    return {1781069280, "filter", "block", "roblox.com", "Chrome", "roblox.com — gaming", std::vector<std::string>{"gaming"}};
}

TEST(EventsResponse, EveryFieldPresentOrAbsentRoundTrips) {
    checkRecord(RecordCase<MirelaneEvent>{
        fullEvent(),
        R"({"app":"Chrome","cat":"filter","categories":["gaming"],"detail":"roblox.com — gaming","kind":"block",)"
        R"("t":1781069280,"target":"roblox.com"})",
        {"t", "cat", "kind"},
        {opt("target", &MirelaneEvent::target), opt("app", &MirelaneEvent::app), opt("detail", &MirelaneEvent::detail),
         opt("categories", &MirelaneEvent::categories)}});

    checkRecord(RecordCase<EventsResponse>{
        {{fullEvent()}, 18446744073709551615ull},
        R"({"events":[{"app":"Chrome","cat":"filter","categories":["gaming"],"detail":"roblox.com — gaming","kind":"block",)"
        R"("t":1781069280,"target":"roblox.com"}],"nextOffset":18446744073709551615})",
        {"events", "nextOffset"},
        {}});
}

TEST(EventsResponse, EventsTravelInTheirEventLogForm) {
    MirelaneEvent bare{1781069280, "tamper", "dns"};
    for (const auto& event : {fullEvent(), bare}) {
        EXPECT_EQ(encoded(event), event.toJSON().dump());
        auto back = wireJSONDecoder().decode<MirelaneEvent>(event.toJSON().dump());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, event);
    }
    EXPECT_EQ(encoded(EventsResponse{{}, 4096}), R"({"events":[],"nextOffset":4096})");

    auto fractional = wireJSONDecoder().decode<EventsResponse>(R"({"events":[{"t":1.5,"cat":"c","kind":"k"}],"nextOffset":0})");
    ASSERT_FALSE(fractional.has_value());
    EXPECT_EQ(fractional.error().codingPath, (std::vector<std::string>{"events", "Index 0", "t"}));
    auto negative = wireJSONDecoder().decode<EventsResponse>(R"({"events":[],"nextOffset":-1})");
    ASSERT_FALSE(negative.has_value());
    EXPECT_EQ(negative.error().codingPath, std::vector<std::string>{"nextOffset"});
}

}  // namespace
}  // namespace mirelane
