#include "Mirelane/core/DaemonClient.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/DaemonTransport.h"
#include "MirelaneApple/api/DebugDisarmRequest.h"
#include "MirelaneApple/api/ScreenTimeResponse.h"
#include "MirelaneApple/api/PairingDataResponse.h"
#include "MirelaneApple/api/PolicyRuleDTO.h"
#include "MirelaneApple/api/SetupResponse.h"
#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelanePlatform/NotifyCenter.h"
#include "MirelanePlatform/PlatformSet.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane {

namespace {

// Threads for blocking work: one per item in flight (an exchange blocks for
// up to its time-out, an administrator dialog for as long as it is up, so
// items never wait for each other or for the executor), kept for a while
// when idle because starting a thread costs more than an exchange.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
public:
    static constexpr auto kIdleLifetime = std::chrono::seconds(10);

    // False when no thread could be started for the item.
    bool run(std::function<void()> work) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(work));
        if (queue_.size() <= idle_) {
            wake_.notify_one();
            return true;
        }
        try {
            std::thread([self = shared_from_this()] { self->loop(); }).detach();
        } catch (const std::system_error&) {
            queue_.pop_back();
            return false;
        }
        return true;
    }
    // Idle threads end now, busy ones after their item.
    void stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                if (stopping_) return;
                ++idle_;
                const bool woken =
                    wake_.wait_for(lock, kIdleLifetime, [&] { return !queue_.empty() || stopping_; });
                --idle_;
                if (!woken || queue_.empty()) return;
            }
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;  // guarded by mutex_
    std::size_t idle_ = 0;                      // guarded by mutex_
    bool stopping_ = false;                     // guarded by mutex_
};

}  // namespace

struct DaemonClient::Shared {
    std::shared_ptr<MainExecutor> executor;
    AdminPrompt* adminPrompt = nullptr;  // outlives the client, whose end waits for the workers
    NotifyCenter* notifyCenter = nullptr;
    const Clock* clock = nullptr;
    AppLog* appLog = nullptr;
    std::filesystem::path socketPath;
    std::function<std::expected<std::string, DaemonClientError>(const DaemonExchange&)> exchange;
    DaemonSocketRegistry sockets;
    std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();

    std::mutex mutex;
    std::condition_variable idle;
    int workers = 0;       // guarded by mutex
    int publishing = 0;    // observers being told: guarded by mutex
    bool closing = false;  // guarded by mutex
    // The published fields: guarded by mutex, written on the executor.
    std::optional<DaemonStatus> status;
    bool isConnected = false;
    std::int64_t screenTimeMinutes = 0;
    std::vector<AppMinutes> topApps;
    std::vector<PolicyRule> rules;
    std::vector<std::shared_ptr<Observer>> observers;  // guarded by mutex
    // The one poll timer and the lockdown observation: guarded by mutex (the
    // client's end takes them), replaced on the executor.
    std::shared_ptr<ExecutorTimer> pollTimer;
    std::unique_ptr<SerialQueue> noticeQueue;
    std::unique_ptr<NotifyCenter::Observation> lockdownObservation;

    // Polling state, touched on the executor only.
    int fastPollCount = 0;
    std::optional<MonoTime> firstAttemptAt;
    std::optional<bool> lastLoggedConnected;
    bool lockdownObserverInstalled = false;

    // Runs `work` on a worker thread. False when the client is ending or no
    // thread could be started.
    static bool runOnWorker(const std::shared_ptr<Shared>& shared, std::function<void()> work) {
        {
            std::lock_guard lock(shared->mutex);
            if (shared->closing) return false;
            ++shared->workers;
        }
        const bool started = shared->pool->run([shared, work = std::move(work)] {
            work();
            std::lock_guard lock(shared->mutex);
            --shared->workers;
            shared->idle.notify_all();
        });
        if (!started) {
            std::lock_guard lock(shared->mutex);
            --shared->workers;
            shared->idle.notify_all();
        }
        return started;
    }

    bool isClosing() {
        std::lock_guard lock(mutex);
        return closing;
    }

    // A reply being delivered on the executor keeps the client from ending
    // under it (it logs to the app log and tells observers that belong to
    // the client's owner); once the client has ended, replies are dropped.
    struct Delivery {
        std::shared_ptr<Shared> self;
        explicit Delivery(const std::weak_ptr<Shared>& weak) : self(weak.lock()) {
            if (!self) return;
            std::lock_guard lock(self->mutex);
            if (self->closing) {
                self.reset();
                return;
            }
            ++self->publishing;
        }
        ~Delivery() {
            if (!self) return;
            {
                std::lock_guard lock(self->mutex);
                --self->publishing;
            }
            self->idle.notify_all();
        }
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;
    };

