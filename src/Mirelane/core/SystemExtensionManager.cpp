#include "Mirelane/core/SystemExtensionManager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <thread>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/BundleInfo.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DaemonClientError.h"
#include "Mirelane/core/MainExecutor.h"
#include "MirelanePlatform/PlatformSet.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/base/SleepClock.h"

namespace mirelane {

using namespace std::chrono_literals;

namespace {

constexpr auto kPreflightSettle = 2500ms;
constexpr auto kTransientRetryDelay = 3s;
constexpr auto kLiveBindingStep = 500ms;
constexpr auto kPropertiesTimeout = 10s;
constexpr auto kMonitorFast = 1500ms;
constexpr auto kMonitorSlow = 8s;
constexpr auto kCancelledWindow = 300s;
constexpr auto kCheckingWindow = 15s;
constexpr auto kApplyingWindow = 90s;
constexpr auto kSubmissionWindow = 60s;
constexpr double kBindEpochGraceSeconds = 15;

constexpr const char* kNotAllowedText =
    "Content filter is not active \u2014 it wasn't allowed. Click Retry and choose Allow on the macOS prompt.";
constexpr const char* kBindingStuckText =
    "Filter binding is stuck after update. Content blocking is not active. Restart this Mac to recover.";

const char* boolText(bool value) { return value ? "true" : "false"; }

struct Cancellable {
    virtual ~Cancellable() = default;
    virtual void cancel() = 0;
};

bool isYounger(std::chrono::nanoseconds now, std::chrono::nanoseconds at, std::chrono::nanoseconds limit) {
    return now - at < limit;
}

}  // namespace

// A one-shot completion: the first value wins; cancel() (the app quitting)
// wakes the waiter empty-handed unless the work has begun.
template <class T>
struct SystemExtensionManager::OneShot final : Cancellable {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool cancelled = false;
    bool started = false;

    bool set(T v) {
        std::lock_guard lock(mutex);
        if (value) return false;
        value = std::move(v);
        changed.notify_all();
        return true;
    }
    // For work that must not start after its waiter has gone.
    bool begin() {
        std::lock_guard lock(mutex);
        if (cancelled) return false;
        started = true;
        return true;
    }
    void cancel() override {
        std::lock_guard lock(mutex);
        cancelled = true;
        changed.notify_all();
    }
    std::optional<T> wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return value.has_value() || (cancelled && !started); });
        return value;
    }
};

struct SystemExtensionManager::PendingRequest {
    RequestAction action;
    std::uint64_t requestId = 0;
    std::shared_ptr<OneShot<RequestResult>> completion;
};

// What outlives the manager's last owner while workers and timers end: the
// clock, the timers' queue, the waits to cancel and the workers to join.
struct SystemExtensionManager::Runtime {
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    SleepClock* clock = nullptr;
    SerialQueue timers{"local.mirelane.app.sysext.timers"};
    std::mutex mutex;
    bool stopped = false;
    std::vector<std::weak_ptr<Cancellable>> waits;
    std::list<Worker> workers;

    void track(const std::shared_ptr<Cancellable>& wait) {
        bool cancelNow = false;
        {
            std::lock_guard lock(mutex);
            if (stopped) {
                cancelNow = true;
            } else {
                std::erase_if(waits, [](const std::weak_ptr<Cancellable>& w) { return w.expired(); });
                waits.push_back(wait);
            }
        }
        if (cancelNow) wait->cancel();
    }

    bool isStopped() {
        std::lock_guard lock(mutex);
        return stopped;
    }

    void spawn(std::function<void()> work) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex);
        if (stopped) return;
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        std::thread thread([work = std::move(work), done] {
            work();
            done->store(true);
        });
        workers.push_back(Worker{std::move(thread), std::move(done)});
    }

    void stop() {
        std::vector<std::weak_ptr<Cancellable>> toCancel;
        std::list<Worker> toJoin;
        {
            std::lock_guard lock(mutex);
            stopped = true;
            toCancel.swap(waits);
            toJoin.swap(workers);
        }
        for (auto& w : toCancel)
            if (auto wait = w.lock()) wait->cancel();
        for (auto& worker : toJoin) {
            if (worker.thread.get_id() == std::this_thread::get_id()) worker.thread.detach();
            else worker.thread.join();
        }
    }
};

