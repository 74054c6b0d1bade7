#include "Siftwall/ServerName.h"

#include <unicode/utf8.h>

#include "MirelaneSharedCore/UTF8.h"

namespace mirelane {

namespace {

// A view of the delivered bytes whose every read is checked against its end.
class Bytes {
public:
    explicit Bytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t size() const { return bytes_.size(); }
    std::optional<std::size_t> u8(std::size_t at) const {
        if (at >= bytes_.size()) return std::nullopt;
        return bytes_[at];
    }
    std::optional<std::size_t> u16(std::size_t at) const {
        if (at > bytes_.size() || bytes_.size() - at < 2) return std::nullopt;
        return (std::size_t{bytes_[at]} << 8) | bytes_[at + 1];
    }
    std::optional<std::span<const std::uint8_t>> range(std::size_t from, std::size_t to) const {
        if (from > to || to > bytes_.size()) return std::nullopt;
        return bytes_.subspan(from, to - from);
    }

private:
    std::span<const std::uint8_t> bytes_;
};

constexpr std::size_t kRecordHandshake = 22;
constexpr std::size_t kClientHello = 1;
constexpr std::size_t kServerNameExtension = 0;
constexpr std::size_t kHostNameType = 0;
// What record headers may add to a hello of kMaxNamingBytes: a hello cut into
// more records than this allows is not worth the memory.
constexpr std::size_t kMaxRecordOverhead = 1024;

// The name in a ClientHello whose handshake message starts at `h` of `b`
// (5 within a TLS record); the lengths of the record and of the handshake
// message are not relied on, the bytes' end bounds every read.
std::optional<std::string> nameFromHello(const Bytes& b, std::size_t h) {
    const std::size_t n = b.size();
    if (n < h + 4 || b.u8(h) != kClientHello) return std::nullopt;
    if (n <= h + 38) return std::nullopt;
    const std::size_t s = *b.u8(h + 38);
    if (n < h + 41 + s) return std::nullopt;
    const auto c = b.u16(h + 39 + s);
    if (!c) return std::nullopt;
    const std::size_t p = h + 41 + s + *c;
    if (p >= n) return std::nullopt;
    const std::size_t m = *b.u8(p);
    const std::size_t q = p + 1 + m;
    if (n < q + 2) return std::nullopt;
    const std::size_t L = *b.u16(q);
    const std::size_t end = q + 2 + L;
    if (end > n) return std::nullopt;

    std::size_t e = q + 2;
    std::size_t next = 0;
    for (;;) {
        if (e + 4 > end) return std::nullopt;
        const std::size_t len = *b.u16(e + 2);
        next = e + 4 + len;
        if (next > end) return std::nullopt;
        if (*b.u16(e) == kServerNameExtension) {
            if (len < 5) return std::nullopt;
            break;
        }
        e = next;
    }
    if (b.u8(e + 6) != kHostNameType) return std::nullopt;
    const auto k = b.u16(e + 7);
    if (!k) return std::nullopt;
    const std::size_t start = e + 9;
    const std::size_t stop = start + *k;
    if (stop > next) return std::nullopt;
    const auto name = b.range(start, stop);
    if (!name || !isValidUTF8(std::string_view(reinterpret_cast<const char*>(name->data()), name->size()))) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(name->data()), name->size());
}

NameRead unnamed() { return NameRead{NameRead::Status::unnamed, {}, 0}; }
NameRead incomplete(std::size_t needed) { return NameRead{NameRead::Status::incomplete, {}, needed}; }
NameRead refused() { return NameRead{NameRead::Status::refused, {}, 0}; }
NameRead unreadable() { return NameRead{NameRead::Status::unreadable, {}, 0}; }

// The characters of an HTTP token (a method, a header's name).
bool isTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i]) return false;
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// A host and optional port ("name:80", "[::1]:80") without the port.
std::string_view withoutPort(std::string_view authority) {
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
    }
    const auto colon = authority.find(':');
    return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

}  // namespace

std::optional<std::string> extractServerName(std::span<const std::uint8_t> data) {
    const Bytes b(data);
    if (b.size() < 5 || b.u8(0) != kRecordHandshake) return std::nullopt;
    return nameFromHello(b, 5);
}

std::optional<std::string> serverNameOfHandshake(std::span<const std::uint8_t> handshake) {
    return nameFromHello(Bytes(handshake), 0);
}

