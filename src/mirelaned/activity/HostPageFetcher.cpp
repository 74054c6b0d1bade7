#include "mirelaned/activity/HostPageFetcher.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/base/ServerURL.h"

namespace mirelane {

namespace {

const SystemLogger& logger() {
    static const SystemLogger log("local.mirelane.daemon", "host-fetch");
    return log;
}

// ---- Page parsing.

struct Expressions {
    std::unique_ptr<icu::RegexPattern> title;
    std::unique_ptr<icu::RegexPattern> description;
    std::unique_ptr<icu::RegexPattern> ogDescription;
};

std::unique_ptr<icu::RegexPattern> compile(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, where, status));
    if (U_FAILURE(status) || !compiled) {
        // A pattern of our own that does not compile is a build fault.
        logger().fault(std::string("page expression does not compile: ") + u_errorName(status));
        std::abort();
    }
    return compiled;
}

const Expressions& expressions() {
    static const Expressions e{
        compile(R"re(<title[^>]*>([\s\S]*?)</title>)re"),
        compile(R"re(<meta\s+(?=[^>]*\bname\s*=\s*["']description["'])[^>]*\bcontent\s*=\s*["']([^"']*)["']|<meta\s+(?=[^>]*\bcontent\s*=\s*["']([^"']*)["'])[^>]*\bname\s*=\s*["']description["'])re"),
        compile(R"re(<meta\s+(?=[^>]*\bproperty\s*=\s*["']og:description["'])[^>]*\bcontent\s*=\s*["']([^"']*)["']|<meta\s+(?=[^>]*\bcontent\s*=\s*["']([^"']*)["'])[^>]*\bproperty\s*=\s*["']og:description["'])re"),
    };
    return e;
}

// The first match's first non-empty group, trimmed of white space at both
// ends and entity-decoded; nothing without a match or a non-empty group.
std::optional<std::string> firstCapture(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status) || !matcher || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    for (int32_t group = 1; group <= matcher->groupCount(); ++group) {
        const int32_t start = matcher->start(group, status);
        const int32_t end = matcher->end(group, status);
        if (U_FAILURE(status)) return std::nullopt;
        if (start < 0 || end <= start) continue;
        int32_t from = start, to = end;
        while (from < to) {
            const UChar32 c = text.char32At(from);
            if (!u_isUWhiteSpace(c)) break;
            from += U16_LENGTH(c);
        }
        while (to > from) {
            const UChar32 c = text.char32At(to - 1);
            if (!u_isUWhiteSpace(c)) break;
            to -= U16_LENGTH(c);
        }
        std::string utf8;
        text.tempSubStringBetween(from, to).toUTF8String(utf8);
        return HostPageFetcher::decodeEntities(utf8);
    }
    return std::nullopt;
}

// The first `limit` user-perceived characters of UTF-8 text.
std::string prefixCharacters(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;  // fewer bytes than the limit: fewer characters too
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status) || !it || !ut) {
        if (ut) utext_close(ut);
        return text;
    }
    it->setText(ut, status);
    int32_t boundary = it->first();
    for (std::size_t n = 0; n < limit; ++n) {
        const int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) break;
        boundary = next;
    }
    utext_close(ut);
    text.resize(static_cast<std::size_t>(boundary));
    return text;
}

// ---- Transfers.

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

constexpr int kMaxRedirects = 10;
constexpr auto kIdleTimeout = std::chrono::seconds(5);
constexpr auto kTotalTimeout = std::chrono::seconds(8);

