#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/OnboardingEvents.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "MirelanePlatform/AppProcesses.h"

namespace mirelane {

namespace {

using S = SetupStep;

bool installedAndCurrent(const std::optional<ManagedStateResponse>& reply) {
    return reply && reply->installed && reply->version_matches;
}

std::string htmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

struct SetupWizardVM::Impl : std::enable_shared_from_this<Impl> {
    AppState* appState = nullptr;
    AppLog* log = nullptr;
    HardwareInfo* hardware = nullptr;
    OnboardingSender onboarding;
    AppProcesses* processes = nullptr;
    std::function<void()> activateApp;
    std::shared_ptr<MainExecutor> executor;

    State state;
    std::vector<std::function<void()>> observers;
    std::vector<std::function<void()>> tickHandlers;
    std::shared_ptr<ExecutorTimer> timer;
    bool appeared = false;
    // The step last shown, to tell the step changes apart from list changes.
    std::optional<SetupStep> shownStep;
    // isPaired as last seen, so a change to true is told once.
    bool lastPaired = false;
    // Family DNS's health as last seen: a step that shows it is redrawn when
    // it changes (every status poll sets the field).
    bool lastFamilyDNSHealthy = true;

    DaemonClient& client() { return appState->daemonClient(); }

    const std::vector<SetupStep>& steps() const { return stepList(state.mdmAlreadyEnrolled, state.installMethod); }
    SetupStep currentStepValue() const {
        const auto& list = steps();
        if (state.currentStep < 0 || state.currentStep >= static_cast<std::int64_t>(list.size())) return S::welcome;
        return list[static_cast<std::size_t>(state.currentStep)];
    }

    void send(const std::string& event, const std::optional<std::string>& step, const nlohmann::json* properties) {
        if (onboarding) onboarding(event, step, properties);
        else sendOnboardingEvent(event, step, properties);
    }

    // After every change: the step-change event, then the widgets.
    void changed() {
        const SetupStep now = currentStepValue();
        if (appeared && shownStep != now) {
            shownStep = now;
            send("step_view", std::string(rawValue(now)), nullptr);
        }
        // A copy: an observer may add another.
        const auto current = observers;
        for (const auto& observer : current) observer();
    }

