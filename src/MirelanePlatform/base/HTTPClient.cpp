#include "MirelanePlatform/base/HTTPClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>

#include "MirelanePlatform/base/ChunkedBody.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/base/ServerURL.h"

namespace mirelane {

namespace {

const SystemLogger& logger() {
    static const SystemLogger log("local.mirelane.platform", "http-client");
    return log;
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Logs the sandbox refusal of a host the first time only.
void noteSandboxRefusal(const std::string& text, const std::string& host) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    bool first = false;
    {
        std::lock_guard lock(mutex);
        first = logged.insert(host).second;
    }
    if (first) logger().notice(text);
}

constexpr int kMaxRedirects = 5;

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// What the callbacks share with the call.
struct Transfer {
    const HTTPClient::Request* request = nullptr;
    CURL* curl = nullptr;
    bool dropRedirectBodies = false;
    std::string body;
    std::uint64_t bytes = 0;
    bool tooLarge = false;
    bool sinkFailed = false;
    bool cancelled = false;
    // libcurl hands the body over as it came (its chunk parser reads a size
    // line's extensions without end), so a chunked one is decoded here.
    bool chunked = false;
    ChunkedBody chunks;
    bool badChunks = false;
    // What the sink has not been handed yet: a body that arrives a few
    // bytes at a time (tiny chunks, a dribbling server) reaches a sink, and
    // so its file, in blocks of kSinkBlock, not in one write per piece.
    std::string unsunk;
};

constexpr std::size_t kSinkBlock = 64 * 1024;

bool sinkPending(Transfer* t) {
    if (t->unsunk.empty()) return true;
    const bool stored = t->request->sink(t->unsunk);
    t->unsunk.clear();
    if (!stored) t->sinkFailed = true;
    return stored;
}

// One piece of the decoded body, within the cap; false ends the transfer.
bool deliver(Transfer* t, std::string_view piece) {
    if (t->bytes + piece.size() > t->request->maxBodyBytes) {
        t->tooLarge = true;
        return false;
    }
    t->bytes += piece.size();
    if (t->request->sink) {
        if (t->unsunk.empty() && piece.size() >= kSinkBlock) {
            if (!t->request->sink(piece)) {
                t->sinkFailed = true;
                return false;
            }
            return true;
        }
        t->unsunk.append(piece);
        if (t->unsunk.size() >= kSinkBlock) return sinkPending(t);
    } else {
        t->body.append(piece);
    }
    return true;
}

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The body of a redirect that is about to be followed is nobody's.
    if (t->dropRedirectBodies) {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (isRedirect(status)) return n;
    }
    const std::string_view bytes(data, n);
    if (!t->chunked) return deliver(t, bytes) ? n : 0;  // not n: libcurl ends the transfer
    if (t->chunks.feed(bytes, [t](std::string_view piece) { return deliver(t, piece); })) return n;
    t->badChunks = !t->tooLarge && !t->sinkFailed;
    return 0;
}

// Notes whether the response now arriving is chunked (each response of the
// exchange, an interim or redirect one included, starts with its status line).
std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string line(data, n);
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.starts_with("http/")) {
        t->chunked = false;
        t->chunks = ChunkedBody{};
    } else if (line.starts_with("transfer-encoding:") && line.find("chunked") != std::string::npos) {
        t->chunked = true;
    }
    return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->cancelled && t->request->cancelled()) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

HTTPClient::Error refusal(std::string text) {
    return HTTPClient::Error{HTTPClient::Error::Kind::refused, std::move(text), 0};
}

std::string tooLargeText(std::uint64_t cap) {
    return "response body larger than " + std::to_string(cap) + " bytes";
}


