#include "MirelaneSharedCore/LogScrub.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace mirelane {

namespace {

using icu::RegexMatcher;
using icu::RegexPattern;
using icu::UnicodeString;

// The replacement table, applied in this order, each on the result of the one
// before. Replacements are literal (none holds '$' or '\').
constexpr std::array<std::pair<const char*, const char*>, 6> kReplacements{{
    {R"(/Users/[^/\s"]+)", "/Users/<kid>"},
    {R"([a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})", "<email>"},
    {R"(https?://[^\s"]+)", "<url>"},
    {R"(com\.apple\.mgmt\.External\.[0-9A-F-]+)", "<topic>"},
    {R"(\b[A-F0-9]{16,}\b)", "<hex>"},
    {R"(\b[A-Za-z0-9+/]{40,}={0,2})", "<key>"},
}};
constexpr std::size_t kEmailIndex = 1;

// The host expression and the words that spare a host when its lower-cased
// text contains one of them.
constexpr const char* kHostExpression = R"(\b([a-z0-9-]+\.)+[a-z]{2,}\b)";
constexpr std::array<const char16_t*, 7> kKeepList{u"mirelane", u"apple",   u"micromdm", u"nanomdm",
                                                   u"simplex",  u"cylonix", u"tarnvex"};

// The first element of the e-mail and host expressions alone: where a match
// of the full expression can begin (with the same flags, so the same
// characters and the same word boundaries).
constexpr const char* kEmailStart = R"([a-z0-9._%+-])";
constexpr const char* kHostStart = R"(\b[a-z0-9-])";

struct Tables {
    // Whether case-insensitive [a-z] also takes the long s (U+017F) and the
    // Kelvin sign (U+212A), as Unicode case folding has it.
    bool foldsLongS = false;
    bool foldsKelvin = false;
    std::vector<std::pair<std::unique_ptr<RegexPattern>, UnicodeString>> replacements;
    std::unique_ptr<RegexPattern> emailStart;
    std::unique_ptr<RegexPattern> host;
    std::unique_ptr<RegexPattern> hostStart;
};

std::unique_ptr<RegexPattern> compile(const char* expression) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<RegexPattern> p(RegexPattern::compile(UnicodeString::fromUTF8(expression),
                                                          UREGEX_CASE_INSENSITIVE, parseError, status));
    // The expressions are constants; a failure here is a programming error.
    if (U_FAILURE(status) || !p) std::abort();
    return p;
}

// Built once per process under the thread-safe initialisation of a function
// static, read-only afterwards, and deliberately never destroyed: matchers of
// threads still running at exit refer to it.
const Tables& tables() {
    static const Tables* t = [] {
        auto* tb = new Tables;
        for (const auto& [expression, replacement] : kReplacements) {
            tb->replacements.emplace_back(compile(expression), UnicodeString::fromUTF8(replacement));
        }
        tb->emailStart = compile(kEmailStart);
        tb->host = compile(kHostExpression);
        tb->hostStart = compile(kHostStart);
        const auto letters = compile("[a-z]");
        auto takes = [&](char16_t c) {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<RegexMatcher> m(letters->matcher(UnicodeString(c), status));
            return U_SUCCESS(status) && m && m->matches(status) && U_SUCCESS(status);
        };
        tb->foldsLongS = takes(u'\u017F');
        tb->foldsKelvin = takes(u'\u212A');
        return tb;
    }();
    return *t;
}

std::unique_ptr<RegexMatcher> matcherFor(const RegexPattern& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<RegexMatcher> m(pattern.matcher(status));
    if (U_FAILURE(status) || !m) std::abort();
    return m;
}

// A matcher holds per-search state, so each thread has its own set over the
// shared compiled patterns.
struct Matchers {
    std::vector<std::unique_ptr<RegexMatcher>> replacements;
    std::unique_ptr<RegexMatcher> emailStart;
    std::unique_ptr<RegexMatcher> host;
    std::unique_ptr<RegexMatcher> hostStart;