    void pairedMayHaveChanged() {
        const bool paired = appState->fields().isPaired;
        if (paired == lastPaired) return;
        lastPaired = paired;
        if (paired) send("pair_complete", std::string("pairing"), nullptr);
    }
};

SetupWizardVM::SetupWizardVM(Environment environment) : impl_(std::make_shared<Impl>()) {
    kid_ = {std::move(environment.listMacUsers), std::move(environment.runInBackground), environment.workspace,
            environment.console, environment.userDefaults};
    setup_.clock = environment.clock;
    setup_.appBundle = std::move(environment.appBundle);
    setup_.activateForSetup = std::move(environment.activateForSetup);
    setup_.recoverFilterBinding = std::move(environment.recoverFilterBinding);
    setup_.filterHeartbeatFresh = std::move(environment.filterHeartbeatFresh);
    setup_.extensionManager = environment.extensionManager;
    setup_.isExtensionEnabled = std::move(environment.isExtensionEnabled);
    setup_.esHeartbeatFresh = std::move(environment.esHeartbeatFresh);
    setup_.diagnosticRows = std::move(environment.diagnosticRows);
    setup_.statusReport = std::move(environment.statusReport);
    setup_.pendingRemovalMessage = std::move(environment.pendingRemovalMessage);
    setup_.hasWindow = std::move(environment.hasWindow);
    impl_->appState = environment.appState;
    impl_->log = environment.appLog ? environment.appLog : &AppLog::shared();
    impl_->hardware = environment.hardware;
    impl_->onboarding = std::move(environment.sendOnboardingEvent);
    impl_->processes = environment.processes;
    impl_->activateApp = std::move(environment.activateApp);
    impl_->executor = impl_->appState->daemonClient().executor();
    impl_->lastPaired = impl_->appState->fields().isPaired;
    impl_->lastFamilyDNSHealthy = impl_->appState->fields().isFamilyDNSHealthy;

    // The state outlives the wizard: its observer holds the wizard weakly.
    std::weak_ptr<Impl> weak = impl_;
    impl_->appState->addObserver([weak](AppState::Field field) {
        auto self = weak.lock();
        if (!self) return;
        if (field == AppState::Field::isPaired) self->pairedMayHaveChanged();
        if (field == AppState::Field::kidAccountUsername || field == AppState::Field::isPaired ||
            field == AppState::Field::pairedParents)
            self->changed();
        if (field == AppState::Field::isFamilyDNSHealthy) {
            const bool healthy = self->appState->fields().isFamilyDNSHealthy;
            if (healthy == self->lastFamilyDNSHealthy) return;
            self->lastFamilyDNSHealthy = healthy;
            self->changed();
        }
    });
    followApprovalPending();
}

SetupWizardVM::~SetupWizardVM() {
    if (impl_->timer) impl_->timer->cancel();
}

const SetupWizardVM::State& SetupWizardVM::state() const { return impl_->state; }
SetupWizardVM::State& SetupWizardVM::mutableState() { return impl_->state; }
void SetupWizardVM::notifyChanged() { impl_->changed(); }
std::weak_ptr<void> SetupWizardVM::lifetime() const { return impl_; }
AppState& SetupWizardVM::appState() const { return *impl_->appState; }
AppLog& SetupWizardVM::appLog() const { return *impl_->log; }

void SetupWizardVM::changeState(const std::function<void(State&)>& change) {
    change(impl_->state);
    impl_->changed();
}
HardwareInfo* SetupWizardVM::hardwareInfo() const { return impl_->hardware; }
void SetupWizardVM::sendStepEvent(const std::string& event, const std::string& step) {
    impl_->send(event, step, nullptr);
}
void SetupWizardVM::addObserver(std::function<void()> observer) { impl_->observers.push_back(std::move(observer)); }
void SetupWizardVM::onTick(std::function<void()> handler) { impl_->tickHandlers.push_back(std::move(handler)); }

const std::vector<SetupStep>& SetupWizardVM::steps() const { return impl_->steps(); }
SetupStep SetupWizardVM::currentStepValue() const { return impl_->currentStepValue(); }

bool SetupWizardVM::profileVerified() const { return installedAndCurrent(impl_->state.managedState); }

bool SetupWizardVM::setupMethodCanAdvance() const {
    const State& s = impl_->state;
    if (!s.installMethod) return false;
    if (*s.installMethod == InstallMethod::manual) return true;
    return !s.managedState || !s.managedState->other_mdm;
}

namespace {
const MacUser* firstUserNamed(const std::vector<MacUser>& users, const std::string& name) {
    for (const auto& user : users) {
        if (user.username == name) return &user;
    }
    return nullptr;
}
}  // namespace

bool SetupWizardVM::kidAccountAlreadyStandard() const {
    const auto kid = impl_->appState->fields().kidAccountUsername;
    if (!kid || kid->empty()) return false;
    const MacUser* user = firstUserNamed(impl_->state.macUsers, *kid);
    return user && !user->isAdmin;
}

bool SetupWizardVM::kidAccountCanAdvance() const {
    const State& s = impl_->state;
    if (s.conversionComplete) return false;
    if (kidAccountAlreadyStandard()) return true;
    if (!s.selectedUser) return false;
    const MacUser* user = firstUserNamed(s.macUsers, *s.selectedUser);
    return user && !user->isAdmin;
}

bool SetupWizardVM::nextBlocked() const {
    const State& s = impl_->state;
    // A step this computer has nothing for only says why.
    if (stepNote(currentStepValue())) return false;
    switch (currentStepValue()) {
    case S::networkExtensionSettings: return !(s.networkExtensionEnabled && s.filterEnabled);
    case S::appLaunchGuard: return !s.execwardenEnabled;
    case S::fullDiskAccess: return !s.fdaGranted;
    default: return false;
    }
}

std::optional<SetupWizardVM::ProgressHeader> SetupWizardVM::progressHeader() const {
    const SetupStep step = currentStepValue();
    if (step == S::welcome) return std::nullopt;
    const auto m = static_cast<std::int64_t>(steps().size()) - 1;
    const std::int64_t n = impl_->state.currentStep;
    ProgressHeader header;
    header.segments = m;
    header.filled = std::min(n, m);
    header.stepText = "Step " + std::to_string(n) + " of " + std::to_string(m);
    const auto note = stepNote(step);
    header.title = note ? note->title : std::string(title(step));
    return header;
}

SetupWizardVM::NextButton SetupWizardVM::nextButton() const {
    const State& s = impl_->state;
    const SetupStep step = currentStepValue();
    NextButton button;
    button.title = s.currentStep == static_cast<std::int64_t>(steps().size()) - 1 ? "Finish" : "Next";
    const bool noted = stepNote(step).has_value();
    if (s.isProcessing) button.enabled = false;
    else if (s.registrationInFlight) button.enabled = false;
    else if (noted) button.enabled = true;
    else if (step == S::setupMethod && !setupMethodCanAdvance()) button.enabled = false;
    else if (step == S::mdmProfileInstall && !profileVerified()) button.enabled = false;
    else if (step == S::kidAccount && !kidAccountCanAdvance()) button.enabled = false;
    else if (step == S::networkExtension && !s.networkExtensionDialogReady) button.enabled = false;
    else if (step == S::contentFilter && !(s.contentFilterSaveAccepted || s.filterEnabled)) button.enabled = false;
    else if (step == S::systemSetup && s.mdmFilterVerifyFailed) button.enabled = false;
    // A failed protection waits for Try again or Continue without it.
    else if (step == S::systemSetup && s.systemSetupFailure) button.enabled = false;
    else button.enabled = !nextBlocked();
    // The look follows only these two conditions: a button disabled by the
    // other rules stays prominent while greyed out.
    button.prominent = noted || (!nextBlocked() && !(step == S::mdmProfileInstall && !profileVerified()));
    return button;
}

bool SetupWizardVM::backVisible() const { return impl_->state.currentStep >= 1; }

bool SetupWizardVM::errorOffersLogs() const {
    const auto& error = impl_->state.errorMessage;
    return error && *error != kSelectStandardAccount;
}

bool SetupWizardVM::backEnabled() const {
    const State& s = impl_->state;
    if (currentStepValue() != S::systemSetup || !s.isProcessing) return true;
    return systemSetupCancellable();
}

std::vector<SetupWizardVM::Feature> SetupWizardVM::welcomeFeatures() {
    return {
        {"person.2.fill", "A separate parent account",
         "Your child's account becomes standard (non-admin); you get a new admin login."},
        {"checkmark.shield.fill", phrase(Phrase::featureProfileTitle), phrase(Phrase::featureProfileDetail)},
        {"iphone", phrase(Phrase::featurePairTitle),
         "Scan a QR code from the Mirelane app on your phone \u2014 that's where you'll manage rules."},
    };
}

std::vector<SetupWizardVM::ChoiceCard> SetupWizardVM::choiceCards() const {
    ChoiceCard quick{InstallMethod::mdm,
                     "checkmark.shield.fill",
                     "Quick Setup",
                     std::string("Recommended"),
                     {{phrase(Phrase::quickOneStepLabel), phrase(Phrase::quickOneStepText)},
                      {"Auto-updates", phrase(Phrase::quickUpdatesText)},
                      {"Best for", phrase(Phrase::quickBestFor)}},
                     impl_->state.installMethod == InstallMethod::mdm};
    ChoiceCard manual{InstallMethod::manual,
                      "hand.tap",
                      "Manual Setup",
                      std::nullopt,
                      {{phrase(Phrase::manualApprovalsLabel), phrase(Phrase::manualApprovalsText)},
                       {phrase(Phrase::manualUpdatesLabel), phrase(Phrase::manualUpdatesText)},
                       {"Best for", phrase(Phrase::manualBestFor)}},
                      impl_->state.installMethod == InstallMethod::manual};
    return {std::move(quick), std::move(manual)};
}

std::optional<SetupWizardVM::OtherMDMBanner> SetupWizardVM::otherMDMBanner() const {
    const auto& reply = impl_->state.managedState;
    if (!reply || !reply->other_mdm) return std::nullopt;
    OtherMDMBanner banner;
    banner.title = "This Mac is already enrolled with another MDM";
    banner.name = otherMDMDisplayName(*reply->other_mdm);
    banner.detailHTML = boldMarkupHTML(
        "Managed by **%@**. macOS allows only one MDM per Mac, so the Mirelane profile can't install here.",
        banner.name);
    return banner;
}

void SetupWizardVM::advance() {
    Impl& d = *impl_;
    State& s = d.state;
    s.errorMessage.reset();
    const SetupStep step = currentStepValue();
    switch (step) {
    case S::welcome:
        if (s.managedState) applyPreEnrolledAutoskip(*s.managedState);
        ++s.currentStep;
        break;
    case S::setupMethod: {
        if (s.installMethod == InstallMethod::mdm && installedAndCurrent(s.managedState)) {
            s.mdmProfileAlreadyInstalled = true;
        }
        const std::string method = s.installMethod ? std::string(rawValue(*s.installMethod)) : "unknown";
        const bool otherMDMPresent = s.managedState && s.managedState->other_mdm;
        d.client().appendOpLog("setup_method_chosen", {{"method", method}, {"other_mdm_present", otherMDMPresent}});
        const nlohmann::json properties{{"method", method},
                                        {"other_mdm_present", otherMDMPresent},
                                        {"already_enrolled", s.mdmAlreadyEnrolled},
                                        {"profile_already_installed", s.mdmProfileAlreadyInstalled}};
        d.send("method_chosen", std::string("setupMethod"), &properties);
        ++s.currentStep;
        break;
    }
    case S::kidAccount: {
        if (kidAccountAlreadyStandard()) {
            ++s.currentStep;
            break;
        }
        const MacUser* user = s.selectedUser ? firstUserNamed(s.macUsers, *s.selectedUser) : nullptr;
        if (user && !user->isAdmin) {
            registerKidAccount(*s.selectedUser);
        } else {
            s.errorMessage = kSelectStandardAccount;
        }
        break;
    }
    case S::systemSetup: {
        s.isProcessing = true;
        s.mdmFilterVerifyFailed = false;
        s.systemSetupCancelled = false;
        const bool mdm = s.installMethod == InstallMethod::mdm;
        d.log->log(std::string("systemSetup: starting system protection setup (mdm=") + (mdm ? "true" : "false") + ")");
        // The run goes on from the executor; Next stays disabled meanwhile.
        std::weak_ptr<Impl> weak = impl_;
        SetupWizardVM* self = this;
        d.executor->post([weak, self, mdm] {
            if (weak.lock()) self->runSystemSetup(mdm);
        });
        break;
    }
    case S::pairing: {
        // Nothing waits for the completion: a second press sends a second
        // request; success replaces the wizard through AppState.
        const bool mdm = s.installMethod == InstallMethod::mdm;
        AppState* appState = d.appState;
        d.executor->post([appState, mdm] { appState->completeSetup(mdm, std::nullopt); });
        break;
    }
    case S::mdmProfileInstall:
    case S::networkExtension:
    case S::contentFilter:
    case S::networkExtensionSettings:
    case S::appLaunchGuard:
    case S::fullDiskAccess:
    case S::browser: ++s.currentStep; break;
    }
    d.changed();
}

void SetupWizardVM::goBack() {
    if (!backEnabled()) return;
    if (systemSetupCancellable()) cancelSystemSetup();
    // The note of a stopped wait belongs to the step it was said on.
    impl_->state.systemSetupCancelled = false;
    --impl_->state.currentStep;
    impl_->changed();
}

void SetupWizardVM::selectInstallMethod(InstallMethod method) {
    impl_->state.installMethod = method;
    // Only the quick route waits for a policies profile.
    if (method != InstallMethod::mdm) impl_->state.systemSetupCancelled = false;
    impl_->changed();
}

void SetupWizardVM::setMacUsers(std::vector<MacUser> users) {
    impl_->state.macUsers = std::move(users);
    impl_->state.accountList = State::AccountList::read;
    impl_->changed();
}

void SetupWizardVM::selectMacUser(std::string username) {
    State& s = impl_->state;
    const MacUser* user = firstUserNamed(s.macUsers, username);
    s.selectedUser = std::move(username);
    if (user && !user->isAdmin) s.errorMessage.reset();
    impl_->changed();
}

void SetupWizardVM::onWizardAppear() {
    Impl& d = *impl_;
    std::weak_ptr<Impl> weak = impl_;
    SetupWizardVM* self = this;
    d.executor->post([weak, self] {
        if (!weak.lock()) return;
        self->checkPendingSystemExtensionRemoval();
        self->refreshManagedState();
    });
    d.appeared = true;
    d.shownStep = d.currentStepValue();
    d.send("wizard_start", std::string(rawValue(*d.shownStep)), nullptr);
    if (!d.timer) {
        d.timer = ExecutorTimer::every(d.executor, kTickInterval, [weak, self] {
            if (weak.lock()) self->tick();
        });
    }
}

void SetupWizardVM::onStepContentAppear(SetupStep step) {
    if (step != currentStepValue()) return;
    // Nothing to approve or install on this computer: no dialog to bring up.
    if (stepNote(step)) return;
    switch (step) {
    case S::networkExtension: networkExtensionAppeared(); return;
    case S::contentFilter: contentFilterAppeared(); return;
    case S::networkExtensionSettings: refreshFilterState(); return;
    case S::appLaunchGuard: appLaunchGuardAppeared(); return;
    case S::fullDiskAccess:
        refreshFullDiskAccessState();
        refreshDiagnosticRows();
        return;
    default: break;
    }
    if (step == S::mdmProfileInstall) {
        if (impl_->state.mdmProfileAlreadyInstalled) {
            confirmationPanelCheck();
        } else {
            // The install guide checks at once, then on every tick.
            std::weak_ptr<Impl> weak = impl_;
            SetupWizardVM* self = this;
            impl_->executor->post([weak, self] {
                if (weak.lock()) self->refreshManagedState();
            });
        }
        return;
    }
    if (step == S::setupMethod) {
        if (!impl_->state.installMethod) {
            impl_->state.installMethod = InstallMethod::mdm;
            impl_->changed();
        }
        std::weak_ptr<Impl> weak = impl_;
        SetupWizardVM* self = this;
        impl_->executor->post([weak, self] {
            if (weak.lock()) self->refreshManagedState();
        });
    }
}

void SetupWizardVM::tick() {
    Impl& d = *impl_;
    const bool installGuide = currentStepValue() == S::mdmProfileInstall && !d.state.mdmProfileAlreadyInstalled;
    if ((!d.state.mdmAlreadyEnrolled && currentStepValue() == S::welcome) || installGuide) {
        std::weak_ptr<Impl> weak = impl_;
        SetupWizardVM* self = this;
        d.executor->post([weak, self] {
            if (weak.lock()) self->refreshManagedState();
        });
    }
    // The live checks of the step shown.
    switch (currentStepValue()) {
    case S::contentFilter: {
        const bool fresh = filterHeartbeatFresh();
        if (fresh != d.state.filterEnabled) changeState([fresh](State& st) { st.filterEnabled = fresh; });
        break;
    }
    case S::networkExtensionSettings: refreshFilterState(); break;
    case S::appLaunchGuard: refreshAppLaunchGuardState(); break;
    case S::fullDiskAccess:
        refreshFullDiskAccessState();
        refreshDiagnosticRows();
        break;
    default: break;
    }
    const auto handlers = d.tickHandlers;
    for (const auto& handler : handlers) handler();
}

void SetupWizardVM::refreshManagedState() {
    Impl& d = *impl_;
    if (d.state.managedStateInFlight) return;
    // Set before the wait, so a second refresh meanwhile is dropped.
    d.state.managedStateInFlight = true;
    std::weak_ptr<Impl> weak = impl_;
    SetupWizardVM* self = this;
    d.client().fetchManagedState([weak, self](DaemonClient::Result<ManagedStateResponse> reply) {
        auto impl = weak.lock();
        if (!impl) return;
        if (!reply) {
            impl->log->log("installProfileStep: getManagedState failed: " + reply.error().localizedDescription());
            impl->state.managedStateInFlight = false;
            impl->changed();
            return;
        }
        const bool wasVerified = installedAndCurrent(impl->state.managedState);
        const bool nowVerified = reply->installed && reply->version_matches;
        impl->state.managedState = *reply;
        if (!wasVerified && nowVerified) self->closeSystemSettingsAndActivate();
        self->applyPreEnrolledAutoskip(*reply);
        impl->state.managedStateInFlight = false;
        impl->changed();
        // The confirmation panel follows the verification while it is shown.
        if (wasVerified != nowVerified && impl->currentStepValue() == S::mdmProfileInstall) self->confirmationPanelCheck();
    });
}

void SetupWizardVM::applyPreEnrolledAutoskip(const ManagedStateResponse& reply) {
    Impl& d = *impl_;
    State& s = d.state;
    if (s.mdmAlreadyEnrolled) return;
    if (currentStepValue() != S::welcome) return;
    if (!reply.installed || !reply.version_matches || reply.other_mdm) return;
    s.installMethod = InstallMethod::mdm;
    s.mdmProfileAlreadyInstalled = true;
    s.mdmAlreadyEnrolled = true;
    d.client().appendOpLog("setup_mdm_preenrolled_autoskip", {{"picker_skipped", true}});
    d.changed();
}

void SetupWizardVM::closeSystemSettingsAndActivate() {
    Impl& d = *impl_;
    if (d.processes) d.processes->terminateApp(kSystemSettingsBundleId);
    if (!d.activateApp) return;
    std::weak_ptr<Impl> weak = impl_;
    d.executor->postAfter(kActivateDelay, [weak] {
        if (auto self = weak.lock(); self && self->activateApp) self->activateApp();
    });
}

std::string SetupWizardVM::otherMDMDisplayName(const ManagedStateResponse::OtherMDMEnrollment& enrollment) {
    if (!enrollment.server_url || enrollment.server_url->empty()) return enrollment.profile_identifier;
    const std::string& url = *enrollment.server_url;
    std::string name = url;
    CURLU* parsed = curl_url();
    if (!parsed) return name;
    // Any scheme, and no default one: a text without a scheme is no URL here.
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* host = nullptr;
        if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) name = host;
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return name;
}

std::string SetupWizardVM::boldMarkupHTML(std::string_view fixed, std::string_view inserted) {
    std::string out;
    bool bold = false;
    std::size_t i = 0;
    while (i < fixed.size()) {
        if (fixed.compare(i, 2, "**") == 0) {
            out += bold ? "</b>" : "<b>";
            bold = !bold;
            i += 2;
        } else if (fixed.compare(i, 2, "%@") == 0) {
            out += htmlEscaped(inserted);
            i += 2;
        } else {
            const std::size_t next = std::min(fixed.find("**", i), fixed.find("%@", i));
            const std::size_t end = next == std::string_view::npos ? fixed.size() : next;
            out += htmlEscaped(fixed.substr(i, end - i));
            i = end;
        }
    }
    if (bold) out += "</b>";
    return out;
}

}  // namespace mirelane
