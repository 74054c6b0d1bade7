// The noise filter of HostCategorizer: fixed tables and shape tests over a
// host's labels. The rules are written one by one below, over user-perceived
// characters and their Unicode classes (through ICU); isNoiseHost decides
// nearly every host in one look at its bytes instead (the namespace `quick`),
// with the same answers, and leaves the rest to the rules one by one.
#include "mirelaned/activity/HostCategorizer.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

namespace mirelane {

namespace {

// ---- Tables.

constexpr std::array<std::string_view, 115> kNoiseHosts{
    // Advertising networks, exchanges, bidding and cookie sync, tag managers,
    // ad measurement.
    "doubleclick.net", "googlesyndication.com", "googleadservices.com", "googletagmanager.com",
    "googletagservices.com", "adnxs.com", "adsrvr.org", "rubiconproject.com", "pubmatic.com", "openx.net",
    "criteo.com", "criteo.net", "casalemedia.com", "taboola.com", "outbrain.com", "amazon-adsystem.com",
    "adform.net", "smartadserver.com", "33across.com", "sharethrough.com", "indexww.com", "bidswitch.net",
    "mathtag.com", "demdex.net", "everesttech.net", "rlcdn.com", "agkn.com", "bluekai.com", "krxd.net",
    "exelator.com", "turn.com", "contextweb.com", "lijit.com", "sovrn.com", "yieldmo.com", "teads.tv",
    "moatads.com", "doubleverify.com", "adsafeprotected.com", "scorecardresearch.com", "quantserve.com",
    "quantcount.com", "tapad.com", "adroll.com", "media.net", "zemanta.com", "spotxchange.com",
    "springserve.com", "triplelift.com", "3lift.com", "gumgum.com", "yieldlab.net", "serving-sys.com",
    "flashtalking.com", "innovid.com", "id5-sync.com", "crwdcntrl.net", "adsymptotic.com", "tremorhub.com",
    // One social network's script and content-delivery domains.
    "facebook.net", "fbcdn.net",
    // Product analytics, session replay, error monitoring, feature flags,
    // telemetry.
    "google-analytics.com", "mixpanel.com", "segment.io", "amplitude.com", "heapanalytics.com", "fullstory.com",
    "hotjar.com", "hotjar.io", "clarity.ms", "mouseflow.com", "logrocket.io", "sentry.io", "sentry-cdn.com",
    "bugsnag.com", "launchdarkly.com", "optimizely.com", "split.io", "datadoghq.com",
    "browser-intake-datadoghq.com", "app-measurement.com",
    // Content delivery, edge and DNS infrastructure, cloud hosting and
    // storage, real-user-monitoring beacons.
    "akamaihd.net", "akamaized.net", "akamai.net", "akamaiedge.net", "edgekey.net", "edgesuite.net",
    "fastly.net", "fastlylb.net", "cloudflare.com", "cloudflare-dns.com", "cloudflareinsights.com",
    "jsdelivr.net", "cdnjs.cloudflare.com", "unpkg.com", "azureedge.net", "azurefd.net", "msecnd.net",
    "amazonaws.com", "s3.amazonaws.com", "llnwd.net", "edgecastcdn.net", "stackpathcdn.com",
    "bootstrapcdn.com", "b-cdn.net", "kxcdn.com", "windows.net", "googleusercontent.com",
    "digitaloceanspaces.com",
    // The web-search vendor's main, static and API domains; the operating
    // system maker's main, cloud and content-delivery domains.
    "google.com", "gstatic.com", "googleapis.com", "apple.com", "icloud.com", "aaplimg.com"};

constexpr std::array<std::string_view, 21> kNoiseSuffixes{
    // Advertising and tag managers.
    ".doubleclick.net", ".googlesyndication.com", ".googletagmanager.com", ".adnxs.com",
    // Content delivery and edge.
    ".akamaihd.net", ".akamaized.net", ".akamaiedge.net", ".edgekey.net", ".fastly.net", ".cloudfront.net",
    ".azureedge.net", ".cloudflare.com",
    // The two platform vendors' static, API and DNS domains.
    ".gstatic.com", ".googleapis.com", ".aaplimg.com", ".apple-dns.net",
    // Analytics and error monitoring.
    ".google-analytics.com", ".sentry.io", ".hotjar.com", ".mixpanel.com", ".datadoghq.com"};

constexpr std::array<std::string_view, 18> kNoiseSubstrings{
    "ads.",       ".ads.",      "adservice",   "adservices",  "adservers", "tracking.",
    ".tracking.", "tracker.",   ".tracker.",   "analytics.",  ".analytics.", "telemetry.",
    "metrics.",   "pixel.",     ".pixel.",     "beacon.",     ".beacon.",  "nr-data.net"};

constexpr std::array<std::string_view, 24> kMonthTokens{
    "january", "february", "march", "april", "june", "july", "august", "september",
    "october", "november", "december", "jan", "feb", "mar", "apr", "may",
    "jun", "jul", "aug", "sep", "sept", "oct", "nov", "dec"};

constexpr std::array<std::string_view, 11> kAlwaysCheapTlds{"cfd", "cyou", "icu", "lat", "sbs", "lol",
                                                             "bond", "qpon", "casa", "rest", "click"};

constexpr std::array<std::string_view, 12> kShapeCheckedTlds{"top", "xyz", "work", "fun", "pro", "shop",
                                                              "online", "live", "site", "store", "space", "app"};

constexpr std::array<std::string_view, 4> kClassicTlds{"com", "net", "org", "info"};

using ViewSet = std::unordered_set<std::string_view>;

template <std::size_t N>
ViewSet setOf(const std::array<std::string_view, N>& table) {
    return ViewSet(table.begin(), table.end());
}

const ViewSet& noiseHostSet() {
    static const ViewSet set = setOf(kNoiseHosts);
    return set;
}
const ViewSet& alwaysCheapSet() {
    static const ViewSet set = setOf(kAlwaysCheapTlds);
    return set;
}
const ViewSet& shapeCheckedSet() {
    static const ViewSet set = setOf(kShapeCheckedTlds);
    return set;
}
const ViewSet& classicSet() {
    static const ViewSet set = setOf(kClassicTlds);
    return set;
}

// ---- Characters.

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One user-perceived character: its text and its first code point.
struct Character {
    std::string_view text;
    UChar32 first = 0;
    bool single = true;  // one code point only
};

// A grapheme-cluster iterator, one per thread (creating one is costly).
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(it) : nullptr;
    }();
    return iterator.get();
}

