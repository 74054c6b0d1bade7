#include "Mirelane/core/AppState.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/MainExecutor.h"
#include "Mirelane/core/SystemExtensionManager.h"
#include "MirelaneApple/api/SetupResponse.h"
#include "MirelanePlatform/base/Dispatch.h"

namespace mirelane {

using Field = AppState::Field;

struct AppState::State {
    DaemonClient* client = nullptr;
    std::shared_ptr<MainExecutor> executor;
    AppLog* appLog = nullptr;
    std::function<std::vector<MacUser>()> listUsers;
    std::function<void(std::function<void()>)> runInBackground;
    std::function<void(std::function<void()>)> updateSystemExtensions;
    std::unique_ptr<EventReader> reader;
    bool didRefreshSystemExtensionsOnLaunch = false;  // executor only; never reset

    mutable std::mutex mutex;
    Fields fields;                                     // guarded by mutex; written on the executor
    std::vector<std::shared_ptr<Observer>> observers;  // guarded by mutex

    // Writes under the lock, then tells the observers of every field named.
    template <class Change>
    void write(const std::vector<Field>& changed, Change&& change) {
        std::vector<std::shared_ptr<Observer>> toTell;
        {
            std::lock_guard lock(mutex);
            change(fields);
            toTell = observers;
        }
        for (Field field : changed) {
            for (const auto& observer : toTell) (*observer)(field);
        }
    }
    Fields copy() const {
        std::lock_guard lock(mutex);
        return fields;
    }

