// mirelane-client: runs one operation of the app's daemon client and prints
// the reply as JSON (or the token, or "ok"), or the error's description with
// exit status 1. For tests and for driving a sandbox by hand; not shipped.
//
//   mirelane-client [--socket PATH] COMMAND [ARGS] [--token TOKEN]
//
// "app-state SECONDS" runs the app's state with the polling for that long and
// prints its fields as one JSON object.
// "onboarding EVENT [STEP]" sends one onboarding event to the product's server
// (MIRELANE_API_BASE) and prints "ok" once the post has ended, whatever its
// outcome.
// "watch SECONDS" runs the app's polling of the daemon and its event reader
// for that long (real time), printing each published field whose value
// changed as one line: the field's name, a blank and its JSON.
//
// "sysext activate|deactivate|properties|retry|update|setup
// siftwall|execwarden" and "sysext deactivate-all" run one operation of the
// app's system-extension manager on the platform's service (activate takes
// --source, "setup" by default) and print the result text, the entries or
// the removal results as JSON, or "ok". "sysext watch SECONDS" runs the approval
// monitor for that long, printing each published field whose value changed.
// "sysext rows" prints both extensions' diagnostic rows as JSON (each with its
// status text), "sysext report" the plain status report.
//
// "probes" prints every extension probe and both bundled metadata records
// as one JSON object.
// "filter enable|ensure|disable|recover|refresh [SOURCE]" runs one operation
// of the app's content filter manager on the platform's filter configuration
// ("details_fix" is the default source) and prints its outcome once the
// decision it recorded has reached the daemon (or failed to); "refresh"
// prints whether the manager then reports the filter enabled, as the
// dashboard's summary reads it.
//
// The administrator prompt comes from the platform set that MIRELANE_PLATFORM
// chooses: the simulated one by default, pkexec with "linux".

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/ExtensionProbes.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/DiagnosticBundle.h"
#include "Mirelane/core/EventReader.h"
#include "Mirelane/core/MacUsers.h"
#include "Mirelane/core/OnboardingEvents.h"
#include "Mirelane/core/SystemExtensionManager.h"
#include "MirelaneApple/api/FileVaultStatusResponse.h"
#include "MirelaneApple/api/PolicyRuleDTO.h"
#include "MirelaneApple/api/ScreenTimeResponse.h"
#include "MirelaneApple/api/SetupResponse.h"
#include "MirelaneApple/api/DebugDisarmRequest.h"
#include "MirelaneApple/api/DisarmRequest.h"
#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelanePlatform/AccountAdmin.h"
#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/FilterConfigStore.h"
#include "MirelanePlatform/PlatformSet.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"

using namespace mirelane;

namespace {

constexpr const char* kUsage = R"(usage: mirelane-client [--socket PATH] COMMAND [ARGS]
  status | screen-time | rules | filevault-status | managed-state
  events [OFFSET] | web-activity [WINDOW]
  check-update | install-update | begin-bind
  admin-token [--session] [--prompt TEXT]
  pairing-data DEVICE-NAME [--token T]
  rules-add --type TYPE --target TARGET --action ACTION [--daily-minutes N] [--token T]
  rules-toggle ID true|false [--token T]
  rules-remove ID [--token T]
  disarm on|off [--minutes N] [--token T]
  debug-disarm LAYER on|off [--token T]
  setup ACTION [--app-bundle-path PATH] [--token T]
  oplog KIND FIELDS-JSON
  watch SECONDS
  app-state SECONDS
  onboarding EVENT [STEP]
  users
  diag-export
  sysext activate|deactivate|properties|retry|update|setup siftwall|execwarden [--source S]
  sysext deactivate-all
  sysext watch SECONDS
  sysext rows|report
  probes
  filter enable|ensure|disable|recover|refresh [SOURCE]
)";

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--name" -> value ("" for flags)
    bool has(const std::string& name) const { return options.contains(name); }
    std::optional<std::string> option(const std::string& name) const {
        auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
};