// Calls fn for each user-perceived character of UTF-8 text, in order, until
// fn answers false.
template <class F>
void forEachCharacter(std::string_view text, F&& fn) {
    if (isASCII(text)) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (!fn(Character{text.substr(i, 1), static_cast<UChar32>(text[i]), true})) return;
        }
        return;
    }
    auto decodeFirst = [](std::string_view piece, Character& c) {
        UChar32 cp = 0;
        int32_t i = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(piece.data()), i, static_cast<int32_t>(piece.size()), cp);
        c.first = cp < 0 ? 0xFFFD : cp;
        c.single = static_cast<std::size_t>(i) == piece.size();
    };
    icu::BreakIterator* it = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = it ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status) : nullptr;
    if (!ut || U_FAILURE(status)) {
        // Without a segmenter every code point counts as a character.
        if (ut) utext_close(ut);
        for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
            const int32_t start = i;
            UChar32 cp = 0;
            U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), cp);
            Character c{text.substr(start, i - start), cp < 0 ? 0xFFFD : cp, true};
            if (!fn(c)) return;
        }
        return;
    }
    it->setText(ut, status);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        Character c;
        c.text = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        decodeFirst(c.text, c);
        if (!fn(c)) break;
    }
    utext_close(ut);
}

// 0-9, a-f, A-F and their full-width forms, as a single code point.
bool isHexDigit(const Character& c) {
    if (!c.single) return false;
    const UChar32 u = c.first;
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F') ||
           (u >= 0xFF10 && u <= 0xFF19) || (u >= 0xFF21 && u <= 0xFF26) || (u >= 0xFF41 && u <= 0xFF46);
}
bool isDigit(const Character& c) {
    if (c.first < 0x80) return c.first >= '0' && c.first <= '9';
    return u_getIntPropertyValue(c.first, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool isLetter(const Character& c) {
    if (c.first < 0x80) return (c.first >= 'a' && c.first <= 'z') || (c.first >= 'A' && c.first <= 'Z');
    return u_isalpha(c.first) != 0;
}
bool isDash(const Character& c) { return c.text == "-"; }

std::size_t characterCount(std::string_view text) {
    if (isASCII(text)) return text.size();
    std::size_t n = 0;
    forEachCharacter(text, [&](const Character&) { return ++n, true; });
    return n;
}
template <class P>
bool allCharacters(std::string_view text, P&& pred) {
    bool all = true;
    forEachCharacter(text, [&](const Character& c) { return all = pred(c); });
    return all;
}
template <class P>
bool anyCharacter(std::string_view text, P&& pred) {
    bool any = false;
    forEachCharacter(text, [&](const Character& c) { return !(any = pred(c)); });
    return any;
}
template <class P>
std::size_t countCharacters(std::string_view text, P&& pred) {
    std::size_t n = 0;
    forEachCharacter(text, [&](const Character& c) {
        if (pred(c)) ++n;
        return true;
    });
    return n;
}

// ---- Labels: the pieces between dots, empty pieces dropped. Only the
// positions the tests read are kept, so no test allocates.
struct Labels {
    std::size_t count = 0;
    std::string_view first, second;
    std::string_view thirdLast, secondLast, last;

    void add(std::string_view label) {
        if (label.empty()) return;
        if (count == 0) first = label;
        if (count == 1) second = label;
        thirdLast = secondLast;
        secondLast = last;
        last = label;
        ++count;
    }
};

Labels labelsOf(std::string_view host) {
    Labels labels;
    if (isASCII(host)) {
        std::size_t start = 0;
        for (std::size_t dot; (dot = host.find('.', start)) != std::string_view::npos; start = dot + 1)
            labels.add(host.substr(start, dot - start));
        labels.add(host.substr(start));
        return labels;
    }
    // A dot that carries a combining mark is one character, not a separator.
    std::size_t start = 0;
    forEachCharacter(host, [&](const Character& c) {
        if (c.text == ".") {
            const auto at = static_cast<std::size_t>(c.text.data() - host.data());
            labels.add(host.substr(start, at - start));
            start = at + 1;
        }
        return true;
    });
    labels.add(host.substr(start));
    return labels;
}

std::string lowerCased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// ---- The whole filter in one look at the host's bytes, for nearly every
// host: ASCII ones, and others whose lower-casing and label boundaries the
// bytes tell without ICU (see `quick`). The answers are those of the rules
// one by one; a host this cannot decide exactly goes the way above.
namespace quick {

constexpr std::size_t kMaxHost = 255;

// The hash of a text from its length, its first 8 bytes and (when longer)
// its last 8: the same work for any length. The text must be followed by 8
// readable bytes (the host's padded buffer; a padded copy for the tables).
inline std::uint64_t textHash(const char* text, std::size_t size) {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, text, 8);
    if (size < 8) {
        head &= (std::uint64_t{1} << (8 * size)) - 1;
    } else {
        std::memcpy(&tail, text + size - 8, 8);
    }
    std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ size;
    h ^= h >> 29;
    return h * 0xBF58476D1CE4E5B9ull;
}

// The listed hosts (matched whole) and the listed suffixes without their
// leading dot (matched after a dot), in one open-addressed table, with the
// last pieces (after the last dot) that any of them ends in.
struct Entry {
    std::uint64_t hash = 0;
    std::string_view text;
    bool host = false;
    bool suffix = false;
};
class ListTable {
public:
    ListTable() {
        for (std::string_view h : kNoiseHosts) add(h, true);
        for (std::string_view s : kNoiseSuffixes) add(s.substr(1), false);
    }
    const Entry* find(std::uint64_t hash, std::string_view text) const {
        for (std::size_t i = hash & (kSize - 1);; i = (i + 1) & (kSize - 1)) {
            const Entry& e = entries_[i];
            if (e.text.empty()) return nullptr;
            if (e.hash == hash && e.text == text) return &e;
        }
    }

private:
    static constexpr std::size_t kSize = 512;  // a power of two, over three times the entries
    void add(std::string_view text, bool host) {
        char padded[64 + 8] = {};
        if (text.size() > 64) std::abort();  // the lists hold no longer entry
        std::memcpy(padded, text.data(), text.size());
        const std::uint64_t hash = textHash(padded, text.size());
        for (std::size_t i = hash & (kSize - 1);; i = (i + 1) & (kSize - 1)) {
            Entry& e = entries_[i];
            if (e.text.empty() || e.text == text) {
                e.hash = hash;
                e.text = text;
                (host ? e.host : e.suffix) = true;
                break;
            }
        }
    }
    std::array<Entry, kSize> entries_{};
};

const ListTable& listTable() {
    static const ListTable table;
    return table;
}

// Short last pieces, each a key of its bytes and length: the top-level
// domains of the three shape tables, and the last pieces that the listed
// hosts and suffixes end in (no list entry can match a host ending in any
// other).
enum : std::uint8_t { kAlwaysCheap = 1, kShapeChecked = 2, kClassic = 4, kEndsAListEntry = 8 };
inline std::uint64_t pieceKey(std::string_view s) {
    if (s.size() > 7) return 0;
    std::uint64_t k = 0;
    std::memcpy(&k, s.data(), s.size());
    return k | (static_cast<std::uint64_t>(s.size()) << 56);
}
class PieceTable {
public:
    PieceTable() {
        for (std::string_view t : kAlwaysCheapTlds) add(t, kAlwaysCheap);
        for (std::string_view t : kShapeCheckedTlds) add(t, kShapeChecked);
        for (std::string_view t : kClassicTlds) add(t, kClassic);
        for (std::string_view h : kNoiseHosts) add(h.substr(h.rfind('.') + 1), kEndsAListEntry);
        for (std::string_view x : kNoiseSuffixes) add(x.substr(x.rfind('.') + 1), kEndsAListEntry);
    }
    // The piece must be followed by 8 readable bytes (the padded buffer):
    // it is read as one word and cut to its length.
    std::uint8_t kinds(std::string_view piece) const {
        if (piece.size() > 7) return 0;
        std::uint64_t word;
        std::memcpy(&word, piece.data(), 8);
        const std::uint64_t key = (word & ((std::uint64_t{1} << (8 * piece.size())) - 1)) |
                                  (static_cast<std::uint64_t>(piece.size()) << 56);
        for (std::size_t i = slot(key);; i = (i + 1) & (kSize - 1)) {
            if (keys_[i] == key) return kinds_[i];
            if (keys_[i] == 0) return 0;
        }
    }

private:
    static constexpr std::size_t kSize = 128;
    static std::size_t slot(std::uint64_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 57); }
    void add(std::string_view piece, std::uint8_t kind) {
        const std::uint64_t key = pieceKey(piece);
        if (key == 0) std::abort();  // the tables hold no piece longer than 7
        for (std::size_t i = slot(key);; i = (i + 1) & (kSize - 1)) {
            if (keys_[i] == 0 || keys_[i] == key) {
                keys_[i] = key;
                kinds_[i] |= kind;
                return;
            }
        }
    }
    std::array<std::uint64_t, kSize> keys_{};
    std::array<std::uint8_t, kSize> kinds_{};
};

const PieceTable& pieceTable() {
    static const PieceTable table;
    return table;
}

inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAsciiLetter(char c) { return c >= 'a' && c <= 'z'; }  // lower-cased
inline bool isAsciiHex(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); }

