#include "Mirelane/viewmodels/dashboard/ParentSummaryVM.h"

#include <unistd.h>

#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/MainExecutor.h"
#include "Mirelane/viewmodels/dashboard/ChromeRestartVM.h"
#include "Mirelane/viewmodels/dashboard/CompetitionModeVM.h"
#include "MirelanePlatform/ServiceManager.h"
#include "MirelanePlatform/sim/SimServiceManager.h"

namespace mirelane {

struct ParentSummaryVM::Impl : std::enable_shared_from_this<Impl> {
    AppState* app = nullptr;
    ContentFilterManager* filter = nullptr;
    Environment environment;
    State state;
    bool started = false;
    std::shared_ptr<MainExecutor::Scheduled> nextLoad;
    std::vector<std::function<void()>> observers;
    std::unique_ptr<CompetitionModeVM> competition;
    std::unique_ptr<ChromeRestartVM> chromeRestart;

    void notify() {
        const auto copy = observers;
        for (const auto& observer : copy) observer();
    }

    // One turn of the loop: load, then wait 5 s and go again. A turn that
    // ends after the page is gone stops there.
    void load() {
        std::weak_ptr<Impl> weak = weak_from_this();
        filter->refresh([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->nextLoad = self->filter->executor()->postAfter(kFilterRefreshInterval, [weak] {
                if (auto me = weak.lock()) me->load();
            });
        });
    }
};

ParentSummaryVM::ParentSummaryVM(Environment environment) : impl_(std::make_shared<Impl>()) {
    impl_->environment = environment;
    impl_->app = environment.appState;
    impl_->filter = environment.contentFilter ? environment.contentFilter : &ContentFilterManager::shared();
    impl_->competition = std::make_unique<CompetitionModeVM>(
        CompetitionModeVM::Environment{environment.appState, environment.clock, std::string()});
    impl_->chromeRestart = std::make_unique<ChromeRestartVM>(
        ChromeRestartVM::Environment{environment.appState, environment.processes, environment.services, ::getuid()});
    std::weak_ptr<Impl> weak = impl_;
    impl_->app->addObserver([weak](AppState::Field) {
        if (auto self = weak.lock()) self->notify();
    });
    impl_->filter->observe([weak](bool) {
        if (auto self = weak.lock()) self->notify();
    });
}

ParentSummaryVM::~ParentSummaryVM() {
    if (impl_->nextLoad) impl_->nextLoad->cancel();
}

const ParentSummaryVM::State& ParentSummaryVM::state() const { return impl_->state; }
AppState& ParentSummaryVM::appState() const { return *impl_->app; }
CompetitionModeVM& ParentSummaryVM::competition() const { return *impl_->competition; }
ChromeRestartVM& ParentSummaryVM::chromeRestart() const { return *impl_->chromeRestart; }
bool ParentSummaryVM::filterEnabled() const { return impl_->filter->isEnabled(); }
void ParentSummaryVM::addObserver(std::function<void()> observer) { impl_->observers.push_back(std::move(observer)); }

std::vector<ParentSummaryVM::Section> ParentSummaryVM::sections(bool competitionMode, bool chromeRestartPending) {
    std::vector<Section> items;
    if (!competitionMode) items.push_back(Section::healthHeader);
    items.push_back(Section::screenTimeRow);
    if (chromeRestartPending) items.push_back(Section::chromeBanner);
    items.push_back(Section::competitionCard);
    if (!competitionMode) {
        items.push_back(Section::panels);
        items.push_back(Section::rulesRow);
    }
    return items;
}

std::vector<ParentSummaryVM::Section> ParentSummaryVM::sections() const {
    const AppState::Fields f = impl_->app->fields();
    return sections(f.competitionMode, f.chromeRestartPending);
}

std::string ParentSummaryVM::minutesText(std::int64_t minutes) {
    if (minutes <= 59) return std::to_string(minutes) + " min";
    const std::int64_t hours = minutes / 60;
    const std::int64_t rest = minutes % 60;
    if (rest == 0) return std::to_string(hours) + " h";
    return std::to_string(hours) + " h " + std::to_string(rest) + " m";
}

TodayPanels::Health ParentSummaryVM::health() const {
    const AppState::Fields f = impl_->app->fields();
    EventReader& reader = impl_->app->eventReader();
    TodayPanels::HealthInputs in;
    in.hasLoadedDaemonState = f.hasLoadedDaemonState;
    in.daemonConnected = impl_->app->daemonClient().isConnected();
    in.isBrowserLockedDown = f.isBrowserLockedDown;
    in.isAppLaunchBlockingActive = f.isAppLaunchBlockingActive;
    in.isFamilyDNSHealthy = f.isFamilyDNSHealthy;
    in.contentFilterEnabled = impl_->filter->isEnabled();
    if (impl_->environment.approvalStates) in.approvalStates = impl_->environment.approvalStates();
    in.eventsLoaded = reader.hasLoadedOnce();
    in.totalBlocks = reader.totalBlocks();
    ServiceManager* services = impl_->environment.services;
    in.daemonInstalled = [services] {
        return services ? services->isDaemonInstalled() : SimServiceManager().isDaemonInstalled();
    };
    in.restartCommand = services ? services->daemonRestartCommand() : SimServiceManager().daemonRestartCommand();
    return TodayPanels::computeHealth(in);
}

TodayPanels::TopBlocks ParentSummaryVM::topBlocks(int appLimit, int siteLimit) const {
    const AppState::Fields f = impl_->app->fields();
    return TodayPanels::topBlocks(impl_->app->eventReader().recentEvents(), f.effectiveBlockedDomains, appLimit,
                                  siteLimit);
}

const AppNames* ParentSummaryVM::appNames() const { return impl_->environment.appNames; }

void ParentSummaryVM::clearEvents() {
    impl_->app->eventReader().clear();
    // The reader empties itself on the executor; the page redraws after it.
    std::weak_ptr<Impl> weak = impl_;
    impl_->filter->executor()->post([weak] {
        if (auto self = weak.lock()) self->notify();
    });
}

void ParentSummaryVM::start() {
    if (impl_->started) return;
    impl_->started = true;
    impl_->load();
}

void ParentSummaryVM::setShowRules(bool show) {
    impl_->state.showRules = show;
    impl_->notify();
}

}  // namespace mirelane