    // Sets a published field under the lock, then tells the observers.
    template <class Set>
    void publish(Field field, Set&& set) {
        std::vector<std::shared_ptr<Observer>> toTell;
        {
            std::lock_guard lock(mutex);
            set();
            // A reply can arrive after the client has ended: its observers
            // hold the client itself, so they are told nothing then, and the
            // client's end waits for any telling already under way.
            if (closing) return;
            toTell = observers;
            ++publishing;
        }
        struct Done {
            Shared& shared;
            ~Done() {
                {
                    std::lock_guard lock(shared.mutex);
                    --shared.publishing;
                }
                shared.idle.notify_all();
            }
        } done{*this};
        for (const auto& observer : toTell) (*observer)(field);
    }
    void publishStatus(DaemonStatus value) {
        publish(Field::status, [&] { status = std::move(value); });
    }

    static void request(const std::shared_ptr<Shared>& shared, DaemonExchange exchange, Completion<std::string> done);
    template <class Reply>
    static void get(const std::shared_ptr<Shared>& shared, std::string path, Completion<Reply> done) {
        request(shared, DaemonExchange{"GET", std::move(path), std::nullopt, std::nullopt, 3},
                DaemonClient::decodingInto<Reply>(std::move(done)));
    }

    // Polling, on the executor.
    static void refresh(const std::shared_ptr<Shared>& shared, std::function<void()> done);
    static void fetchRules(const std::shared_ptr<Shared>& shared, std::function<void()> done);
    void statusArrived(Result<DaemonStatus> reply, MonoTime t0);
    static void replaceTimer(const std::shared_ptr<Shared>& shared, std::chrono::milliseconds interval,
                             std::function<void(const std::shared_ptr<Shared>&)> tick);
    static void scheduleNormalPolling(const std::shared_ptr<Shared>& shared);
    static void startPolling(const std::shared_ptr<Shared>& shared);
    static void startFastPolling(const std::shared_ptr<Shared>& shared);
};

namespace {

// What a worker that could not be started reports: the exchange never ran.
DaemonClientError notStarted() { return {DaemonClientError::SocketFailed{EAGAIN}}; }

constexpr std::size_t kNonceDigits = 32;

bool isNonce(std::string_view text) {
    if (text.size() != kNonceDigits) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The daemon's challenge names a file of its run folder after the nonce; a
// reply naming anything else (another folder, another file, a malformed
// nonce) is not shown to an administrator.
bool isExpectedChallenge(const ChallengeResp& challenge, bool session) {
    if (!isNonce(challenge.nonce)) return false;
    const std::string name = (session ? "session-challenge-" : "challenge-") + challenge.nonce;
    return challenge.path == (Paths::runDir() / name).string();
}

DaemonRequestError adminStepFailed(const AdminPromptError& error) {
    if (error.kind == AdminPromptError::Kind::canceled) return DaemonClientError::httpError(401, "canceled");
    return DaemonClientError::httpError(403, error.message.empty() ? "authorization failed" : error.message);
}

// Whether JSON can carry the value: no non-finite number anywhere.
bool allFinite(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (!allFinite(element)) return false;
        }
    }
    return true;
}

}  // namespace

DaemonClient::DaemonClient(Environment environment) : shared_(std::make_shared<Shared>()) {
    shared_->executor = std::move(environment.executor);
    shared_->adminPrompt = environment.adminPrompt;
    shared_->notifyCenter = environment.notifyCenter;
    shared_->clock = environment.clock ? environment.clock : &Clock::system();
    shared_->appLog = environment.appLog ? environment.appLog : &AppLog::shared();
    shared_->socketPath = environment.socketPath.empty() ? defaultSocketPath() : std::move(environment.socketPath);
    shared_->exchange = std::move(environment.exchange);
}

DaemonClient::DaemonClient(std::shared_ptr<MainExecutor> executor, AdminPrompt& adminPrompt,
                           std::filesystem::path socketPath)
    : DaemonClient(Environment{std::move(executor), &adminPrompt, nullptr, nullptr, nullptr, std::move(socketPath), {}}) {}

