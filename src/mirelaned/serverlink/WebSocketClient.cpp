#include "mirelaned/serverlink/WebSocketClient.h"

#include <algorithm>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/commands/MLCommand.h"
#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelaneApple/smp/SMPQueuePair.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/SleepClock.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/DaemonMain.h"
#include "mirelaned/core/OpLog.h"
#include "MirelanePlatform/base/ServerURL.h"
#include "mirelaned/http/HTTPText.h"
#include "mirelaned/serverlink/ServerMessage.h"
#include "mirelaned/serverlink/WebSocketTask.h"

namespace mirelane {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kDash = "\u2014";

// The first n characters (code points) of a text; the whole text when shorter.
std::string head(std::string_view text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i = std::min(text.size(), i + len);
        ++count;
    }
    return std::string(text.substr(0, i));
}

// Whether a text has more than n characters (code points).
bool longerThan(std::string_view text, std::size_t n) {
    if (text.size() <= n) return false;
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++count > n) return true;
    return false;
}

std::string orText(const std::optional<std::string>& value, std::string_view absent) {
    return value ? *value : std::string(absent);
}

// "2.0", "30.0": a decimal with at least one fractional digit.
std::string secondsText(double seconds) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(seconds);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::chrono::nanoseconds seconds(double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

std::string defaultAPIBase() {
    const char* env = std::getenv("MIRELANE_API_BASE");
    std::string url = env && *env ? env : std::string(kDefaultServerBaseURL);
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// The frame as the "recv:" debug line shows it: the queue pair (which holds
// the queue secret and the relay's private keys) is never written out, and a
// frame that is not JSON appears by its length alone.
std::string unreadableFrame(const std::string& text) { return "<" + std::to_string(text.size()) + " bytes, not JSON>"; }

std::string redactedFrame(nlohmann::json j) {
    if (j.is_object() && j.contains("smp_queue_pair")) j["smp_queue_pair"] = "<redacted>";
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

struct WebSocketClient::Impl : std::enable_shared_from_this<WebSocketClient::Impl> {
    Impl(WebSocketClient& owner, const KeyPair& key, Options options)
        : owner(&owner),
          keyPair(key),
          clock(options.clock ? *options.clock : Clock::system()),
          sleepClock(options.sleepClock ? *options.sleepClock : SleepClock::system()),
          opLog(options.opLog ? *options.opLog : OpLog::shared()),
          serverBaseURL(webSocketBaseURL(options.apiBaseURL ? *options.apiBaseURL : defaultAPIBase())),
          queue("local.mirelane.daemon.ws"),
          lastFrameReceivedAt(sleepClock.now()) {}

    WebSocketClient* owner;  // valid until stopped is set
    const KeyPair keyPair;
    const Clock& clock;
    SleepClock& sleepClock;
    OpLog& opLog;
    const std::optional<std::string> serverBaseURL;
    SerialQueue queue;
    SystemLogger log{"local.mirelane.daemon", "ws"};

    // Everything below lives on `queue`.
    bool stopped = false;
    std::shared_ptr<WebSocketTask> webSocketTask;  // replaced on every connect, kept after a failure
    double reconnectBackoffSeconds = reconnectBackoffInitialSeconds;
    bool shouldReconnect = true;
    std::shared_ptr<SleepClock::Pending> pingTimer;
    std::shared_ptr<SleepClock::Pending> silenceTimer;  // the current connection's watchdog
    std::shared_ptr<SleepClock::Pending> wait;  // the run loop's current sleep
    std::chrono::nanoseconds lastFrameReceivedAt;
    std::set<std::string> sandboxRefusalsLogged;
    // Mirrors "the current task is open and running" for other threads.
    std::atomic<bool> connected{false};

    // Every line here quotes the server: a frame's type, its id, an error.
    void diag(std::string_view msg) { diagLogQuoting(opLog, msg); }

    // ---- Frames dropped as unreadable (on the queue).

    std::int64_t droppedFrames = 0;  // all of them, for the read pace
    std::int64_t droppedMinute = 0;
    std::int64_t droppedLinesThisMinute = 0;
    std::int64_t droppedUnsaid = 0;  // counted, not yet said
    double droppedTokens = kDroppedFrameBurst;
    std::chrono::steady_clock::time_point droppedTokensAt = std::chrono::steady_clock::now();
    std::shared_ptr<Timer> paceTimer;

    // Counts a dropped frame; whether its lines are written (else it is only
    // counted). A minute that ended with frames unsaid gets its line first.
    bool noteDroppedFrame() {
        ++droppedFrames;
        const std::int64_t minute = toUnixSecondsFloor(clock.now()) / 60;
        if (minute != droppedMinute) {
            sayUnsaidDroppedFrames();
            droppedMinute = minute;
            droppedLinesThisMinute = 0;
        }
        if (droppedLinesThisMinute < kDroppedFrameLinesPerMinute) {
            ++droppedLinesThisMinute;
            return true;
        }
        ++droppedUnsaid;
        return false;
    }

    void sayUnsaidDroppedFrames() {
        if (droppedUnsaid == 0) return;
        const std::string text = "ws frames dropped " + std::string(kDash) + " " + std::to_string(droppedUnsaid) +
                                 " more unreadable frame(s) in a minute, not each said";
        diag(text);
        log.error(text);
        droppedUnsaid = 0;
    }

    // How long to wait before reading on after a frame was dropped: nothing
    // within the burst, then what the pace needs for the next frame.
    std::chrono::milliseconds dropPace() {
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - droppedTokensAt).count();
        droppedTokensAt = now;
        droppedTokens = std::min(kDroppedFrameBurst, droppedTokens + elapsed * kDroppedFramesPerSecond) - 1;
        if (droppedTokens >= 0) return std::chrono::milliseconds(0);
        // Waits in steps of some tens of frames: a timer a frame would cost
        // more than the frame.
        constexpr double kStep = 50;
        const double wait = (kStep - droppedTokens) / kDroppedFramesPerSecond;
        return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(wait * 1000)));
    }

    // Runs fn on the queue: in place when already there.
    void onQueue(std::function<void()> fn) {
        if (queue.isCurrent()) {
            fn();
            return;
        }
        queue.async([self = shared_from_this(), fn = std::move(fn)] {
            if (!self->stopped) fn();
        });
    }

    std::shared_ptr<SleepClock::Pending> after(std::chrono::nanoseconds delay, std::function<void(Impl&)> fn) {
        return sleepClock.after(queue, delay, [weak = weak_from_this(), fn = std::move(fn)] {
            auto self = weak.lock();
            if (self && !self->stopped) fn(*self);
        });
    }

    void status(const std::string& text) {
        if (owner->onConnectionStatusChanged) owner->onConnectionStatusChanged(text);
    }

    void cancelPingTimer() {
        if (pingTimer) pingTimer->cancel();
        pingTimer.reset();
        if (silenceTimer) silenceTimer->cancel();
        silenceTimer.reset();
    }

    void shutdown() {
        stopped = true;
        shouldReconnect = false;
        connected = false;
        cancelPingTimer();
        if (wait) wait->cancel();
        wait.reset();
        if (paceTimer) paceTimer->cancel();
        paceTimer.reset();
        if (webSocketTask) webSocketTask->cancel(1000);
        webSocketTask.reset();
    }

    // ---- Run loop.

    void run() {
        shouldReconnect = true;
        connect();
    }

    // After connect() has returned: wait, then connect again.
    void connectEnded() {
        if (!shouldReconnect || stopped) return;
        const double delay = reconnectBackoffSeconds;
        reconnectBackoffSeconds = std::min(delay * 2, reconnectBackoffMaxSeconds);
        diag("reconnecting in " + secondsText(delay) + "s");
        wait = after(seconds(delay), [](Impl& self) {
            self.wait.reset();
            if (self.shouldReconnect) self.connect();
        });
    }

    struct Target {
        std::string url;
        WebSocketTask::Endpoint endpoint;
    };

    std::optional<Target> connectTarget() {
        if (!serverBaseURL) return std::nullopt;
        const std::string url = *serverBaseURL + "/" + percentEncodeKey(keyPair.publicKeyBase64());
        auto parts = splitURL(url);
        if (!parts || (parts->scheme != "wss" && parts->scheme != "ws")) return std::nullopt;
        Target target{url, {}};
        auto& e = target.endpoint;
        e.tls = parts->scheme == "wss";
        e.host = parts->host;
        if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
        e.port = !parts->port.empty() ? parts->port : (e.tls ? "443" : "80");
        e.target = parts->path;
        // Nothing leaves the machine from a sandbox root.
        const char* sandbox = std::getenv("MIRELANE_ROOT");
        if (sandbox && *sandbox && !isLoopbackHost(e.host)) {
            e.refused = true;
            e.refusal = "not contacting " + e.host + " from a sandbox root";
            if (sandboxRefusalsLogged.insert(e.host).second) log.notice(e.refusal);
        }
        return target;
    }

    void connect() {
        auto target = connectTarget();
        if (!target) {
            log.error("invalid ws URL for key");
            diag("ws connect: invalid URL for key");
            connectEnded();
            return;
        }
        log.info("connecting: " + target->url);
        cancelPingTimer();
        if (webSocketTask) {
            webSocketTask->cancel(1000);
            webSocketTask.reset();
            connected = false;
            wait = after(1s, [target = std::move(*target)](Impl& self) mutable {
                self.wait.reset();
                self.openTask(std::move(target));
            });
            return;
        }
        openTask(std::move(*target));
    }

    void openTask(Target target) {
        status("connecting");
        const std::string key = keyPair.publicKeyBase64();
        const std::int64_t timestamp = toUnixSecondsFloor(clock.now());
        const auto signature = keyPair.sign(crypto::view(connectSigningText(key, timestamp)));
        WebSocketTask::Headers headers{{"X-Mirelane-Timestamp", std::to_string(timestamp)},
                                       {"X-Mirelane-Signature", base64::encode(signature)}};
        webSocketTask = WebSocketTask::make(queue, std::move(target.endpoint), std::move(headers));
        lastFrameReceivedAt = sleepClock.now();  // the watchdog counts from here
        startPingTimer();
        log.debug("ws task resumed state=running");
        receiveMessages(webSocketTask);
    }

    // ---- Receive loop.

    void receiveMessages(const std::shared_ptr<WebSocketTask>& task) {
        diag("receiveMessages starting, ws state=" + std::to_string(static_cast<int>(task->state())));
        lastFrameReceivedAt = sleepClock.now();
        task->open([weak = weak_from_this(), task](std::optional<std::string> error) {
            auto self = weak.lock();
            if (!self || self->stopped) return;
            if (error) return self->receiveFailed(task, *error);
            if (task == self->webSocketTask) self->connected = true;
            self->readNext(task, false);
        });
    }

    void readNext(const std::shared_ptr<WebSocketTask>& task, bool confirmed) {
        task->read([weak = weak_from_this(), task, confirmed](std::expected<WebSocketTask::Frame, std::string> frame) {
            auto self = weak.lock();
            if (!self || self->stopped) return;
            if (!frame) return self->receiveFailed(task, frame.error());
            self->lastFrameReceivedAt = self->sleepClock.now();
            if (!confirmed) self->status("connected");
            self->reconnectBackoffSeconds = reconnectBackoffInitialSeconds;
            // Binary frames count only as UTF-8 text; others are dropped silently.
            const std::int64_t dropped = self->droppedFrames;
            if (!frame->binary || httptext::isValidUTF8(frame->data)) {
                self->handleMessage(std::move(frame->data));
            } else {
                ++self->droppedFrames;
            }
            if (self->stopped) return;
            const auto pause = self->droppedFrames != dropped ? self->dropPace() : std::chrono::milliseconds(0);
            if (pause.count() == 0) return self->readNext(task, true);
            // Read on once the pace allows: the frames wait in the socket,
            // and the server's sends wait for them.
            self->paceTimer = Timer::after(self->queue, pause, [weak, task] {
                auto again = weak.lock();
                if (!again || again->stopped) return;
                again->paceTimer.reset();
                if (task == again->webSocketTask) again->readNext(task, true);
            });
        });
    }

    void receiveFailed(const std::shared_ptr<WebSocketTask>& task, const std::string& error) {
        if (task == webSocketTask) connected = false;
        const std::string code = std::to_string(task->closeCode());
        log.error("ws receive error: " + error + ", closeCode=" + code);
        diag("ws receive error: " + error + " closeCode=" + code);
        cancelPingTimer();
        status("disconnected");
        connectEnded();
    }

    // ---- Ping and silence watchdog.

    void startPingTimer() {
        cancelPingTimer();
        armPing();
        armSilenceWatchdog();
    }

    // Fires as soon as the silence passes the threshold (the ping ticks alone
    // would notice it only up to 25 s later). Frames do not re-arm it; when
    // it fires early because frames came, it re-arms for the rest.
    void armSilenceWatchdog() {
        const auto limit = seconds(frameSilenceThresholdSeconds) + std::chrono::milliseconds(1);
        const auto due = lastFrameReceivedAt + limit - sleepClock.now();
        silenceTimer = after(std::max<std::chrono::nanoseconds>(due, std::chrono::milliseconds(1)),
                             [](Impl& self) {
                                 self.silenceTimer.reset();
                                 if (!self.webSocketTask) return;
                                 if (self.tearDownIfSilent()) return;
                                 self.armSilenceWatchdog();
                             });
    }

    // Cancels the connection with 1006 when the server has been silent for
    // more than the threshold; whether it did.
    bool tearDownIfSilent() {
        const auto silence = sleepClock.now() - lastFrameReceivedAt;
        if (silence <= seconds(frameSilenceThresholdSeconds)) return false;
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(silence).count();
        log.error("ws silent for " + std::to_string(whole) + "s " + std::string(kDash) + " forcing reconnect");
        diag("ws silent for " + std::to_string(whole) + "s " + std::string(kDash) + " forcing reconnect");
        connected = false;
        webSocketTask->cancel(1006);
        return true;
    }

    void armPing() {
        pingTimer = after(seconds(pingIntervalSeconds), [](Impl& self) {
            self.armPing();
            self.pingTick();
        });
    }

    void pingTick() {
        if (!webSocketTask) return;
        if (tearDownIfSilent()) return;
        auto task = webSocketTask;
        task->write(false, owner->buildPingFrame(), [weak = weak_from_this(), task](std::optional<std::string> error) {
            auto self = weak.lock();
            if (!self || self->stopped || !error) return;
            self->log.error("ws ping failed -- forcing reconnect: " + *error);
            self->diag("ws ping failed " + std::string(kDash) + " forcing reconnect: " + *error);
            if (task == self->webSocketTask) self->connected = false;
            task->cancel(1006);
        });
    }

    // ---- Sending.

    void sendFrame(const std::map<std::string, std::string>& frame, const std::string& label, const std::string& type,
                   const std::string& id, const std::string& detail) {
        std::string bytes;
        try {
            bytes = nlohmann::json(frame).dump();
        } catch (const std::exception& e) {
            diag(label + " encode FAILED type=" + type + " id=" + id + " error=" + e.what() + " " + detail);
            log.error(label + " encode failed: " + e.what());
            return;
        }
        if (!webSocketTask) {
            diag(label + " skipped " + std::string(kDash) + " webSocketTask nil type=" + type + " id=" + id + " " + detail);
            log.error(label + " send skipped " + std::string(kDash) + " webSocketTask nil");
            return;
        }
        webSocketTask->write(true, std::move(bytes),
                             [weak = weak_from_this(), label, type, id, detail](std::optional<std::string> error) {
                                 auto self = weak.lock();
                                 if (!self || self->stopped) return;
                                 if (error) {
                                     self->diag(label + " send FAILED type=" + type + " id=" + id + " error=" + *error +
                                                " " + detail);
                                     self->log.error(label + " send failed: " + *error);
                                 } else {
                                     self->diag(label + " sent type=" + type + " id=" + id + " " + detail);
                                 }
                             });
    }

    void sendAck(const std::string& id, const std::string& type) {
        sendFrame({{"type", "ack"}, {"id", id}}, "ack", type, id, "");
    }

    void nack(const std::string& id, const std::string& type, const std::string& reason,
              const std::optional<std::string>& detail) {
        std::map<std::string, std::string> frame{{"type", "nack"}, {"id", id}, {"reason", reason}};
        if (detail) frame["detail"] = *detail;
        sendFrame(frame, "nack", type, id, "reason=" + reason + " detail=" + orText(detail, "<none>"));
    }

    void sendSMP(const std::string& queueId, const std::string& frame) {
        if (!webSocketTask || webSocketTask->state() != WebSocketTask::State::running || !webSocketTask->isOpen())
            return;
        webSocketTask->write(true, frame, [weak = weak_from_this(), queueId](std::optional<std::string> error) {
            auto self = weak.lock();
            if (!self || self->stopped || !error) return;
            self->log.error("smp_send via ws failed: " + *error);
            self->diag("smp_send via ws failed queue=" + head(queueId, 8) + std::string(kEllipsis) + " error=" + *error);
        });
    }

    // ---- Server messages.

    void handleMessage(const std::string& text);
    void handleCommand(const ServerMessage& message);

    static bool isKnownType(const std::string& type) {
        static constexpr std::string_view kKnown[] = {"command",        "smp_paired",      "parents_sync",
                                                      "parent_profile_update", "parent_removed", "device_unpaired",
                                                      "device_state",   "policy_updated",  "check_update"};
        return std::find(std::begin(kKnown), std::end(kKnown), type) != std::end(kKnown);
    }

    // A message whose id is longer than any the server uses: neither acted
    // on nor answered, since an answer would echo whatever the server chose.
    void refuseLongId(const std::string& type) {
        if (!noteDroppedFrame()) return;
        const std::string limit = std::to_string(kMaxMessageIdLength);
        diag("ws frame dropped " + std::string(kDash) + " id longer than " + limit + " characters type=" + head(type, 64));
        log.error("frame dropped: id longer than " + limit + " characters");
    }
};

