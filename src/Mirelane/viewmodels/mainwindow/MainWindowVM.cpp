#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"

#include <thread>

#include <uuid/uuid.h>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/BundleInfo.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/ExtensionProbes.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/MenuModel.h"
#include "Mirelane/viewmodels/ParentWording.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/viewmodels/dashboard/TodayPanels.h"
#include "Mirelane/viewmodels/mainwindow/PairedParents.h"
#include "MirelaneApple/api/DebugDisarmRequest.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/Workspace.h"
#include "MirelanePlatform/sim/SimServiceManager.h"

namespace mirelane {

namespace {

using F = AppState::Field;

// The protection layers in the order of the banner's text and of re-arming.
struct Layer {
    bool AppState::Fields::*flag;
    const char* name;
    const char* wireName;
};
constexpr Layer kLayers[] = {
    {&AppState::Fields::filterDebugDisarmed, "content filter", "filter"},
    {&AppState::Fields::esDebugDisarmed, "app-launch blocking", "es"},
    {&AppState::Fields::dnsDebugDisarmed, "family DNS", "dns"},
    {&AppState::Fields::chromePrefsDebugDisarmed, "Chrome managed prefs", "chromePrefs"},
};

bool isCancelled(const DaemonRequestError& error) {
    const DaemonClientError* client = error.clientError();
    const auto* http = client ? client->asHTTPError() : nullptr;
    return http && http->status == 401;
}

std::string newUUID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

UninstallStep makeStep(std::string label, bool ok, std::optional<std::string> detail = std::nullopt) {
    return UninstallStep{newUUID(), std::move(label), ok, std::move(detail)};
}

// What one removal has collected so far; its token lives here only.
struct UninstallRun {
    std::string token;
    std::vector<UninstallStep> steps;
    bool rebootRequired = false;
};

using DeactivationResults = std::vector<SystemExtensionManager::ExtensionDeactivationResult>;

bool isQueryUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

struct MainWindowVM::Impl : std::enable_shared_from_this<Impl> {
    Environment env;
    AppState* app = nullptr;
    AppLog* log = nullptr;
    UserDefaults* defaults = nullptr;
    State state;
    ApprovalStates approval;
    SystemExtensionManager::Published extensions;
    std::vector<std::function<void()>> observers;
    // What the reactions compare against: the last seen values.
    bool lastIsPaired = false;
    std::size_t lastParentCount = 0;
    std::optional<std::string> lastUninstallTrigger;
    std::optional<std::string> lastCheckTrigger;
    std::vector<UserDefaults::Observation> preferenceObservations;

    void notify() {
        const auto copy = observers;
        for (const auto& observer : copy) observer();
    }

    // Runs `work` on the executor if the window still exists.
    template <class Work>
    auto guarded(Work work) {
        std::weak_ptr<Impl> weak = shared_from_this();
        return [weak, work = std::move(work)](auto&&... args) {
            if (auto self = weak.lock()) work(*self, std::forward<decltype(args)>(args)...);
        };
    }

    void background(std::function<void()> work) {
        if (env.runInBackground) return env.runInBackground(std::move(work));
        std::thread(std::move(work)).detach();
    }

    void setShowPairing(bool show) {
        const bool was = state.showPairing;
        state.showPairing = show;
        // Closing the sheet forgets why and with what it was opened.
        if (was && !show) {
            state.forceShowQR = false;
            state.adminAuthToken.reset();
        }
    }

    void onAppState(F field) {
        const AppState::Fields f = app->fields();
        // A key popover closes when its parent is no longer listed.
        if (field == F::pairedParents && state.selectedParentKey && !listsParentKey(f.pairedParents, state.selectedParentKey)) {
            state.selectedParentKey.reset();
        }
        if (field == F::isPaired && f.isPaired != lastIsPaired) {
            lastIsPaired = f.isPaired;
            if (f.isPaired && !state.forceShowQR && state.showPairing) {
                setShowPairing(false);
            }
        } else if (field == F::pairedParents && f.pairedParents.size() != lastParentCount) {
            lastParentCount = f.pairedParents.size();
            if (state.forceShowQR && state.showPairing) {
                setShowPairing(false);
            }
        } else if (field == F::menubarUninstallTrigger && f.menubarUninstallTrigger != lastUninstallTrigger) {
            lastUninstallTrigger = f.menubarUninstallTrigger;
            if (f.menubarUninstallTrigger) {
                state.showUninstallConfirm = true;
            }
        } else if (field == F::menubarCheckUpdateTrigger && f.menubarCheckUpdateTrigger != lastCheckTrigger) {
            lastCheckTrigger = f.menubarCheckUpdateTrigger;
            if (f.menubarCheckUpdateTrigger) startUpdateCheck();
        }
        notify();
    }

