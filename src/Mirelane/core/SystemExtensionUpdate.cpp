// The system-extension manager's entry points for setup, the launch update
// and the uninstall.

#include <algorithm>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/SystemExtensionManager.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneSharedCore/FileLog.h"

namespace mirelane {

using namespace std::chrono_literals;

namespace {

constexpr int kLoopCap = 8;
constexpr auto kDeactivationPause = 1s;
constexpr auto kSetupSettle = 2500ms;
constexpr const char* kRemovalWaitingText =
    "Mirelane system extension removal is waiting for a restart. Restart this Mac before reinstalling Mirelane.";

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string versionText(const std::string& shortVersion, const std::string& version) {
    return shortVersion + "/" + version;
}

std::optional<std::string> installedFunctional(const SysextProperties& entry) {
    if (entry.bundlePath.empty()) return std::nullopt;
    return LocalExtensionMetadata::read(Paths::under(entry.bundlePath)).functionalVersion;
}

std::string displayName(const std::string& identifier) {
    if (identifier == kExecwardenIdentifier) return "App Launch Guard";
    if (identifier == kSiftwallIdentifier) return "Network Filter";
    return identifier;
}

}  // namespace

std::string SystemExtensionManager::propertiesLine(const SysextProperties& e) {
    return "v=" + versionText(e.shortVersion, e.version) + " enabled=" + boolText(e.enabled) +
           " uninstalling=" + boolText(e.uninstalling) + " awaitingApproval=" + boolText(e.awaitingApproval);
}

std::string SystemExtensionManager::describeProperties(const std::vector<SysextProperties>& entries) {
    if (entries.empty()) return "none registered with sysextd";
    std::string out = "count=" + std::to_string(entries.size()) + " [ ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += " ][ ";
        out += propertiesLine(entries[i]);
    }
    return out + " ]";
}

std::string SystemExtensionManager::buildCommit() { return build::kSourceRevision; }

std::string SystemExtensionManager::buildTimeText() {
    // "2026-12-13T20:48:16Z" -> "2026-12-13 20:48 UTC"
    const std::string stamp = build::kBuildTime;
    if (stamp.size() < 16 || stamp[10] != 'T') return stamp;
    return stamp.substr(0, 10) + " " + stamp.substr(11, 5) + " UTC";
}

// ---- Setup ----

SystemExtensionManager::RequestResult SystemExtensionManager::activateForSetup(bool security) {
    const auto id = extensionIdentifier(security);
    const auto mdm = env_.isMDMProfileBasedSetup ? env_.isMDMProfileBasedSetup()
                                                 : extensionprobes::isMDMProfileBasedSetup();
    if (mdm && !*mdm) {
        log("sysext-setup: " + id + " isMDMProfileBasedSetup=false \u2014 normal activate");
        return activate(security, "setup", false);
    }
    log("sysext-setup: " + id + " force clean re-activation (isMDMProfileBasedSetup=" + (mdm ? "true" : "nil") +
        ") \u2014 deactivating before activate");
    if (const auto result = deactivate(id); !result)
        log("sysext-setup: " + id + " pre-activate deactivate failed (continuing) \u2014 " + result.error().description);
    if (!sleepFor(kSetupSettle)) return std::unexpected(cancelledError());
    return activate(security, "setup", true);
}

// ---- Status ----

bool SystemExtensionManager::isEnabled(bool security) {
    const auto entries = properties(extensionIdentifier(security));
    if (!entries) return false;
    return std::any_of(entries->begin(), entries->end(), [](const SysextProperties& p) {
        return p.enabled && !p.uninstalling && !p.awaitingApproval;
    });
}

std::optional<std::string> SystemExtensionManager::pendingRemovalMessage() {
    for (const bool security : {false, true}) {
        const auto entries = properties(extensionIdentifier(security));
        if (!entries) continue;
        if (std::any_of(entries->begin(), entries->end(), [](const SysextProperties& p) { return p.uninstalling; }))
            return kRemovalWaitingText;
    }
    return std::nullopt;
}

// ---- Launch update ----

void SystemExtensionManager::updateExtensionsOnLaunch() {
    log("sysext-update: starting appCommit=" + buildCommit() + " appBuildTime=" + buildTimeText());
    if (const auto pending = pendingRemovalMessage())
        log("sysext-update: pending removal in progress (" + *pending + "); attempting deactivation+activation anyway");
    updateExtension(false);
    updateExtension(true);
    runFilterSelfHeal();
    log("sysext-update: finished");
}