const std::vector<std::string> kFlags = {"--session"};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.starts_with("--")) {
            if (std::find(kFlags.begin(), kFlags.end(), a) != kFlags.end()) {
                args.options[a] = "";
                continue;
            }
            if (i + 1 >= argc) return std::nullopt;
            args.options[a] = argv[++i];
        } else {
            args.positional.push_back(a);
        }
    }
    if (args.positional.empty()) return std::nullopt;
    return args;
}

std::optional<std::int64_t> number(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) return std::nullopt;
    return v;
}

// Waits for one completion and turns it into output and an exit status.
class Outcome {
public:
    template <class T>
    DaemonClient::Completion<T> json() {
        return [this](DaemonClient::Result<T> r) {
            if (!r) return fail(r.error());
            auto text = wireJSONEncoder().encode(*r);
            if (!text) return fail(DaemonRequestError(text.error()));
            finish(*text, 0);
        };
    }
    DaemonClient::Completion<std::string> text() {
        return [this](DaemonClient::Result<std::string> r) {
            if (!r) return fail(r.error());
            finish(*r, 0);
        };
    }
    DaemonClient::Completion<std::filesystem::path> path() {
        return [this](DaemonClient::Result<std::filesystem::path> r) {
            if (!r) return fail(r.error());
            finish(r->string(), 0);
        };
    }
    DaemonClient::Completion<void> ok() {
        return [this](DaemonClient::Result<void> r) {
            if (!r) return fail(r.error());
            finish("ok", 0);
        };
    }
    void fail(const DaemonRequestError& e) { finish(e.localizedDescription(), 1); }
    void finish(const std::string& line, int status) {
        line_ = line;
        done_.set_value(status);
    }
    int wait() {
        const int status = done_.get_future().get();
        (status == 0 ? std::cout : std::cerr) << line_ << "\n";
        return status;
    }

private:
    std::promise<int> done_;
    std::string line_;
};

int usage() {
    std::cerr << kUsage;
    return 2;
}

// Prints a field's value when it differs from the last one printed. Used on
// the executor only; quiet once stopped.
class ChangePrinter {
public:
    void print(const std::string& name, const std::string& json) {
        if (stopped_) return;
        auto& last = last_[name];
        if (last == json) return;
        last = json;
        std::cout << name << " " << json << std::endl;
    }
    void stop() { stopped_ = true; }

private:
    std::map<std::string, std::string> last_;
    bool stopped_ = false;
};

template <class T>
std::string wire(const T& value) {
    auto text = wireJSONEncoder().encode(value);
    return text ? *text : std::string("null");
}