    // ---- The removal ----

    void confirmUninstall() {
        if (state.uninstallInProgress) return;
        state.uninstallInProgress = true;
        app->update({F::uninstallActive}, [](AppState::Fields& f) { f.uninstallActive = true; });
        notify();
        app->daemonClient().acquireAdminAuth(
            phrase(Phrase::uninstallPrompt), false, guarded([](Impl& self, DaemonClient::Result<std::string> token) {
                if (!token) {
                    // A cancelled prompt ends silently; any other failure shows
                    // its own text, without the removal's prefix.
                    std::optional<std::string> text;
                    if (!isCancelled(token.error())) text = token.error().localizedDescription();
                    return self.endUninstall(std::move(text), nullptr);
                }
                auto run = std::make_shared<UninstallRun>();
                run->token = std::move(*token);
                self.removeFilterConfiguration(run);
            }));
    }

    void removeFilterConfiguration(std::shared_ptr<UninstallRun> run) {
        auto next = guarded([run](Impl& self, std::optional<std::string> error) {
            if (error) {
                run->steps.push_back(makeStep(kFilterFailedStep, false, std::move(error)));
            } else {
                run->steps.push_back(makeStep(kFilterDisabledStep, true));
            }
            self.deactivateExtensions(run);
        });
        if (env.disableFilter) return env.disableFilter(std::move(next));
        ContentFilterManager::shared().disable([next](std::expected<void, PlatformError> removed) {
            next(removed ? std::nullopt : std::optional<std::string>(removed.error().text));
        });
    }

    void deactivateExtensions(std::shared_ptr<UninstallRun> run) {
        std::function<DeactivationResults()> deactivate = env.deactivateExtensions;
        if (!deactivate) {
            SystemExtensionManager* manager = env.extensionManager;
            deactivate = [manager] {
                return (manager ? *manager : SystemExtensionManager::shared()).deactivateAll();
            };
        }
        auto next = guarded([run](Impl& self, DeactivationResults results) {
            for (const auto& result : results) {
                run->steps.push_back(deactivationStep(result));
                if (result.requiresReboot) run->rebootRequired = true;
            }
            self.removeWithDaemon(run);
        });
        std::shared_ptr<MainExecutor> executor = app->daemonClient().executor();
        background([deactivate = std::move(deactivate), next = std::move(next), executor] {
            DeactivationResults results = deactivate();
            executor->post([next, results = std::move(results)]() mutable { next(std::move(results)); });
        });
    }

    void removeWithDaemon(std::shared_ptr<UninstallRun> run) {
        SetupRequest request;
        request.action = SetupAction::uninstall;
        request.appBundlePath = env.appBundlePath ? env.appBundlePath() : BundleInfo::mainBundlePath().string();
        app->daemonClient().setup(
            request, run->token, guarded([run](Impl& self, DaemonClient::Result<SetupResponse> reply) {
                std::optional<std::string> error;
                if (!reply) {
                    error = reply.error().localizedDescription();
                } else {
                    run->steps.push_back(makeStep(kDaemonStep, true));
                    // A refusal is a failure even when the daemon gives no reason.
                    if (!reply->success) error = reply->error.value_or(kUnknownError);
                    if (auto note = bundleRemovalStep(reply->bundleRemovalNote)) run->steps.push_back(std::move(*note));
                }
                if (error) return self.endUninstall(kUninstallErrorPrefix + *error, run.get());
                self.state.uninstallInProgress = false;
                self.state.uninstallSummary = UninstallSummary{std::move(run->steps), run->rebootRequired};
                self.notify();
            }));
    }

