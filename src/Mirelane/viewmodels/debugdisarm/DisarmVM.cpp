#include "Mirelane/viewmodels/debugdisarm/DisarmVM.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "MirelanePlatform/AppProcesses.h"
#include "MirelanePlatform/ServiceManager.h"
#include "MirelanePlatform/Workspace.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

using Field = AppState::Field;

bool showsField(Field field) {
    switch (field) {
        case Field::filterDebugDisarmed:
        case Field::esDebugDisarmed:
        case Field::dnsDebugDisarmed:
        case Field::chromePrefsDebugDisarmed:
        case Field::chromeRestartPending:
        case Field::anyDebugDisarmed:
        case Field::browserLockdownError:
        case Field::isFamilyDNSHealthy:
        case Field::daemonError: return true;
        default: return false;
    }
}

bool flagOf(const AppState::Fields& f, DisarmVM::Layer layer) {
    switch (layer) {
        case DisarmVM::Layer::filter: return f.filterDebugDisarmed;
        case DisarmVM::Layer::es: return f.esDebugDisarmed;
        case DisarmVM::Layer::dns: return f.dnsDebugDisarmed;
        case DisarmVM::Layer::chromePrefs: return f.chromePrefsDebugDisarmed;
    }
    return false;
}

// `failed` runs on the executor when the request failed.
void sendChange(AppState& state, const std::optional<std::string>& adminAuth, DisarmVM::Layer layer,
                bool disarmed, std::function<void()> failed = {}) {
    state.daemonClient().debugDisarm(DisarmVM::row(layer).layerName, disarmed, adminAuth,
                                     [&state, failed](DaemonClient::Result<SetupResponse> reply) {
                                         if (reply) return;
                                         std::string text = reply.error().localizedDescription();
                                         state.update({Field::daemonError},
                                                      [text](AppState::Fields& f) { f.daemonError = text; });
                                         if (failed) failed();
                                     });
}

}  // namespace

// The sheet's own fields live here; the work it starts holds this weakly, so
// a closed sheet's fields are simply gone.
struct DisarmVM::Shared {
    DisarmVM::Environment environment;
    std::shared_ptr<MainExecutor> executor;
    // Written and read on the executor only.
    bool mdmInstalled = false;
    bool showChromeRestartPrompt = false;
    // The value a moved switch asked for, until the state shows it or the
    // request failed: the switch shows it at once, as pending.
    std::map<Layer, bool> wanted;
    std::vector<std::function<void()>> observers;

    void changed() {
        const auto current = observers;
        for (const auto& observer : current) observer();
    }
    AppState& appState() const { return *environment.appState; }
};

const std::array<DisarmVM::Row, 4>& DisarmVM::rows() {
    // The filter's row names the platform's own filter.
    const auto table = [](PlatformKind kind) { return std::array<Row, 4>{{
        {Layer::filter, "Content filter (network)", phrase(Phrase::disarmFilterDetail, kind).data(), "filter"},
        {Layer::es, phrase(Phrase::disarmGuardTitle, kind).data(), phrase(Phrase::disarmGuardDetail, kind).data(), "es"},
        {Layer::dns, "Family DNS", phrase(Phrase::disarmDnsDetail, kind).data(), "dns"},
        {Layer::chromePrefs, "Chrome managed preferences", phrase(Phrase::disarmChromeDetail, kind).data(),
         "chromePrefs"},
    }}; };
    static const std::array<Row, 4> mac = table(PlatformKind::sim);
    static const std::array<Row, 4> onLinux = table(PlatformKind::linuxBackends);
    return wordingPlatform() == PlatformKind::linuxBackends ? onLinux : mac;
}

const DisarmVM::Row& DisarmVM::row(Layer layer) { return rows()[static_cast<std::size_t>(layer)]; }

DisarmVM::Badge DisarmVM::badge(bool disarmed, bool pending) {
    if (pending) return {"PENDING", Tint::orange};
    if (disarmed) return {"DISARMED", Tint::red};
    return {"PROTECTED", Tint::green};
}

DisarmVM::DisarmVM(Environment environment) : shared_(std::make_shared<Shared>()) {
    shared_->environment = std::move(environment);
    shared_->executor = shared_->appState().daemonClient().executor();
    std::weak_ptr<Shared> weak = shared_;
    // The state keeps its observers for its whole life; a closed sheet's one
    // finds nothing to tell.
    shared_->appState().addObserver([weak](Field field) {
        if (!showsField(field)) return;
        auto self = weak.lock();
        if (!self) return;
        const AppState::Fields f = self->appState().fields();
        std::erase_if(self->wanted, [&f](const auto& entry) { return flagOf(f, entry.first) == entry.second; });
        self->changed();
    });
}

DisarmVM::~DisarmVM() = default;

void DisarmVM::addObserver(std::function<void()> observer) { shared_->observers.push_back(std::move(observer)); }

bool DisarmVM::mdmInstalled() const { return shared_->mdmInstalled; }
bool DisarmVM::showChromeRestartPrompt() const { return shared_->showChromeRestartPrompt; }

bool DisarmVM::disarmed(Layer layer) const {
    const auto found = shared_->wanted.find(layer);
    return found != shared_->wanted.end() ? found->second : flagOf(shared_->appState().fields(), layer);
}
bool DisarmVM::pending(Layer layer) const { return shared_->wanted.contains(layer); }
bool DisarmVM::switchOn(Layer layer) const { return !disarmed(layer); }
std::string DisarmVM::tooltip(Layer layer) const { return disarmed(layer) ? kDisarmedTooltip : kArmedTooltip; }