DaemonClient::~DaemonClient() {
    std::shared_ptr<ExecutorTimer> timer;
    std::unique_ptr<NotifyCenter::Observation> observation;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closing = true;
        timer = std::move(shared_->pollTimer);
        observation = std::move(shared_->lockdownObservation);
    }
    if (timer) timer->cancel();
    observation.reset();  // waits for a notice being delivered
    shared_->sockets.shutDownAll();
    {
        std::unique_lock lock(shared_->mutex);
        // On the executor itself no delivery can be under way beside this.
        const bool onExecutor = shared_->executor && shared_->executor->isCurrent();
        shared_->idle.wait(lock, [&] { return shared_->workers == 0 && (onExecutor || shared_->publishing == 0); });
        shared_->observers.clear();
    }
    shared_->pool->stop();
}

std::filesystem::path DaemonClient::defaultSocketPath() { return Paths::daemonSocket(); }

const std::filesystem::path& DaemonClient::socketPath() const { return shared_->socketPath; }

std::expected<std::string, DaemonClientError> DaemonClient::sendBlocking(
    const std::filesystem::path& socketPath, const std::string& method, const std::string& path,
    const std::optional<std::string>& body, const std::optional<std::string>& adminAuth,
    std::int64_t timeoutSeconds) {
    return sendDaemonRequest(socketPath, DaemonExchange{method, path, body, adminAuth, timeoutSeconds});
}

void DaemonClient::postToExecutor(std::function<void()> work) { shared_->executor->post(std::move(work)); }

void DaemonClient::request(std::string method, std::string path, std::optional<std::string> body,
                           std::optional<std::string> adminAuth, std::int64_t timeoutSeconds,
                           Completion<std::string> done) {
    Shared::request(shared_,
                    DaemonExchange{std::move(method), std::move(path), std::move(body), std::move(adminAuth),
                                   timeoutSeconds},
                    std::move(done));
}

namespace {
// The route and query go into the request line as given: a blank or a
// control character there would end the line early or add header lines.
bool isSendablePath(std::string_view path) {
    if (path.empty()) return false;
    for (unsigned char c : path) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}
// The route without its query, for the error text.
std::string routeOf(std::string_view path) {
    std::string route(path.substr(0, path.find('?')));
    for (char& c : route) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return route;
}
}  // namespace

void DaemonClient::Shared::request(const std::shared_ptr<Shared>& shared, DaemonExchange exchange,
                                   Completion<std::string> done) {
    if (!isSendablePath(exchange.path)) {
        EncodingError error{{}, "The path of " + routeOf(exchange.path) +
                                    " holds a blank or a control character and cannot be sent."};
        shared->executor->post([done = std::move(done), error = std::move(error)] { done(std::unexpected(error)); });
        return;
    }
    // A GET (the polls) goes out from here when it can without waiting, so
    // the daemon works on it while a worker wakes to wait for the reply. It
    // changes nothing, so should no worker take it after all, dropping it is
    // harmless; other requests go out from the worker, once it runs.
    std::shared_ptr<DaemonConnection> connection;
    if (!shared->exchange && exchange.method == "GET" && !shared->isClosing()) {
        connection = startDaemonRequest(shared->socketPath, exchange, &shared->sockets);
    }
    const bool started = runOnWorker(shared, [shared, exchange = std::move(exchange), connection, done]() mutable {
        auto reply = shared->exchange ? shared->exchange(exchange)
                     : connection     ? finishDaemonRequest(*connection, exchange)
                                      : sendDaemonRequest(shared->socketPath, exchange, &shared->sockets);
        connection.reset();
        // A setup body carries account passwords: its bytes go once the exchange is over.
        if (exchange.body && exchange.path.starts_with("/setup")) {
            ::explicit_bzero(exchange.body->data(), exchange.body->size());
        }
        Result<std::string> result = reply ? Result<std::string>(std::move(*reply))
                                           : Result<std::string>(std::unexpected(DaemonRequestError(reply.error())));
        shared->executor->post([done, result = std::move(result)] { done(result); });
    });
    if (!started) {
        shared->executor->post([done = std::move(done)] { done(std::unexpected(DaemonRequestError(notStarted()))); });
    }
}