    // The removal ended without a summary: with `error` an alert (the steps
    // done so far go to the log first, since the alert drops them), without
    // one silently. The app is no longer being removed either way.
    void endUninstall(std::optional<std::string> error, const UninstallRun* run) {
        if (error && run) {
            for (const UninstallStep& step : run->steps) {
                std::string line = "uninstall: " + step.label + " ok=" + (step.ok ? "true" : "false");
                if (step.detail) line += " \u2014 " + *step.detail;
                log->log(line);
            }
        }
        state.uninstallInProgress = false;
        state.uninstallError = std::move(error);
        app->update({F::uninstallActive}, [](AppState::Fields& f) { f.uninstallActive = false; });
        notify();
    }

    void startUpdateCheck() {
        if (state.isCheckingForUpdate) return;
        state.isCheckingForUpdate = true;
        state.updateCheckLabel.reset();
        notify();
        app->daemonClient().checkForUpdate(guarded([](Impl& self, DaemonClient::Result<DaemonStatus> status) {
            self.state.isCheckingForUpdate = false;
            if (!status) {
                const std::string description = status.error().localizedDescription();
                self.log->log("checkForUpdate: " + description);
                // The daemon could not make the check: its reason is for the log.
                const DaemonClientError* refused = status.error().clientError();
                const auto* http = refused ? refused->asHTTPError() : nullptr;
                self.state.updateCheckLabel = http && http->status == kUpdateCheckFailedStatus
                                                  ? std::string(kUpdateCheckFailed)
                                                  : parentWording(description).sentence;
            } else if (!status->availableUpdate) {
                self.state.updateCheckLabel = kLatestVersion;
            }
            // An update shows its banner; any other outcome its alert.
            self.notify();
        }));
    }

    void authorize(bool pairing) {
        app->daemonClient().acquireAdminAuth(
            pairing ? phrase(Phrase::pairingPrompt) : std::string(kDebugDisarmPrompt), !pairing,
            guarded([pairing](Impl& self, DaemonClient::Result<std::string> token) {
                if (!token) {
                    if (isCancelled(token.error())) return;
                    (pairing ? self.state.pairAuthError : self.state.debugDisarmError) =
                        token.error().localizedDescription();
                } else if (pairing) {
                    self.state.adminAuthToken = *token;
                    self.state.forceShowQR = true;
                    self.state.showPairing = true;
                } else {
                    self.state.adminAuthToken = *token;
                    self.state.showDebugDisarm = true;
                }
                self.notify();
            }));
    }

