#include "mirelaned/activity/HostPageFetcher.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unicode/brkiter.h>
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
#include <vector>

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
//
// One scan over the page, in time linear in its length, finding what these
// expressions (ICU syntax, case-insensitive) would find first:
//   title:          <title[^>]*>([\s\S]*?)</title>
//   description:    <meta\s+(?=[^>]*\bname\s*=\s*["']description["'])[^>]*\bcontent\s*=\s*["']([^"']*)["']
//                 | <meta\s+(?=[^>]*\bcontent\s*=\s*["']([^"']*)["'])[^>]*\bname\s*=\s*["']description["']
//   og description: the same with property and og:description.
// A backtracking engine takes time quadratic (or worse) in a page of many
// unclosed tags; a page is the outside world's, so it is read without one.
// Positions are UTF-16 units of the decoded page, as the expressions see it.

// The decoded page as UTF-16 units, read in place.
class Text {
public:
    explicit Text(const icu::UnicodeString& s) : string_(s), units_(s.getBuffer()), length_(s.length()) {}
    int32_t length() const { return length_; }
    // The unit at i; 0xFFFF past the end.
    UChar charAt(int32_t i) const { return i >= 0 && i < length_ ? units_[i] : 0xFFFF; }
    // The code point that the unit at i belongs to.
    UChar32 char32At(int32_t i) const {
        UChar32 c;
        U16_GET(units_, 0, i, length_, c);
        return c;
    }
    int32_t indexOf(UChar unit, int32_t from) const {
        for (int32_t i = from; i < length_; ++i)
            if (units_[i] == unit) return i;
        return -1;
    }
    const icu::UnicodeString& string() const { return string_; }

private:
    const icu::UnicodeString& string_;
    const UChar* units_;
    int32_t length_;
};

// \s of the expressions: [\t\n\f\r\p{Z}].
bool isSpace(UChar32 c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0;
}

// \w of the expressions: [\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\u200c\u200d].
bool isWordChar(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 || c == 0x200C || c == 0x200D;
}

// Characters the word-boundary test looks through.
bool isExtendOrFormat(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || u_charType(c) == U_FORMAT_CHAR;
}

// \b before a word character at `at`: the character before it (past
// combining and format characters) is not a word character.
bool boundaryBeforeWord(const Text& text, int32_t at) {
    while (at > 0) {
        const UChar32 previous = text.char32At(at - 1);
        at -= U16_LENGTH(previous);
        if (!isExtendOrFormat(previous)) return !isWordChar(previous);
    }
    return true;
}

UChar32 foldedNonASCII(const Text& text, int32_t at, int32_t& length) {
    const UChar32 c = text.char32At(at);
    length = U16_LENGTH(c);
    return u_foldCase(c, U_FOLD_CASE_DEFAULT);
}

// The character at `at` folded for caseless comparison, and its length.
inline UChar32 foldedAt(const Text& text, int32_t at, int32_t& length) {
    const UChar unit = text.charAt(at);
    if (unit >= 0x80) return foldedNonASCII(text, at, length);
    length = 1;
    return unit >= 'A' && unit <= 'Z' ? unit + ('a' - 'A') : unit;
}

// The end of `literal` (lower-case ASCII) matched without regard to case at
// `at`, or -1.
int32_t matchLiteral(const Text& text, int32_t at, std::string_view literal) {
    const int32_t length = text.length();
    for (char expected : literal) {
        if (at >= length) return -1;
        int32_t step = 0;
        if (foldedAt(text, at, step) != static_cast<UChar32>(expected)) return -1;
        at += step;
    }
    return at;
}

int32_t skipSpaces(const Text& text, int32_t at) {
    while (at < text.length()) {
        const UChar32 c = text.char32At(at);
        if (!isSpace(c)) break;
        at += U16_LENGTH(c);
    }
    return at;
}

bool isQuote(UChar c) { return c == '"' || c == '\''; }