std::string clientField(DaemonClient& client, DaemonClient::Field field) {
    using Field = DaemonClient::Field;
    switch (field) {
    case Field::status: return client.status() ? wire(*client.status()) : "null";
    case Field::isConnected: return client.isConnected() ? "true" : "false";
    case Field::screenTimeMinutes: return std::to_string(client.screenTimeMinutes());
    case Field::topApps: {
        nlohmann::json apps = nlohmann::json::array();
        for (const auto& app : client.topApps()) apps.push_back({{"bundleId", app.bundleId}, {"minutes", app.minutes}});
        return apps.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    case Field::rules: {
        std::vector<PolicyRuleDTO> rules;
        for (const auto& rule : client.rules()) rules.push_back(PolicyRuleDTO::from(rule));
        return wire(rules);
    }
    }
    return "null";
}

std::string readerField(EventReader& reader, EventReader::Field field) {
    using Field = EventReader::Field;
    switch (field) {
    case Field::hasLoadedOnce: return reader.hasLoadedOnce() ? "true" : "false";
    case Field::recentEvents: return wire(reader.recentEvents());
    case Field::stats: {
        nlohmann::json stats = nlohmann::json::object();
        for (const auto& [category, entry] : reader.stats()) {
            stats[std::string(EventReader::rawValue(category))] = {
                {"blocks", entry.blocks}, {"tamperEvents", entry.tamperEvents}, {"statusEvents", entry.statusEvents}};
        }
        return stats.dump();
    }
    }
    return "null";
}

std::string fieldName(DaemonClient::Field field) {
    using Field = DaemonClient::Field;
    switch (field) {
    case Field::status: return "status";
    case Field::isConnected: return "isConnected";
    case Field::screenTimeMinutes: return "screenTimeMinutes";
    case Field::topApps: return "topApps";
    case Field::rules: return "rules";
    }
    return "?";
}

std::string fieldName(EventReader::Field field) {
    using Field = EventReader::Field;
    switch (field) {
    case Field::recentEvents: return "events.recentEvents";
    case Field::stats: return "events.stats";
    case Field::hasLoadedOnce: return "events.hasLoadedOnce";
    }
    return "?";
}

nlohmann::json optionalText(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::string connectionText(AppState::ConnectionStatus status) {
    switch (status) {
    case AppState::ConnectionStatus::connected: return "connected";
    case AppState::ConnectionStatus::connecting: return "connecting";
    case AppState::ConnectionStatus::disconnected: return "disconnected";
    }
    return "disconnected";
}

nlohmann::json appStateJSON(const AppState& state) {
    const AppState::Fields f = state.fields();
    nlohmann::json parents = nlohmann::json::array();
    for (const auto& p : f.pairedParents) {
        parents.push_back({{"publicKeyBase64", p.publicKeyBase64},
                           {"displayName", optionalText(p.displayName)},
                           {"avatarEmoji", optionalText(p.avatarEmoji)}});
    }
    nlohmann::json apps = nlohmann::json::array();
    for (const auto& app : f.topApps) apps.push_back({{"bundleId", app.bundleId}, {"minutes", app.minutes}});
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& rule : f.rules) rules.push_back(nlohmann::json::parse(wire(PolicyRuleDTO::from(rule)), nullptr, false));
    return {
        {"isSetupComplete", f.isSetupComplete},
        {"hasLoadedDaemonState", f.hasLoadedDaemonState},
        {"daemonReachableAfterStartup",
         f.daemonReachableAfterStartup ? nlohmann::json(*f.daemonReachableAfterStartup) : nlohmann::json(nullptr)},
        {"daemonReachable", f.daemonReachable},
        {"isPaired", f.isPaired},
        {"pairedParents", parents},
        {"connectionStatus", connectionText(f.connectionStatus)},
        {"kidName", optionalText(f.kidName)},
        {"kidAccountUsername", optionalText(f.kidAccountUsername)},
        {"kidDisplayName", optionalText(state.kidDisplayName())},
        {"isBrowserLockedDown", f.isBrowserLockedDown},
        {"isAppLaunchBlockingActive", f.isAppLaunchBlockingActive},
        {"isESPermissionGranted", f.isESPermissionGranted},
        {"isESProcessRunning", f.isESProcessRunning},
        {"isFamilyDNSHealthy", f.isFamilyDNSHealthy},
        {"competitionMode", f.competitionMode},
        {"anyDebugDisarmed", f.anyDebugDisarmed},
        {"buildCommit", f.buildCommit},
        {"buildTimestamp", f.buildTimestamp},
        {"logIdPublic", f.logIdPublic},
        {"effectiveBlockedDomains", f.effectiveBlockedDomains},
        {"screenTimeMinutes", f.screenTimeMinutes},
        {"topApps", apps},
        {"rules", rules},
        {"devicePublicKeyBase64", optionalText(f.devicePublicKeyBase64)},
        {"daemonError", optionalText(f.daemonError)},
    };
}

DaemonClient::Environment sharedEnvironment(const Arguments& args, PlatformSet& platform, SerialQueue& queue) {
    DaemonClient::Environment environment;
    environment.executor = std::make_shared<SerialQueueExecutor>(queue);
    environment.adminPrompt = platform.adminPrompt.get();
    environment.notifyCenter = platform.notifyCenter.get();
    environment.socketPath = args.option("--socket").value_or(DaemonClient::defaultSocketPath().string());
    return environment;
}

// The app's state on the shared client, polling, for `seconds`; then its fields.
int appState(std::int64_t seconds, const Arguments& args, PlatformSet& platform, SerialQueue& queue) {
    DaemonClient::configureShared(sharedEnvironment(args, platform, queue));
    DaemonClient& client = DaemonClient::shared();
    AppState::Environment stateEnvironment;
    // Watching the state changes no extension: the launch update is the app's.
    stateEnvironment.updateSystemExtensions = [](std::function<void()> done) { done(); };
    AppState state(client, std::move(stateEnvironment));
    client.startPolling();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::string text;
    queue.sync([&] { text = appStateJSON(state).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); });
    std::cout << text << std::endl;
    state.eventReader().waitForCacheWrites();
    return 0;
}