NameRead readTlsServerName(std::span<const std::uint8_t> stream) {
    // The record layer's largest fragment, with room for what protection adds.
    constexpr std::size_t kMaxRecord = 16384 + 2048;
    const Bytes b(stream);
    if (b.size() >= 1 && b.u8(0) != kRecordHandshake) return unnamed();
    std::vector<std::uint8_t> handshake;
    std::size_t at = 0;
    for (;;) {
        if (b.size() < at + 5) return incomplete(at + 5);
        if (b.u8(at) != kRecordHandshake) return unnamed();  // the hello ended without being whole
        const std::size_t length = *b.u16(at + 3);
        if (length == 0 || length > kMaxRecord) return unnamed();
        // A hello in many small records: their headers count against it too.
        if (at + 5 + length > kMaxNamingBytes + kMaxRecordOverhead) return refused();
        if (b.size() < at + 5 + length) {
            // The hello's own header, once there, tells whether it is worth
            // the wait.
            if (handshake.empty() && length >= 4 && b.size() >= at + 9) {
                if (b.u8(at + 5) != kClientHello) return unnamed();
                const std::size_t declared = (*b.u8(at + 6) << 16) | *b.u16(at + 7);
                if (4 + declared > kMaxNamingBytes) return refused();
            }
            return incomplete(at + 5 + length);
        }
        const auto fragment = *b.range(at + 5, at + 5 + length);
        handshake.insert(handshake.end(), fragment.begin(), fragment.end());
        at += 5 + length;
        if (handshake.size() < 4) continue;
        if (handshake[0] != kClientHello) return unnamed();
        const std::size_t declared = (std::size_t{handshake[1]} << 16) | (std::size_t{handshake[2]} << 8) | handshake[3];
        if (4 + declared > kMaxNamingBytes) return refused();
        if (handshake.size() < 4 + declared) continue;
        const auto name = serverNameOfHandshake(std::span(handshake).first(4 + declared));
        if (!name || name->empty()) return unnamed();
        return NameRead{NameRead::Status::named, {*name}, 0};
    }
}

NameRead readHttpHost(std::span<const std::uint8_t> stream) {
    std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());
    // Servers skip empty lines before the request line, and may end lines
    // with a bare LF: the head is read as they read it.
    std::size_t skipped = 0;
    while (skipped < text.size() && (text[skipped] == '\r' || text[skipped] == '\n')) ++skipped;
    if (skipped >= kMaxNamingBytes) return unreadable();
    if (skipped == text.size()) return incomplete(text.size() + 1);
    text.remove_prefix(skipped);
    // The method: a token (servers differ on its case, so any case), then a
    // space. Anything else is no request this filter can read.
    constexpr std::size_t kLongestMethod = 16;
    std::size_t i = 0;
    while (i < text.size() && i <= kLongestMethod && isTokenCharacter(text[i])) ++i;
    if (i == text.size()) return i <= kLongestMethod ? incomplete(skipped + text.size() + 1) : unreadable();
    if (i == 0 || i > kLongestMethod || text[i] != ' ') return unreadable();
    // The head ends at its first empty line.
    std::size_t headEnd = std::string_view::npos;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        std::size_t next = at + 1;
        if (next < text.size() && text[next] == '\r') ++next;
        if (next < text.size() && text[next] == '\n') {
            headEnd = at + 1;
            break;
        }
    }
    if (headEnd == std::string_view::npos) {
        if (skipped + text.size() >= kMaxNamingBytes) return refused();
        return incomplete(skipped + text.size() + 1);
    }
    NameRead read;
    std::string_view rest = text.substr(0, headEnd);
    bool first = true;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        if (line.ends_with('\r')) line.remove_suffix(1);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (first) {
            first = false;
            // An absolute-form target names the host in place of the Host header.
            const auto space = line.find(' ');
            const std::string_view target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
            for (const std::string_view scheme : {"http://", "https://"}) {
                if (!startsWithNoCase(target, scheme)) continue;
                std::string_view authority = target.substr(scheme.size());
                authority = authority.substr(0, authority.find_first_of("/?#"));
                if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
                if (const auto host = withoutPort(authority); !host.empty()) read.names.emplace_back(host);
            }
            continue;
        }
        if (!startsWithNoCase(line, "host:")) continue;
        if (const auto host = withoutPort(trimmed(line.substr(5))); !host.empty()) read.names.emplace_back(host);
    }
    if (read.names.empty()) return unnamed();
    read.status = NameRead::Status::named;
    return read;
}

}  // namespace mirelane