bool isAsciiText(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    }
    return true;
}

template <class P>
bool allBytes(std::string_view s, P p) {
    for (char c : s) {
        if (!p(c)) return false;
    }
    return true;
}

// The ASCII digits in a label (lying in the padded buffer) and whether it
// holds an ASCII lower-case letter, a word at a time.
std::pair<std::size_t, bool> asciiClasses(std::string_view label) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t lows = 0x7f7f7f7f7f7f7f7full;
    std::size_t digits = 0;
    bool letters = false;
    for (std::size_t i = 0; i < label.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, label.data() + i, 8);
        const std::size_t left = label.size() - i;
        const std::uint64_t inLabel = (left >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * left)) - 1) & ~lows & ~w;
        const std::uint64_t low = w & lows;
        // A byte's top bit, after adding 0x80 - c: whether the byte is c or above.
        const std::uint64_t digit = (low + ones * (0x80 - '0')) & ~(low + ones * (0x80 - '9' - 1)) & inLabel;
        const std::uint64_t letter = (low + ones * (0x80 - 'a')) & ~(low + ones * (0x80 - 'z' - 1)) & inLabel;
        digits += static_cast<std::size_t>(__builtin_popcountll(digit));
        letters = letters || letter != 0;
    }
    return {digits, letters};
}

