#pragma once

// The uninstall teardown and the enrollment watch on a temporary root: sim
// DNS, browser policy, profile store, processes and service manager, a fake
// clock that the cascade wait moves on, and the state and operation log of
// their own.

#include <nlohmann/json.hpp>

#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelanePlatform/sim/SimBrowserPolicy.h"
#include "MirelanePlatform/sim/SimConsoleSession.h"
#include "MirelanePlatform/sim/SimProfileStore.h"
#include "MirelanePlatform/sim/SimServiceManager.h"
#include "ProtectionsWorld.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/protections/EnrollmentWatch.h"
#include "mirelaned/protections/ProfileInspector.h"
#include "mirelaned/protections/Uninstall.h"

namespace mirelane::testing {

struct TeardownWorld {
    TempRoot root;
    FakeClock clock;
    OpLog opLog{clock};
    SimDnsSettings dns;
    SimBrowserPolicy browser;
    SimNotifyCenter notify;
    ManualExtensions extensions;
    SimProfileStore profiles;
    SimAppProcesses processes;
    SimServiceManager services;
    // The service manager the teardown is given (another system's, by a test).
    ServiceManager* servicesInUse = &services;
    SimConsoleSession console;
    SystemProtections protections{clock,
                                  SystemProtections::Facilities{.dns = &dns,
                                                                .browser = &browser,
                                                                .extensions = &extensions,
                                                                .notifyCenter = &notify,
                                                                .opLog = &opLog,
                                                                .profiles = &profiles},
                                  shortWaits()};
    DaemonHealth health{clock};
    std::unique_ptr<DaemonState> state;
    ProfileInspector inspector{profiles, opLog, clock};
    std::vector<std::chrono::milliseconds> scheduled;  // delays handed to runAfter
    std::vector<std::function<void()>> pending;        // what runAfter was to run
    int sleeps = 0;
    bool withInspector = true;
    std::unique_ptr<UninstallTeardown> teardown;

    TeardownWorld() {
        root.makeSystemFolders();
        DaemonState::Environment env;
        env.clock = &clock;
        env.systemProtections = &protections;
        env.health = &health;
        env.opLog = &opLog;
        state = std::make_unique<DaemonState>(env);
        services.setBootoutAction([] {});
        makeTeardown();
    }
    void makeTeardown() {
        teardown = std::make_unique<UninstallTeardown>(UninstallTeardown::Dependencies{
            .state = *state,
            .opLog = opLog,
            .protections = protections,
            .processes = processes,
            .services = *servicesInUse,
            .clock = clock,
            .inspector = withInspector ? &inspector : nullptr,
            .sleep = [this](std::chrono::milliseconds pause) {
                ++sleeps;
                clock.advance(pause);
            },
            .drainOpLog = {},
            .runAfter = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
                scheduled.push_back(delay);
                pending.push_back(std::move(fn));
            }});
    }
    void install(const std::string& id, bool enrollment = false) {
        ConfigurationProfile p{id, {}};
        if (enrollment) p.payloads.push_back({"com.apple.mdm", std::string("topic"), std::nullopt, std::nullopt});
        ASSERT_TRUE(SimProfileStore::install(p).has_value());
    }
    template <typename T>
    T field(T DaemonState::Fields::*member) {
        return state->read([member](const DaemonState::Fields& f) { return f.*member; });
    }
    std::vector<std::string> diags() {
        std::vector<std::string> out;
        for (const auto& line : opLog.drainAll()) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.value("kind", "") == "diag_log") out.push_back(j.value("msg", ""));
        }
        return out;
    }
    // The lines that begin with `prefix`.
    std::vector<std::string> diags(const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& line : diags())
            if (line.starts_with(prefix)) out.push_back(std::move(line));
        return out;
    }
};

}  // namespace mirelane::testing