const char* approvalStateName(ExtensionApprovalState state) {
    switch (state) {
    case ExtensionApprovalState::idle: return "idle";
    case ExtensionApprovalState::checking: return "checking";
    case ExtensionApprovalState::pendingFirstInstall: return "pendingFirstInstall";
    case ExtensionApprovalState::pendingUpdate: return "pendingUpdate";
    case ExtensionApprovalState::applying: return "applying";
    case ExtensionApprovalState::staleNeedsRestart: return "staleNeedsRestart";
    case ExtensionApprovalState::cancelled: return "cancelled";
    case ExtensionApprovalState::activationFailed: return "activationFailed";
    case ExtensionApprovalState::uninstalling: return "uninstalling";
    case ExtensionApprovalState::upToDate: return "upToDate";
    }
    return "idle";
}

// ---- Creation and end ----

namespace {

std::mutex gSharedMutex;
std::optional<SystemExtensionManager::Environment> gSharedEnvironment;
std::shared_ptr<SystemExtensionManager>* gShared = nullptr;

SystemExtensionManager::Environment defaultEnvironment() {
    const auto kind = platformKindFromSetting();
    static auto* platform =
        new PlatformSet(PlatformSet::build(kind.value_or(PlatformKind::sim), ProcessRunner::shared()));
    static auto* queue = new SerialQueue("local.mirelane.app.sysext.main");
    SystemExtensionManager::Environment environment;
    environment.executor = std::make_shared<SerialQueueExecutor>(*queue);
    environment.extensions = platform->systemExtensions.get();
    return environment;
}

}  // namespace

std::shared_ptr<SystemExtensionManager> SystemExtensionManager::create(Environment environment) {
    return std::shared_ptr<SystemExtensionManager>(new SystemExtensionManager(std::move(environment)));
}

bool SystemExtensionManager::configureShared(Environment environment) {
    std::lock_guard lock(gSharedMutex);
    if (gShared) return false;
    gSharedEnvironment = std::move(environment);
    return true;
}

SystemExtensionManager& SystemExtensionManager::shared() {
    std::lock_guard lock(gSharedMutex);
    if (!gShared) {
        // Kept for the whole run: the monitor and the windows use it until the end.
        gShared = new std::shared_ptr<SystemExtensionManager>(
            create(gSharedEnvironment ? std::move(*gSharedEnvironment) : defaultEnvironment()));
        gSharedEnvironment.reset();
    }
    return **gShared;
}

SystemExtensionManager::SystemExtensionManager(Environment environment)
    : env_(std::move(environment)), rt_(std::make_shared<Runtime>()) {
    rt_->clock = env_.sleepClock ? env_.sleepClock : &SleepClock::system();
    if (!env_.clock) env_.clock = &Clock::system();
    if (!env_.appLog) env_.appLog = &AppLog::shared();
    if (env_.appBundle.empty()) env_.appBundle = BundleInfo::mainBundlePath();
    const Clock* clock = env_.clock;
    if (!env_.runningBuild)
        env_.runningBuild = [clock](bool security) { return extensionprobes::runningBuild(security, *clock); };
    if (!env_.filterHeartbeatFresh)
        env_.filterHeartbeatFresh = [clock] { return extensionprobes::isFilterHeartbeatFresh(false, *clock); };
    if (!env_.filterBindEpochAge)
        env_.filterBindEpochAge = [clock] { return extensionprobes::filterBindEpochAge(*clock); };
    if (!env_.recoverFilterBinding) {
        env_.recoverFilterBinding = [](const std::string& source, std::function<void(bool)> done) {
            auto& filter = ContentFilterManager::shared();
            filter.executor()->post([&filter, source, done] { filter.recoverFilterBinding(source, done); });
        };
    }
    if (!env_.ensureFilterEnabled) {
        env_.ensureFilterEnabled = [](std::function<void()> done) {
            auto& filter = ContentFilterManager::shared();
            filter.executor()->post([&filter, done] { filter.ensureFilterEnabled(done); });
        };
    }
}