    void apply(const std::shared_ptr<State>& self, const DaemonStatus& status);
    static void pollForDaemon(const std::shared_ptr<State>& self, std::size_t attempt, std::function<void()> done);
    bool adoptWaitOutcome(const std::shared_ptr<State>& self);
    void startSystemExtensionLaunchRefresh(const std::shared_ptr<State>& self);
    static void waitForPhaseBPolicies(const std::shared_ptr<State>& self, std::chrono::seconds timeout,
                                      std::function<void()> done);
    void resolveKidFullName(const std::shared_ptr<State>& self, const std::string& username);
};

AppState::ConnectionStatus AppState::connectionStatusFrom(std::string_view text) {
    if (text == "connected") return ConnectionStatus::connected;
    if (text == "connecting") return ConnectionStatus::connecting;
    return ConnectionStatus::disconnected;
}

AppState::AppState(DaemonClient& client, Environment environment) : state_(std::make_shared<State>()) {
    state_->client = &client;
    state_->executor = client.executor();
    state_->appLog = environment.appLog ? environment.appLog : &AppLog::shared();
    state_->listUsers = environment.listUsers ? std::move(environment.listUsers) : [] { return enumerateMacUsers(); };
    state_->runInBackground = environment.runInBackground
                                  ? std::move(environment.runInBackground)
                                  : [](std::function<void()> work) { Dispatcher::shared().post(std::move(work)); };
    state_->updateSystemExtensions =
        environment.updateSystemExtensions
            ? std::move(environment.updateSystemExtensions)
            : [](std::function<void()> done) {
                  SystemExtensionManager::shared().startUpdateExtensionsOnLaunch(std::move(done));
              };
    state_->reader = environment.eventCacheFolder.empty()
                         ? std::make_unique<EventReader>(client)
                         : std::make_unique<EventReader>(client, environment.eventCacheFolder);

    // The five forwardings. Set up on the executor, where the client
    // publishes, so that the current values go first and no change slips
    // between them and the subscription. Each delivery is a further hop onto
    // the executor, holding the state weakly.
    std::weak_ptr<State> weak = state_;
    AppLog* log = state_->appLog;
    auto executor = state_->executor;
    DaemonClient* source = &client;
    // The last connection value delivered: repeats are dropped, and the line
    // is logged even once the state has gone.
    auto lastConnected = std::make_shared<std::optional<bool>>();
    auto deliver = [weak, log, executor, lastConnected, source](DaemonClient::Field field) {
        switch (field) {
        case DaemonClient::Field::status: {
            auto status = source->status();
            if (!status) return;
            executor->post([weak, status = std::move(*status)] {
                if (auto self = weak.lock()) self->apply(self, status);
            });
            return;
        }
        case DaemonClient::Field::screenTimeMinutes:
            executor->post([weak, value = source->screenTimeMinutes()] {
                if (auto self = weak.lock()) self->write({Field::screenTimeMinutes}, [&](Fields& f) { f.screenTimeMinutes = value; });
            });
            return;
        case DaemonClient::Field::topApps:
            executor->post([weak, value = source->topApps()] {
                if (auto self = weak.lock()) self->write({Field::topApps}, [&](Fields& f) { f.topApps = value; });
            });
            return;
        case DaemonClient::Field::rules:
            executor->post([weak, value = source->rules()] {
                if (auto self = weak.lock()) self->write({Field::rules}, [&](Fields& f) { f.rules = value; });
            });
            return;
        case DaemonClient::Field::isConnected:
            executor->post([weak, log, lastConnected, value = source->isConnected()] {
                if (*lastConnected == value) return;
                *lastConnected = value;
                log->log(std::string("AppState: daemonReachable -> ") + (value ? "true" : "false"));
                if (auto self = weak.lock()) self->write({Field::daemonReachable}, [&](Fields& f) { f.daemonReachable = value; });
            });
            return;
        }
    };
    executor->post([source, deliver] {
        for (auto field : {DaemonClient::Field::status, DaemonClient::Field::screenTimeMinutes,
                           DaemonClient::Field::topApps, DaemonClient::Field::rules, DaemonClient::Field::isConnected}) {
            deliver(field);
        }
        source->addObserver(deliver);
    });
}

AppState::AppState(DaemonClient& client) : AppState(client, Environment{}) {}

AppState::~AppState() = default;

DaemonClient& AppState::daemonClient() { return *state_->client; }
EventReader& AppState::eventReader() { return *state_->reader; }
AppState::Fields AppState::fields() const { return state_->copy(); }

void AppState::addObserver(Observer observer) {
    std::lock_guard lock(state_->mutex);
    state_->observers.push_back(std::make_shared<Observer>(std::move(observer)));
}

void AppState::update(std::vector<Field> changed, std::function<void(Fields&)> change) {
    std::weak_ptr<State> weak = state_;
    state_->executor->post([weak, changed = std::move(changed), change = std::move(change)] {
        if (auto self = weak.lock()) self->write(changed, change);
    });
}

void AppState::apply(const DaemonStatus& status) { state_->apply(state_, status); }

void AppState::State::apply(const std::shared_ptr<State>& self, const DaemonStatus& status) {
    std::vector<Field> changed;
    std::optional<std::string> lookUp;
    {
        std::lock_guard lock(mutex);
        Fields& f = fields;
        if (status.isSetupComplete || status.connectionStatus == "connected") {
            f.isSetupComplete = status.isSetupComplete;
            f.daemonReachableAfterStartup = true;
            changed.insert(changed.end(), {Field::isSetupComplete, Field::daemonReachableAfterStartup});
        }
        f.hasLoadedDaemonState = true;
        f.isPaired = status.isPaired;
        f.pairedParents.clear();
        for (const auto& parent : status.pairedParents) {
            f.pairedParents.push_back({parent.publicKeyBase64, parent.displayName, parent.avatarEmoji});
        }
        changed.insert(changed.end(), {Field::hasLoadedDaemonState, Field::isPaired, Field::pairedParents,
                                       Field::kidAccountUsername});

        // The kid's identity: the daemon's name when it has one; else the
        // account's full name, looked up when the account is new or no name
        // is known.
        const auto previous = f.kidAccountUsername;
        f.kidAccountUsername = status.kidAccountUsername;
        if (status.kidName && !status.kidName->empty()) {
            f.kidName = status.kidName;
            changed.push_back(Field::kidName);
        } else if (!f.kidAccountUsername) {
            f.kidName.reset();
            changed.push_back(Field::kidName);
        } else if (!(previous && *previous == *f.kidAccountUsername && f.kidName)) {
            lookUp = *f.kidAccountUsername;
        }

        f.isBrowserLockedDown = status.isBrowserLockedDown;
        f.isAppLaunchBlockingActive = status.isAppLaunchBlockingActive;
        f.isESPermissionGranted = status.isESPermissionGranted;
        f.isESProcessRunning = status.isESProcessRunning;
        f.isFamilyDNSHealthy = status.isFamilyDNSHealthy;
        f.competitionMode = status.competitionMode;
        f.competitionModeExpiresAt = status.competitionModeExpiresAt;
        f.filterDebugDisarmed = status.filterDebugDisarmed;
        f.esDebugDisarmed = status.esDebugDisarmed;
        f.dnsDebugDisarmed = status.dnsDebugDisarmed;
        f.chromePrefsDebugDisarmed = status.chromePrefsDebugDisarmed;
        f.chromeRestartPending = status.chromeRestartPending;
        f.anyDebugDisarmed = status.anyDebugDisarmed;
        f.buildCommit = status.buildCommit;
        f.buildTimestamp = status.buildTimestamp;
        f.availableUpdate = status.availableUpdate;
        f.logIdPublic = status.logIdPublic.value_or("");
        f.effectiveBlockedDomains = status.effectiveBlockedDomains;
        f.connectionStatus = connectionStatusFrom(status.connectionStatus);
        changed.insert(changed.end(),
                       {Field::isBrowserLockedDown, Field::isAppLaunchBlockingActive, Field::isESPermissionGranted,
                        Field::isESProcessRunning, Field::isFamilyDNSHealthy, Field::competitionMode,
                        Field::competitionModeExpiresAt, Field::filterDebugDisarmed, Field::esDebugDisarmed,
                        Field::dnsDebugDisarmed, Field::chromePrefsDebugDisarmed, Field::chromeRestartPending,
                        Field::anyDebugDisarmed, Field::buildCommit, Field::buildTimestamp, Field::availableUpdate,
                        Field::logIdPublic, Field::effectiveBlockedDomains, Field::connectionStatus});
        if (status.publicKeyBase64 && !status.publicKeyBase64->empty()) {
            f.devicePublicKeyBase64 = status.publicKeyBase64;
            changed.push_back(Field::devicePublicKeyBase64);
        }
    }
    write(changed, [](Fields&) {});
    if (lookUp) resolveKidFullName(self, *lookUp);
    if (status.isSetupComplete) startSystemExtensionLaunchRefresh(self);
}

void AppState::State::resolveKidFullName(const std::shared_ptr<State>& self, const std::string& username) {
    std::weak_ptr<State> weak = self;
    runInBackground([weak, username, listUsers = listUsers, executor = executor] {
        std::string fullName;
        for (const auto& user : listUsers()) {
            if (user.username == username) {
                fullName = user.fullName;
                break;
            }
        }
        if (fullName.empty()) return;
        executor->post([weak, username, fullName] {
            auto self = weak.lock();
            if (!self) return;
            bool wrote = false;
            {
                std::lock_guard lock(self->mutex);
                Fields& f = self->fields;
                // The account may have changed, or a name arrived meanwhile.
                if (f.kidAccountUsername == username && (!f.kidName || f.kidName->empty())) {
                    f.kidName = fullName;
                    wrote = true;
                }
            }
            if (wrote) self->write({Field::kidName}, [](Fields&) {});
        });
    });
}

std::optional<std::string> AppState::kidDisplayName() const {
    const Fields f = state_->copy();
    if (f.kidName && !f.kidName->empty()) return f.kidName;
    if (f.kidAccountUsername && !f.kidAccountUsername->empty()) return f.kidAccountUsername;
    return std::nullopt;
}

void AppState::completeSetup(bool mdm, std::optional<std::string> adminAuth, std::function<void()> done) {
    SetupRequest request;
    request.action = SetupAction::completeSetup;
    request.mdm = mdm;
    std::weak_ptr<State> weak = state_;
    state_->client->setup(
        request, std::move(adminAuth),
        [weak, done = std::move(done)](DaemonClient::Result<SetupResponse> reply) {
            if (auto self = weak.lock()) {
                if (reply && reply->success) {
                    self->write({Field::isSetupComplete}, [](Fields& f) { f.isSetupComplete = true; });
                } else {
                    std::string text = reply ? reply->error.value_or(kSetupCompletionFailed)
                                             : reply.error().localizedDescription();
                    self->write({Field::daemonError}, [&](Fields& f) { f.daemonError = std::move(text); });
                }
            }
            if (done) done();
        });
}

void AppState::retryBrowserLockdown(std::optional<std::string> adminAuth, std::function<void()> done) {
    // The busy flag is read and set on the executor, so two quick calls send one request.
    std::weak_ptr<State> weak = state_;
    state_->executor->post([weak, adminAuth = std::move(adminAuth), done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (self->copy().browserLockdownRetrying) {
            if (done) done();
            return;
        }
        self->write({Field::browserLockdownRetrying, Field::browserLockdownError}, [](Fields& f) {
            f.browserLockdownRetrying = true;
            f.browserLockdownError.reset();
        });
        SetupRequest request;
        request.action = SetupAction::retryBrowserLockdown;
        // The request holds the state until it ends.
        self->client->setup(
            request, std::move(adminAuth),
            [self, done = std::move(done)](DaemonClient::Result<SetupResponse> reply) mutable {
                auto finish = [self, done = std::move(done)](std::optional<std::string> error) {
                    self->write({Field::browserLockdownError, Field::browserLockdownRetrying}, [&](Fields& f) {
                        if (error) f.browserLockdownError = std::move(error);
                        f.browserLockdownRetrying = false;
                    });
                    if (done) done();
                };
                if (reply && reply->success) {
                    // The new lockdown state arrives through the status before the flag drops.
                    self->client->refreshStatus([finish = std::move(finish)]() mutable { finish(std::nullopt); });
                } else if (reply) {
                    finish(reply->error.value_or(kBrowserLockdownFailed));
                } else {
                    finish(reply.error().localizedDescription());
                }
            });
    });
}


// ---- Start-up wait ---------------------------------------------------------

void AppState::waitForDaemon(std::function<void()> done) {
    std::weak_ptr<State> weak = state_;
    state_->executor->post([weak, done = std::move(done)]() mutable {
        if (auto self = weak.lock()) State::pollForDaemon(self, 0, std::move(done));
    });
}

// Poll `attempt` (0 is the first); the k-th retry sleeps the k-th delay first.
void AppState::State::pollForDaemon(const std::shared_ptr<State>& self, std::size_t attempt,
                                    std::function<void()> done) {
    std::weak_ptr<State> weak = self;
    self->client->refreshStatus([weak, attempt, done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (self->client->isConnected() || attempt >= kStartupDelays.size()) {
            if (done) done();
            return;
        }
        const std::size_t next = attempt + 1;
        self->write({Field::daemonRetryAttempt},
                    [&](Fields& f) { f.daemonRetryAttempt = static_cast<std::int64_t>(next); });
        self->executor->postAfter(kStartupDelays[attempt], [weak, next, done = std::move(done)]() mutable {
            if (auto self = weak.lock()) pollForDaemon(self, next, std::move(done));
        });
    });
}

// After a wait: with a connected client and a status, adopt its setup state
// and mark the daemon reachable (true returned); otherwise mark it unreachable.
bool AppState::State::adoptWaitOutcome(const std::shared_ptr<State>& self) {
    const auto status = client->status();
    if (client->isConnected() && status) {
        write({Field::isSetupComplete, Field::hasLoadedDaemonState, Field::daemonReachableAfterStartup},
              [&](Fields& f) {
                  f.isSetupComplete = status->isSetupComplete;
                  f.hasLoadedDaemonState = true;
                  f.daemonReachableAfterStartup = true;
              });
        if (status->isSetupComplete) startSystemExtensionLaunchRefresh(self);
        return true;
    }
    write({Field::daemonReachableAfterStartup}, [](Fields& f) { f.daemonReachableAfterStartup = false; });
    return false;
}

void AppState::runLaunchSequence(std::function<void()> done) {
    std::weak_ptr<State> weak = state_;
    waitForDaemon([weak, done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!self->adoptWaitOutcome(self)) {
            if (done) done();
            return;
        }
        // The result reaches the state through the client's status; a failure is not reported.
        self->client->checkForUpdate([done = std::move(done)](DaemonClient::Result<DaemonStatus>) {
            if (done) done();
        });
    });
}