void WebSocketClient::Impl::handleMessage(const std::string& text) {
    // The "recv:" line of a frame that is read; of one that is dropped, only
    // while its lines are written (a flood's are counted instead).
    if (!httptext::isValidUTF8(text)) {
        if (!noteDroppedFrame()) return;
        log.debug("recv: " + unreadableFrame(text));
        diag("ws frame dropped " + std::string(kDash) + " invalid UTF-8 (cannot ack: no id parsed)");
        log.error("decode failed " + std::string(kDash) + " invalid UTF-8");
        return;
    }
    const auto parsedFrame = parseJSON(text);
    if (!parsedFrame) {
        if (!noteDroppedFrame()) return;
        log.debug("recv: " + unreadableFrame(text));
        const std::string error = parsedFrame.error().description;
        diag("ws frame dropped " + std::string(kDash) + " JSON parse error: " + error);
        log.error("JSON parse failed: " + error);
        return;
    }
    const nlohmann::json& parsed = *parsedFrame;
    auto decoded = plainJSONDecoder().decodeJSON<ServerMessage>(parsed);
    if (!decoded) {
        const std::string error = decoded.error().text();
        std::string type = "<unknown>";
        std::optional<std::string> id;
        if (parsed.is_object()) {
            if (auto t = parsed.find("type"); t != parsed.end() && t->is_string()) type = t->get<std::string>();
            if (auto i = parsed.find("id"); i != parsed.end() && i->is_string()) id = i->get<std::string>();
        }
        if (id && longerThan(*id, kMaxMessageIdLength)) return refuseLongId(type);
        // Answered while said: a flood of them is counted, not answered.
        if (!noteDroppedFrame()) return;
        log.debug("recv: " + redactedFrame(parsed));
        diag("ws frame dropped " + std::string(kDash) + " ServerMessage decode failed type=" + type +
             " id=" + orText(id, "<unknown>") + " error=" + error);
        log.error("ServerMessage decode failed type=" + type + " id=" + orText(id, "<unknown>") + ": " + error);
        if (id) nack(*id, type, "server_message_decode_error", error);
        return;
    }
    const ServerMessage& m = *decoded;
    if (m.id && longerThan(*m.id, kMaxMessageIdLength)) return refuseLongId(m.type);
    const std::string idText = orText(m.id, "<nil>");
    if (m.type != "command" && !isKnownType(m.type)) {
        // Nothing here acts on it, so it costs what an unreadable frame
        // costs: read at their pace, and said and acknowledged while their
        // lines are (the first of a minute); past that only counted, so a
        // server's flood of them is neither answered frame by frame nor
        // read faster than the pace allows.
        if (!noteDroppedFrame()) return;
        log.debug("recv: " + redactedFrame(parsed));
        log.info("type=" + head(m.type, 64) + " id=" + orText(m.id, "nil") + " (unknown type)");
        diag("ws frame of unknown type type=" + head(m.type, 64) + " id=" + idText);
        if (m.id) sendAck(*m.id, m.type);
        return;
    }
    log.debug("recv: " + redactedFrame(parsed));
    log.info("type=" + m.type + " id=" + orText(m.id, "nil"));
    const std::int64_t version = m.policyVersion.value_or(0);

    if (m.type == "command") return handleCommand(m);
    if (m.type == "smp_paired") {
        if (!m.parentPublicKey || !m.smpQueuePair) {
            diag("smp_paired dropped " + std::string(kDash) +
                 " missing parent_public_key or smp_queue_pair (id=" + idText + ")");
            log.error("smp_paired missing parent key or queue pair");
        } else {
            diag("smp_paired: parent=" + head(*m.parentPublicKey, 16) + std::string(kEllipsis) +
                 " c2p=" + head(m.smpQueuePair->childToParentQueue, 8) + std::string(kEllipsis));
            log.info("smp_paired: parent=" + head(*m.parentPublicKey, 16) + "...");
            const std::optional<std::string> refusal =
                owner->pairingRefusal ? owner->pairingRefusal(*m.parentPublicKey) : std::nullopt;
            if (refusal) {
                // The server must not take the pairing for done.
                if (stopped) return;
                if (m.id) nack(*m.id, m.type, "pairing_window_closed", refusal);
                return;
            }
            if (owner->onPaired)
                owner->onPaired(*m.parentPublicKey, *m.smpQueuePair, m.parentDisplayName, m.parentAvatarEmoji);
            if (m.kidId && owner->onDeviceState && !stopped) owner->onDeviceState(m.kidId, version);
        }
    } else if (m.type == "parents_sync") {
        if (!m.parentPublicKeys) {
            diag("parents_sync dropped " + std::string(kDash) + " missing parent_public_keys (id=" + idText + ")");
            log.error("parents_sync missing parent_public_keys");
        } else {
            diag("parents_sync received: " + std::to_string(m.parentPublicKeys->size()) + " parent(s)");
            if (owner->onParentsSync) owner->onParentsSync(*m.parentPublicKeys);
        }
    } else if (m.type == "parent_profile_update") {
        if (!m.parentPublicKey) {
            diag("parent_profile_update dropped " + std::string(kDash) + " missing parent_public_key (id=" + idText + ")");
        } else if (owner->onParentProfileUpdate) {
            owner->onParentProfileUpdate(*m.parentPublicKey, m.displayName, m.avatarEmoji);
        }
    } else if (m.type == "parent_removed") {
        if (!m.parentPublicKey) {
            diag("parent_removed dropped " + std::string(kDash) + " missing parent_public_key (id=" + idText + ")");
            log.error("parent_removed missing parent_public_key");
        } else {
            diag("parent_removed: parent=" + head(*m.parentPublicKey, 16) + std::string(kEllipsis));
            log.info("parent_removed: parent=" + head(*m.parentPublicKey, 16) + "...");
            if (owner->onParentRemoved) owner->onParentRemoved(*m.parentPublicKey);
        }
    } else if (m.type == "device_unpaired") {
        if (!m.deviceKey) {
            diag("device_unpaired dropped " + std::string(kDash) + " missing device_key (id=" + idText + ")");
            log.error("device_unpaired missing device_key");
        } else {
            diag("device_unpaired: device=" + head(*m.deviceKey, 16) + std::string(kEllipsis));
            log.info("device_unpaired: device=" + head(*m.deviceKey, 16) + "...");
            if (owner->onDeviceUnpaired) owner->onDeviceUnpaired(*m.deviceKey);
        }
    } else if (m.type == "device_state") {
        const std::string kid = orText(m.kidId, "nil");
        diag("device_state: kid=" + kid + " policyVersion=" + std::to_string(version));
        log.info("device_state: kid=" + kid + " policyVersion=" + std::to_string(version));
        if (owner->onDeviceState) owner->onDeviceState(m.kidId, version);
    } else if (m.type == "policy_updated") {
        if (!m.kidId) {
            diag("policy_updated dropped " + std::string(kDash) + " missing kid_id (id=" + idText + ")");
            log.error("policy_updated missing kid_id");
        } else {
            diag("policy_updated: kid=" + head(*m.kidId, 8) + std::string(kEllipsis) + " version=" + std::to_string(version));
            log.info("policy_updated: kid=" + head(*m.kidId, 8) + " version=" + std::to_string(version));
            if (owner->onPolicyUpdated) owner->onPolicyUpdated(*m.kidId, version);
        }
    } else if (m.type == "check_update") {
        diag("check_update: parent requested update check");
        log.info("check_update: parent requested update check");
        if (owner->onCheckUpdate) owner->onCheckUpdate();
    }
    if (stopped) return;
    if (m.id) sendAck(*m.id, m.type);
}

