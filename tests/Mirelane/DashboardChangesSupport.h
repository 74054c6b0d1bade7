#pragma once

// The dashboard's changes against a fake daemon: the client's exchanges are
// recorded and answered here (the challenge, a status the test sets, the
// routes' replies, or a daemon that is not running), the administrator prompt
// is the simulated one, and time is driven.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "AppStateSupport.h"
#include "AppTestSupport.h"
#include "FakeDaemonReplies.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonTransport.h"
#include "support/TempRoot.h"

namespace mirelane::testing {

class DashboardChangesFixture : public ::testing::Test {
protected:
    static constexpr const char* kNonce = kChallengeNonce;

    DashboardChangesFixture() {
        root.makeSystemFolders();
        overwriteFile(challengeFile(), "proof");
        auto environment = app.environment();
        environment.exchange = [this](const DaemonExchange& exchange) -> std::expected<std::string, DaemonClientError> {
            std::lock_guard lock(mutex);
            exchanges.push_back(exchange);
            if (daemonDown) return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{111}});
            if (exchange.path == "/status") {
                DaemonStatus status = connectedStatus();
                status.competitionMode = statusMode;
                status.competitionModeExpiresAt = statusExpires;
                return encoded(status);
            }
            if (exchange.path.starts_with("/auth-challenge")) return challengeReply();
            if (auto reply = replies.find(exchange.path); reply != replies.end()) {
                if (reply->second.first >= 400) return std::unexpected(DaemonClientError::httpError(reply->second.first, reply->second.second));
                return reply->second.second;
            }
            if (exchange.path.starts_with("/rules") || exchange.path == "/disarm") return R"({"success":true})";
            return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{111}});
        };
        client = std::make_unique<DaemonClient>(environment);
        state = appStateWithoutAccounts(*client, app.log,
                                        {.eventCacheFolder = root.path() / "events", .skipExtensionsUpdate = true});
        app.settle();
    }
    ~DashboardChangesFixture() override {
        // Requests in flight end and their completions run while the state exists.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        app.settle();
        destroyModels();
        app.settle();
        client.reset();
        state.reset();
    }
    // The models the test made, destroyed on the executor before the state.
    virtual void destroyModels() {}

    // The exchanges whose path starts with `prefix`.
    std::vector<DaemonExchange> sent(const std::string& prefix) {
        std::lock_guard lock(mutex);
        return startingWith(exchanges, prefix);
    }
    void setReply(const std::string& path, int status, std::string body) {
        std::lock_guard lock(mutex);
        replies[path] = {status, std::move(body)};
    }
    void setStatus(bool mode, std::optional<Date> expires) {
        std::lock_guard lock(mutex);
        statusMode = mode;
        statusExpires = expires;
    }
    void setDaemonDown(bool down) {
        std::lock_guard lock(mutex);
        daemonDown = down;
    }
    // Runs `work` on the executor, as the widgets do, and lets it settle.
    template <class Work>
    void onMain(Work work) {
        app.queue.sync([&] { work(); });
        app.settle();
    }
    // Waits (real time, bounded) for `done`, settling the executor between looks.
    template <class Predicate>
    bool eventually(Predicate done, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            app.settle();
            bool held = false;
            app.queue.sync([&] { held = done(); });
            if (held) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The requests settle: nothing new is sent for a moment.
    void quiet() {
        std::size_t seen = 0;
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            app.settle();
            std::lock_guard lock(mutex);
            if (i > 5 && exchanges.size() == seen) return;
            seen = exchanges.size();
        }
    }
    std::optional<std::string> daemonError() { return state->fields().daemonError; }
    void setField(std::vector<AppState::Field> fields, std::function<void(AppState::Fields&)> change) {
        state->update(std::move(fields), std::move(change));
        app.settle();
    }

    TempRoot root;
    DrivenApp app;
    std::mutex mutex;
    std::vector<DaemonExchange> exchanges;
    std::map<std::string, std::pair<int, std::string>> replies;
    bool statusMode = false;
    std::optional<Date> statusExpires;
    bool daemonDown = false;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
};

}  // namespace mirelane::testing