void AppState::retryDaemonConnection(std::function<void()> done) {
    std::weak_ptr<State> weak = state_;
    state_->executor->post([weak, done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->write({Field::daemonReachableAfterStartup, Field::daemonRetryAttempt}, [](Fields& f) {
            f.daemonReachableAfterStartup.reset();
            f.daemonRetryAttempt = 0;
        });
        State::pollForDaemon(self, 0, [weak, done = std::move(done)]() mutable {
            if (auto self = weak.lock()) self->adoptWaitOutcome(self);
            if (done) done();
        });
    });
}

// ---- System extension launch refresh -------------------------------------

void AppState::startSystemExtensionLaunchRefresh() { state_->startSystemExtensionLaunchRefresh(state_); }

bool AppState::didRefreshSystemExtensionsOnLaunch() const { return state_->didRefreshSystemExtensionsOnLaunch; }

void AppState::waitForPhaseBPolicies(std::chrono::seconds timeout, std::function<void()> done) {
    std::weak_ptr<State> weak = state_;
    state_->executor->post([weak, timeout, done = std::move(done)]() mutable {
        if (auto self = weak.lock()) State::waitForPhaseBPolicies(self, timeout, std::move(done));
    });
}

// Checked and set on the executor: two callers in one turn start one refresh.
void AppState::State::startSystemExtensionLaunchRefresh(const std::shared_ptr<State>& self) {
    if (didRefreshSystemExtensionsOnLaunch) return;
    didRefreshSystemExtensionsOnLaunch = true;
    std::weak_ptr<State> weak = self;
    executor->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        waitForPhaseBPolicies(self, kPoliciesWaitTimeout, [weak] {
            // The update holds what it needs itself; it runs also when the wait timed out.
            if (auto self = weak.lock()) self->updateSystemExtensions([] {});
        });
    });
}

