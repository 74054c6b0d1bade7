// What the app's state costs per poll: decoding a daemon status that lists
// 1,000 blocked domains and applying it to AppState, against decoding the
// same status alone (the reference) in this binary: the ratio is what apply
// (and its notification of every field) adds to each poll.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"

using namespace mirelane;

namespace {

struct Folder {
    Folder() {
        std::string t = (std::filesystem::temp_directory_path() / "mirelane-bench-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
        path = t;
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

std::string statusText() {
    nlohmann::json domains = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i) domains.push_back("blocked-site-" + std::to_string(i) + ".example.com");
    const nlohmann::json status = {
        {"connectionStatus", "connected"}, {"isPaired", true},
        {"pairedParents", {{{"publicKeyBase64", "cGFyZW50LWtleQ=="}, {"displayName", "Mum"}}}},
        {"kidName", "Sam"}, {"kidAccountUsername", "sam"}, {"isBrowserLockedDown", true},
        {"isAppLaunchBlockingActive", true}, {"isESPermissionGranted", true}, {"isESProcessRunning", true},
        {"isFamilyDNSHealthy", true}, {"isSetupComplete", true}, {"competitionMode", false},
        {"filterDebugDisarmed", false}, {"esDebugDisarmed", false}, {"dnsDebugDisarmed", false},
        {"chromePrefsDebugDisarmed", false}, {"chromeRestartPending", false}, {"anyDebugDisarmed", false},
        {"publicKeyBase64", "ZGV2aWNlLWtleQ=="}, {"buildCommit", "abc123"}, {"buildTimestamp", "2026-01-01T00:00:00Z"},
        {"marketingVersion", "1.0.1"}, {"buildNumber", "421"}, {"effectiveBlockedDomains", domains},
        {"pendingSysextApproval", false}, {"logIdPublic", "LOG-1"}, {"lockdownActive", false}};
    return status.dump();
}

void BM_DecodeStatus(benchmark::State& state) {
    const std::string text = statusText();
    for (auto _ : state) {
        auto status = wireJSONDecoder().decode<DaemonStatus>(text);
        if (!status) {
            state.SkipWithError("status does not decode");
            return;
        }
        benchmark::DoNotOptimize(status->effectiveBlockedDomains.size());
    }
}
BENCHMARK(BM_DecodeStatus);

void BM_DecodeAndApplyStatus(benchmark::State& state) {
    Folder folder;
    // Everything the state writes (its log lines, the shared file log they
    // also go to) stays in the temporary folder.
    Paths::setRootForTesting(folder.path);
    const std::string text = statusText();
    SerialQueue queue("bench.app.main");
    SimAdminPrompt prompt;
    AppLog log(folder.path / "mirelane-app.log");
    DaemonClient::Environment environment;
    environment.executor = std::make_shared<SerialQueueExecutor>(queue);
    environment.adminPrompt = &prompt;
    environment.appLog = &log;
    environment.socketPath = folder.path / "mirelaned.sock";
    DaemonClient client(environment);
    AppState::Environment stateEnvironment;
    stateEnvironment.appLog = &log;
    stateEnvironment.eventCacheFolder = folder.path;
    AppState app(client, stateEnvironment);
    std::size_t told = 0;
    app.addObserver([&](AppState::Field) { ++told; });
    queue.sync([] {});
    for (auto _ : state) {
        auto status = wireJSONDecoder().decode<DaemonStatus>(text);
        if (!status) {
            state.SkipWithError("status does not decode");
            return;
        }
        // Nothing else runs on the executor here, so the bench thread stands
        // in for it (no hop is measured, only the apply and its observers).
        app.apply(*status);
    }
    benchmark::DoNotOptimize(told);
    queue.sync([] {});
}
BENCHMARK(BM_DecodeAndApplyStatus);

}  // namespace

BENCHMARK_MAIN();