// Whether a label is made of hex digits (ASCII or full-width) and, when
// dashes are allowed, dashes, with at least `minimum` of them; each such code
// point is a character of its own, so counting code points counts characters.
bool isHexRun(std::string_view label, std::size_t minimum, bool dashes) {
    if (isAsciiText(label)) {
        return label.size() >= minimum && allBytes(label, [&](char c) { return isAsciiHex(c) || (dashes && c == '-'); });
    }
    std::size_t count = 0;
    for (int32_t i = 0; i < static_cast<int32_t>(label.size());) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(label.data()), i, static_cast<int32_t>(label.size()), c);
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 0xFF10 && c <= 0xFF19) ||
                         (c >= 0xFF21 && c <= 0xFF26) || (c >= 0xFF41 && c <= 0xFF46);
        if (!hex && !(dashes && c == '-')) return false;
        ++count;
    }
    return count >= minimum;
}

// The fragments: "ads.", "tracking.", "tracker.", "analytics.",
// "telemetry.", "metrics.", "pixel.", "beacon." (which hold their forms
// with a leading dot) end at a dot, "nr-data.net" crosses one, and
// "adservice", "adservices" and "adservers" hold "adserv".
bool hasFragment(std::string_view h, std::span<const std::size_t> dots, bool hasV) {
    for (const std::size_t d : dots) {
        const std::string_view before = h.substr(0, d);
        // The last letters of the fragments before their dot: s, g, r, y, l, n, a.
        constexpr std::uint32_t kLastLetters = (1u << ('s' - 'a')) | (1u << ('g' - 'a')) | (1u << ('r' - 'a')) |
                                               (1u << ('y' - 'a')) | (1u << ('l' - 'a')) | (1u << ('n' - 'a')) |
                                               (1u << ('a' - 'a'));
        const auto lastLetter = static_cast<unsigned char>(before.empty() ? 0 : before.back());
        if (lastLetter < 'a' || lastLetter > 'z' || ((kLastLetters >> (lastLetter - 'a')) & 1) == 0) continue;
        switch (before.back()) {
            case 's':
                if (before.ends_with("ads") || before.ends_with("analytics") || before.ends_with("metrics")) return true;
                break;
            case 'g': if (before.ends_with("tracking")) return true; break;
            case 'r': if (before.ends_with("tracker")) return true; break;
            case 'y': if (before.ends_with("telemetry")) return true; break;
            case 'l': if (before.ends_with("pixel")) return true; break;
            case 'n': if (before.ends_with("beacon")) return true; break;
            case 'a':
                if (before.ends_with("nr-data") && h.substr(d + 1).starts_with("net")) return true;
                break;
            default: break;
        }
    }
    // By its 'v', the rarer letter.
    if (!hasV) return false;
    for (std::size_t v = h.find('v', 5); v != std::string_view::npos; v = h.find('v', v + 1)) {
        if (h.substr(v - 5, 5) != "adser") continue;
        const std::string_view rest = h.substr(v + 1);
        if (rest.starts_with("ice") || rest.starts_with("ers")) return true;
    }
    return false;
}

