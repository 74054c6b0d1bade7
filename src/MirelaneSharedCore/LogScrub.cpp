#include "MirelaneSharedCore/LogScrub.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// ---- Texts of ASCII only: the common log line.
//
// The same expressions, matched by hand on bytes: for ASCII text, case-
// insensitive matching only folds the ASCII letters, \s is [\t\n\v\f\r ], a
// word character is [A-Za-z0-9_], and each expression reduces to a scan that
// the comments below derive. Each step reads the result of the one before and
// writes a new text only when it replaces something. The searches are the
// ones above (same candidates, same skips), so they are linear too.
namespace ascii {

enum : std::uint8_t {
    kWord = 1,         // [A-Za-z0-9_]
    kLabel = 2,        // [A-Za-z0-9-]: host labels, the e-mail domain without its dots
    kLocal = 4,        // [A-Za-z0-9._%+-]: the e-mail local part
    kHex = 8,          // [0-9A-Fa-f]
    kBase64 = 16,      // [A-Za-z0-9+/]
    kLetter = 32,      // [A-Za-z]
    kPathBreak = 64,   // what ends a user's folder name or a URL: \s and '"' (and '/' for the folder)
};

constexpr std::array<std::uint8_t, 128> makeClasses() {
    std::array<std::uint8_t, 128> t{};
    for (int c = 0; c < 128; ++c) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        const bool digit = c >= '0' && c <= '9';
        std::uint8_t v = 0;
        if (lower || upper || digit || c == '_') v |= kWord;
        if (lower || upper || digit || c == '-') v |= kLabel;
        if (lower || upper || digit || c == '.' || c == '_' || c == '%' || c == '+' || c == '-') v |= kLocal;
        if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) v |= kHex;
        if (lower || upper || digit || c == '+' || c == '/') v |= kBase64;
        if (lower || upper) v |= kLetter;
        if ((c >= 0x09 && c <= 0x0d) || c == ' ' || c == '"') v |= kPathBreak;
        t[static_cast<std::size_t>(c)] = v;
    }
    return t;
}
constexpr std::array<std::uint8_t, 128> kClasses = makeClasses();

// The caller has checked that the text is ASCII.
inline bool is(char c, std::uint8_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether `text` holds `word` (lower-case) at `at`, ignoring case.
bool hasAt(std::string_view text, std::size_t at, std::string_view word) {
    if (at > text.size() || text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(text[at + i]) != word[i]) return false;
    }
    return true;
}

// \b before position i: a word character on exactly one side.
bool boundary(std::string_view t, std::size_t i) {
    const bool before = i > 0 && is(t[i - 1], kWord);
    const bool after = i < t.size() && is(t[i], kWord);
    return before != after;
}

// Builds the result of one step: the text between the matches as it was,
// each match replaced.
class Replacer {
public:
    explicit Replacer(std::string_view in) : in_(in) {}
    void replace(std::size_t start, std::size_t end, std::string_view with) {
        if (!any_) {
            out_.reserve(in_.size() + 16);
            any_ = true;
        }
        out_.append(in_.substr(last_, start - last_));
        out_.append(with);
        last_ = end;
    }
    // Whether anything was replaced; if so, `text` becomes the result.
    bool finish(std::string& text) {
        if (!any_) return false;
        out_.append(in_.substr(last_));
        text = std::move(out_);
        return true;
    }

private:
    std::string_view in_;
    std::string out_;
    std::size_t last_ = 0;
    bool any_ = false;
};

// 1. "/Users/[^/\s\"]+": the folder name runs to the next '/', blank or '"'.
void userFolders(std::string& text) {
    const std::string_view t = text;
    Replacer r(t);
    for (std::size_t k = t.find('/'); k != std::string_view::npos; k = t.find('/', k + 1)) {
        if (!hasAt(t, k, "/users/")) continue;
        std::size_t j = k + 7;
        while (j < t.size() && t[j] != '/' && !is(t[j], kPathBreak)) ++j;
        if (j == k + 7) continue;
        r.replace(k, j, "/Users/<kid>");
        k = j - 1;
    }
    r.finish(text);
}