SystemExtensionManager::~SystemExtensionManager() { rt_->stop(); }

void SystemExtensionManager::shutdown() { rt_->stop(); }

void SystemExtensionManager::log(const std::string& line) const { env_.appLog->log(line); }

std::chrono::nanoseconds SystemExtensionManager::now() const { return rt_->clock->now(); }

SysextError SystemExtensionManager::cancelledError() const {
    return SysextError{kSystemExtensionErrorDomain, sysextcode::requestCanceled,
                       "The request was cancelled because the app is quitting."};
}

std::string SystemExtensionManager::resultText(std::int64_t result) {
    if (result == kCompleted) return "Completed";
    if (result == kWillCompleteAfterReboot) return "Will complete after restart";
    return std::to_string(result);
}

LocalExtensionMetadata SystemExtensionManager::bundledMetadata(bool security) const {
    return mirelane::bundledMetadata(env_.appBundle, security, env_.codeSigning);
}

bool SystemExtensionManager::onMain(const std::function<void()>& fn) {
    if (env_.executor->isCurrent()) {
        fn();
        return true;
    }
    auto done = std::make_shared<OneShot<bool>>();
    rt_->track(done);
    env_.executor->post([done, &fn] {
        if (!done->begin()) return;
        fn();
        done->set(true);
    });
    return done->wait().has_value();
}

bool SystemExtensionManager::sleepFor(std::chrono::nanoseconds delay) {
    auto woke = std::make_shared<OneShot<bool>>();
    rt_->track(woke);
    auto timer = rt_->clock->after(rt_->timers, delay, [woke] { woke->set(true); });
    const bool slept = woke->wait().has_value();
    timer->cancel();
    return slept;
}

// ---- Requests ----

SystemExtensionManager::RequestResult SystemExtensionManager::activate(bool security, const std::string& source,
                                                                        bool skipPreflight) {
    const auto metadata = bundledMetadata(security);
    const auto id = extensionIdentifier(security);
    const std::string prefix = "sysext-" + source + ": ";

    const auto entries = properties(id).value_or(std::vector<SysextProperties>{});
    const bool preflight = std::any_of(entries.begin(), entries.end(), [&](const SysextProperties& p) {
        return p.uninstalling && p.version == metadata.version && p.shortVersion == metadata.shortVersion;
    });
    if (preflight && skipPreflight) {
        log(prefix +
            "same-version [terminating for uninstall] entry present but SKIPPING pre-flight deactivation (re-ask "
            "for pending user approval) id=" +
            id);
    } else if (preflight) {
        log(prefix + "detected same-version [terminating for uninstall] entry id=" + id +
            " \u2014 deactivating, then settling before activation");
        const auto result = deactivate(id);
        if (result) log(prefix + "pre-flight deactivation result id=" + id + " result=" + resultText(*result));
        else log(prefix + "pre-flight deactivation failed id=" + id + " error=" + result.error().description);
        if (!sleepFor(kPreflightSettle)) return std::unexpected(cancelledError());
    }

    log(prefix + "submitting activation id=" + id + " localVersion=" + metadata.version +
        " localShortVersion=" + metadata.shortVersion + " localHash=" + metadata.binarySHA256.value_or("missing") +
        " localURL=" + metadata.bundleURL.string());
    recordActivationSubmission(id);
    const auto result = submitActivationRetryingTransient(id);
    if (!result) return result;
    log(prefix + "activation result id=" + id + " result=" + resultText(*result));
    if (*result != kCompleted) return result;

    if (waitForLiveBinding(security, metadata, 10)) {
        log(prefix + "live OS binding confirmed for id=" + id);
    } else {
        log(prefix + "WARN id=" + id +
            " activation returned Completed but no live OS binding within 10s \u2014 sysextd may be holding a "
            "same-version `[terminating]` entry. The next app launch's refresh loop will retry the "
            "deactivate\u2192activate cycle.");
    }
    return result;
}

