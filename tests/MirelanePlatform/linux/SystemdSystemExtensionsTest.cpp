// The extensions of the installed system as systemd units, against a scripted
// systemctl: activation enables and starts the unit, deactivation disables
// and stops it, and the state and version come from what systemd shows.

#include <gtest/gtest.h>

#include <mutex>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxServiceManager.h"
#include "support/ScriptedSystemctl.h"
#include "MirelanePlatform/linux/SystemdSystemExtensions.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

constexpr const char* kSiftwall = "local.mirelane.mac.Siftwall";
constexpr const char* kExecwarden = "local.mirelane.mac.Execwarden";
constexpr const char* kVersions = "MIRELANE_PLATFORM=linux MIRELANE_VERSION=1.0.2 MIRELANE_BUILD=422";

// The events of one request, collected from the backend's thread.
struct Answers {
    std::mutex mutex;
    std::vector<SysextRequestEvent> events;

    SystemExtensions::Callback callback() {
        return [this](const SysextRequestEvent& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
            return SysextReplacementAction::replace;
        };
    }
    // The one answer, once it came.
    std::optional<SysextRequestEvent> single() {
        if (!testing::waitUntil([this] {
                std::lock_guard lock(mutex);
                return !events.empty();
            }))
            return std::nullopt;
        std::lock_guard lock(mutex);
        EXPECT_EQ(events.size(), 1u);
        return events.front();
    }
};

struct Fixture {
    testing::ScriptedSystemctl systemctl;
    LinuxServiceManager services{ProcessRunner::shared(), LinuxServiceManager::standardUnitFolders(), systemctl.path()};
    SystemdSystemExtensions extensions{services};

    std::optional<SysextRequestEvent> properties(const std::string& identifier) {
        Answers answers;
        extensions.submitPropertiesRequest(identifier, answers.callback());
        return answers.single();
    }
};

TEST(SystemdSystemExtensions, ReadsEachExtensionsStateAndVersionFromItsUnit) {
    struct Case {
        const char* fileState;  // nullptr: no such unit
        const char* activeState;
        bool listed;
        bool enabled;
        bool uninstalling;
    };
    const Case cases[] = {
        {nullptr, nullptr, false, false, false},
        {"disabled", "inactive", false, false, false},
        {"enabled", "active", true, true, false},
        {"enabled", "activating", true, true, false},
        // Enabled but not running (failed, or stopped by hand): installed, not enabled.
        {"enabled", "failed", true, false, false},
        // Running after a disable: on its way out.
        {"disabled", "active", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fileState ? c.fileState : "(none)") + " " + (c.activeState ? c.activeState : ""));
        Fixture f;
        if (c.fileState) f.systemctl.setUnit("siftwall.service", c.fileState, c.activeState, kVersions);
        const auto event = f.properties(kSiftwall);
        ASSERT_TRUE(event);
        ASSERT_EQ(event->kind, SysextRequestEvent::Kind::foundProperties);
        ASSERT_EQ(event->properties.size(), c.listed ? 1u : 0u);
        if (!c.listed) continue;
        const SysextProperties& p = event->properties[0];
        EXPECT_EQ(p.identifier, kSiftwall);
        EXPECT_EQ(p.shortVersion, "1.0.2");
        EXPECT_EQ(p.version, "422");
        EXPECT_EQ(p.bundlePath,
                  "/Applications/Mirelane.app/Contents/Library/SystemExtensions/local.mirelane.mac.Siftwall.systemextension");
        EXPECT_EQ(p.enabled, c.enabled);
        EXPECT_EQ(p.uninstalling, c.uninstalling);
        EXPECT_FALSE(p.awaitingApproval);
    }
}

TEST(SystemdSystemExtensions, ActivationEnablesAndStartsTheUnitAndDeactivationUndoesIt) {
    Fixture f;
    f.systemctl.setUnit("execwarden.service", "disabled", "inactive", kVersions);
    {
        Answers answers;
        f.extensions.submitActivationRequest(kExecwarden, answers.callback());
        const auto event = answers.single();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, SysextRequestEvent::Kind::finishedWithResult);
        EXPECT_EQ(event->result, 0);
    }
    auto shown = f.properties(kExecwarden);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->properties.size(), 1u);
    EXPECT_TRUE(shown->properties[0].enabled);
    // The listing the daemon's fallback reads says the same.
    const auto listing = f.extensions.listText(std::chrono::seconds(5));
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find("local.mirelane.mac.Execwarden (1.0.2/422)\tExecwarden\t[activated enabled]"),
              std::string::npos)
        << *listing;
    EXPECT_EQ(listing->find("Siftwall"), std::string::npos) << *listing;
    {
        Answers answers;
        f.extensions.submitDeactivationRequest(kExecwarden, answers.callback());
        const auto event = answers.single();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, SysextRequestEvent::Kind::finishedWithResult);
    }
    shown = f.properties(kExecwarden);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->properties.empty());
    const auto calls = f.systemctl.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "enable --now execwarden.service"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "disable --now execwarden.service"), calls.end());
}