// The shared client's polling and an event reader, for `seconds`.
int watch(std::int64_t seconds, const Arguments& args, PlatformSet& platform, SerialQueue& queue) {
    DaemonClient::configureShared(sharedEnvironment(args, platform, queue));
    DaemonClient& client = DaemonClient::shared();
    EventReader reader(client);
    // The observers outlive this function with the shared client: the printer stays too.
    auto printer = std::make_shared<ChangePrinter>();
    client.addObserver([printer, &client](DaemonClient::Field field) {
        printer->print(fieldName(field), clientField(client, field));
    });
    reader.addObserver([printer, &reader](EventReader::Field field) {
        printer->print(fieldName(field), readerField(reader, field));
    });
    client.startPolling();
    reader.startPolling();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // From here on nothing prints, and the reader is not touched again.
    queue.sync([&] { printer->stop(); });
    reader.waitForCacheWrites();
    return 0;
}


nlohmann::json publishedField(const SystemExtensionManager::Published& p, const std::string& field) {
    if (field == "approvalStates") {
        auto out = nlohmann::json::object();
        for (const auto& [id, state] : p.approvalStates) out[id] = approvalStateName(state);
        return out;
    }
    if (field == "approvalPending") return p.approvalPending;
    if (field == "approvalExtensionName") return p.approvalExtensionName;
    if (field == "lastActivationError") return p.lastActivationError;
    if (field == "retryInProgress") return p.retryInProgress;
    if (field == "filterBound") return p.filterBound;
    return p.filterBindingFailedConfirmed;
}