    // Posts the layers from `index` on with the token, sequentially; every
    // layer is posted whatever the earlier ones answered, so one failing
    // layer never keeps the others disarmed.
    static void rearmFrom(const std::shared_ptr<Impl>& self, std::size_t index, std::string token,
                          std::optional<std::string> firstFailure) {
        if (index == std::size(kLayers)) {
            if (firstFailure) {
                self->app->update({F::daemonError}, [text = *firstFailure](AppState::Fields& f) { f.daemonError = text; });
            }
            return;
        }
        auto body = wireJSONEncoder().encode(DebugDisarmRequest{kLayers[index].wireName, false});
        if (!body) {
            if (!firstFailure) firstFailure = body.error().description;
            return rearmFrom(self, index + 1, std::move(token), std::move(firstFailure));
        }
        std::weak_ptr<Impl> weak = self;
        self->app->daemonClient().request(
            "POST", "/debug-disarm", std::move(*body), token, 3,
            [weak, index, token, firstFailure](DaemonClient::Result<std::string> reply) mutable {
                auto me = weak.lock();
                if (!me) return;
                if (!reply) {
                    const std::string text = reply.error().localizedDescription();
                    me->log->log(std::string("rearmAllLayers: ") + kLayers[index].wireName + ": " + text);
                    if (!firstFailure) firstFailure = text;
                }
                rearmFrom(me, index + 1, std::move(token), std::move(firstFailure));
            });
    }
};

MainWindowVM::MainWindowVM(Environment environment) : impl_(std::make_shared<Impl>()) {
    Impl& m = *impl_;
    m.env = std::move(environment);
    m.app = m.env.appState;
    m.log = m.env.appLog ? m.env.appLog : &AppLog::shared();
    m.defaults = m.env.defaults ? m.env.defaults : &UserDefaults::standard();
    m.state.privacyMode = m.defaults->optionalBoolean(kPrivacyModeKey).value_or(true);
    m.state.showAdvanced = m.defaults->optionalBoolean(kShowAdvancedKey).value_or(false);
    const AppState::Fields f = m.app->fields();
    m.lastIsPaired = f.isPaired;
    m.lastParentCount = f.pairedParents.size();
    m.lastUninstallTrigger = f.menubarUninstallTrigger;
    m.lastCheckTrigger = f.menubarCheckUpdateTrigger;
    m.app->addObserver(m.guarded([](Impl& self, F field) { self.onAppState(field); }));
    // Any view may write the two settings: the window follows the stored value.
    for (const char* key : {kPrivacyModeKey, kShowAdvancedKey}) {
        std::weak_ptr<Impl> weak = impl_;
        auto executor = m.app->daemonClient().executor();
        m.preferenceObservations.push_back(m.defaults->observe(key, [weak, executor] {
            executor->post([weak] {
                auto self = weak.lock();
                if (!self) return;
                const bool privacy = self->defaults->optionalBoolean(kPrivacyModeKey).value_or(true);
                const bool advanced = self->defaults->optionalBoolean(kShowAdvancedKey).value_or(false);
                if (privacy == self->state.privacyMode && advanced == self->state.showAdvanced) return;
                self->state.privacyMode = privacy;
                self->state.showAdvanced = advanced;
                self->notify();
            });
        }));
    }
    if (SystemExtensionManager* manager = m.env.extensionManager) {
        std::weak_ptr<Impl> weak = impl_;
        m.app->daemonClient().executor()->post([weak, manager] {
            auto self = weak.lock();
            if (!self) return;
            self->approval = manager->published().approvalStates;
            self->extensions = manager->published();
            manager->observe([weak](const SystemExtensionManager::Published& published) {
                if (auto me = weak.lock()) {
                    if (me->extensions == published) return;
                    me->approval = published.approvalStates;
                    me->extensions = published;
                    me->notify();
                }
            });
            self->notify();
        });
    }
    details_ = std::make_unique<DetailsActions>(*this, m.env.details);
}

MainWindowVM::~MainWindowVM() = default;

const MainWindowVM::State& MainWindowVM::state() const { return impl_->state; }
AppState& MainWindowVM::appState() const { return *impl_->app; }
const MainWindowVM::Environment& MainWindowVM::environment() const { return impl_->env; }
const MainWindowVM::ApprovalStates& MainWindowVM::approvalStates() const { return impl_->approval; }
void MainWindowVM::addObserver(std::function<void()> observer) { impl_->observers.push_back(std::move(observer)); }

MainWindowVM::Column MainWindowVM::column(const AppState::Fields& f, const ApprovalStates& states, bool showAdvanced) {
    Column c;
    c.updateBanner = f.availableUpdate.has_value();
    c.offlineBanner = daemonOffline(f);
    c.parentsStrip = !f.pairedParents.empty();
    c.debugDisarmBanner = f.anyDebugDisarmed;
    c.sysexBanner = sysexBannerKind(states);
    c.details = showAdvanced;
    return c;
}

MainWindowVM::Column MainWindowVM::column() const {
    return column(impl_->app->fields(), impl_->approval, impl_->state.showAdvanced);
}

std::string MainWindowVM::headerTitle(const std::optional<std::string>& kidDisplayName, bool serviceDown) {
    if (kidDisplayName && !kidDisplayName->empty())
        return *kidDisplayName + (serviceDown ? " — Mirelane Inactive" : " — Mirelane");
    return serviceDown ? "Mirelane Inactive" : "Mirelane Active";
}

std::string MainWindowVM::connectionText(AppState::ConnectionStatus status) {
    switch (status) {
    case AppState::ConnectionStatus::connected: return "Connected to server";
    case AppState::ConnectionStatus::connecting: return "Connecting...";
    case AppState::ConnectionStatus::disconnected: return "Server not connected — rules enforced locally";
    }
    return "Connecting...";
}

bool MainWindowVM::daemonOffline(const AppState::Fields& f) {
    return !f.daemonReachable && f.daemonReachableAfterStartup == true;
}

MainWindowVM::Dot MainWindowVM::connectionDot(AppState::ConnectionStatus status, bool daemonOffline) {
    if (daemonOffline) return Dot::grey;
    switch (status) {
    case AppState::ConnectionStatus::connected: return Dot::green;
    case AppState::ConnectionStatus::connecting: return Dot::yellow;
    case AppState::ConnectionStatus::disconnected: return Dot::orange;
    }
    return Dot::yellow;
}

std::string MainWindowVM::trimmed(std::string_view text) {
    const char* blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

std::string MainWindowVM::headerSubtitle(std::string_view hostName, AppState::ConnectionStatus status,
                                         bool daemonOffline) {
    const std::string host = trimmed(hostName);
    const std::string connection =
        daemonOffline ? std::string("Background service offline — server status unknown") : connectionText(status);
    if (host.empty()) return connection;
    return host + " · " + connection;
}

std::string MainWindowVM::headerTitle() const { return headerTitle(impl_->app->kidDisplayName(), serviceDown()); }

bool MainWindowVM::serviceDown() const {
    const AppState::Fields f = impl_->app->fields();
    return daemonOffline(f) || TodayPanels::serviceDown(f.hasLoadedDaemonState, impl_->app->daemonClient().isConnected());
}

std::string MainWindowVM::headerSubtitle() const {
    const std::string host = impl_->env.hostName ? impl_->env.hostName() : std::string();
    const AppState::Fields f = impl_->app->fields();
    return headerSubtitle(host, f.connectionStatus, serviceDown());
}

std::string MainWindowVM::daemonRestartCommand() const {
    return impl_->env.services ? impl_->env.services->daemonRestartCommand()
                               : SimServiceManager().daemonRestartCommand();
}

std::string MainWindowVM::extensionDisplayName(const std::string& identifier) {
    if (identifier == kExecwardenIdentifier) return "App Launch Guard";
    if (identifier == kSiftwallIdentifier) return "Network Filter";
    return identifier;
}

std::optional<SysexBannerKind> MainWindowVM::sysexBannerKind(const ApprovalStates& states) {
    using S = ExtensionApprovalState;
    using K = SysexBannerKind::Case;
    const std::pair<S, K> passes[] = {{S::cancelled, K::cancelled},
                                      {S::pendingUpdate, K::pendingUpdate},
                                      {S::pendingFirstInstall, K::pendingFirstInstall}};
    for (const auto& [state, kind] : passes) {
        for (const auto& [identifier, current] : states) {
            if (current == state) return SysexBannerKind{kind, extensionDisplayName(identifier), identifier};
        }
    }
    return std::nullopt;
}

std::vector<std::string> MainWindowVM::disarmedLayerNames(const AppState::Fields& fields) {
    std::vector<std::string> names;
    for (const Layer& layer : kLayers) {
        if (fields.*layer.flag) names.emplace_back(layer.name);
    }
    return names;
}

bool MainWindowVM::daemonInstalled() const {
    return impl_->env.services ? impl_->env.services->isDaemonInstalled() : SimServiceManager().isDaemonInstalled();
}

MainWindowVM::Banner MainWindowVM::daemonOfflineBanner(const std::string& restartCommand, bool installed) {
    if (!installed)
        return {"exclamationmark.triangle.fill", Tint::orange, "Background service offline",
                "mirelaned isn't responding and isn't installed — your settings aren't being applied. Existing "
                "rules stay enforced. " + std::string(TodayPanels::kReinstallHint),
                std::nullopt, std::nullopt};
    return {"exclamationmark.triangle.fill", Tint::orange, "Background service offline",
            "mirelaned isn't responding — your settings aren't being applied. Existing rules stay enforced. Open "
            "Terminal and run:",
            std::nullopt, restartCommand};
}

MainWindowVM::Banner MainWindowVM::debugDisarmBanner(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return {"exclamationmark.triangle.fill", Tint::orange, "Debug disarm active",
            "Disarmed: " + joined + ". Re-arm when you're done debugging.", std::string("Re-arm all")};
}

MainWindowVM::Banner MainWindowVM::sysexBanner(const SysexBannerKind& kind) {
    switch (kind.kind) {
    case SysexBannerKind::Case::pendingUpdate:
        return {"touchid", Tint::blue, "Approve the Mirelane dialog",
                phrase(Phrase::extensionPendingUpdate, kind.name),
                std::nullopt};
    case SysexBannerKind::Case::pendingFirstInstall:
        return {"lock.shield.fill", Tint::blue, phrase(Phrase::extensionWaitingTitle),
                phrase(Phrase::extensionWaitingApproval, kind.name),
                extensionsAllowedInSettings() ? std::optional<std::string>("Open Settings") : std::nullopt};
    case SysexBannerKind::Case::cancelled:
        return {"exclamationmark.triangle.fill", Tint::orange, "Approval cancelled",
                "The Mirelane " + kind.name + " update was not authenticated. Tap Retry to bring the dialog back.",
                std::string("Retry")};
    }
    return {};
}

std::string MainWindowVM::extensionSettingsURL(std::string_view extensionPointIdentifier) {
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : extensionPointIdentifier) {
        if (isQueryUnreserved(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0xF];
        }
    }
    return std::string(kExtensionsSettingsURL) + "?extensionPointIdentifier=" + encoded;
}

std::vector<MainWindowVM::AlertContent> MainWindowVM::alerts() const {
    const State& s = impl_->state;
    std::vector<AlertContent> due;
    if (s.pairAuthError) due.push_back({Alert::pairing, "Couldn't open pairing", *s.pairAuthError});
    if (s.showUninstallConfirm)
        due.push_back({Alert::uninstallConfirm, phrase(Phrase::uninstallConfirmTitle),
                       phrase(Phrase::uninstallConfirmMessage)});
    if (s.uninstallError) due.push_back({Alert::uninstallError, "Couldn't remove Mirelane", *s.uninstallError});
    if (s.debugDisarmError) due.push_back({Alert::debugMenu, "Couldn't open debug menu", *s.debugDisarmError});
    if (auto error = impl_->app->fields().daemonError) due.push_back({Alert::daemonError, "Mirelane Error", *error});
    if (s.updateCheckLabel) due.push_back({Alert::updateCheck, kUpdateCheckTitle, *s.updateCheckLabel});
    return due;
}

void MainWindowVM::startPairing() {
    Impl& m = *impl_;
    if (!m.app->daemonClient().isConnected()) return;
    if (!m.app->fields().isSetupComplete) {
        m.state.showPairing = true;
        m.notify();
        return;
    }
    authorizePairing();
}

void MainWindowVM::authorizePairing() { impl_->authorize(true); }
void MainWindowVM::authorizeDebugDisarm() { impl_->authorize(false); }
void MainWindowVM::startUpdateCheck() { impl_->startUpdateCheck(); }

void MainWindowVM::rearmAllLayers() {
    Impl& m = *impl_;
    m.app->daemonClient().acquireAdminAuth(
        kRearmPrompt, true, m.guarded([](Impl& self, DaemonClient::Result<std::string> token) {
            if (!token) {
                if (isCancelled(token.error())) return;
                const std::string text = token.error().localizedDescription();
                self.app->update({F::daemonError}, [text](AppState::Fields& f) { f.daemonError = text; });
                return;
            }
            Impl::rearmFrom(self.shared_from_this(), 0, *token, std::nullopt);
        }));
}

void MainWindowVM::openExtensionApprovalSettings(const std::string& name) {
    std::string url;
    if (name == "App Launch Guard") {
        url = extensionSettingsURL("com.apple.system_extension.endpoint_security");
    } else if (name == "Network Filter") {
        url = extensionSettingsURL("com.apple.system_extension.network_extension");
    } else {
        url = kExtensionsSettingsURL;
    }
    if (!impl_->env.workspace) return impl_->log->log("openExtensionApprovalSettings: no workspace to open " + url);
    if (auto opened = impl_->env.workspace->openURL(url); !opened) {
        impl_->log->log("openExtensionApprovalSettings: " + opened.error());
    }
}

void MainWindowVM::retrySystemExtension(const std::string& identifier) {
    Impl& m = *impl_;
    if (m.env.retryExtension) return m.env.retryExtension(identifier);
    SystemExtensionManager* manager = m.env.extensionManager;
    if (!manager) return m.log->log("retrySystemExtension: no extension manager for " + identifier);
    // The outcome shows through the manager's approval states.
    m.background([manager, identifier] { (void)manager->retry(identifier); });
}

void MainWindowVM::openSupportPage() {
    if (!impl_->env.workspace) return impl_->log->log("MainView: no workspace to open the support page");
    if (auto opened = impl_->env.workspace->openURL(kSupportURL); !opened) {
        impl_->log->log("MainView: cannot open the support page: " + opened.error());
    }
}

UninstallStep MainWindowVM::deactivationStep(const SystemExtensionManager::ExtensionDeactivationResult& result) {
    const bool ok = !result.errorDescription && result.remaining == 0;
    return makeStep(result.name + " deactivation", ok, result.errorDescription.value_or(result.resultDescription));
}

std::optional<UninstallStep> MainWindowVM::bundleRemovalStep(const std::optional<std::string>& note) {
    if (!note) return std::nullopt;
    if (*note == "removed") return makeStep("Application bundle removed", true);
    if (note->starts_with("skipped:")) return makeStep("Application bundle removal skipped", false, note->substr(8));
    if (note->starts_with("failed:")) return makeStep("Application bundle removal failed", false, note->substr(7));
    return makeStep("Application bundle removal: " + *note, false);
}

std::string MainWindowVM::summarySubtitle(bool rebootRequired) {
    return rebootRequired ? phrase(Phrase::uninstallRestartSubtitle)
                          : "All protections have been disabled.";
}

std::string MainWindowVM::summaryClosingLine(bool rebootRequired) {
    return rebootRequired ? "Restart before reinstalling Mirelane." : "Mirelane has been fully removed.";
}

void MainWindowVM::confirmUninstall() { impl_->confirmUninstall(); }

void MainWindowVM::quitAfterUninstall() {
    Impl& m = *impl_;
    m.log->log(kQuitLine);
    m.state.uninstallSummary.reset();
    m.notify();
    // The app deletes nothing itself: the daemon removed the bundle.
    std::function<void()> terminate = m.env.terminate;
    if (!terminate) terminate = [log = m.log] { log->log("uninstall: no way to end the app"); };
    m.app->daemonClient().executor()->post(std::move(terminate));
}

void MainWindowVM::setShowPairing(bool show) {
    impl_->setShowPairing(show);
    impl_->notify();
}

void MainWindowVM::closeDebugDisarm() {
    impl_->state.showDebugDisarm = false;
    impl_->state.adminAuthToken.reset();
    impl_->notify();
}

void MainWindowVM::closeUninstallSummary() {
    impl_->state.uninstallSummary.reset();
    impl_->app->update({F::uninstallActive}, [](AppState::Fields& f) { f.uninstallActive = false; });
    impl_->notify();
}

void MainWindowVM::setShowUninstallConfirm(bool show) {
    impl_->state.showUninstallConfirm = show;
    impl_->notify();
}

void MainWindowVM::dismissAlert(Alert alert) {
    State& s = impl_->state;
    switch (alert) {
    case Alert::pairing: s.pairAuthError.reset(); break;
    case Alert::uninstallConfirm: s.showUninstallConfirm = false; break;
    case Alert::uninstallError: s.uninstallError.reset(); break;
    case Alert::debugMenu: s.debugDisarmError.reset(); break;
    case Alert::updateCheck: s.updateCheckLabel.reset(); break;
    case Alert::daemonError:
        impl_->app->update({F::daemonError}, [](AppState::Fields& f) { f.daemonError.reset(); });
        break;
    }
    impl_->notify();
}

void MainWindowVM::setShowAdvanced(bool value) {
    impl_->state.showAdvanced = value;
    if (auto saved = impl_->defaults->setBoolean(kShowAdvancedKey, value); !saved)
        impl_->log->log("details: " + saved.error());
    impl_->notify();
}

void MainWindowVM::setPrivacyMode(bool value) {
    impl_->state.privacyMode = value;
    if (auto saved = impl_->defaults->setBoolean(kPrivacyModeKey, value); !saved)
        impl_->log->log("details: " + saved.error());
    impl_->notify();
}

void MainWindowVM::setSelectedTab(std::int64_t tab) {
    impl_->state.selectedTab = tab;
    impl_->notify();
}

void MainWindowVM::setSelectedParentKey(std::optional<std::string> key) {
    impl_->state.selectedParentKey = std::move(key);
    impl_->notify();
}

void MainWindowVM::setApprovalStates(ApprovalStates states) {
    impl_->approval = std::move(states);
    impl_->extensions.approvalStates = impl_->approval;
    impl_->notify();
}

const SystemExtensionManager::Published& MainWindowVM::extensionPublished() const { return impl_->extensions; }

void MainWindowVM::setExtensionPublished(SystemExtensionManager::Published published) {
    impl_->approval = published.approvalStates;
    impl_->extensions = std::move(published);
    impl_->notify();
}

DetailsActions& MainWindowVM::details() { return *details_; }

void MainWindowVM::changeState(const std::function<void(State&)>& change) {
    change(impl_->state);
    impl_->notify();
}

}  // namespace mirelane
