// The manual route's approval steps (the filter extension, the content
// filter's permission, the two System Settings toggles), the Full Disk
// Access step with its extension diagnostic, and the wizard's own
// diagnostics: the log handed over with a fresh extension status report and
// the pending extension removal notice.

#include <thread>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/ExtensionProbes.h"
#include "Mirelane/core/MainExecutor.h"
#include "Mirelane/core/SystemExtensionManager.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "MirelanePlatform/Workspace.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

namespace {

using S = SetupStep;

std::string boolText(bool value) { return value ? "true" : "false"; }

// Runs a blocking query of the extension manager on a worker and hands its
// answer to `done` on the executor.
template <class T, class Query>
void answerFromWorker(std::shared_ptr<MainExecutor> executor, Query query, std::function<void(T)> done) {
    std::thread([executor = std::move(executor), query = std::move(query), done = std::move(done)]() mutable {
        T answer = query();
        executor->post([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
    }).detach();
}

}  // namespace

// --- Facilities --------------------------------------------------------------

SystemExtensionManager& SetupWizardVM::extensionManager() const {
    return setup_.extensionManager ? *setup_.extensionManager : SystemExtensionManager::shared();
}

bool SetupWizardVM::filterHeartbeatFresh() const {
    if (setup_.filterHeartbeatFresh) return setup_.filterHeartbeatFresh();
    return extensionprobes::isFilterHeartbeatFresh(true, clock());
}

bool SetupWizardVM::esHeartbeatFresh() const {
    if (setup_.esHeartbeatFresh) return setup_.esHeartbeatFresh();
    return extensionprobes::isESHeartbeatFresh(clock());
}

void SetupWizardVM::activateExtension(bool security, std::function<void(std::optional<std::string>)> done) {
    if (setup_.activateForSetup) return setup_.activateForSetup(security, std::move(done));
    SystemExtensionManager* manager = &extensionManager();
    answerFromWorker<std::optional<std::string>>(
        executor(),
        [manager, security]() -> std::optional<std::string> {
            auto result = manager->activateForSetup(security);
            if (result) return std::nullopt;
            return result.error().description;
        },
        std::move(done));
}

void SetupWizardVM::recoverBinding(const std::string& source, std::function<void(bool)> done) {
    if (setup_.recoverFilterBinding) return setup_.recoverFilterBinding(source, std::move(done));
    ContentFilterManager::shared().recoverFilterBinding(source, std::move(done));
}

void SetupWizardVM::extensionEnabled(bool security, std::function<void(bool)> done) {
    if (setup_.isExtensionEnabled) return setup_.isExtensionEnabled(security, std::move(done));
    SystemExtensionManager* manager = &extensionManager();
    answerFromWorker<bool>(executor(), [manager, security] { return manager->isEnabled(security); }, std::move(done));
}

void SetupWizardVM::followApprovalPending() {
    SystemExtensionManager* manager = setup_.extensionManager;
    if (!manager) return;
    // The manager's fields live on the executor it shares with the wizard.
    std::weak_ptr<void> life = lifetime();
    executor()->post([this, life, manager] {
        if (!life.lock()) return;
        lastApprovalPending_ = manager->published().approvalPending;
        manager->observe([this, life](const SystemExtensionManager::Published& published) {
            if (!life.lock() || published.approvalPending == lastApprovalPending_) return;
            lastApprovalPending_ = published.approvalPending;
            approvalPendingChanged(published.approvalPending);
        });
    });
}

// --- networkExtension ------------------------------------------------------

void SetupWizardVM::networkExtensionAppeared() {
    if (state().networkExtensionActivationStarted) return;
    changeState([](State& s) { s.networkExtensionActivationStarted = true; });
    appLog().log("step3: registering filter extension on appear");
    std::weak_ptr<void> life = lifetime();
    activateExtension(false, [this, life](std::optional<std::string> error) {
        if (!life.lock()) return;
        appLog().log("step3: filter activation submission returned");
        if (error) {
            appLog().log("step3: filter activation failed: " + *error);
            changeState([&](State& s) { s.errorMessage = activationFailedText(false, *error); });
        }
    });
    executor()->postAfter(kDialogReadyDelay, [this, life] {
        if (!life.lock()) return;
        changeState([](State& s) { s.networkExtensionDialogReady = true; });
    });
}

void SetupWizardVM::approvalPendingChanged(bool pending) {
    if (!pending) return;
    // Each step follows the value only while it is shown.
    const S step = currentStepValue();
    if (step == S::networkExtension && !state().networkExtensionDialogReady) {
        changeState([](State& s) { s.networkExtensionDialogReady = true; });
    }
    if (step == S::appLaunchGuard && !state().execwardenDialogReady) {
        changeState([](State& s) { s.execwardenDialogReady = true; });
    }
}

// --- contentFilter ----------------------------------------------------------

void SetupWizardVM::contentFilterAppeared() {
    const bool fresh = filterHeartbeatFresh();
    changeState([fresh](State& s) { s.filterEnabled = fresh; });
    if (state().contentFilterActivationStarted) return;
    changeState([](State& s) { s.contentFilterActivationStarted = true; });
    appLog().log("step4: enabling content filter on appear");
    startContentFilterEnable();
}

void SetupWizardVM::startContentFilterEnable() {
    // One request at a time: "Try again" is disabled while one waits, so two
    // rebindings never interleave.
    if (state().contentFilterRequestInFlight) return;
    changeState([](State& s) {
        s.contentFilterSaveAccepted = false;
        s.contentFilterDenied = false;
        s.contentFilterRequestInFlight = true;
    });
    std::weak_ptr<void> life = lifetime();
    recoverBinding("setup_wizard", [this, life](bool accepted) {
        if (!life.lock()) return;
        appLog().log("step4: filter dialog result accepted=" + boolText(accepted));
        changeState([accepted](State& s) {
            s.contentFilterRequestInFlight = false;
            s.contentFilterSaveAccepted = accepted;
            s.contentFilterDialogDismissed = true;
            if (!accepted) s.contentFilterDenied = true;
        });
        if (!accepted) appLog().log("step4: parent clicked Don't Allow \u2014 surfacing retry immediately");
    });
}

SetupWizardVM::ContentFilterStatus SetupWizardVM::contentFilterStatus() const {
    const State& s = state();
    if (s.filterEnabled) return ContentFilterStatus::enabled;
    if (s.contentFilterDenied) return ContentFilterStatus::denied;
    if (s.contentFilterDialogDismissed && s.contentFilterSaveAccepted) return ContentFilterStatus::allowed;
    if (s.contentFilterDialogDismissed) return ContentFilterStatus::notActive;
    return ContentFilterStatus::waiting;
}

// --- networkExtensionSettings and appLaunchGuard ---------------------------

void SetupWizardVM::setApprovalFlag(bool State::*flag, bool now, SetupStep step) {
    const bool was = state().*flag;
    if (now != was) changeState([flag, now](State& s) { s.*flag = now; });
    // The approval just came through while its step is shown: back to the wizard.
    if (!was && now && currentStepValue() == step) closeSystemSettingsAndActivate();
}

void SetupWizardVM::queryExtensionEnabled(bool security, std::function<void(bool)> then) {
    if (enabledQueryInFlight_[security]) return;
    enabledQueryInFlight_[security] = true;
    std::weak_ptr<void> life = lifetime();
    extensionEnabled(security, [this, life, security, then = std::move(then)](bool enabled) {
        if (!life.lock()) return;
        enabledQueryInFlight_[security] = false;
        then(enabled);
    });
}

void SetupWizardVM::refreshFilterState() {
    setApprovalFlag(&State::filterEnabled, filterHeartbeatFresh(), S::networkExtensionSettings);
    queryExtensionEnabled(false, [this](bool enabled) {
        changeState([enabled](State& s) { s.networkExtensionEnabled = enabled; });
    });
}

void SetupWizardVM::refreshAppLaunchGuardState() {
    queryExtensionEnabled(true, [this](bool enabled) {
        setApprovalFlag(&State::execwardenEnabled, enabled, S::appLaunchGuard);
    });
}

void SetupWizardVM::appLaunchGuardAppeared() {
    if (state().execwardenActivationStarted) {
        changeState([](State& s) { s.execwardenDialogReady = true; });
    } else {
        changeState([](State& s) { s.execwardenActivationStarted = true; });
        appLog().log("step6: submitting security extension activation on appear");
        std::weak_ptr<void> life = lifetime();
        activateExtension(true, [this, life](std::optional<std::string> error) {
            if (!life.lock()) return;
            if (error) {
                appLog().log("step6: security extension submission failed: " + *error);
                changeState([&](State& s) { s.errorMessage = activationFailedText(true, *error); });
            } else {
                appLog().log("step6: security extension request submitted");
            }
            refreshAppLaunchGuardState();
        });
        executor()->postAfter(kDialogReadyDelay, [this, life] {
            if (!life.lock()) return;
            changeState([](State& s) { s.execwardenDialogReady = true; });
        });
    }
    refreshAppLaunchGuardState();
}

void SetupWizardVM::openNetworkExtensionSettings() {
    if (Workspace* w = workspace()) extensionprobes::openExtensionSettings(*w, extensionprobes::kNetworkExtensionPoint);
}

void SetupWizardVM::openEndpointSecuritySettings() {
    if (Workspace* w = workspace()) {
        extensionprobes::openExtensionSettings(*w, extensionprobes::kEndpointSecurityExtensionPoint);
    }
}

// --- fullDiskAccess ---------------------------------------------------------

void SetupWizardVM::refreshFullDiskAccessState() {
    setApprovalFlag(&State::fdaGranted, esHeartbeatFresh(), S::fullDiskAccess);
    queryExtensionEnabled(true, [this](bool enabled) {
        const bool fda = state().fdaGranted;
        changeState([enabled](State& s) { s.fdaSysextEnabled = enabled; });
        const std::pair<bool, bool> pair{fda, enabled};
        // Only changes reach the log, not one line a second.
        if (state().lastLoggedStep7State == pair) return;
        appLog().log("step7: FDA=" + boolText(fda) + " sysextEnabled=" + boolText(enabled));
        changeState([pair](State& s) { s.lastLoggedStep7State = pair; });
    });
}

void SetupWizardVM::refreshDiagnosticRows() {
    if (diagnosticQueryInFlight_) return;
    diagnosticQueryInFlight_ = true;
    std::weak_ptr<void> life = lifetime();
    auto done = [this, life](std::vector<DiagnosticRow> rows) {
        if (!life.lock()) return;
        diagnosticQueryInFlight_ = false;
        changeState([&](State& s) { s.fdaDiagnosticRows = std::move(rows); });
    };
    if (setup_.diagnosticRows) return setup_.diagnosticRows(std::move(done));
    SystemExtensionManager* manager = &extensionManager();
    answerFromWorker<std::vector<DiagnosticRow>>(executor(), [manager] { return manager->diagnosticRows(); },
                                                 std::move(done));
}

void SetupWizardVM::openFullDiskAccessSettings() {
    changeState([](State& s) { s.fdaSettingsOpened = true; });
    if (Workspace* w = workspace()) (void)w->openURL(kFullDiskAccessURL);
}

SetupWizardVM::DiagnosticLine SetupWizardVM::diagnosticLine(const DiagnosticRow& row) {
    DiagnosticLine line;
    line.ok = row.versionMatches && row.hashMatches && row.isEnabled && !row.isUninstalling && !row.isAwaitingApproval;
    std::string installed = "not registered";
    if (row.installedShortVersion && row.installedBuildNumber && row.installedHashShort) {
        installed = *row.installedShortVersion + "/" + *row.installedBuildNumber + " \u00B7 " + *row.installedHashShort;
    }
    line.name = row.name;
    line.detail = "bundled " + row.bundledShortVersion + "/" + row.bundledBuildNumber + " \u00B7 " +
                  row.bundledHashShort + "   installed " + installed;
    line.status = row.statusText();
    return line;
}

// --- The wizard's diagnostics -------------------------------------------------

void SetupWizardVM::logStatusReport(std::function<void()> done) {
    std::weak_ptr<void> life = lifetime();
    auto write = [this, life, done = std::move(done)](std::string report) {
        if (!life.lock()) return;
        std::size_t start = 0;
        while (start < report.size()) {
            auto end = report.find('\n', start);
            if (end == std::string::npos) end = report.size();
            if (end > start) appLog().log(report.substr(start, end - start));
            start = end + 1;
        }
        done();
    };
    if (setup_.statusReport) return setup_.statusReport(std::move(write));
    SystemExtensionManager* manager = &extensionManager();
    answerFromWorker<std::string>(executor(), [manager] { return manager->statusReport(); }, std::move(write));
}

void SetupWizardVM::exportDiagnosticLogs() {
    appLog().log("exportDiagnosticLogs: entered");
    logStatusReport([this] {
        const auto path = appLog().path();
        appLog().log("exportDiagnosticLogs: sharing " + path.string());
        if (setup_.hasWindow && !setup_.hasWindow()) {
            appLog().log("exportDiagnosticLogs: no window/contentView for share sheet");
            return;
        }
        if (Workspace* w = workspace()) (void)w->shareFile(path);
    });
}

void SetupWizardVM::openLogFile() {
    appLog().log("openLogFile: entered");
    logStatusReport([this] {
        const auto path = appLog().path();
        appLog().log("openLogFile: opening " + path.string());
        if (Workspace* w = workspace()) (void)w->openFile(path);
    });
}

void SetupWizardVM::checkPendingSystemExtensionRemoval() {
    std::weak_ptr<void> life = lifetime();
    auto done = [this, life](std::optional<std::string> message) {
        if (!life.lock()) return;
        changeState([&](State& s) { s.pendingSystemExtensionRemoval = message; });
        if (message) appLog().log("pendingSystemExtensionRemoval: " + *message);
    };
    if (setup_.pendingRemovalMessage) return setup_.pendingRemovalMessage(std::move(done));
    SystemExtensionManager* manager = &extensionManager();
    answerFromWorker<std::optional<std::string>>(executor(), [manager] { return manager->pendingRemovalMessage(); },
                                                 std::move(done));
}

}  // namespace mirelane