nlohmann::json optionalJSON(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

nlohmann::json metadataJSON(const LocalExtensionMetadata& m) {
    return {{"bundleURL", m.bundleURL.string()},
            {"version", m.version},
            {"shortVersion", m.shortVersion},
            {"binarySHA256", optionalJSON(m.binarySHA256)},
            {"functionalVersion", optionalJSON(m.functionalVersion)}};
}

int probes(PlatformSet& platform) {
    const Clock& clock = Clock::system();
    const auto age = extensionprobes::filterBindEpochAge(clock);
    const auto mdm = extensionprobes::isMDMProfileBasedSetup();
    const auto bundle = platform.systemExtensions ? platform.systemExtensions->hostAppBundle()
                                                  : Paths::applications() / "Mirelane.app";
    nlohmann::json out = {
        {"isFilterHeartbeatFresh", extensionprobes::isFilterHeartbeatFresh(false, clock)},
        {"isFilterHeartbeatFreshRequiringBindEpoch", extensionprobes::isFilterHeartbeatFresh(true, clock)},
        {"isESHeartbeatFresh", extensionprobes::isESHeartbeatFresh(clock)},
        {"filterBindEpochAge", age ? nlohmann::json(*age) : nlohmann::json()},
        {"runningBuild",
         {{"siftwall", optionalJSON(extensionprobes::runningBuild(false, clock))},
          {"execwarden", optionalJSON(extensionprobes::runningBuild(true, clock))}}},
        {"isMDMProfileBasedSetup", mdm ? nlohmann::json(*mdm) : nlohmann::json()},
        {"bundledMetadata",
         {{"siftwall", metadataJSON(bundledMetadata(bundle, false, platform.codeSigning.get()))},
          {"execwarden", metadataJSON(bundledMetadata(bundle, true, platform.codeSigning.get()))}}},
    };
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}

int filter(const Arguments& args, PlatformSet& platform, SerialQueue& queue) {
    const auto action = args.positional.size() > 1 ? std::optional(args.positional[1]) : std::nullopt;
    const std::string source = args.positional.size() > 2 ? args.positional[2] : "details_fix";
    if (!action || !platform.filterConfig) return usage();
    // Every exchange is counted, so that the decision's post ends before the
    // client does.
    struct InFlight {
        std::mutex mutex;
        std::condition_variable idle;
        int count = 0;
    };
    auto inFlight = std::make_shared<InFlight>();
    const std::filesystem::path socket = args.option("--socket").value_or(DaemonClient::defaultSocketPath().string());
    auto executor = std::make_shared<SerialQueueExecutor>(queue);
    DaemonClient::Environment clientEnvironment;
    clientEnvironment.executor = executor;
    clientEnvironment.adminPrompt = platform.adminPrompt.get();
    clientEnvironment.socketPath = socket;
    clientEnvironment.exchange = [inFlight, socket](const DaemonExchange& e) {
        {
            std::lock_guard lock(inFlight->mutex);
            ++inFlight->count;
        }
        auto reply = DaemonClient::sendBlocking(socket, e.method, e.path, e.body, e.adminAuth, e.timeoutSeconds);
        std::lock_guard lock(inFlight->mutex);
        --inFlight->count;
        inFlight->idle.notify_all();
        return reply;
    };
    DaemonClient client(std::move(clientEnvironment));
    ContentFilterManager::Environment environment;
    environment.executor = executor;
    environment.store = platform.filterConfig.get();
    environment.daemonClient = &client;
    environment.refreshOnCreate = false;
    // As the app sets it up.
    environment.enabledWhileFilterRuns =
        ContentFilterManager::enabledWhileFilterRuns(platformKindFromSetting().value_or(PlatformKind::sim));
    const auto manager = ContentFilterManager::create(std::move(environment));

    std::promise<std::pair<std::string, int>> finished;
    queue.async([&] {
        auto say = [&finished](std::string text, int status) { finished.set_value({std::move(text), status}); };
        if (*action == "enable") {
            manager->enableFilterConfiguration(source, [say](bool on) { say(on ? "true" : "false", 0); });
        } else if (*action == "recover") {
            manager->recoverFilterBinding(source, [say](bool on) { say(on ? "true" : "false", 0); });
        } else if (*action == "refresh") {
            manager->refresh([say, manager] { say(manager->isEnabled() ? "true" : "false", 0); });
        } else if (*action == "ensure") {
            manager->ensureFilterEnabled([say, manager] { say(manager->isEnabled() ? "true" : "false", 0); });
        } else if (*action == "disable") {
            manager->disable([say](std::expected<void, PlatformError> removed) {
                if (removed) return say("ok", 0);
                say(extensionprobes::describeExtensionError(removed.error()), 1);
            });
        } else {
            say("", -1);
        }
    });
    const auto [text, status] = finished.get_future().get();
    if (status < 0) return usage();
    // The decision is posted from the queue: let it start, then end.
    queue.sync([] {});
    {
        std::unique_lock lock(inFlight->mutex);
        inFlight->idle.wait_for(lock, std::chrono::seconds(5), [&] { return inFlight->count == 0; });
    }
    (status == 0 ? std::cout : std::cerr) << text << "\n";
    return status;
}

int sysext(const Arguments& args, PlatformSet& platform, SerialQueue& queue) {
    const auto at = [&](std::size_t i) -> std::optional<std::string> {
        if (i < args.positional.size()) return args.positional[i];
        return std::nullopt;
    };
    const auto action = at(1);
    if (!action || !platform.systemExtensions) return usage();
    if (*action != "deactivate-all" && *action != "rows" && *action != "report" && !at(2)) return usage();
    // The filter's rebind after a retry goes through the shared daemon client
    // and filter manager, on this queue.
    DaemonClient::configureShared(sharedEnvironment(args, platform, queue));
    ContentFilterManager::Environment filterEnvironment;
    filterEnvironment.executor = DaemonClient::shared().executor();
    filterEnvironment.store = platform.filterConfig.get();
    ContentFilterManager::configureShared(std::move(filterEnvironment));
    SystemExtensionManager::Environment environment;
    environment.executor = std::make_shared<SerialQueueExecutor>(queue);
    environment.extensions = platform.systemExtensions.get();
    environment.codeSigning = platform.codeSigning.get();
    const auto manager = SystemExtensionManager::create(std::move(environment));
    int status = 0;
    if (*action == "watch") {
        const auto seconds = number(*at(2));
        if (!seconds || *seconds < 0 || *seconds > 86'400) return usage();
        static const char* fields[] = {"approvalStates", "approvalPending", "approvalExtensionName",
                                       "lastActivationError", "retryInProgress", "filterBound",
                                       "filterBindingFailedConfirmed"};
        auto last = std::make_shared<std::map<std::string, nlohmann::json>>();
        queue.sync([&] {
            manager->observe([last](const SystemExtensionManager::Published& p) {
                for (const char* field : fields) {
                    auto value = publishedField(p, field);
                    auto& previous = (*last)[field];
                    if (previous == value) continue;
                    previous = value;
                    std::cout << field << " " << value.dump() << "\n" << std::flush;
                }
            });
        });
        manager->startApprovalMonitor();
        std::this_thread::sleep_for(std::chrono::seconds(*seconds));
        manager->shutdown();
        queue.sync([] {});
        return 0;
    }
    if (*action == "rows" || *action == "report") {
        if (*action == "report") {
            std::cout << manager->statusReport() << "\n";
        } else {
            auto optional = [](const std::optional<std::string>& text) {
                return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
            };
            auto list = nlohmann::json::array();
            for (const auto& row : manager->diagnosticRows()) {
                list.push_back({{"name", row.name},
                                {"identifier", row.identifier},
                                {"bundledShortVersion", row.bundledShortVersion},
                                {"bundledBuildNumber", row.bundledBuildNumber},
                                {"bundledHashShort", row.bundledHashShort},
                                {"bundledFunctionalShort", optional(row.bundledFunctionalShort)},
                                {"installedShortVersion", optional(row.installedShortVersion)},
                                {"installedBuildNumber", optional(row.installedBuildNumber)},
                                {"installedHashShort", optional(row.installedHashShort)},
                                {"installedFunctionalShort", optional(row.installedFunctionalShort)},
                                {"isEnabled", row.isEnabled},
                                {"isAwaitingApproval", row.isAwaitingApproval},
                                {"isUninstalling", row.isUninstalling},
                                {"versionMatches", row.versionMatches},
                                {"hashMatches", row.hashMatches},
                                {"statusText", row.statusText()}});
            }
            std::cout << list.dump(2) << "\n";
        }
        manager->shutdown();
        queue.sync([] {});
        return 0;
    }
    if (*action == "deactivate-all") {
        auto list = nlohmann::json::array();
        for (const auto& r : manager->deactivateAll()) {
            nlohmann::json item = {{"identifier", r.identifier},   {"name", r.name},
                                   {"resultDescription", r.resultDescription},
                                   {"requiresReboot", r.requiresReboot}, {"remaining", r.remaining},
                                   {"succeeded", r.succeeded}};
            if (r.errorDescription) item["errorDescription"] = *r.errorDescription;
            list.push_back(std::move(item));
        }
        std::cout << list.dump(2) << "\n";
        manager->shutdown();
        queue.sync([] {});
        return 0;
    }
    const std::string which = *at(2);  // a copy: at() hands back a temporary
    if (which != "siftwall" && which != "execwarden") return usage();
    const bool security = which == "execwarden";
    const auto id = extensionIdentifier(security);
    auto fail = [&](const SysextError& error) {
        std::cerr << error.description << "\n";
        return 1;
    };
    if (*action == "activate") {
        const auto result = manager->activate(security, args.option("--source").value_or("setup"), false);
        status = result ? (std::cout << SystemExtensionManager::resultText(*result) << "\n", 0) : fail(result.error());
    } else if (*action == "deactivate") {
        const auto result = manager->deactivate(id);
        status = result ? (std::cout << SystemExtensionManager::resultText(*result) << "\n", 0) : fail(result.error());
    } else if (*action == "properties") {
        const auto result = manager->properties(id);
        status = result ? (std::cout << SimSystemExtensions::entriesJSON(*result).dump(2) << "\n", 0) : fail(result.error());
    } else if (*action == "retry") {
        const auto result = manager->retry(id);
        status = result ? (std::cout << "ok\n", 0) : fail(result.error());
    } else if (*action == "update") {
        manager->updateExtension(security);
        std::cout << "ok\n";
    } else if (*action == "setup") {
        const auto result = manager->activateForSetup(security);
        status = result ? (std::cout << SystemExtensionManager::resultText(*result) << "\n", 0) : fail(result.error());
    } else {
        return usage();
    }
    manager->shutdown();
    queue.sync([] {});
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse(argc, argv);
    if (!parsed) return usage();
    const Arguments& args = *parsed;
    const std::string& command = args.positional[0];
    const auto arg = [&](std::size_t i) -> std::optional<std::string> {
        if (i < args.positional.size()) return args.positional[i];
        return std::nullopt;
    };
    const auto token = args.option("--token");

    const auto kind = platformKindFromSetting();
    if (!kind) {
        std::cerr << kind.error() << "\n";
        return 2;
    }
    PlatformSet platform = PlatformSet::build(*kind, ProcessRunner::shared());
    SerialQueue queue("local.mirelane.client");
    if (command == "onboarding") {
        if (!arg(1)) return usage();
        {
            // Its end waits for the post.
            OnboardingEventSender sender(OnboardingEventSender::Environment{});
            sender.send(*arg(1), arg(2));
        }
        std::cout << "ok\n";
        return 0;
    }
    if (command == "users") {
        // The Mac's login accounts as the wizard lists them, one per line.
        for (const auto& user : enumerateMacUsers(*platform.accounts, AppLog::shared())) {
            std::cout << user.username << "\t" << user.fullName << "\t" << (user.isAdmin ? "admin" : "standard") << "\n";
        }
        return 0;
    }
    if (command == "sysext") return sysext(args, platform, queue);
    if (command == "probes") return probes(platform);
    if (command == "filter") return filter(args, platform, queue);
    if (command == "diag-export") {
        // The parent's plain-text diagnostic export, as the app saves it.
        DiagnosticBundle::Options options;
        if (const auto socket = args.option("--socket")) options.socketPath = *socket;
        std::cout << DiagnosticBundle::build(options);
        return 0;
    }
    if (command == "watch" || command == "app-state") {
        const auto seconds = arg(1) ? number(*arg(1)) : std::nullopt;
        if (!seconds || *seconds < 0 || *seconds > 86'400) return usage();
        const int status =
            command == "watch" ? watch(*seconds, args, platform, queue) : appState(*seconds, args, platform, queue);
        // The shared client polls on `queue` for the life of the process, as
        // the app's does on its loop: the process ends here, as the app's
        // does, rather than take the queue down under a poll's timer (which
        // crashed one exit in twenty on a busy machine).
        std::cout.flush();
        std::_Exit(status);
    }
    Outcome outcome;
    int status = 0;
    {
        DaemonClient client(std::make_shared<SerialQueueExecutor>(queue), *platform.adminPrompt,
                            args.option("--socket").value_or(DaemonClient::defaultSocketPath().string()));
        if (command == "status") {
            client.get<DaemonStatus>("/status", outcome.json<DaemonStatus>());
        } else if (command == "screen-time") {
            client.get<ScreenTimeResponse>("/screen-time", outcome.json<ScreenTimeResponse>());
        } else if (command == "rules") {
            client.get<PolicyRulesResponse>("/rules", outcome.json<PolicyRulesResponse>());
        } else if (command == "filevault-status") {
            client.fetchFileVaultStatus(outcome.json<FileVaultStatusResponse>());
        } else if (command == "managed-state") {
            client.fetchManagedState(outcome.json<ManagedStateResponse>());
        } else if (command == "events") {
            const auto offset = arg(1) ? number(*arg(1)) : std::optional<std::int64_t>(0);
            if (!offset || *offset < 0) return usage();
            client.fetchEvents(static_cast<std::uint64_t>(*offset), outcome.json<EventsResponse>());
        } else if (command == "web-activity") {
            client.fetchWebActivity(arg(1).value_or("today"), outcome.json<WebActivityResponse>());
        } else if (command == "check-update") {
            client.checkForUpdate(outcome.json<DaemonStatus>());
        } else if (command == "install-update") {
            client.installUpdate(outcome.path());
        } else if (command == "begin-bind") {
            client.beginFilterBind(outcome.json<FilterBindEpochResponse>());
        } else if (command == "admin-token") {
            client.acquireAdminAuth(args.option("--prompt").value_or("Mirelane needs an administrator to continue."),
                                    args.has("--session"), outcome.text());
        } else if (command == "pairing-data") {
            if (!arg(1)) return usage();
            client.fetchPairingData(*arg(1), token, outcome.text());
        } else if (command == "rules-add") {
            const auto type = fromWireText<PolicyRule::RuleType>(args.option("--type").value_or(""));
            const auto action = fromWireText<PolicyRule::RuleAction>(args.option("--action").value_or(""));
            const auto target = args.option("--target");
            if (!type || !action || !target) return usage();
            PolicyRule rule;
            rule.id = args.option("--id").value_or("");
            rule.type = *type;
            rule.action = *action;
            rule.target = *target;
            if (const auto minutes = args.option("--daily-minutes")) {
                const auto n = number(*minutes);
                if (!n) return usage();
                rule.timeLimit = PolicyRule::TimeLimit{*n, 0};
            }
            client.addRule(rule, token, outcome.ok());
        } else if (command == "rules-toggle") {
            if (!arg(1) || !arg(2) || (*arg(2) != "true" && *arg(2) != "false")) return usage();
            client.toggleRule(*arg(1), *arg(2) == "true", token, outcome.ok());
        } else if (command == "rules-remove") {
            if (!arg(1)) return usage();
            client.removeRule(*arg(1), token, outcome.ok());
        } else if (command == "disarm") {
            if (!arg(1) || (*arg(1) != "on" && *arg(1) != "off")) return usage();
            DisarmRequest request{*arg(1) == "on", std::nullopt};
            if (const auto minutes = args.option("--minutes")) {
                request.durationMinutes = number(*minutes);
                if (!request.durationMinutes) return usage();
            }
            client.disarm(request, token, outcome.json<SetupResponse>());
        } else if (command == "debug-disarm") {
            if (!arg(1) || !arg(2) || (*arg(2) != "on" && *arg(2) != "off")) return usage();
            client.debugDisarm(*arg(1), *arg(2) == "on", token, outcome.json<SetupResponse>());
        } else if (command == "setup") {
            const auto action = arg(1) ? fromWireText<SetupAction>(*arg(1)) : std::nullopt;
            if (!action) return usage();
            SetupRequest request;
            request.action = *action;
            request.appBundlePath = args.option("--app-bundle-path");
            client.setup(request, token, outcome.json<SetupResponse>());
        } else if (command == "oplog") {
            if (!arg(1) || !arg(2)) return usage();
            const auto fields = nlohmann::json::parse(*arg(2), nullptr, false);
            if (!fields.is_object()) return usage();
            // The operation reports nothing; the client's end waits for its exchange.
            client.appendOpLog(*arg(1), fields);
            outcome.finish("ok", 0);
        } else {
            return usage();
        }
        status = outcome.wait();
    }
    return status;
}