void DaemonClient::checkForUpdate(Completion<DaemonStatus> done) {
    std::weak_ptr<Shared> weak = shared_;
    post<EmptyBody, DaemonStatus>("/update/check", EmptyBody{}, std::nullopt, 25,
                                  [weak, done = std::move(done)](Result<DaemonStatus> status) {
                                      if (status) {
                                          if (auto shared = weak.lock()) shared->publishStatus(*status);
                                      }
                                      done(std::move(status));
                                  });
}

void DaemonClient::installUpdate(Completion<std::filesystem::path> done) {
    post<EmptyBody, UpdateInstallResponse>(
        "/update/install", EmptyBody{}, std::nullopt, 200,
        [done = std::move(done)](Result<UpdateInstallResponse> reply) {
            if (!reply) return done(std::unexpected(std::move(reply.error())));
            if (reply->success && reply->path) return done(std::filesystem::path(*reply->path));
            done(std::unexpected(DaemonRequestError(
                DaemonClientError::httpError(500, reply->error.value_or("download failed")))));
        });
}

void DaemonClient::acquireAdminAuth(std::string prompt, bool session, Completion<std::string> done) {
    auto shared = shared_;
    post<EmptyBody, ChallengeResp>(
        session ? "/auth-challenge?session=true" : "/auth-challenge", EmptyBody{}, std::nullopt, 3,
        [shared, session, prompt = std::move(prompt), done = std::move(done)](Result<ChallengeResp> challenge) {
            if (!challenge) return done(std::unexpected(std::move(challenge.error())));
            if (!isExpectedChallenge(*challenge, session)) {
                return done(std::unexpected(DaemonRequestError(DaemonClientError::httpError(403, "authorization failed"))));
            }
            const bool started = Shared::runOnWorker(shared, [shared, prompt, challenge = *challenge, done] {
                auto content = shared->adminPrompt->readFileAsAdmin(challenge.path, prompt);
                Result<std::string> token = content ? Result<std::string>(challenge.nonce + ":" + *content)
                                                    : Result<std::string>(std::unexpected(adminStepFailed(content.error())));
                shared->executor->post([done, token = std::move(token)] { done(token); });
            });
            if (!started) done(std::unexpected(DaemonRequestError(DaemonClientError::httpError(403, "authorization failed"))));
        });
}

void DaemonClient::fetchFileVaultStatus(Completion<FileVaultStatusResponse> done) {
    get<FileVaultStatusResponse>("/filevault-status", std::move(done));
}

void DaemonClient::fetchManagedState(Completion<ManagedStateResponse> done) {
    get<ManagedStateResponse>("/managed-state", std::move(done));
}

void DaemonClient::beginFilterBind(Completion<FilterBindEpochResponse> done) {
    post<EmptyBody, FilterBindEpochResponse>("/filter/begin-bind", EmptyBody{}, std::nullopt, 5, std::move(done));
}

void DaemonClient::setup(const SetupRequest& request, std::optional<std::string> adminAuth,
                         Completion<SetupResponse> done) {
    post<SetupRequest, SetupResponse>("/setup", request, std::move(adminAuth), setupTimeoutSeconds(request.action),
                                      std::move(done));
}

void DaemonClient::debugDisarm(std::string layer, bool disarmed, std::optional<std::string> adminAuth,
                               Completion<SetupResponse> done) {
    post<DebugDisarmRequest, SetupResponse>("/debug-disarm", DebugDisarmRequest{std::move(layer), disarmed},
                                            std::move(adminAuth), 3, std::move(done));
}

void DaemonClient::disarm(const DisarmRequest& request, std::optional<std::string> adminAuth,
                          Completion<SetupResponse> done) {
    post<DisarmRequest, SetupResponse>("/disarm", request, std::move(adminAuth), 3, std::move(done));
}

void DaemonClient::fetchPairingData(std::string deviceName, std::optional<std::string> adminAuth,
                                    Completion<std::string> done) {
    const std::map<std::string, std::string> body{{"deviceName", std::move(deviceName)}};
    post<std::map<std::string, std::string>, PairingDataResponse>(
        "/pairing-data", body, std::move(adminAuth), 3, [done = std::move(done)](Result<PairingDataResponse> reply) {
            if (!reply) return done(std::unexpected(std::move(reply.error())));
            done(std::move(reply->pairingData));
        });
}

namespace {
// Percent-encodes everything but the unreserved characters, so the value
// stays one query value; ordinary window names ("today", "5m") are unchanged.
std::string queryValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}
}  // namespace