bool isIPLiteral(const std::string& host) {
    if (host.starts_with("[")) return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// What one hop's URL must be before anything is resolved or sent: http or
// https, a host of two labels or more (or an address), and under a sandbox
// root a loopback one. Answers the URL without credentials.
std::optional<std::string> checkedURL(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> result;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        std::string s = scheme;
        std::string h = host;
        std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::size_t labels = 0;
        for (std::size_t start = 0; start <= h.size();) {
            std::size_t dot = h.find('.', start);
            if (dot == std::string::npos) dot = h.size();
            if (dot > start) ++labels;
            start = dot + 1;
        }
        const bool schemeOK = s == "http" || s == "https";
        const bool hostOK = isIPLiteral(h) || labels >= 2;
        const bool sandboxOK = !Paths::isSandboxed() || isLoopbackHost(h);
        // The session carries no credentials, not even those written into the address.
        curl_url_set(u, CURLUPART_USER, nullptr, 0);
        curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
        char* clean = nullptr;
        if (schemeOK && hostOK && sandboxOK && curl_url_get(u, CURLUPART_URL, &clean, 0) == CURLUE_OK) result = clean;
        curl_free(clean);
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return result;
}

struct Transfer {
    const HostPageFetcher* fetcher = nullptr;
    CURL* curl = nullptr;
    std::string body;
    bool decided = false;    // the first body bytes were seen
    bool redirecting = false;
    bool notText = false;
    bool capped = false;
    bool refusedAddress = false;
};

std::string mediaTypeOf(CURL* curl) {
    char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) != CURLE_OK || !type) return {};
    std::string t = type;
    t = t.substr(0, t.find(';'));
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto first = t.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    t = t.substr(first);
    t.erase(t.find_last_not_of(" \t") + 1);
    return t;
}

bool isTextual(const std::string& mediaType) {
    return mediaType.find("html") != std::string::npos || mediaType.find("text") != std::string::npos;
}

bool hasRedirectTarget(CURL* curl) {
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return isRedirect(status) && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location;
}

// While the body arrives libcurl has not yet resolved the redirect target;
// the status and the Location header tell whether there will be one.
bool announcesRedirect(CURL* curl) {
    long status = 0;
    curl_header* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return isRedirect(status) && curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK;
}

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t->decided) {
        t->decided = true;
        t->redirecting = announcesRedirect(t->curl);
        // A body that is not a page is not worth downloading.
        if (!t->redirecting && !isTextual(mediaTypeOf(t->curl))) {
            t->notText = true;
            return 0;
        }
    }
    if (t->redirecting) return n;
    const std::size_t room = HostPageFetcher::maxBodyBytes - t->body.size();
    t->body.append(data, std::min(n, room));
    if (t->body.size() == HostPageFetcher::maxBodyBytes) {
        t->capped = true;
        return 0;  // enough: libcurl ends the transfer
    }
    return n;
}

curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || t->fetcher->isRefusedAddress(address->addr)) {
        t->refusedAddress = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct Response {
    std::string mediaType;
    std::string body;
};

// One GET with its redirects. The error is libcurl's code.
std::expected<Response, long> transfer(const HostPageFetcher& fetcher, std::string url) {
    initCurlOnce();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kTotalTimeout;
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        const auto checked = checkedURL(url);
        if (!checked) return std::unexpected(static_cast<long>(CURLE_COULDNT_CONNECT));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::unexpected(static_cast<long>(CURLE_OPERATION_TIMEDOUT));

        CURL* curl = curl_easy_init();
        if (!curl) return std::unexpected(static_cast<long>(CURLE_FAILED_INIT));
        Transfer t;
        t.fetcher = &fetcher;
        t.curl = curl;
        curl_slist* headers = curl_slist_append(nullptr, ("Accept: " + std::string(HostPageFetcher::accept)).c_str());
        const std::string agent(HostPageFetcher::userAgent);
        curl_easy_setopt(curl, CURLOPT_URL, checked->c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // each hop is checked here
        curl_easy_setopt(curl, CURLOPT_PROXY, "");          // no proxy from the environment
        curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min<std::chrono::milliseconds>(kIdleTimeout, left).count()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kIdleTimeout.count()));
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

        const CURLcode rc = curl_easy_perform(curl);
        const bool answered = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (t.capped || t.notText));
        std::string location;
        Response response;
        if (answered) {
            if (hasRedirectTarget(curl)) {
                char* target = nullptr;
                curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
                location = target;
            } else {
                response.mediaType = mediaTypeOf(curl);
                response.body = std::move(t.body);
            }
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);

        if (!answered) {
            return std::unexpected(t.refusedAddress ? static_cast<long>(CURLE_COULDNT_CONNECT) : static_cast<long>(rc));
        }
        if (location.empty()) return response;
        url = std::move(location);
    }
    return std::unexpected(static_cast<long>(CURLE_TOO_MANY_REDIRECTS));
}