// A month's name or its short form: each long form holds its first three
// letters, so these twelve stand for the whole table.
bool hasMonth(std::string_view s) {
    for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
        const std::string_view w = s.substr(i, 3);
        switch (s[i]) {
            case 'a': if (w == "apr" || w == "aug") return true; break;
            case 'd': if (w == "dec") return true; break;
            case 'f': if (w == "feb") return true; break;
            case 'j': if (w == "jan" || w == "jun" || w == "jul") return true; break;
            case 'm': if (w == "mar" || w == "may") return true; break;
            case 'n': if (w == "nov") return true; break;
            case 'o': if (w == "oct") return true; break;
            case 's': if (w == "sep") return true; break;
            default: break;
        }
    }
    return false;
}

// Whether the bytes tell what ICU would: the host is valid UTF-8, holds
// neither of the two characters whose lower case holds an ASCII letter (the
// Kelvin sign, the capital I with a dot), so lower-casing its ASCII bytes
// alone gives every ASCII byte of the lower-cased host, and each of its dots
// is a character of its own (no prepended mark before it, no combining mark
// after it), so its labels are the pieces between dot bytes.
bool bytesTellEnough(std::string_view host) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(host.data());
    const auto length = static_cast<int32_t>(host.size());
    bool afterDot = false;
    int32_t previous = -1;  // the code point before the current one
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || c == 0x212A || c == 0x0130) return false;
        if (afterDot) {
            const auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
            if (kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK) return false;
        }
        if (c == '.' && previous >= 0 &&
            u_getIntPropertyValue(previous, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_PREPEND) {
            return false;
        }
        afterDot = c == '.';
        previous = c;
    }
    return true;
}

