#include "MirelaneSharedCore/LogScrub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace mirelane {
namespace {

struct ScrubCase {
    const char* name;
    std::string input;
    std::string expected;
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class LogScrubCases : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(LogScrubCases, Scrubs) {
    const ScrubCase& c = GetParam();
    EXPECT_EQ(MLLogScrub::scrub(c.input), c.expected);
    EXPECT_EQ(mlLogScrub(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    LogScrub, LogScrubCases,
    ::testing::Values(
        ScrubCase{"Empty", "", ""},
        ScrubCase{"UserFolderKeepsFurtherComponents", "open /Users/alice/Documents/report failed",
                  "open /Users/<kid>/Documents/report failed"},
        ScrubCase{"UserFolderBeforeQuote", R"(path="/Users/bob")", R"(path="/Users/<kid>")"},
        ScrubCase{"EmailKeepsOtherWords", "contact jane.doe@example.com today", "contact <email> today"},
        ScrubCase{"EmailWithSubdomainLeavesNoHost", "mail Bob@Mail.Example.COM now", "mail <email> now"},
        ScrubCase{"HttpsUrlWithQuery", "fetch https://example.com/a?b=c&d=e done", "fetch <url> done"},
        ScrubCase{"HttpUrlStopsAtQuote", R"({"u":"http://x.example/z"})", R"({"u":"<url>"})"},
        ScrubCase{"OtherSchemeOnlyLosesHost", "ftp://files.example.com/x", "ftp://<host>/x"},
        ScrubCase{"ManagementTopic", "topic com.apple.mgmt.External.1a2b3c4d-5E6F-7A8B-9C0D-1E2F3A4B5C6D ok",
                  "topic <topic> ok"},
        ScrubCase{"Hex16", "id 0123456789abcdef end", "id <hex> end"},
        ScrubCase{"Hex15Untouched", "id 0123456789abcde end", "id 0123456789abcde end"},
        ScrubCase{"HexInsideWordUntouched", "x0123456789abcdefg", "x0123456789abcdefg"},
        ScrubCase{"Base64With40AndPadding", "key " + repeat("zZ/+", 10) + "== end", "key <key> end"},
        ScrubCase{"Base64Under40Untouched", "key " + repeat("zZ/+", 9) + "zZ/ end",
                  "key " + repeat("zZ/+", 9) + "zZ/ end"},
        ScrubCase{"HostOutsideKeepList", "connecting to tracker.example.org now", "connecting to <host> now"},
        ScrubCase{"HostAtEnd", "go to example.com", "go to <host>"},
        ScrubCase{"KeepListPlatformHost", "reach api.apple.com ok", "reach api.apple.com ok"},
        ScrubCase{"KeepListOwnIdentifier", "subsystem local.MireLane.daemon", "subsystem local.MireLane.daemon"},
        ScrubCase{"KeepListOthers", "micromdm.io nanomdm.io simplex.chat cylonix.io tarnvex.net",
                  "micromdm.io nanomdm.io simplex.chat cylonix.io tarnvex.net"},
        ScrubCase{"MethodCallUntouched", "PolicyStore.reload(x) failed", "PolicyStore.reload(x) failed"},
        ScrubCase{"MethodNameWithBlankIsHost", "PolicyStore.reload failed", "<host> failed"},
        ScrubCase{"VersionUntouched", "version 1.2.3 and 10.15", "version 1.2.3 and 10.15"},
        ScrubCase{"HostLabelsEndOnLetters", "a.b.c1 x.y.zz", "a.b.c1 <host>"},
        ScrubCase{"HostAfterDoubleDot", "a..b.com", "a..<host>"},
        ScrubCase{"SeveralKinds", "user /Users/kid1 mailed a@b.cd via https://h.example/?q=1 from h.example.net",
                  "user /Users/<kid> mailed <email> via <url> from <host>"},
        ScrubCase{"InvalidUtf8Replaced", std::string("bad \xff byte"), "bad \xEF\xBF\xBD byte"}),
    [](const ::testing::TestParamInfo<ScrubCase>& info) { return std::string(info.param.name); });

TEST(LogScrub, ScrubsFromSeveralThreadsAtOnce) {
    const std::string input = "user /Users/kid1 mailed a@b.cd via https://h.example/?q=1 from h.example.net";
    const std::string expected = "user /Users/<kid> mailed <email> via <url> from <host>";
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) wrong += MLLogScrub::scrub(input) != expected;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(LogScrub, ScrubFieldsScrubsTextsKeepsKeysNumbersAndOrder) {
    const auto in = nlohmann::json::parse(R"({
        "msg": "to host.example.com",
        "count": 3,
        "ok": true,
        "none": null,
        "list": ["a@b.cd", {"inner": "/Users/x/y", "n": 1.5}, ["deep.example.org"]],
        "tracker.example.org": "key kept"
    })");
    const auto expected = nlohmann::json::parse(R"({
        "msg": "to <host>",
        "count": 3,
        "ok": true,
        "none": null,
        "list": ["<email>", {"inner": "/Users/<kid>/y", "n": 1.5}, ["<host>"]],
        "tracker.example.org": "key kept"
    })");
    EXPECT_EQ(MLLogScrub::scrubFields(in), expected);
    EXPECT_EQ(mlLogScrubFields(in), expected);
    EXPECT_EQ(MLLogScrub::scrubFields(nlohmann::json::object()), nlohmann::json::object());
}

// The straightforward form: every expression searched with ICU over the whole
// text, the host matches replaced from the last to the first. The scrubber
// must give exactly its results while staying linear on adversarial runs.
std::string referenceScrub(const std::string& input) {
    using icu::RegexMatcher;
    using icu::UnicodeString;
    auto matcher = [](const char* expression, const UnicodeString& text) {
        UErrorCode status = U_ZERO_ERROR;
        auto m = std::make_unique<RegexMatcher>(UnicodeString::fromUTF8(expression), text, UREGEX_CASE_INSENSITIVE,
                                                status);
        EXPECT_TRUE(U_SUCCESS(status));
        return m;
    };
    const std::vector<std::pair<const char*, const char*>> table{
        {R"(/Users/[^/\s"]+)", "/Users/<kid>"},
        {R"([a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})", "<email>"},
        {R"(https?://[^\s"]+)", "<url>"},
        {R"(com\.apple\.mgmt\.External\.[0-9A-F-]+)", "<topic>"},
        {R"(\b[A-F0-9]{16,}\b)", "<hex>"},
        {R"(\b[A-Za-z0-9+/]{40,}={0,2})", "<key>"},
    };
    UnicodeString text = UnicodeString::fromUTF8(input);
    for (const auto& [expression, replacement] : table) {
        const UnicodeString current = text;
        auto m = matcher(expression, current);
        UErrorCode status = U_ZERO_ERROR;
        text = m->replaceAll(UnicodeString::fromUTF8(replacement), status);
    }
    const UnicodeString current = text;
    auto m = matcher(R"(\b([a-z0-9-]+\.)+[a-z]{2,}\b)", current);
    std::vector<std::pair<int32_t, int32_t>> spans;
    UErrorCode status = U_ZERO_ERROR;
    while (m->find()) spans.emplace_back(m->start(status), m->end(status));
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        UnicodeString found(current, it->first, it->second - it->first);
        found.toLower(icu::Locale::getRoot());
        bool keep = false;
        for (const char16_t* w : {u"mirelane", u"apple", u"micromdm", u"nanomdm", u"simplex", u"cylonix", u"tarnvex"}) {
            keep = keep || found.indexOf(UnicodeString(w)) >= 0;
        }
        if (keep) continue;
        if (it->second < current.length() && current.charAt(it->second) == u'(') continue;
        text.replace(it->first, it->second - it->first, UnicodeString(u"<host>"));
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

TEST(LogScrub, MatchesPlainSearchOnRandomTexts) {
    // Characters that make labels, chains, local parts, boundaries and case
    // folding interesting, including the long s and the Kelvin sign, which
    // case-insensitive [a-z] matches.
    const std::vector<std::string> alphabet{"a", "b", "Z", "1", ".", ".", "-", "@", "_", " ", "(", "%", "/",
                                            "+", "=", "\xC3\xA9", "\xC5\xBF", "\xE2\x84\xAA", "co", "m.",
                                            "/Users/", "/u\xC5\xBF" "ers/", "http", "://", "9F0e", "Com.Apple.mgmt.External.",
                                            "x@y.zz", "\xF0\x9F\x98\x80", "K"};
    std::mt19937 rng(20260102);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = static_cast<int>(rng() % 24);
        for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
        ASSERT_EQ(MLLogScrub::scrub(text), referenceScrub(text)) << "input: " << text;
    }
}

// ASCII texts take a path of their own, without ICU: the same results, on
// texts long enough for the hex and base64 runs, with every blank that \s
// takes and the characters that end or bound a match.
TEST(LogScrub, MatchesPlainSearchOnRandomAsciiTexts) {
    const std::vector<std::string> alphabet{
        "a", "b", "Z", "1", "9F0e", ".", ".", "-", "@", "_", " ", "\t", "\x0b", "\x0c", "\r", "\n", "(", "%",
        "/", "+", "=", "==", "\"", "<", ">", ":", "co", "m.", "/Users/", "/uSERS/", "http", "HTTPS", "://", "s",
        "Com.Apple.mgmt.External.", "x@y.zz", "K", "apple", "0123456789abcdef", "ABCDEFGHIJKLMNOPQRST", "\x01",
        "\x7f", std::string(1, '\0')};
    std::mt19937 rng(20261214);
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const int length = static_cast<int>(rng() % 40);
        for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
        ASSERT_EQ(MLLogScrub::scrub(text), referenceScrub(text)) << "input: " << text;
    }
}

TEST(LogScrub, AdversarialRunsGiveThePlainResult) {
    for (const std::string& text : {repeat("a.", 500) + "a", "x@" + repeat("y.", 500) + "y",
                                    repeat("a.", 300) + "com(", "q " + repeat("ab-", 400) + ".org",
                                    repeat("a.", 200) + "b@" + repeat("c.", 200) + "de",
                                    // Letters that case folding adds, and others that it does not.
                                    repeat("\xC5\xBF.", 300) + "com", repeat("\xC3\xA9-a-", 300) + "x.com",
                                    "\xE2\x84\xAA@" + repeat("\xC5\xBF.", 300) + "k"}) {
        EXPECT_EQ(MLLogScrub::scrub(text), referenceScrub(text));
    }
}

}  // namespace
}  // namespace mirelane