void SystemExtensionManager::evaluateInstalledMatch(const std::string& label, bool security,
                                                    const LocalExtensionMetadata& local,
                                                    const std::vector<SysextProperties>& entries) {
    const auto id = extensionIdentifier(security);
    const auto localVersion = versionText(local.shortVersion, local.version);
    const auto localFunctional = local.functionalVersion.value_or("missing");
    if (entries.empty()) {
        log(label + " id=" + id + " installed=none localVersion=" + localVersion + " localFunctional=" + localFunctional);
        return;
    }
    for (const auto& e : entries) {
        const auto installed = installedFunctional(e).value_or("missing");
        const bool versionMatches = e.version == local.version && e.shortVersion == local.shortVersion;
        const bool functionalMatches = local.functionalVersion && *local.functionalVersion == installed;
        log(label + " id=" + id + " installedVersion=" + versionText(e.shortVersion, e.version) +
            " installedFunctional=" + installed + " localVersion=" + localVersion + " localFunctional=" +
            localFunctional + " versionMatches=" + boolText(versionMatches) + " functionalMatches=" +
            boolText(functionalMatches) + " enabled=" + boolText(e.enabled) + " awaitingApproval=" +
            boolText(e.awaitingApproval) + " uninstalling=" + boolText(e.uninstalling) +
            " installedURL=" + e.bundlePath);
    }
}

void SystemExtensionManager::updateExtension(bool security) {
    const auto id = extensionIdentifier(security);
    const auto local = bundledMetadata(security);
    auto fail = [&](const SysextError& error) {
        log("sysext-update: failed id=" + id + " error=" + error.description);
        if (extensionprobes::isCancellationError(error)) return;
        const auto text = extensionprobes::describeExtensionError(error);
        onMain([&] {
            published_.lastActivationError[id] = text;
            notifyObservers();
        });
    };
    auto nonTerminated = [](const std::vector<SysextProperties>& entries) {
        std::vector<SysextProperties> out;
        std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
                     [](const SysextProperties& p) { return !p.uninstalling; });
        return out;
    };

    const auto first = properties(id);
    if (!first) return fail(first.error());
    evaluateInstalledMatch("sysext-update: before", security, local, *first);

    for (int loop = 1;; ++loop) {
        const auto live = nonTerminated(properties(id).value_or(std::vector<SysextProperties>{}));
        if (live.empty()) {
            log("sysext-update: id=" + id + " loop=" + std::to_string(loop) +
                " no non-terminated entries \u2014 fresh activation needed");
            break;
        }
        std::vector<SysextProperties> mismatched;
        for (const auto& e : live)
            if (installedFunctional(e) != local.functionalVersion) mismatched.push_back(e);
        if (mismatched.empty()) {
            const std::string hash = local.functionalVersion ? local.functionalVersion->substr(0, 12) : "<nil>";
            log("sysext-update: id=" + id + " loop=" + std::to_string(loop) + " all " + std::to_string(live.size()) +
                " non-terminated entries match bundled hash=" + hash +
                "\u2026 \u2014 activation skipped (no parent approval needed)");
            return;
        }
        std::string list;
        for (const auto& e : mismatched) list += (list.empty() ? "" : ",") + versionText(e.shortVersion, e.version);
        log("sysext-update: id=" + id + " loop=" + std::to_string(loop) + " " + std::to_string(mismatched.size()) +
            "/" + std::to_string(live.size()) +
            " non-terminated entries mismatch bundled hash \u2014 requesting deactivation. mismatched=[" + list + "]");
        const auto result = deactivate(id);
        if (!result) {
            log("sysext-update: deactivation failed loop=" + std::to_string(loop) +
                " error=" + result.error().description);
            break;
        }
        log("sysext-update: deactivation result loop=" + std::to_string(loop) + " " + resultText(*result));
        (void)sleepFor(kDeactivationPause);
        if (loop == kLoopCap) {
            log("sysext-update: id=" + id +
                " hit loop cap without converging \u2014 proceeding to activation as a last resort "
                "(deactivationsRequested=" +
                std::to_string(kLoopCap) + ")");
            break;
        }
    }

    log("sysext-update: activation needed id=" + id);
    const auto activation = activate(security, "update", false);
    if (!activation) {
        const auto& error = activation.error();
        if (error.domain != kSystemExtensionErrorDomain || error.code != sysextcode::extensionNotFound)
            return fail(error);
        log("sysext-update: activation failed with extensionNotFound id=" + id +
            " \u2014 attempting recovery by walking non-terminated entries");
        const auto live = nonTerminated(properties(id).value_or(std::vector<SysextProperties>{}));
        for (std::size_t i = 0; i < live.size(); ++i) {
            log("sysext-update: recovery #" + std::to_string(i + 1) + "/" + std::to_string(live.size()) +
                ": requesting termination of non-terminated entry version=" +
                versionText(live[i].shortVersion, live[i].version) + " isEnabled=" + boolText(live[i].enabled));
            const auto result = deactivate(id);
            if (result) log("sysext-update: recovery termination result " + resultText(*result));
            else log("sysext-update: recovery termination failed: " + result.error().description);
            (void)sleepFor(kDeactivationPause);
        }
        log("sysext-update: recovery: retrying activation id=" + id);
        const auto retried = activate(security, "update-retry", false);
        if (!retried) return fail(retried.error());
        if (*retried == kWillCompleteAfterReboot) log("sysext-update: restart required (retry) id=" + id);
    } else if (*activation == kWillCompleteAfterReboot) {
        log("sysext-update: restart required id=" + id);
    }

    const auto after = properties(id);
    if (!after) return fail(after.error());
    evaluateInstalledMatch("sysext-update: after", security, local, *after);
}

