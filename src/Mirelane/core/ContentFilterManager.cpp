#include "Mirelane/core/ContentFilterManager.h"

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Mirelane/core/BundleInfo.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/ExtensionProbes.h"
#include "Mirelane/core/MainExecutor.h"
#include "MirelanePlatform/PlatformSet.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxEpochBytes = 4096;

const SystemLogger& logger() {
    static const SystemLogger log("local.mirelane.mac", "ContentFilterManager");
    return log;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string seconds(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.3f", value);
    return text;
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::string readBindEpoch() {
    const auto bytes = files::readFile(Paths::appSupport() / "filter-bind-epoch", kMaxEpochBytes);
    if (!bytes) return {};
    return trimmed(*bytes);
}

std::mutex gSharedMutex;
std::optional<ContentFilterManager::Environment> gSharedEnvironment;
std::shared_ptr<ContentFilterManager>* gShared = nullptr;

ContentFilterManager::Environment defaultEnvironment() {
    const auto kind = platformKindFromSetting();
    static auto* platform =
        new PlatformSet(PlatformSet::build(kind.value_or(PlatformKind::sim), ProcessRunner::shared()));
    ContentFilterManager::Environment environment;
    environment.executor = DaemonClient::shared().executor();
    environment.store = platform->filterConfig.get();
    environment.enabledWhileFilterRuns = ContentFilterManager::enabledWhileFilterRuns(kind.value_or(PlatformKind::sim));
    return environment;
}

}  // namespace

std::shared_ptr<ContentFilterManager> ContentFilterManager::create(Environment environment) {
    std::shared_ptr<ContentFilterManager> manager(new ContentFilterManager(std::move(environment)));
    if (manager->env_.refreshOnCreate) {
        std::weak_ptr<ContentFilterManager> weak = manager;
        manager->env_.executor->post([weak] {
            if (auto self = weak.lock()) self->refresh();
        });
    }
    return manager;
}

bool ContentFilterManager::configureShared(Environment environment) {
    std::lock_guard lock(gSharedMutex);
    if (gShared) return false;
    gSharedEnvironment = std::move(environment);
    return true;
}

ContentFilterManager& ContentFilterManager::shared() {
    std::lock_guard lock(gSharedMutex);
    if (!gShared) {
        gShared = new std::shared_ptr<ContentFilterManager>(
            create(gSharedEnvironment ? std::move(*gSharedEnvironment) : defaultEnvironment()));
        gSharedEnvironment.reset();
    }
    return **gShared;
}

ContentFilterManager::ContentFilterManager(Environment environment) : env_(std::move(environment)) {
    if (!env_.clock) env_.clock = &Clock::system();
    if (!env_.filterHeartbeatFresh) {
        const Clock* clock = env_.clock;
        env_.filterHeartbeatFresh = [clock] { return extensionprobes::isFilterHeartbeatFresh(false, *clock); };
    }
}

void ContentFilterManager::observe(std::function<void(bool)> observer) { observers_.push_back(std::move(observer)); }

void ContentFilterManager::setEnabled(bool enabled) {
    isEnabled_ = enabled;
    for (const auto& observer : observers_) observer(enabled);
}

double ContentFilterManager::unixNow() const { return toUnixSeconds(env_.clock->now()); }

std::string ContentFilterManager::description() const {
    const auto name = env_.appBundle.empty() ? BundleInfo::main().name : BundleInfo::read(env_.appBundle).name;
    return name.value_or(kDescriptionFallback);
}

DaemonClient& ContentFilterManager::client() const {
    return env_.daemonClient ? *env_.daemonClient : DaemonClient::shared();
}

bool ContentFilterManager::enabledWhileFilterRuns(PlatformKind kind) {
    return kind == PlatformKind::linuxBackends && !Paths::isSandboxed();
}

void ContentFilterManager::refresh(std::function<void()> done) {
    std::weak_ptr<ContentFilterManager> weak = weak_from_this();
    auto executor = env_.executor;
    env_.store->load([weak, executor, done = std::move(done)](std::expected<FilterConfig, PlatformError> loaded) {
        const bool saved = loaded && loaded->enabled;
        executor->post([weak, saved, done] {
            if (auto self = weak.lock()) {
                const bool running = !saved && self->env_.enabledWhileFilterRuns && self->env_.filterHeartbeatFresh();
                self->setEnabled(saved || running);
            }
            if (done) done();
        });
    });
}

void ContentFilterManager::enableFilterOnly(const std::string& source, std::function<void(bool)> completion) {
    enableFilterConfiguration(source, std::move(completion));
}

void ContentFilterManager::enableFilterConfiguration(const std::string& source, std::function<void(bool)> completion) {
    const auto& log = logger();
    log.notice("enableFilterConfiguration: T_enter=" + seconds(unixNow()) + " source=" + source);
    const double loadStart = unixNow();
    log.notice("enableFilterConfiguration: T_loadPrefs_start=" + seconds(loadStart));
    std::weak_ptr<ContentFilterManager> weak = weak_from_this();
    FilterConfigStore* store = env_.store;
    auto executor = env_.executor;
    store->load([weak, store, executor, source, loadStart,
                 completion](std::expected<FilterConfig, PlatformError> loaded) {
        auto self = weak.lock();
        if (!self) return completion(false);
        const auto& log = logger();
        const double loadEnd = self->unixNow();
        log.notice("enableFilterConfiguration: T_loadPrefs_end=" + seconds(loadEnd) +
                   " elapsed=" + seconds(loadEnd - loadStart) + "s");
        if (!loaded) {
            log.error("Failed to load filter preferences: " + loaded.error().text);
            executor->post([self, completion] {
                self->setEnabled(false);
                completion(false);
            });
            return;
        }
        FilterConfig config = std::move(*loaded);
        log.notice(std::string("enableFilterConfiguration: pre-save isEnabled=") + boolText(config.enabled) +
                   " hasConfig=" + boolText(config.provider.has_value()));
        if (config.enabled && config.provider) {
            log.notice("Filter already enabled (verified)");
            executor->post([self, completion] {
                self->setEnabled(true);
                completion(true);
            });
            return;
        }
        if (!config.provider) {
            config.provider = FilterProviderConfiguration{.filterSockets = true, .filterPackets = false};
            config.description = self->description();
        }
        config.enabled = true;
        const double saveStart = self->unixNow();
        log.notice("enableFilterConfiguration: T_savePrefs_start=" + seconds(saveStart) +
                   " \u2014 DIALOG should display now");
        self.reset();  // the save's answer holds the manager weakly again
        store->save(config, [weak, store, executor, source, saveStart,
                             completion](std::optional<PlatformError> error) {
            auto self = weak.lock();
            if (!self) return completion(false);
            const auto& log = logger();
            const double saveEnd = self->unixNow();
            log.notice("enableFilterConfiguration: T_savePrefs_end=" + seconds(saveEnd) +
                       " elapsed=" + seconds(saveEnd - saveStart) + "s \u2014 dialog dismissed");
            if (error) {
                log.error("Filter save denied (" + error->text +
                          "): removing persisted config so a later refresh doesn't report a phantom enable");
                self->recordFilterDecision("denied", source, error);
                store->remove([self, executor, completion](std::optional<PlatformError>) {
                    executor->post([self, completion] {
                        self->setEnabled(false);
                        completion(false);
                    });
                });
                return;
            }
            log.notice("Filter configuration saved");
            self->recordFilterDecision("allowed", source, std::nullopt);
            executor->post([self, completion] {
                self->setEnabled(true);
                completion(true);
            });
        });
    });
}

void ContentFilterManager::ensureFilterEnabled(std::function<void()> done) {
    std::weak_ptr<ContentFilterManager> weak = weak_from_this();
    auto executor = env_.executor;
    FilterConfigStore* store = env_.store;
    auto finish = [done](bool) {
        if (done) done();
    };
    // The repair: save the configuration enabled (with a provider
    // configuration when it has none). Runs on the executor.
    auto repair = [weak, store, executor, done](FilterConfig config) {
        auto self = weak.lock();
        if (!self) {
            if (done) done();
            return;
        }
        const bool configMissing = !config.provider;
        logger().notice(std::string("ensureFilterEnabled: NEFilter needs repair (isEnabled=") +
                        boolText(config.enabled) + " configMissing=" + boolText(configMissing) + ")");
        if (configMissing) {
            config.provider = FilterProviderConfiguration{.filterSockets = true, .filterPackets = false};
            config.description = self->description();
        }
        config.enabled = true;
        store->save(config, [weak, executor, done](std::optional<PlatformError> error) {
            executor->post([weak, error, done] {
                if (auto self = weak.lock()) {
                    if (error) {
                        logger().error("ensureFilterEnabled: save failed: " + error->text);
                        self->recordFilterDecision("denied", kSourceLaunchSelfHeal, error);
                    } else {
                        self->setEnabled(true);
                        logger().notice("ensureFilterEnabled: NEFilter restored to enabled state");
                        self->recordFilterDecision("allowed", kSourceLaunchSelfHeal, std::nullopt);
                    }
                }
                if (done) done();
            });
        });
    };
    store->load([weak, executor, repair, finish](std::expected<FilterConfig, PlatformError> loaded) {
        executor->post([weak, loaded = std::move(loaded), repair, finish] {
            auto self = weak.lock();
            if (!self) return finish(false);
            if (!loaded) {
                logger().error("ensureFilterEnabled: load failed: " + loaded.error().text);
                return finish(false);
            }
            const FilterConfig config = *loaded;
            if (!config.provider || !config.enabled) return repair(config);
            self->waitForFilterHeartbeat(kLaunchHeartbeatWait, [weak, config, repair, finish](bool fresh) {
                auto self = weak.lock();
                if (!self) return finish(false);
                if (fresh) {
                    self->setEnabled(true);
                    logger().notice("ensureFilterEnabled: NEFilter healthy and bound (heartbeat fresh)");
                    return finish(true);
                }
                logger().error(
                    "ensureFilterEnabled: Layer-2 config enabled but no filter heartbeat \u2014 rebinding via re-save");
                repair(config);
            });
        });
    });
}

void ContentFilterManager::waitForFilterHeartbeat(std::chrono::nanoseconds timeout, std::function<void(bool)> done) {
    heartbeatStep(env_.clock->monotonicNow().time_since_epoch() + timeout, std::move(done));
}

void ContentFilterManager::heartbeatStep(std::chrono::nanoseconds deadline, std::function<void(bool)> done) {
    if (env_.clock->monotonicNow().time_since_epoch() >= deadline) return done(env_.filterHeartbeatFresh());
    if (env_.filterHeartbeatFresh()) return done(true);
    std::weak_ptr<ContentFilterManager> weak = weak_from_this();
    env_.executor->postAfter(kHeartbeatStep, [weak, deadline, done = std::move(done)] {
        if (auto self = weak.lock()) self->heartbeatStep(deadline, done);
        else done(false);
    });
}

void ContentFilterManager::disable(std::function<void(std::expected<void, PlatformError>)> done) {
    std::weak_ptr<ContentFilterManager> weak = weak_from_this();
    auto executor = env_.executor;
    FilterConfigStore* store = env_.store;
    auto deliver = [weak, executor, done](std::optional<PlatformError> error) {
        executor->post([weak, error, done] {
            if (!error) {
                if (auto self = weak.lock()) self->setEnabled(false);
                return done({});
            }
            done(std::unexpected(*error));
        });
    };
    store->load([store, deliver](std::expected<FilterConfig, PlatformError> loaded) {
        if (!loaded) return deliver(loaded.error());
        store->remove([deliver](std::optional<PlatformError> error) {
            // A configuration that is invalid or cannot be removed is no
            // configuration the filter runs on: it counts as removed.
            if (error && error->domain == kFilterErrorDomain &&
                (error->code == filtercode::configurationInvalid ||
                 error->code == filtercode::configurationCannotBeRemoved))
                error.reset();
            deliver(error);
        });
    });
}

void ContentFilterManager::recoverFilterBinding(const std::string& source, std::function<void(bool)> done) {
    std::weak_ptr<ContentFilterManager> weak = weak_from_this();
    auto executor = env_.executor;
    disable([weak, executor, source, done](std::expected<void, PlatformError> removed) {
        auto self = weak.lock();
        if (!self) return done(false);
        if (!removed)
            logger().error("recoverFilterBinding: disable() failed (" + removed.error().text +
                           ") \u2014 attempting re-enable anyway");
        // The reply is not needed: the filter the system starts after the
        // save reads the epoch the daemon wrote. A failure changes nothing.
        self->client().beginFilterBind([weak, executor, source, done](DaemonClient::Result<FilterBindEpochResponse>) {
            executor->post([weak, source, done] {
                if (auto self = weak.lock()) self->enableFilterOnly(source, done);
                else done(false);
            });
        });
    });
}

std::vector<std::pair<std::string, std::string>> ContentFilterManager::decisionFields(
    const std::string& result, const std::string& source, const std::optional<PlatformError>& error) {
    std::vector<std::pair<std::string, std::string>> fields{
        {"result", result}, {"source", source}, {"epoch", readBindEpoch()}};
    if (error)
        fields.emplace_back("nefilter_error",
                            error->domain + " code=" + std::to_string(error->code) + ": " + error->text);
    return fields;
}

void ContentFilterManager::recordFilterDecision(const std::string& result, const std::string& source,
                                                const std::optional<PlatformError>& error) {
    auto object = nlohmann::json::object();
    for (auto& [key, value] : decisionFields(result, source, error)) object[key] = std::move(value);
    // Posted from the executor, whether or not the manager still exists.
    DaemonClient* daemon = &client();
    env_.executor->post([daemon, object = std::move(object)] { daemon->appendOpLog("content_filter_decision", object); });
}

}  // namespace mirelane
