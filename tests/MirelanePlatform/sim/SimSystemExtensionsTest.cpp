// The simulated system-extension service's activations and deactivations:
// the registry of installed copies that every process under the root shares,
// the approval decided through the script file, and the scripted errors.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "support/TempRoot.h"

namespace mirelane::testing {
namespace {

using Kind = SysextRequestEvent::Kind;
constexpr const char* kId = SimSystemExtensions::kExecwardenIdentifier;

// Collects a request's callbacks.
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SysextRequestEvent> events;

    SystemExtensions::Callback callback() {
        return [this](const SysextRequestEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
            changed.notify_all();
            return SysextReplacementAction::replace;
        };
    }
    std::vector<SysextRequestEvent> waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= count; });
        return events;
    }
};

void stageAppCopy(const std::string& version) {
    const auto bundle = Paths::applications() / "Mirelane.app" / "Contents" / "Library" / "SystemExtensions" /
                        (std::string(kId) + ".systemextension");
    std::filesystem::create_directories(bundle / "Contents");
    overwriteFile(bundle / "Contents" / "Info.plist",
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
                  "<string>2.0</string><key>CFBundleVersion</key><string>" +
                      version + "</string></dict></plist>");
}

std::vector<SysextProperties> query(SimSystemExtensions& sim) {
    Answers answers;
    sim.submitPropertiesRequest(kId, answers.callback());
    const auto events = answers.waitFor(1);
    return events.empty() ? std::vector<SysextProperties>{} : events[0].properties;
}

TEST(SimSystemExtensions, ActivationReplacesTheEnabledCopyAndEveryInstanceSeesIt) {
    TempRoot root;
    stageAppCopy("500");
    SimSystemExtensions app;
    Answers answers;
    app.submitActivationRequest(kId, answers.callback());
    const auto events = answers.waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::replacingExtension);
    EXPECT_EQ(events[0].existing.version, SimSystemExtensions::defaultExtensions()[1].version);
    EXPECT_EQ(events[0].replacement.version, "500");
    EXPECT_EQ(events[1].kind, Kind::finishedWithResult);
    EXPECT_EQ(events[1].result, 0);

    SimSystemExtensions daemon;  // another process's view: the registry file
    const auto copies = query(daemon);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].version, "500");
    EXPECT_TRUE(copies[0].enabled);
    EXPECT_TRUE(std::filesystem::exists(Paths::under(copies[0].bundlePath) / "Contents" / "Info.plist"));
    EXPECT_NE(fileContents(simcontrol::logPath("systemextensions")).find("activationRequest " + std::string(kId)),
              std::string::npos);
    app.waitForDeliveries();
}

TEST(SimSystemExtensions, AwaitedApprovalHoldsTheCopyUntilTheScriptAllowsIt) {
    TempRoot root;
    stageAppCopy("501");
    std::filesystem::create_directories(simcontrol::folder());
    overwriteFile(simcontrol::scriptPath("systemextensions"),
                  R"({"approval": {"local.mirelane.mac.Execwarden": "await"}})");
    SimSystemExtensions sim;
    sim.setExtensions({});
    Answers answers;
    sim.submitActivationRequest(kId, answers.callback());
    auto events = answers.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::needsUserApproval);
    auto copies = query(sim);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].awaitingApproval);
    EXPECT_FALSE(copies[0].enabled);

    overwriteFile(simcontrol::scriptPath("systemextensions"),
                  R"({"approval": {"local.mirelane.mac.Execwarden": "allow"}})");
    copies = query(sim);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].enabled);
    EXPECT_FALSE(copies[0].awaitingApproval);
    events = answers.waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, Kind::finishedWithResult);
    sim.waitForDeliveries();
}

TEST(SimSystemExtensions, DeactivationRemovesOrMarksForRestartAndErrorsAreScripted) {
    TempRoot root;
    SimSystemExtensions sim;
    sim.setDeactivationAfterReboot(true);
    Answers later;
    sim.submitDeactivationRequest(kId, later.callback());
    auto events = later.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].result, 1);
    auto copies = query(sim);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].uninstalling);

    sim.setDeactivationAfterReboot(false);
    Answers now;
    sim.submitDeactivationRequest(kId, now.callback());
    ASSERT_EQ(now.waitFor(1)[0].result, 0);
    EXPECT_TRUE(query(sim).empty());

    Answers none;
    sim.submitDeactivationRequest(kId, none.callback());
    events = none.waitFor(1);
    EXPECT_EQ(events[0].kind, Kind::failed);
    EXPECT_EQ(events[0].errorCode, 4) << "nothing left to deactivate";

    SimSystemExtensions::Answer fail;
    fail.mode = SimSystemExtensions::Answer::Mode::fail;
    fail.errorCode = 12;
    sim.queueRequestAnswers(SimSystemExtensions::RequestKind::activation, {fail});
    Answers refused;
    sim.submitActivationRequest(kId, refused.callback());
    events = refused.waitFor(1);
    EXPECT_EQ(events[0].kind, Kind::failed);
    EXPECT_EQ(events[0].errorCode, 12);
    EXPECT_EQ(sim.activationCount(), 1);
    EXPECT_EQ(sim.deactivationCount(), 3);
    sim.waitForDeliveries();
}

}  // namespace
}  // namespace mirelane::testing