// 2. "[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}". A match holds an '@' and
// starts where the run of local-part characters before it starts (the local
// part cannot hold an '@'), never before the end of the last match. The
// domain part takes the longest run of [a-z0-9.-] and gives back until a '.'
// is followed by two letters: so the match ends after the letters that follow
// the last such '.' of the run.
void emails(std::string& text) {
    const std::string_view t = text;
    Replacer r(t);
    std::size_t pos = 0;
    for (std::size_t at = t.find('@'); at != std::string_view::npos; at = t.find('@', at + 1)) {
        if (at < pos) continue;
        std::size_t start = at;
        while (start > pos && is(t[start - 1], kLocal)) --start;
        if (start == at) continue;
        std::size_t runEnd = at + 1;
        while (runEnd < t.size() && (is(t[runEnd], kLabel) || t[runEnd] == '.')) ++runEnd;
        std::size_t end = 0;
        for (std::size_t d = runEnd; d-- > at + 2;) {
            if (t[d] == '.' && d + 2 < t.size() && is(t[d + 1], kLetter) && is(t[d + 2], kLetter)) {
                end = d + 1;
                while (end < t.size() && is(t[end], kLetter)) ++end;
                break;
            }
        }
        if (end == 0) continue;
        r.replace(start, end, "<email>");
        pos = end;
    }
    r.finish(text);
}

// 3. "https?://[^\s\"]+": every match has "://" right after "http" or
// "https"; the address runs to the next blank or '"'.
void urls(std::string& text) {
    const std::string_view t = text;
    Replacer r(t);
    std::size_t pos = 0;
    for (std::size_t c = t.find("://"); c != std::string_view::npos; c = t.find("://", c + 1)) {
        std::size_t start;
        if (c >= 5 && lower(t[c - 1]) == 's' && hasAt(t, c - 5, "http")) {
            start = c - 5;
        } else if (c >= 4 && hasAt(t, c - 4, "http")) {
            start = c - 4;
        } else {
            continue;
        }
        if (start < pos) continue;
        std::size_t end = c + 3;
        while (end < t.size() && !is(t[end], kPathBreak)) ++end;
        if (end == c + 3) continue;
        r.replace(start, end, "<url>");
        pos = end;
        c = end - 1;
    }
    r.finish(text);
}

// 4. "com\.apple\.mgmt\.External\.[0-9A-F-]+".
void topics(std::string& text) {
    const std::string_view t = text;
    Replacer r(t);
    constexpr std::string_view prefix = "com.apple.mgmt.external.";
    std::size_t pos = 0;
    for (std::size_t d = t.find('.'); d != std::string_view::npos; d = t.find('.', d + 1)) {
        if (d < pos + 3 || !hasAt(t, d - 3, prefix)) continue;
        std::size_t end = d - 3 + prefix.size();
        const std::size_t begin = end;
        while (end < t.size() && (is(t[end], kHex) || t[end] == '-')) ++end;
        if (end == begin) continue;
        r.replace(d - 3, end, "<topic>");
        pos = end;
        d = end - 1;
    }
    r.finish(text);
}

// Whether the text holds `length` or more characters of a class in a row.
// Such a run holds one of the places length - 1, 2 * length - 1, …, so only
// those are looked at, and the run around each that is in the class.
bool hasRun(std::string_view t, std::size_t length, std::uint8_t cls) {
    for (std::size_t j = length - 1; j < t.size(); j += length) {
        if (!is(t[j], cls)) continue;
        std::size_t start = j;
        while (start > 0 && j - start < length - 1 && is(t[start - 1], cls)) --start;
        std::size_t end = j + 1;
        while (end < t.size() && end - start < length && is(t[end], cls)) ++end;
        if (end - start >= length) return true;
    }
    return false;
}

// 5. "\b[A-F0-9]{16,}\b": hex digits are word characters, so a match is a
// whole run of word characters made of 16 or more hex digits.
void hexRuns(std::string& text) {
    const std::string_view t = text;
    if (!hasRun(t, 16, kHex)) return;
    Replacer r(t);
    for (std::size_t i = 0; i < t.size();) {
        if (!is(t[i], kWord)) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        bool hex = true;
        for (; i < t.size() && is(t[i], kWord); ++i) {
            if (!is(t[i], kHex)) hex = false;
        }
        if (hex && i - start >= 16) r.replace(start, i, "<hex>");
    }
    r.finish(text);
}

// 6. "\b[A-Za-z0-9+/]{40,}={0,2}": in each run of base64 characters, the
// first place at a word boundary with 40 or more of the run left starts a
// match, which takes the rest of the run and up to two '='.
void base64Runs(std::string& text) {
    const std::string_view t = text;
    if (!hasRun(t, 40, kBase64)) return;
    Replacer r(t);
    for (std::size_t i = 0; i < t.size();) {
        if (!is(t[i], kBase64)) {
            ++i;
            continue;
        }
        const std::size_t runStart = i;
        while (i < t.size() && is(t[i], kBase64)) ++i;
        for (std::size_t s = runStart; i - s >= 40; ++s) {
            if (!boundary(t, s)) continue;
            std::size_t end = i;
            while (end < t.size() && end - i < 2 && t[end] == '=') ++end;
            r.replace(s, end, "<key>");
            i = end;
            break;
        }
    }
    r.finish(text);
}

