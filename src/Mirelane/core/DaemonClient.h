#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Mirelane/core/DaemonClientError.h"
#include "Mirelane/core/DaemonRecords.h"
#include "Mirelane/core/Executor.h"
#include "MirelaneApple/api/DaemonStatus.h"
#include "MirelaneApple/api/EventsResponse.h"
#include "MirelaneApple/api/SetupRequest.h"
#include "MirelaneApple/api/WebActivityResponse.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/policy/PolicyRule.h"
#include "MirelanePlatform/AdminPrompt.h"

namespace mirelane {

// The app's only way to the daemon: every exchange is one request on a fresh
// connection to the daemon's socket, run on a worker thread of its own (any
// number may be in flight), its result handed to the completion on the
// client's executor. Decoding of replies runs there too.
class DaemonClient {
public:
    template <class T>
    using Result = std::expected<T, DaemonRequestError>;
    template <class T>
    using Completion = std::function<void(Result<T>)>;

    // The fields the client publishes; observers are told which one changed.
    enum class Field { status };
    using Observer = std::function<void(Field)>;

    // `executor` receives every completion and field change; `adminPrompt`
    // (the program's platform facility, which outlives the client) performs
    // the administrator read of acquireAdminAuth.
    DaemonClient(std::shared_ptr<Executor> executor, AdminPrompt& adminPrompt,
                 std::filesystem::path socketPath = defaultSocketPath());
    // Cuts the exchanges in flight short and waits for their workers (an
    // administrator dialog that is up is waited for). Completions already
    // handed to the executor still run there.
    ~DaemonClient();
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;

    // The daemon's socket under the filesystem root.
    static std::filesystem::path defaultSocketPath();
    const std::filesystem::path& socketPath() const;

    // The blocking exchange; returns the reply body. Never call it on the executor.
    static std::expected<std::string, DaemonClientError> sendBlocking(
        const std::filesystem::path& socketPath, const std::string& method, const std::string& path,
        const std::optional<std::string>& body, const std::optional<std::string>& adminAuth,
        std::int64_t timeoutSeconds);

    // The asynchronous exchange: the body bytes of the reply, or the error.
    void request(std::string method, std::string path, std::optional<std::string> body,
                 std::optional<std::string> adminAuth, std::int64_t timeoutSeconds, Completion<std::string> done);

    // Typed GET: no body, no token, 3 seconds; the reply decoded with the wire decoder.
    template <class Reply>
    void get(std::string path, Completion<Reply> done) {
        request("GET", std::move(path), std::nullopt, std::nullopt, 3, decodingInto<Reply>(std::move(done)));
    }
    // Typed POST: the body encoded with the wire encoder (a failure is
    // delivered before any connection is made), the reply decoded.
    template <class Body, class Reply>
    void post(std::string path, const Body& body, std::optional<std::string> adminAuth, std::int64_t timeoutSeconds,
              Completion<Reply> done) {
        auto encoded = wireJSONEncoder().encode(body);
        if (!encoded) return deliverError(std::move(done), DaemonRequestError(std::move(encoded.error())));
        request("POST", std::move(path), std::move(*encoded), std::move(adminAuth), timeoutSeconds,
                decodingInto<Reply>(std::move(done)));
    }
    // Typed POST whose reply body is discarded (the debug-disarm form).
    template <class Body>
    void postDiscardingReply(std::string path, const Body& body, std::optional<std::string> adminAuth,
                             std::int64_t timeoutSeconds, Completion<void> done) {
        auto encoded = wireJSONEncoder().encode(body);
        if (!encoded) return deliverError(std::move(done), DaemonRequestError(std::move(encoded.error())));
        request("POST", std::move(path), std::move(*encoded), std::move(adminAuth), timeoutSeconds,
                [done = std::move(done)](Result<std::string> r) {
                    if (!r) return done(std::unexpected(std::move(r.error())));
                    done({});
                });
    }

    // POST /update/check (25 s): the status, also published as `status`.
    void checkForUpdate(Completion<DaemonStatus> done);
    // POST /update/install (200 s): the downloaded package's location; a reply
    // without one fails with 500 and the daemon's reason or "download failed".
    void installUpdate(Completion<std::filesystem::path> done);
    // The administrator token "<nonce>:<challenge file's text>": a challenge
    // (a session one when `session`), checked, then the administrator read of
    // its file. Cancel gives 401 "canceled"; other failures 403.
    void acquireAdminAuth(std::string prompt, bool session, Completion<std::string> done);
    // POST /pairing-data: the pairing token text.
    void fetchPairingData(std::string deviceName, std::optional<std::string> adminAuth,
                          Completion<std::string> done);
    // GET /web-activity?window=<window> (the window appended unchanged).
    void fetchWebActivity(std::string window, Completion<WebActivityResponse> done);
    // GET /events?offset=<offset>.
    void fetchEvents(std::uint64_t offset, Completion<EventsResponse> done);
    // POST /rules/add with the rule's flat form (no schedule, expiry,
    // exceptions or creation time); any 200 reply is success.
    void addRule(const PolicyRule& rule, std::optional<std::string> adminAuth, Completion<void> done);
    void toggleRule(std::string id, bool enabled, std::optional<std::string> adminAuth, Completion<void> done);
    void removeRule(std::string id, std::optional<std::string> adminAuth, Completion<void> done);
    // POST /oplog/append (2 s) of {"kind", "fields"}; fields that JSON cannot
    // carry (a non-finite number, text that is not UTF-8) send nothing. The
    // reply and any failure are ignored.
    void appendOpLog(std::string kind, const nlohmann::json& fields);

    // The published status: absent until one is known. Read it on the executor.
    std::optional<DaemonStatus> status() const;
    // Observers run on the executor after a published field has changed.
    void addObserver(Observer observer);

    struct Shared;  // the state the workers and completions share

private:
    template <class Reply>
    static Completion<std::string> decodingInto(Completion<Reply> done) {
        return [done = std::move(done)](Result<std::string> body) {
            if (!body) return done(std::unexpected(std::move(body.error())));
            auto decoded = wireJSONDecoder().decode<Reply>(*body);
            if (!decoded) return done(std::unexpected(DaemonRequestError(std::move(decoded.error()))));
            done(std::move(*decoded));
        };
    }
    template <class T>
    void deliverError(Completion<T> done, DaemonRequestError error) {
        postToExecutor([done = std::move(done), error = std::move(error)] { done(std::unexpected(error)); });
    }
    void postToExecutor(std::function<void()> work);

    std::shared_ptr<Shared> shared_;
};

// The time-out the app gives a setup request, by action: 3 s, 15 s to create
// the child's account, 20 s to convert one, 60 s to uninstall.
std::int64_t setupTimeoutSeconds(SetupAction action);

}  // namespace mirelane