    Matchers() {
        const Tables& t = tables();
        for (const auto& r : t.replacements) replacements.push_back(matcherFor(*r.first));
        emailStart = matcherFor(*t.emailStart);
        host = matcherFor(*t.host);
        hostStart = matcherFor(*t.hostStart);
    }
};

Matchers& matchers() {
    thread_local Matchers m;
    return m;
}

bool isAsciiAlnum(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}
// A letter of case-insensitive [a-z]: ASCII, or one of the two others that
// case folding adds (when ICU adds them).
bool isLetterOrFolded(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    const Tables& t = tables();
    return (c == u'\u017F' && t.foldsLongS) || (c == u'\u212A' && t.foldsKelvin);
}
bool isEmailLocalChar(char16_t c) {
    return isLetterOrFolded(c) || (c >= u'0' && c <= u'9') || c == u'.' || c == u'_' || c == u'%' || c == u'+' ||
           c == u'-';
}
bool isHostLabelChar(char16_t c) { return isLetterOrFolded(c) || (c >= u'0' && c <= u'9') || c == u'-'; }

// End of the run of local-part characters starting at s. Every start inside
// that run reaches the same "@" (or none) with the same rest, so it matches
// exactly when s does; only s needs trying. (Should ICU's class hold a
// character these tests do not know, the run ends early: a retry, never a
// skipped match.)
int32_t emailRunEnd(const UnicodeString& text, int32_t s) {
    int32_t i = s;
    const int32_t n = text.length();
    while (i < n && isEmailLocalChar(text.charAt(i))) ++i;
    return i;
}

// End of the chain of dot-separated labels starting at s. A start later in
// that chain sees a subset of the end positions s saw, each of which either
// failed for s or lies before the end of the match s found; so none of those
// starts can match, and only s needs trying.
int32_t hostChainEnd(const UnicodeString& text, int32_t s) {
    int32_t i = s;
    const int32_t n = text.length();
    for (;;) {
        while (i < n && isHostLabelChar(text.charAt(i))) ++i;
        if (i + 1 < n && text.charAt(i) == u'.' && isHostLabelChar(text.charAt(i + 1))) {
            ++i;
            continue;
        }
        return i;
    }
}

// Whether c may stand for a character of [a-z0-9-] (or of the local-part
// set) under case-insensitive matching: any non-ASCII character is counted
// in, so that these tests never rule out a match.
bool maybeHostLabelChar(char16_t c) { return c >= 0x80 || isHostLabelChar(c); }
bool maybeEmailLocalChar(char16_t c) { return c >= 0x80 || isEmailLocalChar(c); }

// The earliest position at or after pos where an e-mail match could begin:
// every match holds an "@" and begins in the run of local-part characters
// just before the first "@" after its start. Nothing when no "@" is left.
// The last run found is remembered, so that stepping through it costs
// nothing more.
struct EmailCandidate {
    int32_t at = -1;
    int32_t start = 0;
    std::optional<int32_t> operator()(const UnicodeString& text, int32_t pos) {
        if (at >= pos && start <= pos) return pos;
        at = text.indexOf(u'@', pos);
        if (at < 0) return std::nullopt;
        start = at;
        while (start > pos && maybeEmailLocalChar(text.charAt(start - 1))) --start;
        return start;
    }
};

// The same for the host expression: every match holds a full stop between
// two label characters, and begins in the label just before the first such
// full stop after its start.
struct HostCandidate {
    int32_t dot = -1;
    int32_t start = 0;
    std::optional<int32_t> operator()(const UnicodeString& text, int32_t pos) {
        if (dot > pos && start <= pos) return pos;
        const int32_t n = text.length();
        for (dot = text.indexOf(u'.', pos + 1); dot > 0 && dot + 1 < n; dot = text.indexOf(u'.', dot + 1)) {
            if (!maybeHostLabelChar(text.charAt(dot - 1)) || !maybeHostLabelChar(text.charAt(dot + 1))) continue;
            start = dot - 1;
            while (start > pos && maybeHostLabelChar(text.charAt(start - 1))) --start;
            return start;
        }
        dot = -1;
        return std::nullopt;
    }
};

