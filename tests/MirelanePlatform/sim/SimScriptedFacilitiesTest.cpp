// The sims a shell user drives from <root>/var/db/mirelane/sim.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimDnsSettings.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "support/TempRoot.h"

using namespace mirelane;
using namespace std::chrono_literals;

namespace {

void script(std::string_view facility, const std::string& text) {
    std::filesystem::create_directories(simcontrol::folder());
    std::ofstream(simcontrol::scriptPath(facility)) << text;
}

std::string logOf(std::string_view facility) { return mirelane::testing::fileContents(simcontrol::logPath(facility)); }

// Submits one request and waits for its first callback (none within 1 s).
std::optional<SysextRequestEvent> ask(SimSystemExtensions& sim, const std::string& id) {
    auto promise = std::make_shared<std::promise<SysextRequestEvent>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    sim.submitPropertiesRequest(id, [promise, once](const SysextRequestEvent& e) {
        if (!once->exchange(true)) promise->set_value(e);
        return SysextReplacementAction::cancel;
    });
    if (future.wait_for(1s) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace

TEST(SimSystemExtensions, BothExtensionsAreEnabledAtTheBuildsVersionsByDefault) {
    mirelane::testing::TempRoot root;
    SimSystemExtensions sim;
    const auto e = ask(sim, SimSystemExtensions::kExecwardenIdentifier);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, SysextRequestEvent::Kind::foundProperties);
    ASSERT_EQ(e->properties.size(), 1u);
    EXPECT_TRUE(e->properties[0].enabled);
    EXPECT_EQ(e->properties[0], SimSystemExtensions::defaultExtensions()[1]);
    const auto listing = sim.listText(30s);
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find("local.mirelane.mac.Execwarden (" + e->properties[0].shortVersion + "/" +
                            e->properties[0].version + ")\tExecwarden\t[activated enabled]"),
              std::string::npos)
        << *listing;
    EXPECT_NE(logOf("systemextensions").find("propertiesRequest local.mirelane.mac.Execwarden: answered 1 record(s)"),
              std::string::npos);
}

TEST(SimSystemExtensions, TheScriptFileOverridesTheAnswersAtEachCall) {
    mirelane::testing::TempRoot root;
    SimSystemExtensions sim;
    script("systemextensions", R"({"extensions":[{"identifier":"local.mirelane.mac.Execwarden","shortVersion":"1.0.0",
        "version":"400","enabled":false,"awaitingApproval":true}],"listing":"0 extension(s)\n"})");
    auto e = ask(sim, SimSystemExtensions::kExecwardenIdentifier);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->properties.size(), 1u);
    EXPECT_FALSE(e->properties[0].enabled);
    EXPECT_TRUE(e->properties[0].awaitingApproval);
    EXPECT_EQ(e->properties[0].version, "400");
    EXPECT_EQ(sim.listText(30s), "0 extension(s)\n");

    script("systemextensions", R"({"answer":"fail","error":"Extension not found","listingError":"timed out"})");
    e = ask(sim, SimSystemExtensions::kExecwardenIdentifier);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, SysextRequestEvent::Kind::failed);
    EXPECT_EQ(e->error, "Extension not found");
    EXPECT_EQ(sim.listText(30s), std::unexpected(std::string("timed out")));

    script("systemextensions", R"({"answer":"never"})");
    EXPECT_FALSE(ask(sim, SimSystemExtensions::kExecwardenIdentifier));

    // A script that does not parse leaves the defaults, and says so.
    script("systemextensions", "{not json");
    e = ask(sim, SimSystemExtensions::kExecwardenIdentifier);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->properties.at(0).enabled);
    std::filesystem::remove(simcontrol::scriptPath("systemextensions"));
    EXPECT_TRUE(ask(sim, SimSystemExtensions::kSiftwallIdentifier));
    const std::string log = logOf("systemextensions");
    EXPECT_NE(log.find("failed: Extension not found"), std::string::npos) << log;
    EXPECT_NE(log.find("left unanswered"), std::string::npos) << log;
    EXPECT_NE(log.find("script is not a JSON object; ignored"), std::string::npos) << log;
}

TEST(SimSystemExtensions, DestroyingTheSimDropsAnswersStillWaiting) {
    mirelane::testing::TempRoot root;
    auto calls = std::make_shared<std::atomic<int>>(0);
    const auto start = std::chrono::steady_clock::now();
    {
        SimSystemExtensions sim;
        SimSystemExtensions::Answer late;
        late.delay = 10s;
        sim.setAnswer(late);
        sim.submitPropertiesRequest("x", [calls](const SysextRequestEvent&) {
            ++*calls;
            return SysextReplacementAction::cancel;
        });
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(calls->load(), 0);
}

TEST(SimDnsSettings, TheScriptFileOverridesServicesAnswersAndFailures) {
    mirelane::testing::TempRoot root;
    SimDnsSettings dns;
    ASSERT_TRUE(dns.setServers("Wi-Fi", {"1.1.1.3", "1.0.0.3"}));
    EXPECT_EQ(dns.currentServers("Wi-Fi"), (std::vector<std::string>{"1.1.1.3", "1.0.0.3"}));

    script("dns", R"({"services":["Wi-Fi","*Bluetooth PAN"],"servers":{"Wi-Fi":["8.8.8.8"]},
                     "failures":{"Ethernet":"** Error: permission denied"}})");
    EXPECT_EQ(dns.services(), (std::vector<std::string>{"Wi-Fi", "*Bluetooth PAN"}));
    EXPECT_EQ(dns.currentServers("Wi-Fi"), std::vector<std::string>{"8.8.8.8"});
    EXPECT_EQ(dns.setServers("Ethernet", {}).error(), "** Error: permission denied");
    // The scripted answer holds even after a set, as if someone kept
    // changing it back.
    ASSERT_TRUE(dns.setServers("Wi-Fi", {"1.1.1.3", "1.0.0.3"}));
    EXPECT_EQ(dns.currentServers("Wi-Fi"), std::vector<std::string>{"8.8.8.8"});

    std::filesystem::remove(simcontrol::scriptPath("dns"));
    EXPECT_EQ(dns.services(), (std::vector<std::string>{"Wi-Fi", "Ethernet"}));
    EXPECT_EQ(dns.currentServers("Wi-Fi"), (std::vector<std::string>{"1.1.1.3", "1.0.0.3"}));
    EXPECT_EQ(dns.currentServers("Ethernet"), std::vector<std::string>{});
    const std::string log = logOf("dns");
    EXPECT_NE(log.find("setdnsservers Wi-Fi 1.1.1.3 1.0.0.3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("setdnsservers Ethernet empty refused: ** Error: permission denied\n"), std::string::npos) << log;
}