bool SystemExtensionManager::waitForLiveBinding(bool security, const LocalExtensionMetadata& metadata,
                                                int timeoutSeconds) {
    const auto id = extensionIdentifier(security);
    const auto deadline = now() + std::chrono::seconds(timeoutSeconds);
    while (now() < deadline) {
        if (const auto entries = properties(id)) {
            const bool live = std::any_of(entries->begin(), entries->end(), [&](const SysextProperties& p) {
                return p.enabled && !p.uninstalling && p.version == metadata.version &&
                       p.shortVersion == metadata.shortVersion;
            });
            if (live) return true;
        }
        if (!sleepFor(kLiveBindingStep)) return false;
    }
    return false;
}

void SystemExtensionManager::recordActivationSubmission(const std::string& identifier) {
    const auto entries = properties(identifier).value_or(std::vector<SysextProperties>{});
    const bool prior = std::any_of(entries.begin(), entries.end(),
                                   [](const SysextProperties& p) { return p.enabled && !p.uninstalling; });
    onMain([&] {
        main_.hadEnabledPriorCopy[identifier] = prior;
        main_.lastApprovalSubmittedAt[identifier] = now();
        main_.lastFailureAt.erase(identifier);
    });
}

std::expected<void, SysextError> SystemExtensionManager::retry(const std::string& identifier) {
    if (identifier != kSiftwallIdentifier && identifier != kExecwardenIdentifier) return {};
    const bool security = identifier == kExecwardenIdentifier;
    onMain([&] {
        published_.retryInProgress.insert(identifier);
        notifyObservers();
    });
    auto finish = [weak = weak_from_this(), identifier] {
        if (auto self = weak.lock()) {
            self->published_.retryInProgress.erase(identifier);
            self->notifyObservers();
        }
    };
    const auto result = activate(security, "retry", false);
    if (!result) {
        env_.executor->post(finish);
        return std::unexpected(result.error());
    }
    if (!security) {
        auto outcome = std::make_shared<OneShot<bool>>();
        rt_->track(outcome);
        env_.executor->post([weak = weak_from_this(), outcome] {
            if (auto self = weak.lock())
                self->env_.recoverFilterBinding("retry", [outcome](bool approved) { outcome->set(approved); });
            else
                outcome->set(false);
        });
        const bool approved = outcome->wait().value_or(false);
        log(std::string("sysext-retry: filter NEFilter recovery \u2014 parent approved=") + boolText(approved));
    }
    env_.executor->post(finish);
    return {};
}

void SystemExtensionManager::runFilterSelfHeal() {
    auto healed = std::make_shared<OneShot<bool>>();
    rt_->track(healed);
    env_.executor->post([weak = weak_from_this(), healed] {
        if (auto self = weak.lock())
            self->env_.ensureFilterEnabled([healed] { healed->set(true); });
        else
            healed->set(false);
    });
    healed->wait();
}

SystemExtensionManager::RequestResult SystemExtensionManager::submitActivationRetryingTransient(
    const std::string& identifier) {
    auto result = submitActivation(identifier);
    if (result || !extensionprobes::isTransientActivationError(result.error())) return result;
    log("sysext-activate: transient " + extensionprobes::transientErrorLabel(result.error()) + " id=" + identifier +
        " \u2014 retrying after 3s");
    if (!sleepFor(kTransientRetryDelay)) return std::unexpected(cancelledError());
    return submitActivation(identifier);
}

SystemExtensionManager::RequestResult SystemExtensionManager::submitActivation(const std::string& identifier) {
    return submit(RequestAction::activation, identifier);
}

SystemExtensionManager::RequestResult SystemExtensionManager::deactivate(const std::string& identifier) {
    return submit(RequestAction::deactivation, identifier);
}

