#include "Siftwall/ServerName.h"

#include <algorithm>
#include <atomic>

#include <nghttp2/nghttp2.h>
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

// The extensions block of a whole ClientHello handshake message, each of its
// lengths checked as a server checks them (nothing before or after its
// place, no extension running past the block); none when the hello is
// malformed, an empty view when it has no extensions.
std::optional<std::span<const std::uint8_t>> helloExtensions(std::span<const std::uint8_t> hello) {
    const Bytes b(hello);
    const std::size_t n = b.size();
    if (n < 4 + 35 || b.u8(0) != kClientHello) return std::nullopt;
    std::size_t at = 4 + 34;  // the version and random
    const std::size_t session = *b.u8(at);
    if (session > 32) return std::nullopt;
    at += 1 + session;
    const auto suites = b.u16(at);
    if (!suites || *suites < 2 || *suites % 2 != 0) return std::nullopt;
    at += 2 + *suites;
    const auto methods = b.u8(at);
    if (!methods || *methods < 1) return std::nullopt;
    at += 1 + *methods;
    if (at > n) return std::nullopt;
    if (at == n) return std::span<const std::uint8_t>();
    const auto length = b.u16(at);
    if (!length || at + 2 + *length != n) return std::nullopt;
    const auto block = *b.range(at + 2, n);
    const Bytes e(block);
    for (std::size_t x = 0; x < block.size();) {
        const auto size = e.u16(x + 2);
        if (!size || x + 4 + *size > block.size()) return std::nullopt;
        x += 4 + *size;
    }
    return block;
}

bool hasExtension(std::span<const std::uint8_t> extensions, std::size_t type) {
    const Bytes e(extensions);
    for (std::size_t x = 0; x + 4 <= extensions.size(); x += 4 + *e.u16(x + 2))
        if (*e.u16(x) == type) return true;
    return false;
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

// A character of a request target: visible ASCII, or a byte past it that no
// server takes for whitespace.
bool isTargetCharacter(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b > 0x20 && b < 0x7F) || (b >= 0x80 && b != 0x85 && b != 0xA0);
}

// "HTTP/", a digit, a dot and a digit.
bool isHttpVersion(std::string_view text) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return text.size() == 8 && text.starts_with("HTTP/") && digit(text[5]) && text[6] == '.' && digit(text[7]);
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
    std::vector<std::uint8_t> handshake;
    std::size_t at = 0;
    for (;;) {
        // Only handshake records come before the hello is whole: a server
        // takes anything else for a broken handshake, and what it then reads
        // is not what is judged here.
        if (b.size() <= at) return incomplete(at + 5);
        if (b.u8(at) != kRecordHandshake) return unreadable();
        if (b.size() < at + 5) return incomplete(at + 5);
        const std::size_t length = *b.u16(at + 3);
        if (length > kMaxRecord) return unreadable();
        // A hello in many small (or empty) records: their headers count against it too.
        if (at + 5 + length > kMaxNamingBytes + kMaxRecordOverhead) return refused();
        if (b.size() < at + 5 + length) {
            // The hello's own header, once there, tells whether it is one,
            // and whether it is worth the wait.
            std::vector<std::uint8_t> start = handshake;
            const auto part = *b.range(at + 5, std::min(b.size(), at + 5 + 4));
            start.insert(start.end(), part.begin(), part.end());
            if (!start.empty() && start[0] != kClientHello) return unreadable();
            if (start.size() >= 4) {
                const std::size_t declared = (std::size_t{start[1]} << 16) | (std::size_t{start[2]} << 8) | start[3];
                if (4 + declared > kMaxNamingBytes) return refused();
            }
            return incomplete(at + 5 + length);
        }
        // An empty record adds nothing: a server reads on past it.
        const auto fragment = *b.range(at + 5, at + 5 + length);
        handshake.insert(handshake.end(), fragment.begin(), fragment.end());
        at += 5 + length;
        if (handshake.empty()) continue;
        if (handshake[0] != kClientHello) return unreadable();
        if (handshake.size() < 4) continue;
        const std::size_t declared = (std::size_t{handshake[1]} << 16) | (std::size_t{handshake[2]} << 8) | handshake[3];
        if (4 + declared > kMaxNamingBytes) return refused();
        if (handshake.size() < 4 + declared) continue;
        // Nothing may follow the hello in its record: a server refuses that.
        if (handshake.size() > 4 + declared) return unreadable();
        const auto extensions = helloExtensions(handshake);
        if (!extensions) return unreadable();
        const auto name = serverNameOfHandshake(handshake);
        if (name && !name->empty()) return NameRead{NameRead::Status::named, {*name}, 0};
        // A server_name extension whose name cannot be read names what the
        // server makes of it: unknown here.
        if (!name && hasExtension(*extensions, kServerNameExtension)) return unreadable();
        return unnamed();
    }
}

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// What frame headers may add to a header block of kMaxNamingBytes.
constexpr std::size_t kMaxFrameOverhead = 1024;
// The largest chunk size line (its extensions included) read.
constexpr std::size_t kMaxChunkLine = 4096;
std::atomic<std::size_t> liveHttp2Decoders{0};