void DaemonClient::fetchWebActivity(std::string window, Completion<WebActivityResponse> done) {
    get<WebActivityResponse>("/web-activity?window=" + queryValue(window), std::move(done));
}

void DaemonClient::fetchEvents(std::uint64_t offset, Completion<EventsResponse> done) {
    get<EventsResponse>("/events?offset=" + std::to_string(offset), std::move(done));
}

namespace {
// The rule routes answer a SetupResponse-shaped record; only its decoding matters.
DaemonClient::Completion<SetupResponse> ignoringFields(DaemonClient::Completion<void> done) {
    return [done = std::move(done)](DaemonClient::Result<SetupResponse> reply) {
        if (!reply) return done(std::unexpected(std::move(reply.error())));
        done({});
    };
}
}  // namespace

void DaemonClient::addRule(const PolicyRule& rule, std::optional<std::string> adminAuth, Completion<void> done) {
    const PolicyRuleDTO flat = PolicyRuleDTO::from(rule);
    AddRuleBody body{flat.id, flat.type, flat.target, flat.action, flat.dailyMinutes, flat.enabled, std::nullopt};
    if (rule.schedule) {
        body.schedule = AddRuleBody::Schedule{rule.schedule->daysOfWeek, rule.schedule->startTime,
                                              rule.schedule->endTime};
    }
    post<AddRuleBody, SetupResponse>("/rules/add", body, std::move(adminAuth), 3, ignoringFields(std::move(done)));
}

void DaemonClient::toggleRule(std::string id, bool enabled, std::optional<std::string> adminAuth,
                              Completion<void> done) {
    post<ToggleRuleBody, SetupResponse>("/rules/toggle", ToggleRuleBody{std::move(id), enabled},
                                        std::move(adminAuth), 3, ignoringFields(std::move(done)));
}

void DaemonClient::removeRule(std::string id, std::optional<std::string> adminAuth, Completion<void> done) {
    const std::map<std::string, std::string> body{{"id", std::move(id)}};
    post<std::map<std::string, std::string>, SetupResponse>("/rules/remove", body, std::move(adminAuth), 3,
                                                            ignoringFields(std::move(done)));
}

void DaemonClient::appendOpLog(std::string kind, const nlohmann::json& fields) {
    if (!allFinite(fields)) return;
    std::string body;
    try {
        body = nlohmann::json{{"kind", std::move(kind)}, {"fields", fields}}.dump();
    } catch (const nlohmann::json::exception&) {
        return;  // text that is not UTF-8
    }
    request("POST", "/oplog/append", std::move(body), std::nullopt, 2, [](Result<std::string>) {});
}

std::optional<DaemonStatus> DaemonClient::status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
}

bool DaemonClient::isConnected() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->isConnected;
}

std::int64_t DaemonClient::screenTimeMinutes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->screenTimeMinutes;
}

std::vector<DaemonClient::AppMinutes> DaemonClient::topApps() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->topApps;
}

std::vector<PolicyRule> DaemonClient::rules() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->rules;
}

const std::shared_ptr<MainExecutor>& DaemonClient::executor() const { return shared_->executor; }

void DaemonClient::addObserver(Observer observer) {
    std::lock_guard lock(shared_->mutex);
    shared_->observers.push_back(std::make_shared<Observer>(std::move(observer)));
}

std::int64_t setupTimeoutSeconds(SetupAction action) {
    switch (action) {
    case SetupAction::createKidAccount: return 15;
    case SetupAction::convertToKidAccount: return 20;
    case SetupAction::uninstall: return 60;
    case SetupAction::installProtections:
    case SetupAction::completeSetup:
    case SetupAction::setKidAccount:
    case SetupAction::retryBrowserLockdown: return 3;
    }
    return 3;
}


// ---- Following the daemon ------------------------------------------------

namespace {

// A whole decimal integer, with an optional sign, that fits 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::int64_t wholeMilliseconds(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::vector<DaemonClient::AppMinutes> DaemonClient::topAppsFrom(const ScreenTimeResponse& reply) {
    std::vector<AppMinutes> apps;
    for (const auto& app : reply.apps) {
        const auto bundleId = app.find("bundleId");
        const auto minutes = app.find("minutes");
        if (bundleId == app.end() || minutes == app.end()) continue;
        const auto value = decimalInteger(minutes->second);
        if (!value) continue;
        apps.push_back({bundleId->second, *value});
    }
    return apps;
}