void WebSocketClient::Impl::handleCommand(const ServerMessage& m) {
    const std::string id = m.id.value_or("");
    const std::string rb = m.requestedBy ? head(*m.requestedBy, 12) : "<nil>";
    if (id.empty()) {
        diag("command dropped " + std::string(kDash) + " missing id (server cannot be notified)");
        log.error("command has no id; cannot ack/nack");
        return;
    }
    const std::string who = " id=" + id + " requestedBy=" + rb + std::string(kEllipsis);
    if (!m.command) {
        diag("command NACKed " + std::string(kDash) + " missing_payload" + who);
        log.error("command has no base64 payload");
        nack(id, "command", "missing_payload", std::nullopt);
        return;
    }
    auto bytes = base64::decode(*m.command);
    if (!bytes) {
        diag("command NACKed " + std::string(kDash) + " invalid_base64" + who);
        log.error("base64 decode failed: " + *m.command);
        nack(id, "command", "invalid_base64", std::nullopt);
        return;
    }
    const std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    log.debug("MLCommand JSON: " + (httptext::isValidUTF8(json) ? std::string(json) : std::string("<non-utf8>")));
    auto command = wireJSONDecoder().decode<MLCommand>(json);
    if (!command) {
        const std::string error = command.error().text();
        diag("command NACKed " + std::string(kDash) + " decode_error" + who + " error=" + error);
        log.error("MLCommand decode error: " + error);
        nack(id, "command", "decode_error", error);
        return;
    }
    diag("MLCommand decoded" + who + ", dispatching");
    log.info("MLCommand decoded, dispatching");
    std::optional<CommandRefusal> refused;
    if (owner->onCommand) refused = owner->onCommand(*command, m.id, m.requestedBy);
    if (stopped) return;
    if (refused) nack(id, "command", refused->reason, refused->detail);
    else sendAck(id, "command");
}