HttpPart whole(NameRead read, std::uint64_t length) { return HttpPart{std::move(read), length}; }
HttpPart notWhole(NameRead read) { return HttpPart{std::move(read), 0}; }

// Where the section that starts `text` ends: past the first empty line (a
// line ended by CRLF or a bare LF); npos while it has not come.
std::size_t sectionEnd(std::string_view text) {
    if (text.starts_with("\n")) return 1;
    if (text.starts_with("\r\n")) return 2;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        std::size_t next = at + 1;
        if (next < text.size() && text[next] == '\r') ++next;
        if (next < text.size() && text[next] == '\n') return next + 1;
    }
    return std::string_view::npos;
}

// A section not yet whole: incomplete, or refused once past what is read.
HttpPart unfinished(std::size_t have, std::size_t limit) {
    return notWhole(have >= limit ? refused() : incomplete(have + 1));
}

bool allDigits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Splits a header's value into its comma-separated members, trimmed.
std::vector<std::string_view> members(std::string_view value) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto comma = value.find(',');
        out.push_back(trimmed(value.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

void addHost(std::vector<std::string>& names, std::string_view authority) {
    if (const auto host = withoutPort(authority); !host.empty()) names.emplace_back(host);
}

HttpPart readHead(HttpReading& reading, std::string_view text) {
    const bool maybeTunnel = reading.at == HttpReading::At::headOrTunnel;
    auto tunnel = [&] {
        reading.at = HttpReading::At::tunnel;
        return whole(unnamed(), 0);
    };
    // Servers skip empty lines before the request line, and may end lines
    // with a bare LF: the head is read as they read it. A CR that ends no
    // line is taken for a line's end by one server, for part of a line by
    // another, and refused by a third: a head with one is not read.
    std::size_t skipped = 0;
    for (;;) {
        if (skipped < text.size() && text[skipped] == '\n') {
            ++skipped;
        } else if (skipped + 1 < text.size() && text[skipped] == '\r' && text[skipped + 1] == '\n') {
            skipped += 2;
        } else {
            break;
        }
    }
    if (skipped >= kMaxNamingBytes) return notWhole(unreadable());
    if (skipped + 1 == text.size() && text[skipped] == '\r') return notWhole(incomplete(text.size() + 1));
    if (skipped < text.size() && text[skipped] == '\r') return notWhole(unreadable());
    if (skipped == text.size()) return notWhole(incomplete(text.size() + 1));
    const std::string_view rest = text.substr(skipped);
    // HTTP/2 with prior knowledge (or after an upgrade to it).
    if (kHttp2Preface.starts_with(rest.substr(0, kHttp2Preface.size()))) {
        if (rest.size() < kHttp2Preface.size()) return notWhole(incomplete(skipped + kHttp2Preface.size()));
        // Each decoder keeps its table for as long as its flow is read: how
        // many live at once is bounded.
        if (liveHttp2Decoders.fetch_add(1) >= kMaxHttp2Decoders) {
            liveHttp2Decoders.fetch_sub(1);
            return notWhole(refused());
        }
        nghttp2_hd_inflater* made = nullptr;
        if (nghttp2_hd_inflate_new(&made) != 0) {
            liveHttp2Decoders.fetch_sub(1);
            return notWhole(refused());
        }
        reading.inflater = std::shared_ptr<nghttp2_hd_inflater>(made, [](nghttp2_hd_inflater* decoder) {
            nghttp2_hd_inflate_del(decoder);
            liveHttp2Decoders.fetch_sub(1);
        });
        // The table a server may allow its client, at most: a client's
        // larger one is the server's to refuse.
        (void)nghttp2_hd_inflate_change_table_size(made, 65536);
        reading.at = HttpReading::At::frame;
        return whole(unnamed(), skipped + kHttp2Preface.size());
    }
    // The method: a token (servers differ on its case, so any case), then a
    // space. Anything else is no request this filter can read; after a
    // CONNECT or an Upgrade it is the tunnel's, which the server (having
    // switched) reads as such, or (having not) refuses.
    constexpr std::size_t kLongestMethod = 16;
    std::size_t i = 0;
    while (i < rest.size() && i <= kLongestMethod && isTokenCharacter(rest[i])) ++i;
    if (i == rest.size() && i <= kLongestMethod) return notWhole(incomplete(text.size() + 1));
    if (i == 0 || i > kLongestMethod || i == rest.size() || rest[i] != ' ')
        return maybeTunnel ? tunnel() : notWhole(unreadable());
    // The head ends at its first empty line.
    const std::size_t end = sectionEnd(rest);
    if (end == std::string_view::npos) return unfinished(text.size(), kMaxNamingBytes);
    if (skipped + end > kMaxNamingBytes) return notWhole(refused());

    NameRead read;
    bool connect = false, upgrade = false, chunked = false, coded = false;
    std::optional<std::string_view> length;
    std::string_view lines = rest.substr(0, end);
    bool first = true;
    while (!lines.empty()) {
        const auto eol = lines.find('\n');
        std::string_view line = lines.substr(0, eol);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 1);
        if (line.find('\r') != std::string_view::npos) return notWhole(unreadable());
        if (first) {
            first = false;
            // Method, target and version, a single space between each (RFC
            // 9112, section 3): servers that split on other whitespace, or on
            // runs of it, find another target in a line that has them (an
            // absolute one naming another host), where others refuse it.
            const auto space = line.find(' ');
            const auto beforeVersion = line.find(' ', space + 1);
            if (beforeVersion == std::string_view::npos) return notWhole(unreadable());
            const std::string_view method = line.substr(0, space);
            const std::string_view target = line.substr(space + 1, beforeVersion - space - 1);
            if (target.empty() || !std::ranges::all_of(target, isTargetCharacter) ||
                !isHttpVersion(line.substr(beforeVersion + 1)))
                return notWhole(unreadable());
            connect = method.size() == 7 && startsWithNoCase(method, "connect");
            bool absolute = false;
            // An absolute-form target names the host in place of the Host header.
            for (const std::string_view scheme : {"http://", "https://"}) {
                if (!startsWithNoCase(target, scheme)) continue;
                absolute = true;
                std::string_view authority = target.substr(scheme.size());
                authority = authority.substr(0, authority.find_first_of("/?#"));
                if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
                addHost(read.names, authority);
            }
            // A proxy tunnels to the authority CONNECT names.
            if (connect && !absolute) addHost(read.names, target);
            continue;
        }
        if (line.empty()) continue;  // the head's end
        // A field line is a token right before its colon (RFC 9112, section
        // 5). A line that starts with whitespace continues the one before
        // it (obs-fold) for some servers, and is refused by others, as is
        // whitespace before the colon, which others strip: neither is read.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !std::ranges::all_of(line.substr(0, colon), isTokenCharacter))
            return notWhole(unreadable());
        const std::string_view name = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
        auto is = [&](std::string_view header) { return name.size() == header.size() && startsWithNoCase(name, header); };
        if (is("host")) {
            addHost(read.names, value);
        } else if (is("content-length")) {
            // Every length given must be the same number, as a server checks.
            for (const auto member : members(value)) {
                if (!allDigits(member) || member.size() > 18 || (length && *length != member))
                    return notWhole(unreadable());
                length = member;
            }
        } else if (is("transfer-encoding")) {
            coded = true;
            for (const auto member : members(value))
                if (!member.empty()) chunked = member.size() == 7 && startsWithNoCase(member, "chunked");
        } else if (is("upgrade")) {
            upgrade = true;
        }
    }
    // A request must say which host it is for, as an HTTP/2 one must: one
    // that does not (HTTP/1.0 without Host) is served as the server
    // chooses, its default site, unknown here.
    if (read.names.empty()) return notWhole(unreadable());
    read.status = NameRead::Status::named;
    std::uint64_t size = skipped + end;
    // The body: chunks when coded (and only chunked coding frames one),
    // else as long as its length says.
    if (coded) {
        if (!chunked) return notWhole(unreadable());
        reading.at = HttpReading::At::chunkSize;
    } else {
        if (length) size += std::stoull(std::string(*length));
        reading.at = connect || upgrade ? HttpReading::At::headOrTunnel : HttpReading::At::head;
    }
    HttpPart part = whole(std::move(read), size);
    part.request = true;
    return part;
}

HttpPart readChunkSize(HttpReading& reading, std::string_view text) {
    const auto eol = text.find('\n');
    if (eol == std::string_view::npos) return unfinished(text.size(), kMaxChunkLine);
    if (eol >= kMaxChunkLine) return notWhole(refused());
    std::string_view line = text.substr(0, eol);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t digits = 0;
    std::uint64_t size = 0;
    for (; digits < line.size(); ++digits) {
        const char c = lower(line[digits]);
        const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0) break;
        size = size * 16 + static_cast<std::uint64_t>(value);
    }
    if (digits == 0 || digits > 15) return notWhole(unreadable());
    const std::string_view after = trimmed(line.substr(digits));
    if (!after.empty() && after.front() != ';') return notWhole(unreadable());
    if (size == 0) {
        reading.at = HttpReading::At::trailer;
        return whole(unnamed(), eol + 1);
    }
    // The chunk's data and the line end after it.
    return whole(unnamed(), eol + 1 + size + 2);
}