DaemonStatus DaemonClient::disconnectedPlaceholder() {
    DaemonStatus status;
    status.connectionStatus = "disconnected";
    status.isFamilyDNSHealthy = true;
    return status;
}

void DaemonClient::Shared::refresh(const std::shared_ptr<Shared>& shared, std::function<void()> done) {
    if (!shared->firstAttemptAt) {
        shared->firstAttemptAt = shared->clock->monotonicNow();
        shared->appLog->log("DaemonClient.refreshStatus: first attempt submitted");
    }
    const MonoTime t0 = shared->clock->monotonicNow();
    std::weak_ptr<Shared> weak = shared;
    get<DaemonStatus>(shared, "/status", [weak, t0, done = std::move(done)](Result<DaemonStatus> status) mutable {
        Delivery delivery(weak);
        auto& self = delivery.self;
        if (!self) return;
        self->statusArrived(std::move(status), t0);
        // Screen time and rules follow whatever the status gave.
        get<ScreenTimeResponse>(self, "/screen-time", [weak, done = std::move(done)](Result<ScreenTimeResponse> st) mutable {
            Delivery delivery(weak);
            auto& self = delivery.self;
            if (!self) return;
            if (st) {
                self->publish(Field::screenTimeMinutes, [&] { self->screenTimeMinutes = st->totalMinutes; });
                auto apps = topAppsFrom(*st);
                self->publish(Field::topApps, [&] { self->topApps = std::move(apps); });
            }
            fetchRules(self, std::move(done));
        });
    });
}

void DaemonClient::Shared::fetchRules(const std::shared_ptr<Shared>& shared, std::function<void()> done) {
    std::weak_ptr<Shared> weak = shared;
    get<PolicyRulesResponse>(shared, "/rules", [weak, done = std::move(done)](Result<PolicyRulesResponse> reply) {
        Delivery delivery(weak);
        auto& self = delivery.self;
        if (!self) return;
        if (reply) {
            const Date now = self->clock->now();
            std::vector<PolicyRule> converted;
            converted.reserve(reply->rules.size());
            for (const auto& rule : reply->rules) converted.push_back(rule.toPolicyRule(now));
            self->publish(Field::rules, [&] { self->rules = std::move(converted); });
        }
        if (done) done();
    });
}

void DaemonClient::Shared::statusArrived(Result<DaemonStatus> reply, MonoTime t0) {
    if (reply) {
        publishStatus(std::move(*reply));
        const MonoTime now = clock->monotonicNow();
        if (lastLoggedConnected != true) {
            const std::int64_t total = firstAttemptAt ? wholeMilliseconds(now - *firstAttemptAt) : 0;
            appLog->log("DaemonClient.refreshStatus: connected (this RTT " + std::to_string(wholeMilliseconds(now - t0)) +
                        "ms, total since first attempt " + std::to_string(total) + "ms)");
            lastLoggedConnected = true;
        }
        publish(Field::isConnected, [&] { isConnected = true; });
        return;
    }
    DaemonStatus kept;
    {
        std::lock_guard lock(mutex);
        kept = status ? *status : disconnectedPlaceholder();
    }
    // The other fields keep what the daemon last reported.
    kept.connectionStatus = "disconnected";
    publishStatus(std::move(kept));
    if (lastLoggedConnected != false) {
        appLog->log("DaemonClient.refreshStatus: NOT connected \u2014 " + reply.error().localizedDescription());
        lastLoggedConnected = false;
    }
    publish(Field::isConnected, [&] { isConnected = false; });
}

void DaemonClient::Shared::replaceTimer(const std::shared_ptr<Shared>& shared, std::chrono::milliseconds interval,
                                        std::function<void(const std::shared_ptr<Shared>&)> tick) {
    std::weak_ptr<Shared> weak = shared;
    // The timer holds the client weakly: once the client has gone its ticks do nothing.
    auto timer = ExecutorTimer::every(shared->executor, interval, [weak, tick = std::move(tick)] {
        if (auto self = weak.lock()) tick(self);
    });
    std::shared_ptr<ExecutorTimer> previous;
    {
        std::lock_guard lock(shared->mutex);
        if (shared->closing) {
            previous = std::move(timer);
        } else {
            previous = std::exchange(shared->pollTimer, std::move(timer));
        }
    }
    if (previous) previous->cancel();
}

void DaemonClient::Shared::scheduleNormalPolling(const std::shared_ptr<Shared>& shared) {
    replaceTimer(shared, kNormalInterval, [](const std::shared_ptr<Shared>& self) { refresh(self, {}); });
}

