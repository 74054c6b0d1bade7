#pragma once

// A small world for the server link's tests: a temporary root, a fake clock
// that starts at the real time (the stand-in checks the signed timestamp), a
// driven sleep clock, an operation log of its own, the captured system log
// and the device key.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MirelaneApple/identity/KeyPair.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/serverlink/StandIn.h"
#include "mirelaned/serverlink/WebSocketClient.h"
#include "support/DrivenSleepClock.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane::testing {

struct LinkWorld {
    TempRoot root;
    FakeClock clock{Clock::system().now()};
    DrivenSleepClock sleep{clock};
    CapturedSystemLog syslog;
    std::unique_ptr<OpLog> opLog;
    std::unique_ptr<DiagLines> diags;
    KeyPair device = KeyPair::generate();

    LinkWorld() {
        root.makeSystemFolders();
        opLog = std::make_unique<OpLog>(clock);
        diags = std::make_unique<DiagLines>(*opLog);
    }

    // A client on the driven clocks; its status changes are recorded.
    std::shared_ptr<WebSocketClient> makeClient(const std::string& apiBase, const KeyPair& key,
                                                const Clock* signingClock = nullptr) {
        auto client = std::make_shared<WebSocketClient>(
            key, WebSocketClient::Options{.apiBaseURL = apiBase, .clock = signingClock ? signingClock : &clock,
                                          .sleepClock = &sleep, .opLog = opLog.get()});
        client->onConnectionStatusChanged = [this](const std::string& s) {
            std::lock_guard lock(mutex);
            statuses.push_back(s);
        };
        return client;
    }
    std::shared_ptr<WebSocketClient> makeClient(const std::string& apiBase) { return makeClient(apiBase, device); }

    std::vector<std::string> statusLog() {
        std::lock_guard lock(mutex);
        return statuses;
    }
    bool sawStatus(const std::string& s) {
        auto all = statusLog();
        return std::find(all.begin(), all.end(), s) != all.end();
    }
    std::size_t countDiags(const std::string& prefix) { return diags->starting(prefix).size(); }

    std::mutex mutex;
    std::vector<std::string> statuses;
};

}  // namespace mirelane::testing