SystemExtensionManager::RequestResult SystemExtensionManager::submit(RequestAction action,
                                                                      const std::string& identifier) {
    auto completion = std::make_shared<OneShot<RequestResult>>();
    rt_->track(completion);
    std::shared_ptr<PendingRequest> superseded;
    std::uint64_t requestId = 0;
    {
        std::lock_guard lock(pendingLock_);
        requestId = ++nextRequestId_;
        auto& slot = pending_[identifier];
        superseded = std::move(slot);
        slot = std::make_shared<PendingRequest>(PendingRequest{action, requestId, completion});
        if (action == RequestAction::activation) activationRequestIds_.insert(requestId);
    }
    // Only one request per extension waits for its answer: an earlier one
    // is answered now, as the system answers a superseded request.
    if (superseded)
        superseded->completion->set(std::unexpected(
            SysextError{kSystemExtensionErrorDomain, sysextcode::requestSuperseded,
                        "The operation couldn\u2019t be completed. (OSSystemExtensionErrorDomain error 12.)"}));
    auto callback = callbackFor(requestId, identifier);
    if (action == RequestAction::activation) env_.extensions->submitActivationRequest(identifier, std::move(callback));
    else env_.extensions->submitDeactivationRequest(identifier, std::move(callback));
    auto result = completion->wait();
    if (!result) {
        std::lock_guard lock(pendingLock_);
        if (auto it = pending_.find(identifier); it != pending_.end() && it->second->requestId == requestId)
            pending_.erase(it);
        return std::unexpected(cancelledError());
    }
    return std::move(*result);
}

SystemExtensionManager::PropertiesResult SystemExtensionManager::properties(const std::string& identifier) {
    std::shared_ptr<OneShot<PropertiesResult>> job;
    bool creator = false;
    {
        std::lock_guard lock(pendingLock_);
        auto& slot = inFlightProperties_[identifier];
        if (!slot) {
            slot = std::make_shared<OneShot<PropertiesResult>>();
            creator = true;
        }
        job = slot;
    }
    rt_->track(job);
    if (!creator) {
        auto joined = job->wait();
        if (!joined) return std::unexpected(cancelledError());
        return std::move(*joined);
    }
    auto result = propertiesRequest(identifier);
    job->set(result);
    {
        std::lock_guard lock(pendingLock_);
        if (auto it = inFlightProperties_.find(identifier); it != inFlightProperties_.end() && it->second == job)
            inFlightProperties_.erase(it);
    }
    return result;
}

SystemExtensionManager::PropertiesResult SystemExtensionManager::propertiesRequest(const std::string& identifier) {
    auto completion = std::make_shared<OneShot<PropertiesResult>>();
    rt_->track(completion);
    std::uint64_t requestId = 0;
    {
        std::lock_guard lock(pendingLock_);
        requestId = ++nextRequestId_;
        pendingProperties_[requestId] = completion;
    }
    const std::string path = "propertiesRequest(" + identifier + ")";
    auto timer = rt_->clock->after(rt_->timers, kPropertiesTimeout, [completion, path] {
        const DaemonClientError timeout{DaemonClientError::InvalidResponse{path, 10000, 0, 0, 0, 10}};
        completion->set(std::unexpected(SysextError{"DaemonClientError", 0, timeout.errorDescription()}));
    });
    env_.extensions->submitPropertiesRequest(identifier, callbackFor(requestId, identifier));
    auto result = completion->wait();
    timer->cancel();
    {
        // Whoever decided, a later answer finds nothing to resume.
        std::lock_guard lock(pendingLock_);
        pendingProperties_.erase(requestId);
    }
    if (!result) return std::unexpected(cancelledError());
    return std::move(*result);
}

// ---- The service's answers ----

SystemExtensions::Callback SystemExtensionManager::callbackFor(std::uint64_t requestId,
                                                               const std::string& identifier) {
    return [weak = weak_from_this(), executor = env_.executor, rt = rt_, requestId,
            identifier](const SysextRequestEvent& event) {
        auto self = weak.lock();
        if (!self) return SysextReplacementAction::replace;
        if (event.kind == SysextRequestEvent::Kind::replacingExtension) {
            // Answered at once; reading the two hashes for the log line
            // may take a while, so a worker does it.
            rt->spawn([weak, identifier, existing = event.existing, replacement = event.replacement] {
                if (auto s = weak.lock()) s->logReplacement(identifier, existing, replacement);
            });
            return SysextReplacementAction::replace;
        }
        executor->post([weak, requestId, identifier, event] {
            if (auto s = weak.lock()) s->handleEvent(requestId, identifier, event);
        });
        return SysextReplacementAction::replace;
    };
}