TEST(SystemdSystemExtensions, ActivationBringsBackAUnitThatFailedPastItsStartLimit) {
    // The filter ended again and again (its start limit reached): enabled,
    // failed, and users' new connections wait. The app's repair starts it.
    Fixture f;
    f.systemctl.setUnit("siftwall.service", "enabled", "failed", kVersions);
    auto shown = f.properties(kSiftwall);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->properties.size(), 1u);
    EXPECT_FALSE(shown->properties[0].enabled) << "shown as not running, with the repair";
    Answers answers;
    f.extensions.submitActivationRequest(kSiftwall, answers.callback());
    const auto event = answers.single();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, SysextRequestEvent::Kind::finishedWithResult) << event->error;
    shown = f.properties(kSiftwall);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->properties.size(), 1u);
    EXPECT_TRUE(shown->properties[0].enabled);
    const auto calls = f.systemctl.calls();
    const auto reset = std::find(calls.begin(), calls.end(), "reset-failed siftwall.service");
    EXPECT_NE(reset, calls.end());
    EXPECT_LT(reset, std::find(calls.begin(), calls.end(), "enable --now siftwall.service"));
}

TEST(SystemdSystemExtensions, TheStandInShowsOnlyThePropertiesAskedAsSystemdDoes) {
    // systemd 252: `systemctl show --property=A,B -- unit` prints only A and
    // B, one Key=value line each, in its own order; a unit it does not know
    // still has a LoadState.
    Fixture f;
    f.systemctl.setUnit("siftwall.service", "enabled", "failed", kVersions);
    const auto show = [&f](const std::string& properties, const std::string& unit) {
        auto result = ProcessRunner::shared().run(
            ProcessRequest{.argv = {f.systemctl.path(), "show", "--property=" + properties, "--", unit}});
        return result ? result->standardOutput : std::string("(not run)");
    };
    EXPECT_EQ(show("ActiveState", "siftwall.service"), "ActiveState=failed\n");
    EXPECT_EQ(show("UnitFileState,LoadState", "siftwall.service"), "LoadState=loaded\nUnitFileState=enabled\n");
    EXPECT_EQ(show("LoadState", "nothing.service"), "LoadState=not-found\n");
    const auto active = f.services.showUnit("siftwall.service", {"ActiveState"});
    ASSERT_TRUE(active) << active.error();
    EXPECT_EQ(*active, (std::map<std::string, std::string>{{"ActiveState", "failed"}}));
}

TEST(SystemdSystemExtensions, RefusalsAndUnknownExtensionsFailTheRequest) {
    Fixture f;
    f.systemctl.setUnit("siftwall.service", "disabled", "inactive", kVersions);
    // The person dismissed polkit's prompt: systemd's words reach the app.
    f.systemctl.failWith("enable", "Failed to enable unit: Access denied");
    Answers refused;
    f.extensions.submitActivationRequest(kSiftwall, refused.callback());
    auto event = refused.single();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, SysextRequestEvent::Kind::failed);
    EXPECT_EQ(event->error, "Failed to enable unit: Access denied");

    Answers unknown;
    f.extensions.submitActivationRequest("com.example.Other", unknown.callback());
    event = unknown.single();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, SysextRequestEvent::Kind::failed);
    EXPECT_EQ(event->errorCode, 4);

    // systemd cannot be asked: the properties request fails, the listing too.
    f.systemctl.failWith("show", "System has not been booted with systemd as init system (PID 1). Can't operate.");
    event = f.properties(kSiftwall);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, SysextRequestEvent::Kind::failed);
    EXPECT_NE(event->error.find("not been booted with systemd"), std::string::npos);
    EXPECT_FALSE(f.extensions.listText(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace mirelane