// Armed is not on: Family DNS the daemon finds off (nothing could set it,
// or a service lost it) is shown off, whatever the switch says.
bool DisarmVM::armedButOff(Layer layer) const {
    return layer == Layer::dns && !disarmed(layer) && !pending(layer) && !shared_->appState().fields().isFamilyDNSHealthy;
}

DisarmVM::Badge DisarmVM::rowBadge(Layer layer) const {
    const auto f = shared_->appState().fields();
    if (armedButOff(layer)) return {"OFF", Tint::orange};
    return badge(disarmed(layer), pending(layer) || (layer == Layer::chromePrefs && f.chromeRestartPending));
}

std::optional<std::string> DisarmVM::note(Layer layer) const {
    if (armedButOff(layer)) return phrase(Phrase::familyDNSStaysOff);
    if (layer != Layer::chromePrefs || !shared_->appState().fields().chromeRestartPending) return std::nullopt;
    return std::string(kChromeNote);
}

std::optional<std::string> DisarmVM::lockdownError() const { return shared_->appState().fields().browserLockdownError; }
bool DisarmVM::rearmAllEnabled() const { return shared_->appState().fields().anyDebugDisarmed; }
std::optional<std::string> DisarmVM::errorAlert() const { return shared_->appState().fields().daemonError; }

DisarmVM::ProfileBox DisarmVM::profileBox() const {
    if (shared_->mdmInstalled) return {phrase(Phrase::disarmProfileInstalled), {"INSTALLED", Tint::orange}, true};
    return {kProfileAbsent, {"ABSENT", Tint::secondary}, false};
}

void DisarmVM::onAppear() {
    std::weak_ptr<Shared> weak = shared_;
    shared_->appState().daemonClient().fetchManagedState([weak](DaemonClient::Result<ManagedStateResponse> reply) {
        auto self = weak.lock();
        // A failed request leaves the profile shown as absent.
        if (!self || !reply || self->mdmInstalled == reply->installed) return;
        self->mdmInstalled = reply->installed;
        self->changed();
    });
}

void DisarmVM::recheckProfile() {
    if (shared_->mdmInstalled) {
        shared_->mdmInstalled = false;
        shared_->changed();
    }
    onAppear();
}

void DisarmVM::openProfilesSettings() {
    if (shared_->environment.workspace) (void)shared_->environment.workspace->openURL(kProfilesURL);
}

void DisarmVM::setLayer(Layer layer, bool disarmedValue) {
    if (disarmed(layer) == disarmedValue) return;
    // The switch shows the new value at once, as pending, until the next
    // status holds it; a failed request puts it back. The request needs only
    // the state and the token, so it runs even when the sheet closes first.
    shared_->wanted[layer] = disarmedValue;
    shared_->changed();
    AppState* state = shared_->environment.appState;
    std::weak_ptr<Shared> weak = shared_;
    shared_->executor->post([state, token = shared_->environment.adminAuth, layer, disarmedValue, weak] {
        sendChange(*state, token, layer, disarmedValue, [weak, layer, disarmedValue] {
            auto self = weak.lock();
            if (!self) return;
            const auto found = self->wanted.find(layer);
            if (found == self->wanted.end() || found->second != disarmedValue) return;
            self->wanted.erase(found);
            self->changed();
        });
    });
    if (layer != Layer::chromePrefs) return;
    shared_->executor->postAfter(kChromePromptCheck, [weak] {
        auto self = weak.lock();
        if (!self || !self->appState().fields().chromeRestartPending) return;
        self->showChromeRestartPrompt = true;
        self->changed();
    });
}

void DisarmVM::postDisarm(Layer layer, bool disarmedValue) {
    sendChange(shared_->appState(), shared_->environment.adminAuth, layer, disarmedValue);
}

void DisarmVM::rearmAll() {
    for (const Row& each : rows()) setLayer(each.layer, false);
}

void DisarmVM::dismissError() {
    shared_->appState().update({Field::daemonError}, [](AppState::Fields& f) { f.daemonError.reset(); });
}

void DisarmVM::dismissChromePrompt() {
    if (!shared_->showChromeRestartPrompt) return;
    shared_->showChromeRestartPrompt = false;
    shared_->changed();
}

void DisarmVM::restartChrome() {
    dismissChromePrompt();
    const Environment environment = shared_->environment;
    const std::shared_ptr<MainExecutor> executor = shared_->executor;
    // Failures of these steps (Chrome not running, not installed) are not
    // reported: the flag is cleared anyway, and the daemon's next status
    // sets it again while it still considers a restart pending.
    if (environment.processes) environment.processes->terminateApp(kChromeBundleId);
    executor->postAfter(kForceTerminateDelay, [environment, executor] {
        if (environment.processes) environment.processes->forceTerminateApp(kChromeBundleId);
        executor->postAfter(kReopenDelay, [environment] {
            if (environment.services) {
                (void)environment.services->openAppAsUser(environment.uid, Paths::under(kChromeApp).string());
            }
            environment.appState->update({Field::chromeRestartPending},
                                         [](AppState::Fields& f) { f.chromeRestartPending = false; });
        });
    });
}

}  // namespace mirelane