void SystemExtensionManager::logReplacement(const std::string& identifier, const SysextProperties& existing,
                                            const SysextProperties& replacement) {
    auto hashOf = [this](const SysextProperties& p) {
        if (p.bundlePath.empty()) return std::string("missing");
        return extensionprobes::cdHash(Paths::under(p.bundlePath), env_.codeSigning).value_or("missing");
    };
    log("sysext-update: replacing id=" + identifier + " existingVersion=" + existing.shortVersion + "/" +
        existing.version + " existingHash=" + hashOf(existing) + " replacementVersion=" + replacement.shortVersion +
        "/" + replacement.version + " replacementHash=" + hashOf(replacement));
}

void SystemExtensionManager::handleEvent(std::uint64_t requestId, const std::string& identifier,
                                         const SysextRequestEvent& event) {
    using EventKind = SysextRequestEvent::Kind;
    // The entry of this request, when it still waits.
    auto takePending = [&]() -> std::shared_ptr<PendingRequest> {
        std::lock_guard lock(pendingLock_);
        const auto it = pending_.find(identifier);
        if (it == pending_.end() || it->second->requestId != requestId) return nullptr;
        auto entry = std::move(it->second);
        pending_.erase(it);
        return entry;
    };
    auto wasActivation = [&] {
        std::lock_guard lock(pendingLock_);
        return activationRequestIds_.erase(requestId) > 0;
    };
    switch (event.kind) {
    case EventKind::finishedWithResult: {
        const bool activation = wasActivation();
        log("sysext-delegate: didFinishWithResult id=" + identifier + " result=" + resultText(event.result) +
            " wasActivation=" + boolText(activation));
        if (auto entry = takePending()) entry->completion->set(RequestResult(event.result));
        break;
    }
    case EventKind::failed: {
        const bool activation = wasActivation();
        const SysextError error{event.errorDomain, event.errorCode, event.error};
        if (auto entry = takePending()) entry->completion->set(std::unexpected(error));
        std::shared_ptr<OneShot<PropertiesResult>> query;
        {
            std::lock_guard lock(pendingLock_);
            if (auto it = pendingProperties_.find(requestId); it != pendingProperties_.end()) {
                query = std::move(it->second);
                pendingProperties_.erase(it);
            }
        }
        if (query) query->set(std::unexpected(error));
        if (activation) {
            const auto summary = extensionprobes::describeExtensionError(error);
            const bool cancellation = extensionprobes::isCancellationError(error);
            // Recorded on a later turn, after the waiters were answered.
            env_.executor->post([weak = weak_from_this(), identifier, summary, cancellation] {
                auto self = weak.lock();
                if (!self) return;
                self->main_.lastFailureAt[identifier] = self->now();
                if (!cancellation) self->published_.lastActivationError[identifier] = summary;
                self->notifyObservers();
            });
        }
        break;
    }
    case EventKind::needsUserApproval: {
        bool activation = false;
        {
            std::lock_guard lock(pendingLock_);
            const auto it = pending_.find(identifier);
            activation = it != pending_.end() && it->second->requestId == requestId &&
                         it->second->action == RequestAction::activation;
        }
        log("sysext-delegate: requestNeedsUserApproval id=" + identifier + " isActivation=" + boolText(activation) +
            " \u2014 macOS surfaced the approval gate");
        if (activation)
            if (auto entry = takePending()) entry->completion->set(RequestResult(kCompleted));
        break;
    }
    case EventKind::foundProperties: {
        std::shared_ptr<OneShot<PropertiesResult>> query;
        {
            std::lock_guard lock(pendingLock_);
            if (auto it = pendingProperties_.find(requestId); it != pendingProperties_.end()) {
                query = std::move(it->second);
                pendingProperties_.erase(it);
            }
        }
        if (query) query->set(PropertiesResult(event.properties));
        break;
    }
    case EventKind::replacingExtension:
        break;
    }
}

