#pragma once

// A client of the app's core against a Unix-socket stand-in for the daemon on
// a temporary root, with a serial queue as its executor.

#include <future>
#include <memory>
#include <string>

#include "Mirelane/core/DaemonClient.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"

namespace mirelane::testing {

// A reply as the daemon frames it.
inline std::string httpReply(const std::string& statusLine, const std::string& body) {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class DaemonStubFixture {
public:
    DaemonStubFixture() { root.makeSystemFolders(); }

    // Starts (or replaces) the stand-in on the daemon's socket path.
    UnixHttpListener& serve(UnixHttpListener::Options options) {
        stub.reset();
        stub = std::make_unique<UnixHttpListener>(Paths::daemonSocket(), std::move(options));
        return *stub;
    }
    UnixHttpListener& serve(const std::string& reply) {
        UnixHttpListener::Options options;
        options.reply = reply;
        return serve(std::move(options));
    }
    DaemonClient& client() {
        if (!client_) client_ = std::make_unique<DaemonClient>(executor, *prompt);
        return *client_;
    }

    // Starts an operation and waits for its completion, which must run on
    // the client's executor.
    template <class T, class Start>
    DaemonClient::Result<T> await(Start start) {
        auto promise = std::make_shared<std::promise<DaemonClient::Result<T>>>();
        auto future = promise->get_future();
        start([this, promise](DaemonClient::Result<T> result) {
            deliveredOnExecutor = queue.isCurrent();
            promise->set_value(std::move(result));
        });
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no completion";
            return std::unexpected(DaemonRequestError(DaemonClientError{DaemonClientError::SendFailed{}}));
        }
        return future.get();
    }
    // The only request the stand-in received.
    std::string onlyRequest() {
        EXPECT_TRUE(stub->waitForRequests(1));
        const auto requests = stub->requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? std::string() : requests.front();
    }

    TempRoot root;
    SerialQueue queue{"test.executor"};
    std::shared_ptr<SerialQueueExecutor> executor = std::make_shared<SerialQueueExecutor>(queue);
    std::shared_ptr<SimAdminPrompt> prompt = std::make_shared<SimAdminPrompt>();
    std::unique_ptr<UnixHttpListener> stub;
    bool deliveredOnExecutor = false;

private:
    std::unique_ptr<DaemonClient> client_;
};

}  // namespace mirelane::testing