namespace {

std::string seconds(std::chrono::nanoseconds elapsed, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, std::chrono::duration<double>(elapsed).count());
    return text;
}

}  // namespace

void AppState::State::waitForPhaseBPolicies(const std::shared_ptr<State>& self, std::chrono::seconds timeout,
                                            std::function<void()> done) {
    struct Wait {
        std::weak_ptr<State> state;
        std::chrono::nanoseconds start{};
        std::chrono::nanoseconds deadline{};
        std::chrono::nanoseconds lastProgress{};
        std::int64_t tries = 0;
        std::function<void()> done;
        std::function<void(const std::shared_ptr<Wait>&)> step;
    };
    auto wait = std::make_shared<Wait>();
    wait->state = self;
    wait->start = self->executor->now();
    wait->deadline = wait->start + timeout;
    wait->lastProgress = wait->start;
    wait->done = std::move(done);
    // The pending step holds the wait; the state is held weakly, so the wait ends with it.
    wait->step = [](const std::shared_ptr<Wait>& w) {
        auto self = w->state.lock();
        if (!self) return;
        auto finish = [w] {
            if (auto done = std::move(w->done)) done();
        };
        const auto now = self->executor->now();
        if (now >= w->deadline) {
            self->appLog->log("sysext launch refresh: Phase-B wait TIMED OUT after " +
                              seconds(now - w->start, "%.3f") + "s (iter=" + std::to_string(w->tries) +
                              ") \u2014 proceeding (may prompt once)");
            return finish();
        }
        ++w->tries;
        auto again = [w](State& state) {
            state.executor->postAfter(kPoliciesPollInterval, [w] { w->step(w); });
        };
        self->client->fetchManagedState([w, finish, again](DaemonClient::Result<ManagedStateResponse> reply) {
            auto self = w->state.lock();
            if (!self) return;
            if (!reply) return again(*self);
            if (!reply->installed) return finish();
            const auto now = self->executor->now();
            if (reply->policies_installed.value_or(false)) {
                self->appLog->log("sysext launch refresh: Phase-B policies arrived after " +
                                  seconds(now - w->start, "%.3f") + "s (iter=" + std::to_string(w->tries) + ")");
                return finish();
            }
            if (now - w->lastProgress >= kPoliciesProgressInterval) {
                self->appLog->log("sysext launch refresh: waiting Phase-B elapsed=" +
                                  seconds(now - w->start, "%.1f") + "s iter=" + std::to_string(w->tries));
                w->lastProgress = now;
            }
            again(*self);
        });
    };
    wait->step(wait);
}

}  // namespace mirelane