// isNoiseHost, or nothing when the host must go the way above.
std::optional<bool> isNoise(std::string_view host) {
    if (host.size() > kMaxHost) return std::nullopt;
    // Lower-cased (the ASCII letters), a word of 8 bytes at a time, the dots
    // found on the way; the bytes after the host are zeros.
    char buffer[kMaxHost + 16];  // the host, then zeros to its last word's end and one word more
    std::size_t dotStore[kMaxHost];
    std::size_t dotCount = 0;
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t lows = 0x7f7f7f7f7f7f7f7full;
    std::uint64_t seen = 0;  // every byte's bits, for the top one
    bool hasV = false;       // a 'v', which "adservice" and "adservers" hold
    std::size_t i = 0;
    for (; i < host.size(); i += 8) {
        std::uint64_t w = 0;
        const std::size_t left = host.size() - i;
        if (left >= 8) {
            std::memcpy(&w, host.data() + i, 8);
        } else if (host.size() >= 8) {
            // The last 8 bytes of the host, shifted down to the ones not yet read.
            std::memcpy(&w, host.data() + host.size() - 8, 8);
            w >>= 8 * (8 - left);
        } else {
            for (std::size_t k = 0; k < left; ++k) {
                w |= static_cast<std::uint64_t>(static_cast<unsigned char>(host[i + k])) << (8 * k);
            }
        }
        seen |= w;
        const std::uint64_t low = w & lows;
        // Bytes from 'A' to 'Z' (their top bit clear) gain 0x20.
        const std::uint64_t upper = (low + ones * (0x80 - 'A')) & ~(low + ones * (0x80 - 'Z' - 1)) & ~w & ~lows;
        w |= upper >> 2;
        std::memcpy(buffer + i, &w, 8);
        // Bytes equal to '.': the exact test for a zero byte, on w ^ "........".
        const std::uint64_t x = w ^ (ones * '.');
        std::uint64_t dotsHere = ~(((x & lows) + lows) | x | lows);
        const std::uint64_t y = w ^ (ones * 'v');
        hasV = hasV || (~(((y & lows) + lows) | y | lows)) != 0;
        while (dotsHere != 0) {
            dotStore[dotCount++] = i + static_cast<std::size_t>(__builtin_ctzll(dotsHere)) / 8;
            dotsHere &= dotsHere - 1;
        }
    }
    std::memset(buffer + i, 0, 8);
    const bool ascii = (seen & ~lows) == 0;
    if (!ascii && !bytesTellEnough(host)) return std::nullopt;
    const std::string_view h(buffer, host.size());
    const std::span<const std::size_t> dots(dotStore, dotCount);
    const PieceTable& pieces = pieceTable();
    const std::string_view lastPiece = h.substr(dotCount > 0 ? dots.back() + 1 : 0);
    const std::uint8_t lastPieceKinds = pieces.kinds(lastPiece);

    // The lists: the whole host, and what follows each dot. Their entries
    // are ASCII, so other bytes never match them.
    const ListTable& table = listTable();
    if (lastPieceKinds & kEndsAListEntry) {
        for (const std::size_t d : dots) {
            const std::string_view after = h.substr(d + 1);
            const Entry* e = table.find(textHash(after.data(), after.size()), after);
            if (e && e->suffix) return true;
        }
        if (const Entry* e = table.find(textHash(h.data(), h.size()), h); e && e->host) return true;
    }
    if (hasFragment(h, dots, hasV)) return true;

    // The labels, empty pieces dropped: when no piece is empty (the usual
    // host), the ones read are found from the dots directly.
    std::string_view first, second, thirdLast, secondLast, last;
    std::size_t count = 0;
    bool emptyPiece = dotCount > 0 && (dots.front() == 0 || dots.back() + 1 == h.size());
    for (std::size_t k = 1; k < dotCount && !emptyPiece; ++k) emptyPiece = dots[k] == dots[k - 1] + 1;
    const auto piece = [&](std::size_t k) {  // the piece after dot k - 1, k from 0
        const std::size_t start = k == 0 ? 0 : dots[k - 1] + 1;
        const std::size_t end = k < dotCount ? dots[k] : h.size();
        return h.substr(start, end - start);
    };
    if (!emptyPiece) {
        count = h.empty() ? 0 : dotCount + 1;
        if (count >= 1) first = piece(0), last = piece(count - 1);
        if (count >= 2) second = piece(1), secondLast = piece(count - 2);
        if (count >= 3) thirdLast = piece(count - 3);
    } else {
        for (std::size_t k = 0; k <= dotCount; ++k) {
            const std::string_view label = piece(k);
            if (label.empty()) continue;
            if (count == 0) first = label;
            if (count == 1) second = label;
            thirdLast = secondLast;
            secondLast = last;
            last = label;
            ++count;
        }
    }
    if (count < 2) return false;
    // What the shape tests read of a label that is not ASCII (its characters'
    // classes, its length in characters) is left to the way above.
    const bool secondLastAscii = ascii || isAsciiText(secondLast);

    // The second-to-last label: 20 or more hex digits and dashes.
    if (secondLast.size() >= 20 && isHexRun(secondLast, 20, true)) return true;
    // A single digit, then "www", in four or more labels.
    if (count >= 4 && second == "www") {
        if (!ascii && !isAsciiText(first)) return std::nullopt;
        if (first.size() == 1 && isAsciiDigit(first[0])) return true;
    }
    // Two hex labels of six or more before the top-level domain.
    if (count >= 3 && thirdLast.size() >= 6 && secondLast.size() >= 6 && isHexRun(thirdLast, 6, false) &&
        isHexRun(secondLast, 6, false)) {
        return true;
    }
    // A month with four or more digits around it (a month's name holds none,
    // so these are all the label's digits).
    const auto [digits, letters] = asciiClasses(secondLast);
    if (secondLastAscii ? digits >= 4 && hasMonth(secondLast) : hasMonth(secondLast)) {
        if (!secondLastAscii) return std::nullopt;
        return true;
    }
    // Cheap top-level domains.
    const std::uint8_t kinds = last.data() == lastPiece.data() ? lastPieceKinds : pieces.kinds(last);
    if (kinds & kAlwaysCheap) return true;
    if (kinds & kShapeChecked) {
        if (!secondLastAscii) return std::nullopt;
        if (secondLast.size() >= 5 && digits == secondLast.size()) return true;
        if (secondLast.size() >= 6 && digits > 0 && letters) return true;
    }
    // A long letters-only name under a classic top-level domain.
    if (kinds & kClassic) {
        if (!secondLastAscii) return std::nullopt;
        return secondLast.size() >= 21 && allBytes(secondLast, isAsciiLetter);
    }
    return false;
}

}  // namespace quick

}  // namespace