// ---- Uninstall ----

std::vector<SystemExtensionManager::ExtensionDeactivationResult> SystemExtensionManager::deactivateAll() {
    std::vector<ExtensionDeactivationResult> results;
    auto say = [](const std::string& line) { mllog(line, "deactivateAll()", "Mirelane/SystemExtensionUpdate.cpp"); };
    auto query = [&](const std::string& id) { return properties(id).value_or(std::vector<SysextProperties>{}); };
    auto errorLine = [](const SysextError& e) {
        return "domain=" + e.domain + " code=" + std::to_string(e.code) + " \u2014 " + e.description;
    };
    for (const char* identifier : {kExecwardenIdentifier, kSiftwallIdentifier}) {
        const std::string id = identifier;
        const auto name = displayName(id);
        const std::string tag = "deactivateAll[" + name + "]";
        say(tag + " BEFORE (XPC propertiesRequest): " + describeProperties(query(id)));
        int loop = 1;
        int attempts = 0;
        std::optional<std::int64_t> lastResult;
        std::optional<SysextError> lastError;
        bool rebind = false;
        for (;;) {
            std::vector<SysextProperties> live;
            for (auto& e : query(id))
                if (!e.uninstalling) live.push_back(std::move(e));
            if (live.empty()) {
                say(tag + " loop=" + std::to_string(loop) +
                    ": no live (non-uninstalling) entries \u2014 nothing to deactivate");
                attempts = loop - 1;
                break;
            }
            const auto result = deactivate(id);
            if (result) {
                say(tag + " loop=" + std::to_string(loop) + " live=" + std::to_string(live.size()) +
                    " result=" + resultText(*result));
                (void)sleepFor(kDeactivationPause);
                lastResult = *result;
                if (loop == kLoopCap) {
                    attempts = kLoopCap;
                    break;
                }
                ++loop;
                continue;
            }
            const auto& error = result.error();
            say(tag + " loop=" + std::to_string(loop) + " live=" + std::to_string(live.size()) + " ERROR " +
                errorLine(error) + " | live entries: " + describeProperties(live));
            if (error.domain == kSystemExtensionErrorDomain && error.code == sysextcode::extensionNotFound)
                rebind = true;
            else
                lastError = error;
            attempts = loop;
            break;
        }
        if (rebind) {
            say(tag + " error4 \u2014 one-shot force re-activation (rebind) then retry deactivate");
            const auto activation = activate(id == kExecwardenIdentifier, "uninstall-rebind", true);
            if (activation) say(tag + " rebind activation result=" + resultText(*activation));
            else say(tag + " rebind activation FAILED " + errorLine(activation.error()));
            (void)sleepFor(kSetupSettle);
            const auto retried = deactivate(id);
            if (retried) {
                say(tag + " retry-after-rebind result=" + resultText(*retried));
                lastResult = *retried;
                lastError.reset();
            } else {
                say(tag + " retry-after-rebind ERROR " + errorLine(retried.error()) +
                    " | entries: " + describeProperties(query(id)));
                lastError = retried.error();
            }
            attempts = loop;
        }
        const auto after = query(id);
        say(tag + " AFTER (XPC propertiesRequest): " + describeProperties(after));
        const auto remaining =
            std::count_if(after.begin(), after.end(), [](const SysextProperties& p) { return !p.uninstalling; });
        const bool requiresReboot =
            std::any_of(after.begin(), after.end(), [](const SysextProperties& p) { return p.uninstalling; }) ||
            lastResult == kWillCompleteAfterReboot;
        ExtensionDeactivationResult r;
        r.identifier = id;
        r.name = name;
        r.requiresReboot = requiresReboot;
        r.remaining = remaining;
        r.succeeded = remaining == 0;
        if (lastError && remaining > 0) {
            r.resultDescription = "Failed after " + std::to_string(attempts) + " attempt(s) \u2014 " +
                                  std::to_string(remaining) + " version(s) remain";
        } else if (remaining > 0) {
            r.resultDescription = "Partial: " + std::to_string(remaining) + " version(s) remain";
        } else {
            r.resultDescription = requiresReboot ? "Deactivated (reboot required)" : "Deactivated";
        }
        if (lastError) r.errorDescription = lastError->description;
        results.push_back(std::move(r));
    }
    return results;
}

}  // namespace mirelane