// The end of the host expression's match at s: "([a-z0-9-]+\.)+" takes as
// many labels with their dots as follow (a label cannot be cut short: what
// follows it would not be a dot), then "[a-z]{2,}\b" needs two or more
// letters not followed by a word character; with fewer labels, the last one
// taken back must start so. Nothing when no count of labels works.
std::optional<std::size_t> hostMatchAt(std::string_view t, std::size_t s) {
    if (!boundary(t, s) || !is(t[s], kLabel)) return std::nullopt;
    std::size_t i = s;
    std::size_t lastDot = std::string_view::npos;
    for (;;) {
        const std::size_t label = i;
        while (i < t.size() && is(t[i], kLabel)) ++i;
        if (i == label || i >= t.size() || t[i] != '.') break;
        lastDot = i++;
    }
    // From the most labels to one: every dot before the last one taken is
    // the dot of an earlier label.
    if (lastDot == std::string_view::npos) return std::nullopt;
    for (std::size_t d = lastDot; d > s;) {
        std::size_t e = d + 1;
        while (e < t.size() && is(t[e], kLetter)) ++e;
        if (e - (d + 1) >= 2 && (e == t.size() || !is(t[e], kWord))) return e;
        do {
            --d;
        } while (d > s && t[d] != '.');
    }
    return std::nullopt;
}

// The end of the chain of dot-separated labels from s (as hostChainEnd).
std::size_t hostChainEndAt(std::string_view t, std::size_t s) {
    std::size_t i = s;
    for (;;) {
        while (i < t.size() && is(t[i], kLabel)) ++i;
        if (i + 1 < t.size() && t[i] == '.' && is(t[i + 1], kLabel)) {
            ++i;
            continue;
        }
        return i;
    }
}

bool hostIsKeptAt(std::string_view t, std::size_t start, std::size_t end) {
    std::string lowered(t.substr(start, end - start));
    for (char& c : lowered) c = lower(c);
    for (std::string_view word : {"mirelane", "apple", "micromdm", "nanomdm", "simplex", "cylonix", "tarnvex"}) {
        if (lowered.find(word) != std::string::npos) return true;
    }
    return end < t.size() && t[end] == '(';
}

// 7. The host pass: the matches found left to right, each tried only at the
// first start of its chain (see findAllByRuns).
void hosts(std::string& text) {
    const std::string_view t = text;
    Replacer r(t);
    std::size_t pos = 0;
    std::size_t dot = std::string_view::npos;  // the candidate's dot
    std::size_t candidateStart = 0;
    while (pos < t.size()) {
        // Where a match could begin: in the label run before a dot that
        // stands between two label characters.
        if (dot == std::string_view::npos || dot <= pos || candidateStart > pos) {
            dot = std::string_view::npos;
            for (std::size_t d = t.find('.', pos + 1); d != std::string_view::npos && d + 1 < t.size();
                 d = t.find('.', d + 1)) {
                if (!is(t[d - 1], kLabel) || !is(t[d + 1], kLabel)) continue;
                dot = d;
                candidateStart = d - 1;
                while (candidateStart > pos && is(t[candidateStart - 1], kLabel)) --candidateStart;
                break;
            }
            if (dot == std::string_view::npos) break;
            pos = std::max(pos, candidateStart);
        }
        // The first start at or after pos: a label character at a boundary.
        std::size_t s = pos;
        while (s < t.size() && !(is(t[s], kLabel) && boundary(t, s))) ++s;
        if (s >= t.size()) break;
        std::size_t after = std::max(s + 1, hostChainEndAt(t, s));
        if (const auto end = hostMatchAt(t, s)) {
            if (!hostIsKeptAt(t, s, *end)) r.replace(s, *end, "<host>");
            after = std::max(after, *end);
        }
        pos = after;
    }
    r.finish(text);
}

bool isAsciiText(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

std::string scrub(std::string_view in) {
    std::string text(in);
    userFolders(text);
    emails(text);
    urls(text);
    topics(text);
    hexRuns(text);
    base64Runs(text);
    hosts(text);
    return text;
}

}  // namespace ascii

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
    if (ascii::isAsciiText(text)) return ascii::scrub(text);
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