void DaemonClient::Shared::startPolling(const std::shared_ptr<Shared>& shared) {
    if (shared->isClosing()) return;
    if (!shared->lockdownObserverInstalled) {
        shared->lockdownObserverInstalled = true;
        if (shared->notifyCenter) {
            auto queue = std::make_unique<SerialQueue>("local.mirelane.app.lockdown-notice");
            std::weak_ptr<Shared> weak = shared;
            // The observation holds the client weakly; the notice only hands over to the executor.
            auto observation = shared->notifyCenter->observe(kLockdownChangedNotification, *queue, [weak] {
                auto self = weak.lock();
                if (!self) return;
                self->executor->post([weak] {
                    if (auto self = weak.lock()) startFastPolling(self);
                });
            });
            std::lock_guard lock(shared->mutex);
            shared->noticeQueue = std::move(queue);
            shared->lockdownObservation = std::move(observation);
        }
    }
    scheduleNormalPolling(shared);
    refresh(shared, {});
}

void DaemonClient::Shared::startFastPolling(const std::shared_ptr<Shared>& shared) {
    if (shared->isClosing()) return;
    shared->fastPollCount = kFastPollCount;
    replaceTimer(shared, kFastInterval, [](const std::shared_ptr<Shared>& self) {
        std::weak_ptr<Shared> weak = self;
        // The countdown follows completed refreshes, not ticks.
        refresh(self, [weak] {
            auto self = weak.lock();
            if (!self) return;
            if (--self->fastPollCount <= 0) scheduleNormalPolling(self);
        });
    });
    refresh(shared, {});
}

void DaemonClient::startPolling() {
    std::weak_ptr<Shared> weak = shared_;
    postToExecutor([weak] {
        if (auto shared = weak.lock()) Shared::startPolling(shared);
    });
}

void DaemonClient::startFastPolling() {
    std::weak_ptr<Shared> weak = shared_;
    postToExecutor([weak] {
        if (auto shared = weak.lock()) Shared::startFastPolling(shared);
    });
}

void DaemonClient::refreshStatus(std::function<void()> done) {
    std::weak_ptr<Shared> weak = shared_;
    postToExecutor([weak, done = std::move(done)]() mutable {
        if (auto shared = weak.lock()) Shared::refresh(shared, std::move(done));
    });
}

void DaemonClient::refreshRules(std::function<void()> done) {
    std::weak_ptr<Shared> weak = shared_;
    postToExecutor([weak, done = std::move(done)]() mutable {
        if (auto shared = weak.lock()) Shared::fetchRules(shared, std::move(done));
    });
}

// ---- The shared client ----------------------------------------------------

namespace {

std::mutex gSharedMutex;
std::optional<DaemonClient::Environment> gSharedEnvironment;  // guarded by gSharedMutex
DaemonClient* gSharedClient = nullptr;                         // guarded by gSharedMutex

// A program that gave no environment: a serial queue of its own and the
// platform set of the setting. Kept for the life of the process.
DaemonClient::Environment defaultEnvironment() {
    auto kind = platformKindFromSetting();
    if (!kind) AppLog::shared().log("DaemonClient: " + kind.error() + "; using the simulated platform");
    static auto* platform = new PlatformSet(PlatformSet::build(kind.value_or(PlatformKind::sim), ProcessRunner::shared()));
    static auto* queue = new SerialQueue("local.mirelane.app.main");
    DaemonClient::Environment environment;
    environment.executor = std::make_shared<SerialQueueExecutor>(*queue);
    environment.adminPrompt = platform->adminPrompt.get();
    environment.notifyCenter = platform->notifyCenter.get();
    return environment;
}

}  // namespace

bool DaemonClient::configureShared(Environment environment) {
    std::lock_guard lock(gSharedMutex);
    if (gSharedClient) return false;
    gSharedEnvironment = std::move(environment);
    return true;
}

DaemonClient& DaemonClient::shared() {
    std::lock_guard lock(gSharedMutex);
    if (!gSharedClient) {
        // Never destroyed: windows and timers may use it until the process ends.
        gSharedClient = new DaemonClient(gSharedEnvironment ? std::move(*gSharedEnvironment) : defaultEnvironment());
        gSharedEnvironment.reset();
    }
    return *gSharedClient;
}

}  // namespace mirelane