bool isRefusedIPv4(const in_addr& address) {
    const std::uint32_t a = ntohl(address.s_addr);
    return (a >> 24) == 0 ||             // 0.0.0.0/8, the unspecified "this network"
           (a >> 24) == 10 ||            // 10/8
           (a >> 20) == 0xAC1 ||         // 172.16/12
           (a >> 16) == 0xC0A8 ||        // 192.168/16
           (a >> 16) == 0xA9FE;          // 169.254/16 link-local
}

bool isLoopbackIPv4(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

}  // namespace

HostPageFetcher::HostPageFetcher() : HostPageFetcher(Options{}) {}
HostPageFetcher::HostPageFetcher(Options options) : options_(options) {}

bool HostPageFetcher::isRefusedAddress(const sockaddr& address) const {
    std::optional<in_addr> v4;
    bool loopback = false;
    bool refused = false;
    std::uint16_t port = 0;
    if (address.sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &address, sizeof in);
        v4 = in.sin_addr;
        port = ntohs(in.sin_port);
    } else if (address.sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &address, sizeof in6);
        port = ntohs(in6.sin6_port);
        const std::uint8_t* b = in6.sin6_addr.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            in_addr mapped{};
            std::memcpy(&mapped, b + 12, 4);
            v4 = mapped;
        } else {
            loopback = IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
            refused = IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr) ||
                      (b[0] & 0xFE) == 0xFC ||                    // fc00::/7 unique local
                      (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);    // fe80::/10 link-local
        }
    } else {
        return true;
    }
    if (v4) {
        loopback = isLoopbackIPv4(*v4);
        refused = isRefusedIPv4(*v4);
    }
    if (loopback) return !(options_.loopbackPortForTesting && *options_.loopbackPortForTesting == port);
    // Nothing leaves the machine from a sandbox root.
    return refused || Paths::isSandboxed();
}

std::optional<HostPageFetcher::PageSummary> HostPageFetcher::fetch(const std::string& host) const {
    for (const char* scheme : {"https", "http"}) {
        const std::string url = std::string(scheme) + "://" + host + "/";
        auto response = transfer(*this, url);
        if (!response) {
            logger().debug("fetch " + std::string(scheme) + " failed for " + host + ": " + std::to_string(response.error()));
            continue;
        }
        if (!isTextual(response->mediaType)) return std::nullopt;
        return parse(response->body);
    }
    return std::nullopt;
}

HostPageFetcher::PageSummary HostPageFetcher::parse(std::string_view html) {
    // Invalid UTF-8 becomes replacement characters.
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(html.data(), static_cast<int32_t>(html.size())));
    const Expressions& e = expressions();
    PageSummary summary;
    if (auto title = firstCapture(*e.title, text)) summary.title = prefixCharacters(std::move(*title), maxTitleCharacters);
    auto description = firstCapture(*e.description, text);
    if (!description) description = firstCapture(*e.ogDescription, text);
    if (description) summary.description = prefixCharacters(std::move(*description), maxDescriptionCharacters);
    return summary;
}

std::string HostPageFetcher::decodeEntities(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kEntities{{
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&apos;", "'"},
        {"&#39;", "'"},
        {"&#x27;", "'"},
        {"&nbsp;", " "},
        {"&#160;", " "},
    }};
    std::string out(text);
    for (const auto& [entity, replacement] : kEntities) {
        if (out.find(entity) == std::string::npos) continue;
        std::string next;
        next.reserve(out.size());
        std::size_t from = 0;
        for (std::size_t at; (at = out.find(entity, from)) != std::string::npos; from = at + entity.size()) {
            next.append(out, from, at - from);
            next.append(replacement);
        }
        next.append(out, from);
        out = std::move(next);
    }
    return out;
}

}  // namespace mirelane
