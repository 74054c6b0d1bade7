#include "MirelaneApple/family/MLFamily.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/family/MLParentInvite.h"
#include "MirelaneApple/RecordCheck.h"
#include "support/FakeClock.h"

namespace mirelane {
namespace {

using testing::at;
using testing::checkRecord;
using testing::encoded;
using testing::opt;
using testing::RecordCase;

SMPQueuePair queues() { return {"c2p", "p2c", "c2VjcmV0", std::nullopt}; }

MLDeviceInfo fullDevice() {
    MLDeviceInfo d;
    d.id = "dev-1";
    d.publicKey = "ZGV2";
    d.deviceName = "Emma's MacBook Air";
    d.kidId = "kid-1";
    d.pairedAt = at("2026-06-01T10:00:00Z");
    d.isConnected = true;
    d.lastSeen = at("2026-06-10T05:28:00Z");
    d.osVersion = "15.5";
    d.appVersion = "1.0.1";
    d.buildNumber = "421";
    d.parentQueuePair = queues();
    d.handle = "emma-mac";
    d.pendingSysextApproval = false;
    d.protectionInactive = true;
    d.protectionInactiveReason = "filter off";
    return d;
}
constexpr const char* kFullDevice =
    R"({"appVersion":"1.0.1","buildNumber":"421","deviceName":"Emma's MacBook Air","handle":"emma-mac","id":"dev-1",)"
    R"("isConnected":true,"kidId":"kid-1","lastSeen":"2026-06-10T05:28:00Z","osVersion":"15.5","pairedAt":"2026-06-01T10:00:00Z",)"
    R"("parentQueuePair":{"childToParentQueue":"c2p","parentToChildQueue":"p2c","sharedSecretBase64":"c2VjcmV0"},)"
    R"("pendingSysextApproval":false,"protectionInactive":true,"protectionInactiveReason":"filter off","publicKey":"ZGV2"})";

MLParentInfo fullParent() {
    return {"cGFy", "owner", "Mum's iPhone", "ios_parent", at("2026-06-10T05:00:00Z"), "mum", true};
}
constexpr const char* kFullParent =
    R"({"deviceName":"Mum's iPhone","deviceType":"ios_parent","handle":"mum","lastSeen":"2026-06-10T05:00:00Z",)"
    R"("publicKey":"cGFy","role":"owner","siwaEnrolled":true})";

TEST(FamilyRecords, EveryFieldPresentOrAbsentRoundTrips) {
    checkRecord(RecordCase<MLKidRef>{{"kid-1"}, R"({"id":"kid-1"})", {"id"}, {}});
    checkRecord(RecordCase<MLKidProfile>{
        {"kid-1", "Emma", "#ff8800", "🦄"}, R"({"avatarEmoji":"🦄","color":"#ff8800","id":"kid-1","name":"Emma"})",
        {"id", "name", "color", "avatarEmoji"}, {}});
    checkRecord(RecordCase<MLDeviceInfo>{
        fullDevice(), kFullDevice, {"id", "publicKey", "deviceName", "kidId", "pairedAt"},
        {opt("isConnected", &MLDeviceInfo::isConnected), opt("lastSeen", &MLDeviceInfo::lastSeen),
         opt("osVersion", &MLDeviceInfo::osVersion), opt("appVersion", &MLDeviceInfo::appVersion),
         opt("buildNumber", &MLDeviceInfo::buildNumber), opt("parentQueuePair", &MLDeviceInfo::parentQueuePair),
         opt("handle", &MLDeviceInfo::handle), opt("pendingSysextApproval", &MLDeviceInfo::pendingSysextApproval),
         opt("protectionInactive", &MLDeviceInfo::protectionInactive),
         opt("protectionInactiveReason", &MLDeviceInfo::protectionInactiveReason)}});
    checkRecord(RecordCase<MLParentInfo>{
        fullParent(), kFullParent, {"publicKey", "role", "deviceName"},
        {opt("deviceType", &MLParentInfo::deviceType), opt("lastSeen", &MLParentInfo::lastSeen),
         opt("handle", &MLParentInfo::handle), opt("siwaEnrolled", &MLParentInfo::siwaEnrolled)}});
    checkRecord(RecordCase<MLLatestVersion>{
        {"1.0.2", "430", "2026-06-01T00:00:00.123Z"},
        R"({"build":"430","publishedAt":"2026-06-01T00:00:00.123Z","version":"1.0.2"})", {},
        {opt("version", &MLLatestVersion::version), opt("build", &MLLatestVersion::build),
         opt("publishedAt", &MLLatestVersion::publishedAt)}});
    checkRecord(RecordCase<MLPendingTransfer>{
        {"c3Jj", "dGd0", "old", "new", "tomorrow-ish"},
        R"({"expiresAt":"tomorrow-ish","sourceHandle":"old","sourcePublicKey":"c3Jj","targetHandle":"new","targetPublicKey":"dGd0"})",
        {"sourcePublicKey", "targetPublicKey", "expiresAt"},
        {opt("sourceHandle", &MLPendingTransfer::sourceHandle), opt("targetHandle", &MLPendingTransfer::targetHandle)}});
    checkRecord(RecordCase<MLParentInvite>{
        {"fam-1", "tok", "https://api.example.com", "Mum"},
        R"({"familyId":"fam-1","inviteToken":"tok","inviterName":"Mum","serverURL":"https://api.example.com"})",
        {"familyId", "inviteToken", "serverURL", "inviterName"}, {}});
    checkRecord(RecordCase<MLFamily>{
        {"fam-1", {{"kid-1"}}, {fullDevice()}, {"cGFy"}, std::vector{fullParent()},
         MLLatestVersion{"1.0.2", std::nullopt, std::nullopt}, "doe-family",
         MLPendingTransfer{"c3Jj", "dGd0", std::nullopt, std::nullopt, "2026-07-01T00:00:00Z"}},
        std::string(R"({"devices":[)") + kFullDevice +
            R"(],"handle":"doe-family","id":"fam-1","kids":[{"id":"kid-1"}],"latestVersion":{"version":"1.0.2"},)"
            R"("parentKeys":["cGFy"],"parents":[)" + kFullParent +
            R"(],"pendingTransfer":{"expiresAt":"2026-07-01T00:00:00Z","sourcePublicKey":"c3Jj","targetPublicKey":"dGd0"}})",
        {"id", "kids", "devices", "parentKeys"},
        {opt("parents", &MLFamily::parents), opt("latestVersion", &MLFamily::latestVersion),
         opt("handle", &MLFamily::handle), opt("pendingTransfer", &MLFamily::pendingTransfer)}});
}

TEST(FamilyRecords, FamilyListsAndNestedFailures) {
    auto empty = wireJSONDecoder().decode<MLFamily>(R"({"id":"f","kids":[],"devices":[],"parentKeys":[]})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->kids.empty());
    EXPECT_EQ(encoded(*empty), R"({"devices":[],"id":"f","kids":[],"parentKeys":[]})");
    auto latest = wireJSONDecoder().decode<MLLatestVersion>("{}");
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(encoded(*latest), "{}");

    auto device = nlohmann::json::parse(kFullDevice);
    device.erase("pairedAt");
    nlohmann::json family = {{"id", "f"}, {"kids", nlohmann::json::array()}, {"parentKeys", nlohmann::json::array()}};
    family["devices"] = nlohmann::json::array({nlohmann::json::parse(kFullDevice), device});
    auto noPairedAt = wireJSONDecoder().decode<MLFamily>(family.dump());
    ASSERT_FALSE(noPairedAt.has_value());
    EXPECT_EQ(noPairedAt.error().kind, DecodingError::Kind::keyNotFound);
    EXPECT_EQ(noPairedAt.error().key, "pairedAt");
    EXPECT_EQ(noPairedAt.error().codingPath, (std::vector<std::string>{"devices", "Index 1"}));

    // The queue pair is coded in its own form: a missing required member fails the device.
    auto badQueues = nlohmann::json::parse(kFullDevice);
    badQueues["parentQueuePair"].erase("sharedSecretBase64");
    auto r = wireJSONDecoder().decode<MLDeviceInfo>(badQueues.dump());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().key, "sharedSecretBase64");
    EXPECT_EQ(r.error().codingPath, std::vector<std::string>{"parentQueuePair"});
}

TEST(FamilyRecords, TimesReadInEitherISOFormAndNeverAsNumbers) {
    for (const auto& [text, expected] : std::vector<std::pair<std::string, Date>>{
             {"2026-06-01T10:00:00.5Z", at("2026-06-01T10:00:00Z") + std::chrono::milliseconds(500)},
             {"2026-06-01T10:00:00Z", at("2026-06-01T10:00:00Z")},
         }) {
        auto tree = nlohmann::json::parse(kFullDevice);
        tree["pairedAt"] = text;
        tree["lastSeen"] = text;
        auto d = wireJSONDecoder().decode<MLDeviceInfo>(tree.dump());
        ASSERT_TRUE(d.has_value()) << d.error().text();
        EXPECT_EQ(d->pairedAt, expected);
        EXPECT_EQ(d->lastSeen, expected);
    }
    for (const char* member : {"pairedAt", "lastSeen"}) {
        auto tree = nlohmann::json::parse(kFullDevice);
        tree[member] = 1780000000;
        auto d = wireJSONDecoder().decode<MLDeviceInfo>(tree.dump());
        ASSERT_FALSE(d.has_value()) << member;
        EXPECT_EQ(d.error().kind, DecodingError::Kind::typeMismatch);
        EXPECT_EQ(d.error().codingPath, std::vector<std::string>{member});
    }
}

TEST(FamilyRecords, DeviceMadeNowIsItsOwnKey) {
    testing::FakeClock clock;
    auto device = MLDeviceInfo::make("a2V5", "Mac", "kid-1", true, std::nullopt, "15.5", std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, clock);
    EXPECT_EQ(device.id, "a2V5");
    EXPECT_EQ(device.publicKey, "a2V5");
    EXPECT_EQ(device.pairedAt, clock.now());
    EXPECT_EQ(device.isConnected, true);
    EXPECT_EQ(device.osVersion, "15.5");
    EXPECT_FALSE(device.lastSeen.has_value());

    const auto before = std::chrono::system_clock::now();
    auto real = MLDeviceInfo::make("a2V5", "Mac", "kid-1");
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(before, real.pairedAt);
    EXPECT_LE(real.pairedAt, after);

    // A decoded device keeps an id apart from its key.
    auto decoded = wireJSONDecoder().decode<MLDeviceInfo>(kFullDevice);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->id, "dev-1");
    EXPECT_EQ(decoded->publicKey, "ZGV2");
}

TEST(FamilyRecords, ParentIdentityIsItsKeyAndNoMember) {
    auto tree = nlohmann::json::parse(kFullParent);
    tree["id"] = "ignored";
    auto parent = wireJSONDecoder().decode<MLParentInfo>(tree.dump());
    ASSERT_TRUE(parent.has_value());
    EXPECT_EQ(parent->id(), "cGFy");
    EXPECT_EQ(encoded(*parent), kFullParent);

    // Texts that look like dates are carried exactly as received.
    auto transfer = wireJSONDecoder().decode<MLPendingTransfer>(
        R"({"sourcePublicKey":"a","targetPublicKey":"b","expiresAt":"2026-07-01T00:00:00.999+02:00"})");
    ASSERT_TRUE(transfer.has_value());
    EXPECT_EQ(transfer->expiresAt, "2026-07-01T00:00:00.999+02:00");
}

TEST(MLParentInvite, ItsJSONFormRoundTrips) {
    const MLParentInvite invite{"fam-1", "tok", "https://api.example.com", "Mum"};
    auto bytes = invite.toJSON();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, R"({"familyId":"fam-1","inviteToken":"tok","inviterName":"Mum","serverURL":"https://api.example.com"})");
    auto back = MLParentInvite::fromJSON(*bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->familyId, invite.familyId);
    EXPECT_EQ(back->inviteToken, invite.inviteToken);
    EXPECT_EQ(back->serverURL, invite.serverURL);
    EXPECT_EQ(back->inviterName, invite.inviterName);

    for (const char* bad : {"not json", "[]", R"({"familyId":"f","inviteToken":"t","serverURL":"u"})",
                            R"({"familyId":"f","inviteToken":"t","serverURL":"u","inviterName":5})"}) {
        EXPECT_FALSE(MLParentInvite::fromJSON(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace mirelane
