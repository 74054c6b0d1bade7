#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Mirelane/core/DaemonClientError.h"
#include "Mirelane/core/DaemonRecords.h"
#include "Mirelane/core/DaemonTransport.h"
#include "Mirelane/core/MainExecutor.h"
#include "MirelaneApple/api/DaemonStatus.h"
#include "MirelaneApple/api/DisarmRequest.h"
#include "MirelaneApple/api/EventsResponse.h"
#include "MirelaneApple/api/FileVaultStatusResponse.h"
#include "MirelaneApple/api/SetupRequest.h"
#include "MirelaneApple/api/SetupResponse.h"
#include "MirelaneApple/api/WebActivityResponse.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/policy/PolicyRule.h"
#include "MirelanePlatform/AdminPrompt.h"

namespace mirelane {

class AppLog;
class NotifyCenter;
struct ScreenTimeResponse;

// The app's only way to the daemon: every exchange is one request on a fresh
// connection to the daemon's socket, run on a worker thread of its own (any
// number may be in flight), its result handed to the completion on the
// client's executor. Decoding of replies runs there too.
//
// It also keeps the app's picture of the daemon: polled every 3 seconds (ten
// times half a second apart after a lockdown change), published in five
// fields that observers follow on the executor.
class DaemonClient {
public:
    template <class T>
    using Result = std::expected<T, DaemonRequestError>;
    template <class T>
    using Completion = std::function<void(Result<T>)>;

    // The fields the client publishes; observers are told which one was set.
    enum class Field { status, isConnected, screenTimeMinutes, topApps, rules };
    using Observer = std::function<void(Field)>;

    // Today's minutes of one app, in the daemon's order.
    struct AppMinutes {
        std::string bundleId;
        std::int64_t minutes = 0;
        bool operator==(const AppMinutes&) const = default;
    };

    // The name the daemon posts when a lockdown starts or ends.
    static constexpr std::string_view kLockdownChangedNotification = "local.mirelane.lockdown.changed";
    static constexpr std::chrono::milliseconds kNormalInterval{3000};
    static constexpr std::chrono::milliseconds kFastInterval{500};
    static constexpr int kFastPollCount = 10;

    // What a client works with. The facilities and the log outlive it.
    struct Environment {
        // Receives every completion, field change and timer tick.
        std::shared_ptr<MainExecutor> executor;
        // Performs the administrator read of acquireAdminAuth.
        AdminPrompt* adminPrompt = nullptr;
        // Carries the lockdown notice; none: polling stays at the normal pace.
        NotifyCenter* notifyCenter = nullptr;
        // Round-trip times and the creation time of converted rules; none: the system's.
        const Clock* clock = nullptr;
        // The connection lines; none: AppLog::shared().
        AppLog* appLog = nullptr;
        // Empty: defaultSocketPath().
        std::filesystem::path socketPath;
        // Performs each blocking exchange on a worker; none: the socket
        // exchange on socketPath. Tests record what would be sent here.
        std::function<std::expected<std::string, DaemonClientError>(const DaemonExchange&)> exchange;
    };

    explicit DaemonClient(Environment environment);
    // `executor` receives every completion and field change; `adminPrompt`
    // (the program's platform facility, which outlives the client) performs
    // the administrator read of acquireAdminAuth.
    DaemonClient(std::shared_ptr<MainExecutor> executor, AdminPrompt& adminPrompt,
                 std::filesystem::path socketPath = defaultSocketPath());
    // Cuts the exchanges in flight short and waits for their workers (an
    // administrator dialog that is up is waited for). Completions already
    // handed to the executor still run there.
    ~DaemonClient();
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;