HttpPart readTrailer(HttpReading& reading, std::string_view text) {
    const std::size_t end = sectionEnd(text);
    if (end == std::string_view::npos) return unfinished(text.size(), kMaxNamingBytes);
    reading.at = HttpReading::At::head;
    return whole(unnamed(), end);
}

// An HTTP/2 frame; a header block (HEADERS and the CONTINUATION frames up to
// its END_HEADERS) as one part.
HttpPart readFrame(HttpReading& reading, std::span<const std::uint8_t> bytes) {
    constexpr std::uint8_t kHeaders = 0x1, kPushPromise = 0x5, kContinuation = 0x9;
    constexpr std::uint8_t kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
    const Bytes b(bytes);
    auto lengthAt = [&](std::size_t at) { return (*b.u8(at) << 16) | *b.u16(at + 1); };
    if (b.size() < 9) return notWhole(incomplete(9));
    const std::uint8_t type = static_cast<std::uint8_t>(*b.u8(3));
    // A client sends neither of these on its own: a server ends the connection.
    if (type == kContinuation || type == kPushPromise) return notWhole(unreadable());
    if (type != kHeaders) return whole(unnamed(), 9 + lengthAt(0));

    std::vector<std::uint8_t> block;
    std::size_t at = 0;
    for (;;) {
        if (b.size() < at + 9) return notWhole(incomplete(at + 9));
        const std::size_t length = lengthAt(at);
        if (at + 9 + length > kMaxNamingBytes + kMaxFrameOverhead) return notWhole(refused());
        if (b.size() < at + 9 + length) return notWhole(incomplete(at + 9 + length));
        const std::size_t flags = *b.u8(at + 4);
        if (at > 0 && (b.u8(at + 3) != kContinuation || !std::ranges::equal(*b.range(at + 5, at + 9), *b.range(5, 9))))
            return notWhole(unreadable());
        std::size_t from = at + 9, to = at + 9 + length;
        if (at == 0) {
            if (flags & kPadded) {
                const std::size_t pad = from < to ? *b.u8(from) : to;
                ++from;
                if (from > to || to - from < pad) return notWhole(unreadable());
                to -= pad;
            }
            if (flags & kPriority) {
                from += 5;
                if (from > to) return notWhole(unreadable());
            }
        }
        const auto fragment = *b.range(from, to);
        block.insert(block.end(), fragment.begin(), fragment.end());
        at += 9 + length;
        if (flags & kEndHeaders) break;
    }
    NameRead read;
    bool request = false;
    const std::uint8_t* in = block.data();
    std::size_t left = block.size();
    for (;;) {
        nghttp2_nv field{};
        int inflated = 0;
        const auto used = nghttp2_hd_inflate_hd2(reading.inflater.get(), &field, &inflated, in, left, 1);
        if (used < 0) return notWhole(unreadable());
        in += used;
        left -= static_cast<std::size_t>(used);
        if (inflated & NGHTTP2_HD_INFLATE_EMIT) {
            const std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
            const std::string_view value(reinterpret_cast<const char*>(field.value), field.valuelen);
            if (name == ":authority" || name == "host") addHost(read.names, value);
            if (name == ":method") request = true;
        }
        if (inflated & NGHTTP2_HD_INFLATE_FINAL) {
            nghttp2_hd_inflate_end_headers(reading.inflater.get());
            break;
        }
        if (!(inflated & NGHTTP2_HD_INFLATE_EMIT) && left == 0) break;
    }
    // A request must say which host it is for: one that does not is served
    // as the server chooses, unknown here.
    if (request && read.names.empty()) return notWhole(unreadable());
    if (!read.names.empty()) read.status = NameRead::Status::named;
    HttpPart part = whole(std::move(read), at);
    part.request = request;
    return part;
}

}  // namespace

HttpPart readHttpPart(HttpReading& reading, std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    switch (reading.at) {
        case HttpReading::At::head:
        case HttpReading::At::headOrTunnel: return readHead(reading, text);
        case HttpReading::At::chunkSize: return readChunkSize(reading, text);
        case HttpReading::At::trailer: return readTrailer(reading, text);
        case HttpReading::At::frame: return readFrame(reading, bytes);
        case HttpReading::At::tunnel: break;
    }
    return whole(unnamed(), bytes.size());
}

NameRead readHttpHost(std::span<const std::uint8_t> stream) {
    HttpReading reading;
    std::uint64_t at = 0;
    for (;;) {
        if (reading.at == HttpReading::At::tunnel) return unnamed();
        if (at >= stream.size()) return incomplete(at + 1);
        HttpPart part = readHttpPart(reading, stream.subspan(at));
        if (part.read.status == NameRead::Status::incomplete) part.read.needed += at;
        if (part.request || (part.read.status != NameRead::Status::named &&
                             part.read.status != NameRead::Status::unnamed))
            return part.read;
        at += part.length;
    }
}

}  // namespace mirelane
