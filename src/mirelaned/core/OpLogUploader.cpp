#include "mirelaned/core/OpLogUploader.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "MirelanePlatform/base/HTTPClient.h"
#include "mirelaned/core/OpLog.h"
#include "MirelanePlatform/base/ServerURL.h"

namespace mirelane {

namespace {

std::string seconds(double s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", s);
    return buf;
}

bool allowedBase(const std::string& base, std::string& why) {
    switch (checkServerURL(base)) {
        case ServerURLCheck::ok: return true;
        case ServerURLCheck::notAURL: why = "API base is not a URL"; return false;
        case ServerURLCheck::notHTTPS: why = "API base must be https"; return false;
    }
    return false;
}

}  // namespace

struct OpLogUploader::Loop {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
};

OpLogUploader::OpLogUploader(OpLog& oplog, LogIDSource stateRef, std::string apiBase, Sleeper sleeper)
    : oplog_(oplog),
      stateRef_(std::move(stateRef)),
      apiBase_(std::move(apiBase)),
      sleeper_(std::move(sleeper)),
      log_("local.mirelane.daemon", "oplog-uploader"),
      loop_(std::make_unique<Loop>()) {
    while (!apiBase_.empty() && apiBase_.back() == '/') apiBase_.pop_back();
}

OpLogUploader::~OpLogUploader() { stop(); }

void OpLogUploader::start() {
    std::lock_guard lock(loop_->mutex);
    if (loop_->thread.joinable() || cancelled_.load()) return;
    loop_->thread = std::thread([this] {
        auto wait = [this](double s) {
            if (sleeper_) return sleeper_(s) && !cancelled_.load();
            std::unique_lock lk(loop_->mutex);
            auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
            loop_->wake.wait_for(lk, ns, [this] { return cancelled_.load(); });
            return !cancelled_.load();
        };
        while (!cancelled_.load()) {
            drainAndUpload();
            if (!wait(backoffSeconds_.load())) break;
        }
    });
    log_.info("OpLogUploader started (interval=" + seconds(kDrainInterval) + "s)");
}

void OpLogUploader::stop() {
    std::thread thread;
    {
        std::lock_guard lock(loop_->mutex);
        cancelled_.store(true);
        thread = std::move(loop_->thread);
    }
    loop_->wake.notify_all();
    if (thread.joinable()) thread.join();
}

void OpLogUploader::drainAndUpload() {
    auto id = stateRef_ ? stateRef_() : std::nullopt;
    if (!id) return;

    std::vector<std::string> drained = oplog_.drainAll();
    if (drained.empty()) {
        backoffSeconds_.store(kInitialBackoff);
        return;
    }
    std::size_t total = 0;
    for (const auto& e : drained) total += e.size() + 1;
    std::string body;
    body.reserve(total + 64);
    for (const auto& e : drained) {
        body += e;
        body += '\n';
    }
    // Entries lost to the cap are reported once, in this body only: the
    // count is not put back when the upload fails.
    if (std::int64_t dropped = oplog_.takeDroppedCount(); dropped >= 1) {
        if (auto line = oplog_.encodeEntry("dropped", nlohmann::json{{"count", dropped}}, true)) {
            body += *line;
            body += '\n';
        }
    }

    auto result = post(body, id->privateHex);
    if (result) {
        oplog_.acknowledgeDrained();
        backoffSeconds_.store(kInitialBackoff);
        return;
    }
    oplog_.requeueAtFront(std::move(drained));
    double next = std::min(backoffSeconds_.load() * 2, kBackoffMax);
    backoffSeconds_.store(next);
    log_.debug("oplog upload failed (next retry in " + seconds(next) + "s): " + result.error().description);
}

std::expected<void, OpLogUploader::Error> OpLogUploader::post(std::string_view body, std::string_view identifier) {
    std::string why;
    if (!allowedBase(apiBase_, why)) return std::unexpected(Error{"OpLogUploader", -1, why});
    // The identifier is 64 hexadecimal digits; anything else must not shape the URL.
    if (identifier.empty() || !LogID::bytesFromHex(identifier)) {
        return std::unexpected(Error{"OpLogUploader", -1, "invalid log identifier"});
    }
    HTTPClient::Request call;
    call.method = "POST";
    call.url = apiBase_ + "/api/v1/log/c/" + std::string(identifier);
    call.headers = {{"Content-Type", "application/jsonl"}};
    call.body = std::string(body);
    call.connectTimeout = std::chrono::seconds(kRequestTimeoutSeconds);
    call.totalTimeout = std::chrono::seconds(kRequestTimeoutSeconds);
    // The reply's body is not used; it is read and dropped.
    call.maxBodyBytes = 1u << 20;
    call.sink = [](std::string_view) { return true; };
    call.cancelled = [this] { return cancelled_.load(); };

    auto reply = HTTPClient::send(call);
    if (!reply) {
        const auto& e = reply.error();
        if (e.kind == HTTPClient::Error::Kind::refused) return std::unexpected(Error{"OpLogUploader", -1, e.description});
        return std::unexpected(Error{"curl", e.code, e.description});
    }
    if (reply->status < 100) return std::unexpected(Error{"OpLogUploader", -1, "the reply is not an HTTP response"});
    if (reply->status < 200 || reply->status > 299) {
        return std::unexpected(
            Error{"OpLogUploader", reply->status, "OpLogUploader error " + std::to_string(reply->status)});
    }
    return {};
}

}  // namespace mirelane