    // The app's one client, created on first use from the environment given
    // to configureShared() (the app's start-up gives its main-thread executor
    // and platform set) and kept for the life of the process. Without one it
    // runs on a serial queue of its own with the platform set that
    // MIRELANE_PLATFORM names.
    static DaemonClient& shared();
    // False (and nothing changes) once the shared client exists.
    static bool configureShared(Environment environment);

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
    // POST /update/check (25 s): the status, also published as `status`.
    void checkForUpdate(Completion<DaemonStatus> done);
    // POST /update/install (200 s): the downloaded package's location; a reply
    // without one fails with 500 and the daemon's reason or "download failed".
    void installUpdate(Completion<std::filesystem::path> done);
    // The administrator token "<nonce>:<challenge file's text>": a challenge
    // (a session one when `session`), checked, then the administrator read of
    // its file. Cancel gives 401 "canceled"; other failures 403.
    void acquireAdminAuth(std::string prompt, bool session, Completion<std::string> done);
    // GET /filevault-status.
    void fetchFileVaultStatus(Completion<FileVaultStatusResponse> done);
    // GET /managed-state.
    void fetchManagedState(Completion<ManagedStateResponse> done);
    // POST /filter/begin-bind (5 s): a new filter binding epoch.
    void beginFilterBind(Completion<FilterBindEpochResponse> done);
    // POST /setup with the time-out of its action (setupTimeoutSeconds);
    // the token is passed on as given.
    void setup(const SetupRequest& request, std::optional<std::string> adminAuth, Completion<SetupResponse> done);
    // POST /debug-disarm (3 s): one protection layer ("filter", "es", "dns",
    // "chromePrefs") disarmed or armed again.
    void debugDisarm(std::string layer, bool disarmed, std::optional<std::string> adminAuth,
                     Completion<SetupResponse> done);
    // POST /disarm (3 s): competition mode started (enabled, with a duration)
    // or stopped (not enabled, no duration).
    void disarm(const DisarmRequest& request, std::optional<std::string> adminAuth, Completion<SetupResponse> done);
    // POST /pairing-data: the pairing token text.
    void fetchPairingData(std::string deviceName, std::optional<std::string> adminAuth,
                          Completion<std::string> done);
    // GET /web-activity?window=<window> (the window appended unchanged).
    void fetchWebActivity(std::string window, Completion<WebActivityResponse> done);
    // GET /events?offset=<offset>.
    void fetchEvents(std::uint64_t offset, Completion<EventsResponse> done);
    // POST /rules/add with the rule's flat form and its schedule when it has
    // one (no expiry, exceptions or creation time); any 200 reply is success.
    void addRule(const PolicyRule& rule, std::optional<std::string> adminAuth, Completion<void> done);
    void toggleRule(std::string id, bool enabled, std::optional<std::string> adminAuth, Completion<void> done);
    void removeRule(std::string id, std::optional<std::string> adminAuth, Completion<void> done);
    // POST /oplog/append (2 s) of {"kind", "fields"}; fields that JSON cannot
    // carry (a non-finite number, text that is not UTF-8) send nothing. The
    // reply and any failure are ignored.
    void appendOpLog(std::string kind, const nlohmann::json& fields);

    // Starts following the daemon: observes the lockdown notice (once, however
    // often it is called), arms the 3-second poll in place of any timer and
    // refreshes at once. Callable from any thread; the work runs on the executor.
    void startPolling();
    // Ten polls half a second apart, counted as their refreshes complete, then
    // the normal pace again; a refresh at once. What the lockdown notice does.
    void startFastPolling();
    // One refresh: the status, then today's screen time, then the rules, each
    // published as it arrives. Never fails: a status that cannot be had keeps
    // the last one marked "disconnected" (or a placeholder), and the
    // connection lines go to the app log on a change only. `done` runs on the
    // executor when the rules request has ended. Refreshes are not serialised.
    void refreshStatus(std::function<void()> done = {});
    // The rules alone (GET /rules), published as they arrive: what a rule
    // change the daemon accepted shows without waiting for the next poll.
    // `done` runs on the executor when the request has ended.
    void refreshRules(std::function<void()> done = {});

    // The published fields. Read them on the executor (observers do).
    // The last status; absent until a status request has completed.
    std::optional<DaemonStatus> status() const;
    // Whether the last status request succeeded.
    bool isConnected() const;
    // Today's total from the last successful screen-time request.
    std::int64_t screenTimeMinutes() const;
    std::vector<AppMinutes> topApps() const;
    // The parent's rules from the last successful rules request.
    std::vector<PolicyRule> rules() const;
    // Observers run on the executor after a published field has been set.
    void addObserver(Observer observer);

    const std::shared_ptr<MainExecutor>& executor() const;

    // The apps of a screen-time reply that carry a bundle identifier and a
    // decimal number of minutes, in order; the others are left out.
    static std::vector<AppMinutes> topAppsFrom(const ScreenTimeResponse& reply);
    // The status shown while the daemon has never answered.
    static DaemonStatus disconnectedPlaceholder();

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
