// The MDM profile sync at the end of an update check, and the hardware UUID
// it names the computer by.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/sim/SimHardwareInfo.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "mirelaned/protections/UpdateChecker.h"
#include "support/FakeHttpServer.h"

using namespace mirelane;
using namespace mirelane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kUUID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

class ProfileSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = world.start();
        hardware.setHardwareUUID(std::string(kUUID));
        checker = std::make_unique<UpdateChecker>(
            *state, UpdateChecker::Options{.manifestURL = web.baseUrl() + "/downloads/latest.json",
                                           .fetchTimeout = 2000ms,
                                           .opLog = world.opLog.get(),
                                           .enrollment = [this] {
                                               std::lock_guard lock(mutex);
                                               return enrolled;
                                           },
                                           .hardware = &hardware,
                                           .profileSyncBaseURL = web.baseUrl(),
                                           .profileSyncTimeout = 2000ms});
        web.setHandler([this](const FakeHttpServer::Request& r) -> FakeHttpServer::Response {
            std::lock_guard lock(mutex);
            if (r.target == "/downloads/latest.json") return {manifestStatus, manifestBody};
            if (r.target.starts_with("/api/v1/mdm/sync-profile/")) return {syncStatus, syncBody};
            return {404, ""};
        });
        world.opLog->drainAll();
    }
    void TearDown() override { checker.reset(); }

    std::vector<std::string> diags() {
        std::vector<std::string> out;
        for (const auto& line : world.opLog->drainAll()) {
            auto j = json::parse(line, nullptr, false);
            if (j.value("kind", "") == "diag_log") out.push_back(j.value("msg", ""));
        }
        return out;
    }
    std::vector<FakeHttpServer::Request> syncRequests() {
        std::vector<FakeHttpServer::Request> out;
        for (auto& r : web.requests())
            if (r.target.starts_with("/api/v1/mdm/")) out.push_back(std::move(r));
        return out;
    }
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex);
        syncStatus = status;
        syncBody = std::move(body);
    }

    StateWorld world;
    SimHardwareInfo hardware;
    std::mutex mutex;
    std::optional<bool> enrolled = true;
    int manifestStatus = 200;
    // Undecodable: the sync still runs.
    std::string manifestBody = "not a manifest";
    int syncStatus = 200;
    std::string syncBody;
    FakeHttpServer web;
    std::unique_ptr<DaemonState> state;
    std::unique_ptr<UpdateChecker> checker;
};

}  // namespace

TEST_F(ProfileSyncTest, AnEnrolledComputerAsksWithAnEmptyPostAndOnlyAQuotedPushIsReported) {
    struct Case {
        int status;
        std::string body;
        std::vector<std::string> lines;
    };
    std::string longBody = "<html>";
    while (longBody.size() < 300) longBody += "page not found ";
    const std::vector<Case> cases = {
        {200, R"({"result":"pushed"})", {R"(syncProfile: server pushed updated MDM profile — {"result":"pushed"})"}},
        {200, R"({"result":"not pushed"})", {}},
        {200, "pushed", {}},
        {404, longBody, {"syncProfile: server 404: " + longBody.substr(0, 160)}},
        {200, R"("pushed")" + std::string(200, ' ') + "tail",
         {"syncProfile: server pushed updated MDM profile — " + (R"("pushed")" + std::string(200, ' ')).substr(0, 160)}},
    };
    for (const auto& c : cases) {
        answer(c.status, c.body);
        checker->checkForUpdates();
        EXPECT_EQ(diags(), c.lines) << c.body;
    }
    const auto requests = syncRequests();
    ASSERT_EQ(requests.size(), cases.size());
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, std::string("/api/v1/mdm/sync-profile/") + kUUID);
        EXPECT_TRUE(r.body.empty());
    }
}

TEST_F(ProfileSyncTest, NothingIsSentUnlessEnrollmentIsCertainOrAfterAManifestError) {
    for (std::optional<bool> status : {std::optional<bool>(false), std::optional<bool>()}) {
        {
            std::lock_guard lock(mutex);
            enrolled = status;
        }
        checker->checkForUpdates();
    }
    {
        std::lock_guard lock(mutex);
        enrolled = true;
        manifestStatus = 404;
    }
    checker->checkForUpdates();
    EXPECT_TRUE(syncRequests().empty());
    EXPECT_TRUE(diags().empty());

    // A UUID that is not one is never put in the URL.
    {
        std::lock_guard lock(mutex);
        manifestStatus = 200;
    }
    for (const char* bad : {"../../admin", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0/x", ""}) {
        hardware.setHardwareUUID(std::string(bad));
        checker->checkForUpdates();
        EXPECT_EQ(diags(), (std::vector<std::string>{"syncProfile: could not read hardware UUID — skipping"})) << bad;
    }
    EXPECT_TRUE(syncRequests().empty());
}

TEST(HardwareUUID, TheFirstUsablePlatformUUIDLineOfIORegOutputCounts) {
    struct Case {
        const char* output;
        std::optional<std::string> uuid;
    };
    const std::vector<Case> cases = {
        {"+-o J314sAP  <class IOPlatformExpertDevice>\n  {\n    \"IOPlatformUUID\" = \"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\"\n  }\n",
         "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
        {"  \"IOPlatformUUID\"=\"nospace\"\n  \"IOPlatformUUID\" = \"second\"\n", "second"},
        {"  \"IOPlatformUUID\" = \"unterminated\n  \"IOPlatformUUID\" = \"\"\n", ""},
        {"  \"IOPlatformUUID\" = \"\n", std::nullopt},
        {"  \"IOPlatformSerialNumber\" = \"C02XYZ\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HardwareInfo::platformUUIDFromIORegOutput(c.output), c.uuid) << c.output;
}
