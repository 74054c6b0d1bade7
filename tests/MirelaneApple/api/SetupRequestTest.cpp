#include "MirelaneApple/api/SetupRequest.h"

#include <sstream>

#include <gtest/gtest.h>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/RecordCheck.h"

namespace mirelane {
namespace {

using testing::checkRecord;
using testing::encoded;
using testing::opt;
using testing::RecordCase;

constexpr const char* kKidSecret = "kid-Pa55word!";
constexpr const char* kParentSecret = "parent-S3cret#";

SetupRequest fullRequest() {
    return {SetupAction::convertToKidAccount, "emma", "Emma Doe", kKidSecret, "mum", "Mum Doe", kParentSecret,
            "/Applications/Mirelane.app", true};
}

TEST(SetupRequest, EveryFieldPresentOrAbsentRoundTrips) {
    checkRecord(RecordCase<SetupRequest>{
        fullRequest(),
        std::string(R"({"action":"convertToKidAccount","appBundlePath":"/Applications/Mirelane.app",)") +
            R"("kidAccountFullName":"Emma Doe","kidAccountPassword":")" + kKidSecret +
            R"(","kidAccountUsername":"emma","mdm":true,"parentAccountFullName":"Mum Doe","parentAccountPassword":")" +
            kParentSecret + R"(","parentAccountUsername":"mum"})",
        {"action"},
        {opt("kidAccountUsername", &SetupRequest::kidAccountUsername),
         opt("kidAccountFullName", &SetupRequest::kidAccountFullName),
         opt("kidAccountPassword", &SetupRequest::kidAccountPassword),
         opt("parentAccountUsername", &SetupRequest::parentAccountUsername),
         opt("parentAccountFullName", &SetupRequest::parentAccountFullName),
         opt("parentAccountPassword", &SetupRequest::parentAccountPassword),
         opt("appBundlePath", &SetupRequest::appBundlePath), opt("mdm", &SetupRequest::mdm)}});
}

TEST(SetupRequest, WhatTheAppSendsForEachAction) {
    EXPECT_EQ(encoded(SetupRequest{SetupAction::installProtections}), R"({"action":"installProtections"})");
    EXPECT_EQ(encoded(SetupRequest{SetupAction::retryBrowserLockdown}), R"({"action":"retryBrowserLockdown"})");
    SetupRequest complete{SetupAction::completeSetup};
    complete.mdm = false;
    EXPECT_EQ(encoded(complete), R"({"action":"completeSetup","mdm":false})");
    SetupRequest uninstall{SetupAction::uninstall};
    uninstall.appBundlePath = "/Applications/Mirelane.app";
    EXPECT_EQ(encoded(uninstall), R"({"action":"uninstall","appBundlePath":"/Applications/Mirelane.app"})");
}

TEST(SetupAction, TextsAreTheCaseNamesExactly) {
    const std::vector<std::string> texts = {"installProtections", "completeSetup",       "setKidAccount",
                                            "createKidAccount",   "convertToKidAccount", "retryBrowserLockdown",
                                            "uninstall"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto action = static_cast<SetupAction>(i);
        EXPECT_EQ(wireText(action), texts[i]);
        EXPECT_EQ(fromWireText<SetupAction>(texts[i]), action);
        auto r = wireJSONDecoder().decode<SetupRequest>(R"({"action":")" + texts[i] + R"("})");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->action, action);
    }
    for (const char* bad : {"reboot", "Uninstall", "install_protections", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(fromWireText<SetupAction>(bad).has_value());
        auto r = wireJSONDecoder().decode<SetupRequest>(std::string(R"({"action":")") + bad + R"("})");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(r.error().codingPath, std::vector<std::string>{"action"});
    }
    EXPECT_EQ(std::hash<SetupAction>{}(SetupAction::uninstall), std::hash<SetupAction>{}(SetupAction::uninstall));
}

TEST(SetupRequest, PasswordsNeverReachAPrintOrAnErrorText) {
    const auto request = fullRequest();
    std::ostringstream streamed;
    streamed << request;
    const std::vector<std::string> printed = {describe(request), streamed.str(), ::testing::PrintToString(request)};
    for (const auto& text : printed) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find(kKidSecret), std::string::npos);
        EXPECT_EQ(text.find(kParentSecret), std::string::npos);
        EXPECT_NE(text.find("kidAccountPassword=<redacted>"), std::string::npos);
        EXPECT_NE(text.find("parentAccountPassword=<redacted>"), std::string::npos);
        EXPECT_NE(text.find("action=convertToKidAccount"), std::string::npos);
        EXPECT_NE(text.find("kidAccountUsername=\"emma\""), std::string::npos);
    }
    // Absent passwords are not mentioned at all.
    EXPECT_EQ(describe(SetupRequest{SetupAction::installProtections}), "SetupRequest(action=installProtections)");

    // Bodies that fail to decode give error texts without the secrets.
    const std::string secret = kKidSecret;
    for (const std::string& body : {
             R"({"action":"bogus","kidAccountPassword":")" + secret + R"("})",
             R"({"action":"createKidAccount","kidAccountPassword":")" + secret + R"(","mdm":"yes"})",
             R"({"action":"createKidAccount","kidAccountPassword":")" + secret + R"(" "mdm":true})",
             R"({"kidAccountPassword":")" + secret + R"("})",
             R"({"action":"createKidAccount","kidAccountPassword":[")" + secret + R"("]})",
         }) {
        auto r = wireJSONDecoder().decode<SetupRequest>(body);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text().find(secret), std::string::npos) << r.error().text();
    }
}

}  // namespace
}  // namespace mirelane
