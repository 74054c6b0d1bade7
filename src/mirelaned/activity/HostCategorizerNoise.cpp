// The noise filter of HostCategorizer: fixed tables and shape tests over a
// host's labels. Host names are nearly always ASCII, so the tests run on
// bytes; a host with other characters goes through ICU, counting
// user-perceived characters and reading their Unicode classes.
#include "mirelaned/activity/HostCategorizer.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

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

}  // namespace

std::span<const std::string_view> HostCategorizer::noiseHosts() { return kNoiseHosts; }
std::span<const std::string_view> HostCategorizer::noiseSuffixes() { return kNoiseSuffixes; }
std::span<const std::string_view> HostCategorizer::noiseSubstrings() { return kNoiseSubstrings; }
std::span<const std::string_view> HostCategorizer::monthTokens() { return kMonthTokens; }
std::span<const std::string_view> HostCategorizer::alwaysCheapTlds() { return kAlwaysCheapTlds; }
std::span<const std::string_view> HostCategorizer::shapeCheckedTlds() { return kShapeCheckedTlds; }
std::span<const std::string_view> HostCategorizer::classicTlds() { return kClassicTlds; }

bool HostCategorizer::isNoiseHost(std::string_view host) {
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
