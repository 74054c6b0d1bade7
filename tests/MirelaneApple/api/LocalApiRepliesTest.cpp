#include <gtest/gtest.h>

#include "MirelaneApple/api/DebugDisarmRequest.h"
#include "MirelaneApple/api/DisarmRequest.h"
#include "MirelaneApple/api/FileVaultStatusResponse.h"
#include "MirelaneApple/api/PairingDataResponse.h"
#include "MirelaneApple/api/SetupResponse.h"
#include "MirelaneApple/api/UsageSnapshot.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/RecordCheck.h"

namespace mirelane {
namespace {

using testing::checkRecord;
using testing::encoded;
using testing::opt;
using testing::RecordCase;

TEST(LocalApiBodies, EveryFieldPresentOrAbsentRoundTrips) {
    checkRecord(RecordCase<SetupResponse>{
        {true, "none", "skipped:not in /Applications", true},
        R"({"bundleRemovalNote":"skipped:not in /Applications","error":"none","requiresParentLogin":true,"success":true})",
        {"success"},
        {opt("error", &SetupResponse::error), opt("bundleRemovalNote", &SetupResponse::bundleRemovalNote),
         opt("requiresParentLogin", &SetupResponse::requiresParentLogin)}});

    checkRecord(RecordCase<FileVaultStatusResponse>{
        {true, false}, R"({"bootstrapTokenEscrowed":false,"fileVaultEnabled":true})",
        {"fileVaultEnabled", "bootstrapTokenEscrowed"}, {}});

    checkRecord(RecordCase<DebugDisarmRequest>{
        {"chromePrefs", true}, R"({"disarmed":true,"layer":"chromePrefs"})", {"layer", "disarmed"}, {}});

    checkRecord(RecordCase<DisarmRequest>{
        {true, 90}, R"({"durationMinutes":90,"enabled":true})", {"enabled"},
        {opt("durationMinutes", &DisarmRequest::durationMinutes)}});

    checkRecord(RecordCase<PairingDataResponse>{{"token"}, R"({"pairingData":"token"})", {"pairingData"}, {}});

    checkRecord(RecordCase<UsageSnapshot>{
        {"2026-06-10", {{"com.mojang", 42}, {"com.apple.Safari", 0}}, "com.mojang"},
        R"({"activeApp":"com.mojang","appUsage":{"com.apple.Safari":0,"com.mojang":42},"date":"2026-06-10"})",
        {"date", "appUsage"},
        {opt("activeApp", &UsageSnapshot::activeApp)}});
}

TEST(LocalApiBodies, FailedActionCarriesOnlyTheReason) {
    EXPECT_EQ(encoded(SetupResponse{false, "not authorised"}), R"({"error":"not authorised","success":false})");
}

TEST(LocalApiBodies, UnknownLayerDecodesForTheRouteToRefuse) {
    auto r = wireJSONDecoder().decode<DebugDisarmRequest>(R"({"layer":"firewall","disarmed":false})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->layer, "firewall");
}

TEST(LocalApiBodies, CompetitionModeLastsSixHoursUnlessTold) {
    auto noDuration = wireJSONDecoder().decode<DisarmRequest>(R"({"enabled":true})");
    ASSERT_TRUE(noDuration.has_value());
    EXPECT_FALSE(noDuration->durationMinutes.has_value());
    EXPECT_EQ(noDuration->effectiveDurationMinutes(), 360);
    auto told = wireJSONDecoder().decode<DisarmRequest>(R"({"enabled":true,"durationMinutes":45})");
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->effectiveDurationMinutes(), 45);

    auto wrongType = wireJSONDecoder().decode<DisarmRequest>(R"({"enabled":"true"})");
    ASSERT_FALSE(wrongType.has_value());
    EXPECT_EQ(wrongType.error().kind, DecodingError::Kind::typeMismatch);
}

TEST(LocalApiBodies, UsageMinutesMustBeIntegers) {
    auto r = wireJSONDecoder().decode<UsageSnapshot>(R"({"date":"2026-06-10","appUsage":{"a":1,"b":"2"}})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().codingPath, (std::vector<std::string>{"appUsage", "b"}));
}

}  // namespace
}  // namespace mirelane