// `\b<name>\s*=\s*["']` at `at`: the position after the quote, or -1.
int32_t matchAttributeOpening(const Text& text, int32_t at, std::string_view name) {
    int32_t i = matchLiteral(text, at, name);
    if (i < 0 || !boundaryBeforeWord(text, at)) return -1;
    i = skipSpaces(text, i);
    if (i >= text.length() || text.charAt(i) != '=') return -1;
    i = skipSpaces(text, i + 1);
    if (i >= text.length() || !isQuote(text.charAt(i))) return -1;
    return i + 1;
}

// `\b<name>\s*=\s*["']<value>["']` at `at`.
bool matchesAttributeValue(const Text& text, int32_t at, std::string_view name, std::string_view value) {
    const int32_t i = matchAttributeOpening(text, at, name);
    if (i < 0) return false;
    const int32_t end = matchLiteral(text, i, value);
    return end >= 0 && end < text.length() && isQuote(text.charAt(end));
}

struct Range {
    int32_t start = 0, end = 0;
};

// The title element's content: the first "<title" decides, since a later one
// can only find its ">" and "</title>" further on.
std::optional<Range> findTitle(const Text& text) {
    const int32_t length = text.length();
    for (int32_t p = 0; p < length; ++p) {
        if (text.charAt(p) != '<') continue;
        const int32_t afterName = matchLiteral(text, p, "<title");
        if (afterName < 0) continue;
        const int32_t close = text.indexOf(u'>', afterName);
        if (close < 0) return std::nullopt;
        for (int32_t q = close + 1; q < length; ++q) {
            if (text.charAt(q) == '<' && matchLiteral(text, q, "</title>") >= 0) return Range{close + 1, q};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The content value of the first meta tag that names `key`="`keyValue`" and
// carries a content attribute. Within one tag (up to its first ">") the last
// content attribute whose value is closed wins, as the greedy expression
// finds it; the value itself runs to the next quote, past a ">" if need be.
std::optional<Range> findMetaContent(const Text& text, std::string_view key, std::string_view keyValue) {
    const int32_t length = text.length();
    int32_t lastQuote = -1;
    for (int32_t i = length - 1; i >= 0; --i) {
        if (isQuote(text.charAt(i))) {
            lastQuote = i;
            break;
        }
    }
    // The stretch between two ">": its meta openings, its last key match and
    // the value starts of its last two content attributes.
    std::vector<int32_t> metas;
    int32_t lastKey = -1, lastContent = -1, previousContent = -1;
    auto decide = [&]() -> std::optional<Range> {
        // The last content's value must close; the one before it always does
        // (at the last one's opening quote at the latest).
        const int32_t content = lastContent >= 0 && lastQuote >= lastContent ? lastContent : previousContent;
        for (const int32_t p : metas) {
            if (lastKey >= p + 6 && content >= 0 && content >= p + 6) {
                const int32_t valueStart = content;
                int32_t valueEnd = valueStart;
                while (!isQuote(text.charAt(valueEnd))) ++valueEnd;
                return Range{valueStart, valueEnd};
            }
        }
        return std::nullopt;
    };
    for (int32_t i = 0; i < length; ++i) {
        // Unit by unit: everything looked for starts with an ASCII character.
        const UChar c = text.charAt(i);
        if (c == '>') {
            if (auto found = decide()) return found;
            metas.clear();
            lastKey = lastContent = previousContent = -1;
        } else if (c == '<') {
            const int32_t afterName = matchLiteral(text, i, "<meta");
            if (afterName >= 0 && afterName < length && isSpace(text.char32At(afterName))) metas.push_back(i);
        } else if (!metas.empty()) {
            // Only attributes after a meta opening of this stretch can count.
            int32_t step = 0;
            const UChar32 first = foldedAt(text, i, step);
            if (first == static_cast<UChar32>(key.front()) && matchesAttributeValue(text, i, key, keyValue)) lastKey = i;
            if (first == 'c') {
                if (const int32_t value = matchAttributeOpening(text, i, "content"); value >= 0) {
                    previousContent = lastContent;
                    lastContent = value;
                }
            }
        }
    }
    return decide();
}

// A captured range trimmed of white space at both ends and entity-decoded;
// nothing when the range is empty.
std::optional<std::string> capturedText(const Text& text, const std::optional<Range>& range) {
    if (!range || range->end <= range->start) return std::nullopt;
    int32_t from = range->start, to = range->end;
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
    text.string().tempSubStringBetween(from, to).toUTF8String(utf8);
    return HostPageFetcher::decodeEntities(utf8);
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
    const auto in = [a](std::uint32_t network, int bits) { return (a >> (32 - bits)) == (network >> (32 - bits)); };
    return in(0x00000000, 8) ||    // 0/8, "this network"
           in(0x0A000000, 8) ||    // 10/8
           in(0x64400000, 10) ||   // 100.64/10, carrier-grade NAT
           in(0xA9FE0000, 16) ||   // 169.254/16 link-local
           in(0xAC100000, 12) ||   // 172.16/12
           in(0xC0000000, 24) ||   // 192.0.0/24, protocol assignments
           in(0xC0000200, 24) ||   // 192.0.2/24, documentation
           in(0xC0586300, 24) ||   // 192.88.99/24, the retired 6to4 relay anycast
           in(0xC0A80000, 16) ||   // 192.168/16
           in(0xC6120000, 15) ||   // 198.18/15, benchmarking
           in(0xC6336400, 24) ||   // 198.51.100/24, documentation
           in(0xCB007100, 24) ||   // 203.0.113/24, documentation
           in(0xE0000000, 4) ||    // 224/4 multicast
           in(0xF0000000, 4);      // 240/4 reserved, the broadcast address included
}

bool isLoopbackIPv4(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

in_addr ipv4At(const std::uint8_t* bytes) {
    in_addr v4{};
    std::memcpy(&v4, bytes, 4);
    return v4;
}

// The IPv4 address an IPv6 one carries by translation or tunnelling:
// IPv4-compatible (::a.b.c.d), the NAT64 well-known prefix (64:ff9b::/96)
// and 6to4 (2002:a.b.c.d::/48).
std::optional<in_addr> embeddedIPv4(const in6_addr& address) {
    const std::uint8_t* b = address.s6_addr;
    static constexpr std::uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (IN6_IS_ADDR_V4COMPAT(&address)) return ipv4At(b + 12);
    if (std::memcmp(b, kNat64, sizeof kNat64) == 0) return ipv4At(b + 12);
    if (b[0] == 0x20 && b[1] == 0x02) return ipv4At(b + 2);
    return std::nullopt;
}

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
            v4 = ipv4At(b + 12);  // the same socket as the IPv4 address
        } else if (auto embedded = embeddedIPv4(in6.sin6_addr)) {
            // Another network carries it there: never loopback, and refused
            // where the address it stands for is.
            refused = isRefusedIPv4(*embedded) || isLoopbackIPv4(*embedded);
        } else {
            loopback = IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
            refused = IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr) ||
                      (b[0] & 0xFE) == 0xFC ||                               // fc00::/7 unique local
                      (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||             // fe80::/10 link-local
                      (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) ||             // fec0::/10 site-local
                      b[0] == 0xFF ||                                        // ff00::/8 multicast
                      (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 &&
                       b[5] == 0x01) ||                                      // 64:ff9b:1::/48, local NAT64
                      (b[0] == 0x01 && std::all_of(b + 1, b + 8, [](std::uint8_t x) { return x == 0; })) ||  // 100::/64 discard
                      (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) ||  // 2001::/32 Teredo
                      (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x02 && b[4] == 0x00 &&
                       b[5] == 0x00) ||                                      // 2001:2::/48 benchmarking
                      (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) ||  // 2001:db8::/32 documentation
                      (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0x00);          // 3fff::/20 documentation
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
    const icu::UnicodeString decoded =
        icu::UnicodeString::fromUTF8(icu::StringPiece(html.data(), static_cast<int32_t>(html.size())));
    const Text text(decoded);
    PageSummary summary;
    if (auto title = capturedText(text, findTitle(text)))
        summary.title = prefixCharacters(std::move(*title), maxTitleCharacters);
    auto description = capturedText(text, findMetaContent(text, "name", "description"));
    if (!description) description = capturedText(text, findMetaContent(text, "property", "og:description"));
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