// The launch update holds the manager until it has finished; shutdown()
// cancels its waits, so it ends quickly when the app quits.
void SystemExtensionManager::startUpdateExtensionsOnLaunch(std::function<void()> done) {
    rt_->spawn([self = shared_from_this(), done = std::move(done)] {
        self->updateExtensionsOnLaunch();
        if (done) done();
    });
}

// ---- Approval tracking ----

void SystemExtensionManager::startApprovalMonitor() {
    {
        std::lock_guard lock(pendingLock_);
        if (monitorStarted_) return;
        monitorStarted_ = true;
    }
    rt_->spawn([weak = weak_from_this(), rt = rt_] {
        while (!rt->isStopped()) {
            std::chrono::nanoseconds interval = kMonitorSlow;
            {
                auto self = weak.lock();
                if (!self) return;
                self->refreshApprovalState(false);
                self->refreshApprovalState(true);
                if (!self->onMain([&] { interval = self->approvalMonitorInterval(); })) return;
            }
            // Sleeps without holding the manager.
            auto woke = std::make_shared<OneShot<bool>>();
            rt->track(woke);
            auto timer = rt->clock->after(rt->timers, interval, [woke] { woke->set(true); });
            const bool slept = woke->wait().has_value();
            timer->cancel();
            if (!slept) return;
        }
    });
}

bool SystemExtensionManager::monitorStarted() const {
    std::lock_guard lock(pendingLock_);
    return monitorStarted_;
}

std::chrono::nanoseconds SystemExtensionManager::approvalMonitorInterval() const {
    for (const auto& [id, state] : published_.approvalStates)
        if (state != ExtensionApprovalState::idle && state != ExtensionApprovalState::upToDate) return kMonitorFast;
    return kMonitorSlow;
}

void SystemExtensionManager::refreshApprovalState(bool security) {
    const auto metadata = bundledMetadata(security);
    const std::string localBuild = metadata.shortVersion + "/" + metadata.version;
    const auto running = env_.runningBuild(security);
    const auto id = extensionIdentifier(security);
    const auto entries = properties(id).value_or(std::vector<SysextProperties>{});
    std::optional<std::string> installedFunctional;
    const auto live = std::find_if(entries.begin(), entries.end(),
                                   [](const SysextProperties& p) { return p.enabled && !p.uninstalling; });
    if (live != entries.end() && !live->bundlePath.empty())
        installedFunctional = LocalExtensionMetadata::read(Paths::under(live->bundlePath)).functionalVersion;
    const bool fresh = security ? false : env_.filterHeartbeatFresh();

    onMain([&] {
        if (!security) published_.filterBound = fresh;
        updateApprovalState(id, localBuild, running, metadata.functionalVersion, entries, installedFunctional);
        if (!security) {
            const auto state = published_.approvalStates.find(id);
            if (state != published_.approvalStates.end() && state->second == ExtensionApprovalState::upToDate &&
                !fresh) {
                ++main_.filterUnboundStreak;
                published_.filterBindingFailedConfirmed = main_.filterUnboundStreak >= 2;
            } else {
                main_.filterUnboundStreak = 0;
                published_.filterBindingFailedConfirmed = false;
            }
        }
        notifyObservers();
    });
}

void SystemExtensionManager::updateApprovalState(const std::string& identifier, const std::string& localBuild,
                                                 const std::optional<std::string>& runningBuild,
                                                 const std::optional<std::string>& localFunctionalVersion,
                                                 const std::vector<SysextProperties>& entries,
                                                 const std::optional<std::string>& installedFunctionalVersion) {
    const auto at = now();
    const bool hasLive = std::any_of(entries.begin(), entries.end(),
                                     [](const SysextProperties& p) { return p.enabled && !p.uninstalling; });
    const bool matches = (hasLive && localFunctionalVersion && installedFunctionalVersion &&
                          *localFunctionalVersion == *installedFunctionalVersion) ||
                         (runningBuild && *runningBuild == localBuild);
    if (matches) main_.firstMismatchAt.erase(identifier);
    else main_.firstMismatchAt.try_emplace(identifier, at);

    const bool awaiting =
        std::any_of(entries.begin(), entries.end(), [](const SysextProperties& p) { return p.awaitingApproval; });
    const bool uninstalling =
        std::any_of(entries.begin(), entries.end(), [](const SysextProperties& p) { return p.uninstalling; });
    const auto state =
        deriveApprovalState(!matches, identifier, at, awaiting, uninstalling, hasLive, runningBuild, localBuild);
    const auto stored = published_.approvalStates.find(identifier);
    if (stored == published_.approvalStates.end() || stored->second != state) {
        published_.approvalStates[identifier] = state;
        recomputeApprovalPending();
    }
    if (state == ExtensionApprovalState::upToDate) published_.lastActivationError.erase(identifier);
}