// Where a call may go: passes checkServerURL and, under a sandbox root, is
// loopback. A refusal otherwise.
std::optional<HTTPClient::Error> refusalOf(const std::string& url) {
    switch (checkServerURL(url)) {
        case ServerURLCheck::ok: break;
        case ServerURLCheck::notAURL: return refusal("not a URL");
        case ServerURLCheck::notHTTPS:
            return refusal("refusing a URL that is not https (plain http only to this machine)");
    }
    const auto parts = splitURL(url);
    if (!parts) return refusal("not a URL");
    // Nothing leaves the machine from a sandbox root.
    if (Paths::isSandboxed() && !isLoopbackHost(parts->host)) {
        std::string text = "not contacting " + parts->host + " from a sandbox root";
        noteSandboxRefusal(text, parts->host);
        return refusal(std::move(text));
    }
    return std::nullopt;
}

// One request to `url`, within `budget`. `redirect` receives the Location of
// a redirect reply when the caller follows them (its body is then dropped).
HTTPClient::Result performOnce(const HTTPClient::Request& request, const std::string& url,
                               std::chrono::milliseconds budget, std::string* redirect) {
    CURL* curl = curl_easy_init();
    if (!curl) {
        return std::unexpected(HTTPClient::Error{HTTPClient::Error::Kind::transport, "curl_easy_init failed",
                                                 static_cast<long>(CURLE_FAILED_INIT)});
    }
    Transfer transfer;
    transfer.request = &request;
    transfer.curl = curl;
    transfer.dropRedirectBodies = redirect != nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    const bool hasBody = !request.body.empty() || request.method == "POST" || request.method == "PUT";
    // No "Expect: 100-continue" round trip: a body goes with the request.
    if (hasBody) headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    // Redirects are never left to libcurl: each hop passes the checks above.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(request.connectTimeout, budget).count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
    // A reply that announces a longer body is refused before it arrives.
    if (request.maxBodyBytes < (1ull << 62)) {
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
    }
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (hasBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, receiveHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    if (request.cancelled) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    }

    CURLcode rc = curl_easy_perform(curl);
    // The body's last bytes reach the sink only once the body is whole.
    if (rc == CURLE_OK && !sinkPending(&transfer)) rc = CURLE_WRITE_ERROR;
    long status = 0;
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        if (redirect && isRedirect(status) && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location) {
            *redirect = location;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    using Kind = HTTPClient::Error::Kind;
    if (rc == CURLE_OK) return HTTPClient::Response{status, std::move(transfer.body), transfer.bytes};
    const long code = static_cast<long>(rc);
    if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(HTTPClient::Error{Kind::tooLarge, tooLargeText(request.maxBodyBytes), code});
    }
    if (transfer.sinkFailed) {
        return std::unexpected(HTTPClient::Error{Kind::sinkFailed, "could not store the response body", code});
    }
    if (transfer.cancelled) return std::unexpected(HTTPClient::Error{Kind::cancelled, "cancelled", code});
    if (transfer.badChunks) return std::unexpected(HTTPClient::Error{Kind::transport, transfer.chunks.error(), code});
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::unexpected(
        HTTPClient::Error{rc == CURLE_OPERATION_TIMEDOUT ? Kind::timedOut : Kind::transport, std::move(text), code});
}

}  // namespace

HTTPClient::Result HTTPClient::send(const Request& request) {
    if (auto refused = refusalOf(request.url)) return std::unexpected(std::move(*refused));
    initCurlOnce();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + request.totalTimeout;
    std::string url = request.url;
    for (int hop = 0;; ++hop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            return std::unexpected(Error{Error::Kind::timedOut, "timed out while following redirects", 0});
        }
        std::string location;
        auto result = performOnce(request, url, left, request.followHTTPSRedirects ? &location : nullptr);
        if (!result || location.empty()) return result;
        if (hop == kMaxRedirects) return std::unexpected(Error{Error::Kind::transport, "too many redirects", 0});
        const auto parts = splitURL(location);
        if (!parts || parts->scheme != "https") {
            return std::unexpected(refusal("refusing a redirect to a URL that is not https"));
        }
        if (auto refused = refusalOf(location)) return std::unexpected(std::move(*refused));
        url = std::move(location);
    }
}

}  // namespace mirelane