std::span<const std::string_view> HostCategorizer::noiseHosts() { return kNoiseHosts; }
std::span<const std::string_view> HostCategorizer::noiseSuffixes() { return kNoiseSuffixes; }
std::span<const std::string_view> HostCategorizer::noiseSubstrings() { return kNoiseSubstrings; }
std::span<const std::string_view> HostCategorizer::monthTokens() { return kMonthTokens; }
std::span<const std::string_view> HostCategorizer::alwaysCheapTlds() { return kAlwaysCheapTlds; }
std::span<const std::string_view> HostCategorizer::shapeCheckedTlds() { return kShapeCheckedTlds; }
std::span<const std::string_view> HostCategorizer::classicTlds() { return kClassicTlds; }

bool HostCategorizer::isNoiseHost(std::string_view host) {
    if (const auto decided = quick::isNoise(host)) return *decided;
    const std::string h = lowerCased(host);
    const std::string_view v = h;
    if (noiseHostSet().contains(v)) return true;
    for (std::string_view suffix : kNoiseSuffixes)
        if (v.ends_with(suffix)) return true;
    for (std::string_view fragment : kNoiseSubstrings)
        if (v.find(fragment) != std::string_view::npos) return true;
    return hasLongHexLabel(v) || isDigitWwwHost(v) || hasHexLabelPair(v) || isDateStampedDomain(v) ||
           isCheapTldDomain(v) || isLongLetterDomain(v);
}