ExtensionApprovalState SystemExtensionManager::deriveApprovalState(bool mismatch, const std::string& identifier,
                                                                   std::chrono::nanoseconds at, bool awaitingApproval,
                                                                   bool uninstalling, bool hasLiveEntry,
                                                                   const std::optional<std::string>& runningBuild,
                                                                   const std::string& /*localBuild*/) {
    using S = ExtensionApprovalState;
    if (!mismatch) return S::upToDate;
    const bool filter = identifier == kSiftwallIdentifier;
    if (published_.lastActivationError.contains(identifier)) return S::activationFailed;
    if (const auto it = main_.lastFailureAt.find(identifier);
        it != main_.lastFailureAt.end() && isYounger(at, it->second, kCancelledWindow))
        return S::cancelled;
    if (awaitingApproval) {
        const auto prior = main_.hadEnabledPriorCopy.find(identifier);
        return prior != main_.hadEnabledPriorCopy.end() && prior->second ? S::pendingUpdate : S::pendingFirstInstall;
    }
    if (uninstalling && !hasLiveEntry) return S::uninstalling;
    if (filter && hasLiveEntry && !published_.filterBound) {
        if (const auto age = env_.filterBindEpochAge(); age && *age > kBindEpochGraceSeconds) {
            published_.lastActivationError[identifier] = kNotAllowedText;
            return S::activationFailed;
        }
    }
    const auto first = main_.firstMismatchAt.find(identifier);
    const auto mismatchSince = first != main_.firstMismatchAt.end() ? first->second : at;
    if (isYounger(at, mismatchSince, kCheckingWindow)) return S::checking;
    if (hasLiveEntry) {
        if (at - mismatchSince <= kApplyingWindow) return S::applying;
        if (filter) {
            published_.lastActivationError[identifier] = runningBuild ? kBindingStuckText : kNotAllowedText;
            return S::activationFailed;
        }
        return S::applying;
    }
    if (const auto it = main_.lastApprovalSubmittedAt.find(identifier);
        it != main_.lastApprovalSubmittedAt.end() && isYounger(at, it->second, kSubmissionWindow))
        return S::applying;
    return S::staleNeedsRestart;
}

void SystemExtensionManager::recomputeApprovalPending() {
    for (const auto& [id, state] : published_.approvalStates) {
        if (state == ExtensionApprovalState::pendingFirstInstall || state == ExtensionApprovalState::pendingUpdate) {
            published_.approvalPending = true;
            published_.approvalExtensionName = id == kExecwardenIdentifier ? "App Launch Guard"
                                               : id == kSiftwallIdentifier ? "Network Filter"
                                                                           : id;
            return;
        }
    }
    published_.approvalPending = false;
    published_.approvalExtensionName.clear();
}

const SystemExtensionManager::Published& SystemExtensionManager::published() const { return published_; }

SystemExtensionManager::MainFields& SystemExtensionManager::mainFields() { return main_; }

SystemExtensionManager::Published& SystemExtensionManager::publishedForUpdate() { return published_; }

void SystemExtensionManager::notifyObservers() {
    if (published_ == lastNotified_) return;
    lastNotified_ = published_;
    const auto observers = observers_;
    for (const auto& observer : observers) observer(published_);
}

void SystemExtensionManager::observe(std::function<void(const Published&)> observer) {
    observers_.push_back(std::move(observer));
}

}  // namespace mirelane