using Span = std::pair<int32_t, int32_t>;

// All matches that a plain left-to-right search of `full` would find, in
// linear time. A plain search tries the expression at every position, and on
// runs such as "a.a.a…" or "x@y.y.y…" each attempt backtracks over the rest
// of the run: quadratic. Here the search jumps to the next position where a
// match could begin (`candidate`), the expression is tried only at the first
// possible start of each run (found by `starter`), and the search goes on
// after the run (see the run-end functions for why nothing is missed).
template <class Candidate, class RunEnd>
std::vector<Span> findAllByRuns(RegexMatcher& starter, RegexMatcher& full, const UnicodeString& text,
                                Candidate&& candidate, RunEnd runEnd) {
    std::vector<Span> spans;
    const int32_t n = text.length();
    starter.reset(text);
    full.reset(text);
    int32_t pos = 0;
    while (pos < n) {
        const auto next = candidate(text, pos);
        if (!next) break;
        pos = std::max(pos, *next);
        UErrorCode status = U_ZERO_ERROR;
        if (!starter.find(pos, status) || U_FAILURE(status)) break;
        const int32_t s = starter.start(status);
        if (U_FAILURE(status)) break;
        int32_t after = std::max(s + 1, runEnd(text, s));
        if (full.lookingAt(s, status) && U_SUCCESS(status)) {
            const int32_t e = full.end(status);
            if (U_FAILURE(status)) break;
            spans.emplace_back(s, e);
            after = std::max(after, e);
        }
        pos = after;
    }
    return spans;
}

bool hostIsKept(const UnicodeString& text, const Span& span) {
    UnicodeString lowered(text, span.first, span.second - span.first);
    lowered.toLower(icu::Locale::getRoot());
    for (const char16_t* word : kKeepList) {
        if (lowered.indexOf(UnicodeString(word)) >= 0) return true;
    }
    // A type and method name written as a call ("Type.method(") is not a host.
    return span.second < text.length() && text.charAt(span.second) == u'(';
}

template <class Keep>
UnicodeString replaceSpans(const UnicodeString& text, const std::vector<Span>& spans,
                           const UnicodeString& replacement, Keep keep) {
    if (spans.empty()) return text;
    UnicodeString out;
    int32_t last = 0;
    for (const Span& span : spans) {
        if (keep(span)) continue;
        out.append(text, last, span.first - last);
        out.append(replacement);
        last = span.second;
    }
    out.append(text, last, text.length() - last);
    return out;
}

bool isAscii(const UnicodeString& text) {
    const char16_t* p = text.getBuffer();
    for (int32_t i = 0, n = text.length(); i < n; ++i) {
        if (p[i] >= 0x80) return false;
    }
    return true;
}

char16_t asciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// Whether an ASCII text holds `needle` (lower-case ASCII), ignoring case.
bool containsIgnoringCase(const UnicodeString& text, std::u16string_view needle) {
    const char16_t* p = text.getBuffer();
    const int32_t n = text.length();
    const auto m = static_cast<int32_t>(needle.size());
    for (int32_t i = 0; i + m <= n; ++i) {
        int32_t j = 0;
        while (j < m && asciiLower(p[i + j]) == needle[j]) ++j;
        if (j == m) return true;
    }
    return false;
}

bool contains(const UnicodeString& text, std::u16string_view needle) {
    return text.indexOf(needle.data(), static_cast<int32_t>(needle.size()), 0) >= 0;
}

template <class InClass>
bool hasRun(const UnicodeString& text, int32_t minLength, InClass inClass) {
    const char16_t* p = text.getBuffer();
    int32_t run = 0;
    for (int32_t i = 0, n = text.length(); i < n; ++i) {
        run = inClass(p[i]) ? run + 1 : 0;
        if (run >= minLength) return true;
    }
    return false;
}

