#include "Mirelane/core/DaemonClient.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "Mirelane/core/DaemonTransport.h"
#include "MirelaneApple/api/PairingDataResponse.h"
#include "MirelaneApple/api/PolicyRuleDTO.h"
#include "MirelaneApple/api/SetupResponse.h"
#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelanePlatform/base/Paths.h"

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
    std::shared_ptr<Executor> executor;
    AdminPrompt* adminPrompt = nullptr;  // outlives the client, whose end waits for the workers
    std::filesystem::path socketPath;
    DaemonSocketRegistry sockets;
    std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();

    std::mutex mutex;
    std::condition_variable idle;
    int workers = 0;       // guarded by mutex
    bool closing = false;  // guarded by mutex
    std::optional<DaemonStatus> status;  // guarded by mutex; written on the executor
    std::vector<std::shared_ptr<Observer>> observers;  // guarded by mutex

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

    void publishStatus(DaemonStatus value) {
        std::vector<std::shared_ptr<Observer>> toTell;
        {
            std::lock_guard lock(mutex);
            status = std::move(value);
            toTell = observers;
        }
        for (const auto& observer : toTell) (*observer)(Field::status);
    }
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

DaemonClient::DaemonClient(std::shared_ptr<Executor> executor, AdminPrompt& adminPrompt,
                           std::filesystem::path socketPath)
    : shared_(std::make_shared<Shared>()) {
    shared_->executor = std::move(executor);
    shared_->adminPrompt = &adminPrompt;
    shared_->socketPath = std::move(socketPath);
}

DaemonClient::~DaemonClient() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closing = true;
    }
    shared_->sockets.shutDownAll();
    {
        std::unique_lock lock(shared_->mutex);
        shared_->idle.wait(lock, [&] { return shared_->workers == 0; });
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
    DaemonExchange exchange{std::move(method), std::move(path), std::move(body), std::move(adminAuth),
                            timeoutSeconds};
    auto shared = shared_;
    const bool started = Shared::runOnWorker(shared, [shared, exchange = std::move(exchange), done]() {
        auto reply = sendDaemonRequest(shared->socketPath, exchange, &shared->sockets);
        Result<std::string> result = reply ? Result<std::string>(std::move(*reply))
                                           : Result<std::string>(std::unexpected(DaemonRequestError(reply.error())));
        shared->executor->post([done, result = std::move(result)] { done(result); });
    });
    if (!started) deliverError(std::move(done), DaemonRequestError(notStarted()));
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

void DaemonClient::fetchPairingData(std::string deviceName, std::optional<std::string> adminAuth,
                                    Completion<std::string> done) {
    const std::map<std::string, std::string> body{{"deviceName", std::move(deviceName)}};
    post<std::map<std::string, std::string>, PairingDataResponse>(
        "/pairing-data", body, std::move(adminAuth), 3, [done = std::move(done)](Result<PairingDataResponse> reply) {
            if (!reply) return done(std::unexpected(std::move(reply.error())));
            done(std::move(reply->pairingData));
        });
}

void DaemonClient::fetchWebActivity(std::string window, Completion<WebActivityResponse> done) {
    get<WebActivityResponse>("/web-activity?window=" + window, std::move(done));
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
    post<PolicyRuleDTO, SetupResponse>("/rules/add", PolicyRuleDTO::from(rule), std::move(adminAuth), 3,
                                       ignoringFields(std::move(done)));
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

}  // namespace mirelane