// ---- WebSocketClient.

WebSocketClient::WebSocketClient(const KeyPair& keyPair) : WebSocketClient(keyPair, Options{}) {}

WebSocketClient::WebSocketClient(const KeyPair& keyPair, Options options)
    : impl_(std::make_shared<Impl>(*this, keyPair, std::move(options))) {}

WebSocketClient::~WebSocketClient() {
    impl_->queue.sync([impl = impl_.get()] { impl->shutdown(); });
}

void WebSocketClient::start() {
    impl_->onQueue([impl = impl_.get()] { impl->run(); });
}

bool WebSocketClient::isConnected() const { return impl_->connected.load(); }

const std::optional<std::string>& WebSocketClient::serverBaseURL() const { return impl_->serverBaseURL; }

std::string WebSocketClient::percentEncodeKey(std::string_view key) {
    static constexpr std::string_view kKept = "-._~!$&'()*,;:@";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || kKept.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string WebSocketClient::connectSigningText(std::string_view base64Key, std::int64_t timestamp) {
    return "ws:connect:" + std::string(base64Key) + ":" + std::to_string(timestamp);
}

void WebSocketClient::handleMessage(std::string text) {
    impl_->onQueue([impl = impl_.get(), text = std::move(text)] { impl->handleMessage(text); });
}

void WebSocketClient::sendAck(std::string id, std::string type) {
    impl_->onQueue([impl = impl_.get(), id = std::move(id), type = std::move(type)] { impl->sendAck(id, type); });
}

void WebSocketClient::sendFrame(std::map<std::string, std::string> frame, std::string label, std::string type,
                                std::string id, std::string detail) {
    impl_->onQueue([impl = impl_.get(), frame = std::move(frame), label = std::move(label), type = std::move(type),
                    id = std::move(id), detail = std::move(detail)] { impl->sendFrame(frame, label, type, id, detail); });
}

void WebSocketClient::sendSMP(std::string_view queueId, std::string_view ciphertext, std::string_view nonce,
                              std::string_view publicKey, std::int64_t timestamp, std::string_view signature,
                              std::optional<std::int64_t> ttlSeconds) {
    if (!isConnected()) return;
    std::string error;
    auto frame = smpSendFrame(queueId, ciphertext, nonce, publicKey, timestamp, signature, ttlSeconds, &error);
    if (!frame) {
        diagLogQuoting(impl_->opLog, "smp_send via ws encode FAILED queue=" + head(queueId, 8) + std::string(kEllipsis) +
                                  " error=" + error);
        impl_->log.error("smp_send via ws encode failed: " + error);
        return;
    }
    impl_->onQueue([impl = impl_.get(), queue = std::string(queueId), frame = std::move(*frame)] {
        impl->sendSMP(queue, frame);
    });
}

std::string WebSocketClient::buildPingFrame() const {
    static const std::string kFallback = R"({"type":"ping"})";
    try {
        nlohmann::json frame = {{"type", "ping"}};
        if (pingHealthSnapshot) frame["health"] = pingHealthSnapshot();
        // nlohmann keeps object members sorted at every level; dump() throws
        // on text that is not UTF-8.
        return frame.dump();
    } catch (const std::exception&) {
        return kFallback;
    }
}

std::optional<std::string> WebSocketClient::smpSendFrame(std::string_view queueId, std::string_view ciphertext,
                                                         std::string_view nonce, std::string_view publicKey,
                                                         std::int64_t timestamp, std::string_view signature,
                                                         std::optional<std::int64_t> ttlSeconds, std::string* error) {
    try {
        nlohmann::json frame = {
            {"type", "smp_send"},
            {"queue_id", std::string(queueId)},
            {"ciphertext", std::string(ciphertext)},
            {"nonce", std::string(nonce)},
            {"public_key", std::string(publicKey)},
            {"timestamp", timestamp},
            {"signature", std::string(signature)},
        };
        if (ttlSeconds) frame["ttl_seconds"] = *ttlSeconds;
        // Strict: a text that is not UTF-8 fails rather than being altered.
        return frame.dump();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

}  // namespace mirelane