// Whether expression i of the table can match at all: a cheap necessary
// condition, so that most lines skip most expressions. Case-insensitive
// matching lets a few non-ASCII letters stand for ASCII ones (the long s for
// "s", the Kelvin sign for "k"), so the literal tests apply to ASCII texts
// only; the others hold for any text.
bool mayMatch(std::size_t i, const UnicodeString& text) {
    switch (i) {
        case 0: return !isAscii(text) || containsIgnoringCase(text, u"/users/");
        case 1: return contains(text, u"@");
        case 2: return contains(text, u"://") && (!isAscii(text) || containsIgnoringCase(text, u"http"));
        case 3: return !isAscii(text) || containsIgnoringCase(text, u"com.apple.mgmt.external.");
        case 4:
            return hasRun(text, 16, [](char16_t c) {
                return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
            });
        case 5:
            return !isAscii(text) || hasRun(text, 40, [](char16_t c) { return isAsciiAlnum(c) || c == u'+' || c == u'/'; });
        default: return true;
    }
}

UnicodeString scrubText(UnicodeString text) {
    Matchers& m = matchers();
    const Tables& t = tables();
    for (std::size_t i = 0; i < t.replacements.size(); ++i) {
        if (!mayMatch(i, text)) continue;
        const UnicodeString& replacement = t.replacements[i].second;
        if (i == kEmailIndex) {
            auto spans = findAllByRuns(*m.emailStart, *m.replacements[i], text, EmailCandidate{}, emailRunEnd);
            text = replaceSpans(text, spans, replacement, [](const Span&) { return false; });
            continue;
        }
        RegexMatcher& matcher = *m.replacements[i];
        matcher.reset(text);
        UErrorCode status = U_ZERO_ERROR;
        UnicodeString replaced = matcher.replaceAll(replacement, status);
        if (U_SUCCESS(status)) text = std::move(replaced);
    }
    // Host pass: every match found over the whole text first, then replaced;
    // building the result front to back equals replacing from the last match
    // to the first.
    if (!contains(text, u".")) return text;
    auto spans = findAllByRuns(*m.hostStart, *m.host, text, HostCandidate{}, hostChainEnd);
    UnicodeString out =
        replaceSpans(text, spans, UnicodeString(u"<host>"), [&](const Span& s) { return hostIsKept(text, s); });
    // The matchers still refer to texts that are gone; each use above resets
    // its matcher to the current text before matching, so that is harmless.
    return out;
}

nlohmann::json scrubValue(const nlohmann::json& value) {
    if (value.is_string()) return MLLogScrub::scrub(value.get_ref<const std::string&>());
    if (value.is_object()) return MLLogScrub::scrubFields(value);
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(scrubValue(element));
        return out;
    }
    return value;
}

}  // namespace

std::string MLLogScrub::scrub(std::string_view text) {
    // ICU texts are indexed by 32-bit integers: a text beyond that (never a
    // real log line) is scrubbed in pieces rather than passed on unscrubbed.
    constexpr std::size_t kPiece = std::size_t{1} << 28;
    std::string out;
    while (!text.empty()) {
        const std::string_view piece = text.substr(0, kPiece);
        text.remove_prefix(piece.size());
        UnicodeString scrubbed =
            scrubText(UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size()))));
        scrubbed.toUTF8String(out);
    }
    return out;
}

nlohmann::json MLLogScrub::scrubFields(const nlohmann::json& fieldsObject) {
    if (!fieldsObject.is_object()) return scrubValue(fieldsObject);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : fieldsObject.items()) out[key] = scrubValue(value);
    return out;
}

std::string mlLogScrub(std::string_view text) { return MLLogScrub::scrub(text); }

nlohmann::json mlLogScrubFields(const nlohmann::json& fieldsObject) { return MLLogScrub::scrubFields(fieldsObject); }

}  // namespace mirelane
