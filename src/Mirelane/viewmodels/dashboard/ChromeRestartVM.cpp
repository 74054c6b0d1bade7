#include "Mirelane/viewmodels/dashboard/ChromeRestartVM.h"

#include <algorithm>
#include <csignal>
#include <set>
#include <vector>

#include "Mirelane/core/AppState.h"
#include "Mirelane/core/MainExecutor.h"
#include "MirelanePlatform/AppProcesses.h"
#include "MirelanePlatform/ServiceManager.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

// One restart: the handles taken at the polite quit, kept for the forced one.
struct Restart {
    ChromeRestartVM::Environment environment;
    std::vector<std::unique_ptr<ProcessHandle>> asked;
};

// Chrome's main processes: those of its pids whose parent is not itself one
// of them (helpers are started by the browser and end with it).
std::vector<pid_t> mainProcesses(AppProcesses& processes) {
    const std::vector<pid_t> pids = processes.pidsForBundleId(ChromeRestartVM::kBundleId);
    if (pids.size() < 2) return pids;
    const std::set<pid_t> all(pids.begin(), pids.end());
    std::set<pid_t> helpers;
    for (const auto& info : processes.list()) {
        if (all.contains(info.pid) && all.contains(info.ppid)) helpers.insert(info.pid);
    }
    std::vector<pid_t> mains;
    std::ranges::copy_if(pids, std::back_inserter(mains), [&](pid_t pid) { return !helpers.contains(pid); });
    return mains;
}

}  // namespace

ChromeRestartVM::ChromeRestartVM(Environment environment) : environment_(environment) {}

void ChromeRestartVM::changed() {
    const auto copy = observers_;
    for (const auto& observer : copy) observer();
}

void ChromeRestartVM::dismiss() {
    environment_.appState->update({AppState::Field::chromeRestartPending},
                                  [](AppState::Fields& f) { f.chromeRestartPending = false; });
}

void ChromeRestartVM::askToRestart() {
    showConfirm_ = true;
    changed();
}

void ChromeRestartVM::closeConfirm() {
    showConfirm_ = false;
    changed();
}

void ChromeRestartVM::restartChrome() {
    closeConfirm();
    restart(environment_);
}

void ChromeRestartVM::addObserver(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

void ChromeRestartVM::restart(const Environment& environment) {
    auto run = std::make_shared<Restart>();
    run->environment = environment;
    // No step reports a failure: Chrome not running or not installed leaves
    // nothing to quit or open, and the flag is cleared anyway until the
    // daemon's next status says otherwise.
    if (AppProcesses* processes = environment.processes) {
        for (pid_t pid : mainProcesses(*processes)) {
            auto handle = processes->open(pid);
            if (!handle) continue;
            handle->signal(SIGTERM);
            run->asked.push_back(std::move(handle));
        }
    }
    const std::shared_ptr<MainExecutor> executor = environment.appState->daemonClient().executor();
    executor->postAfter(kForceQuitDelay, [run, executor] {
        for (const auto& handle : run->asked) {
            if (handle->isAlive()) handle->signal(SIGKILL);
        }
        run->asked.clear();
        executor->postAfter(kReopenDelay, [run] {
            if (ServiceManager* services = run->environment.services) {
                (void)services->openAppAsUser(run->environment.uid, Paths::under(kAppPath).string());
            }
            run->environment.appState->update({AppState::Field::chromeRestartPending},
                                              [](AppState::Fields& f) { f.chromeRestartPending = false; });
        });
    });
}

}  // namespace mirelane