bool HostCategorizer::hasLongHexLabel(std::string_view host) {
    const Labels labels = labelsOf(host);
    if (labels.count < 2) return false;
    if (characterCount(labels.secondLast) < 20) return false;
    return allCharacters(labels.secondLast, [](const Character& c) { return isHexDigit(c) || isDash(c); });
}

bool HostCategorizer::isDigitWwwHost(std::string_view host) {
    const Labels labels = labelsOf(host);
    if (labels.count < 4) return false;
    std::size_t n = 0;
    bool digit = false;
    forEachCharacter(labels.first, [&](const Character& c) {
        digit = isDigit(c);
        return ++n < 2;
    });
    if (n != 1 || !digit) return false;
    return labels.second == "www";
}

bool HostCategorizer::hasHexLabelPair(std::string_view host) {
    const Labels labels = labelsOf(host);
    if (labels.count < 3) return false;
    if (characterCount(labels.thirdLast) < 6 || characterCount(labels.secondLast) < 6) return false;
    return allCharacters(labels.thirdLast, isHexDigit) && allCharacters(labels.secondLast, isHexDigit);
}

bool HostCategorizer::isDateStampedDomain(std::string_view host) {
    const Labels labels = labelsOf(host);
    if (labels.count < 2) return false;
    const std::string l = lowerCased(labels.secondLast);
    const std::string_view view = l;
    for (std::string_view month : kMonthTokens) {
        const std::size_t at = view.find(month);
        if (at == std::string_view::npos) continue;
        const std::size_t digits =
            countCharacters(view.substr(0, at), isDigit) + countCharacters(view.substr(at + month.size()), isDigit);
        if (digits >= 4) return true;
    }
    return false;
}

bool HostCategorizer::isCheapTldDomain(std::string_view host) {
    const Labels labels = labelsOf(host);
    if (labels.count < 2) return false;
    if (alwaysCheapSet().contains(labels.last)) return true;
    if (!shapeCheckedSet().contains(labels.last)) return false;
    const std::string_view s = labels.secondLast;
    const std::size_t length = characterCount(s);
    if (length < 4) return false;
    if (length >= 5 && allCharacters(s, isDigit)) return true;
    return length >= 6 && anyCharacter(s, isDigit) && anyCharacter(s, isLetter);
}

bool HostCategorizer::isLongLetterDomain(std::string_view host) {
    const Labels labels = labelsOf(host);
    if (labels.count < 2) return false;
    if (!classicSet().contains(labels.last)) return false;
    return characterCount(labels.secondLast) >= 21 && allCharacters(labels.secondLast, isLetter);
}

}  // namespace mirelane
