#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mirelaned/activity/HostCategorizer.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace mirelane {
namespace {

using HostTest = bool (*)(std::string_view);

struct Case {
    const char* why;
    std::string host;
    bool noise;
};

void expectAll(HostTest test, const char* testName, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(test(c.host), c.noise) << testName << "(\"" << c.host << "\"): " << c.why;
    }
}

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(HostNoiseFilter, TablesAreLowerCaseDistinctAndOfTheirSizes) {
    struct Table {
        const char* name;
        std::span<const std::string_view> entries;
        std::size_t size;
    };
    const Table tables[] = {{"noiseHosts", HostCategorizer::noiseHosts(), 115},
                            {"noiseSuffixes", HostCategorizer::noiseSuffixes(), 21},
                            {"noiseSubstrings", HostCategorizer::noiseSubstrings(), 18},
                            {"monthTokens", HostCategorizer::monthTokens(), 24},
                            {"alwaysCheapTlds", HostCategorizer::alwaysCheapTlds(), 11},
                            {"shapeCheckedTlds", HostCategorizer::shapeCheckedTlds(), 12},
                            {"classicTlds", HostCategorizer::classicTlds(), 4}};
    for (const Table& t : tables) {
        EXPECT_EQ(t.entries.size(), t.size) << t.name;
        std::set<std::string_view> seen;
        for (std::string_view e : t.entries) {
            EXPECT_FALSE(e.empty()) << t.name;
            EXPECT_TRUE(seen.insert(e).second) << t.name << " lists " << e << " twice";
            for (char c : e) EXPECT_FALSE(c >= 'A' && c <= 'Z') << t.name << ": " << e;
        }
    }
    for (std::string_view s : HostCategorizer::noiseSuffixes()) EXPECT_TRUE(s.starts_with(".")) << s;
}

TEST(HostNoiseFilter, EveryListedHostAndEverySubdomainOfASuffixIsNoise) {
    for (std::string_view h : HostCategorizer::noiseHosts()) EXPECT_TRUE(HostCategorizer::isNoiseHost(h)) << h;
    for (std::string_view s : HostCategorizer::noiseSuffixes())
        EXPECT_TRUE(HostCategorizer::isNoiseHost("edge7" + std::string(s))) << s;
}

TEST(HostNoiseFilter, WholeFilterDecidesByListsFragmentsAndShapes) {
    expectAll(&HostCategorizer::isNoiseHost, "isNoiseHost",
              {
                  {"listed host", "doubleclick.net", true},
                  {"listed host in upper case", "DoubleClick.NET", true},
                  {"suffix in upper case", "STATS.G.DOUBLECLICK.NET", true},
                  {"a suffix names only subdomains", "cloudfront.net", false},
                  {"subdomain of a suffix", "d1x2y3.cloudfront.net", true},
                  {"listed host's look-alike", "notdoubleclick.net", false},
                  {"'ads.' at the start", "ads.example.org", true},
                  {"'ads' ending a longer label before a dot", "downloads.example.org", true},
                  {"'ads' without a following dot", "adsexample.org", false},
                  {"'ads' in upper case", "Ads.Example.Org", true},
                  {"fragment 'pixel.'", "pixel.shop.example", true},
                  {"fragment 'metrics.'", "metrics.example.org", true},
                  {"fragment 'adservice'", "pagead-adservice-eu.example", true},
                  {"monitoring domain", "bam.nr-data.net", true},
                  {"upper-case cheap top-level domain", "foo.ICU", true},
                  {"upper-case www as second label", "1.WWW.example.org", true},
                  {"an ordinary site", "en.wikipedia.org", false},
                  {"another ordinary site", "www.khanacademy.org", false},
                  {"empty", "", false},
                  {"dots only", "...", false},
              });
}

TEST(HostNoiseFilter, LongHexLabel) {
    const std::string hex20 = "0123456789abcdef0123";
    expectAll(&HostCategorizer::hasLongHexLabel, "hasLongHexLabel",
              {
                  {"20 hex digits", "x." + hex20 + ".com", true},
                  {"19 hex digits", "x." + hex20.substr(1) + ".com", false},
                  {"hex digits and dashes", "a1b2-c3d4-e5f6-a7b8-c9.com", true},
                  {"20 dashes", repeat("-", 20) + ".com", true},
                  {"a non-hex letter", "0123456789abcdef012g.com", false},
                  {"upper-case hex digits", "0123456789ABCDEF0123.com", true},
                  {"20 full-width hex digits", repeat("\uFF10\uFF41", 10) + ".com", true},
                  {"only the second-to-last label counts", hex20 + ".example.com", false},
                  {"one label", hex20, false},
                  {"trailing dot and empty pieces make no labels", hex20 + "..com.", true},
                  {"accented letter among 20", "0123456789abcdef012\u00e9.com", false},
                  {"dots only", "..", false},
              });
}

TEST(HostNoiseFilter, DigitWwwHost) {
    expectAll(&HostCategorizer::isDigitWwwHost, "isDigitWwwHost",
              {
                  {"4 labels", "1.www.example.com", true},
                  {"5 labels", "7.www.shop.example.com", true},
                  {"3 labels", "1.www.example", false},
                  {"two digits", "12.www.example.com", false},
                  {"a letter", "a.www.example.com", false},
                  {"upper-case WWW is not compared loosely", "1.WWW.example.com", false},
                  {"second label not www", "1.ww.example.com", false},
                  {"a digit of another script", "\u0661.www.example.com", true},
                  {"empty", "", false},
              });
}

TEST(HostNoiseFilter, HexLabelPair) {
    expectAll(&HostCategorizer::hasHexLabelPair, "hasHexLabelPair",
              {
                  {"two 6-character hex labels", "abcdef.123456.com", true},
                  {"5 and 6", "abcde.123456.com", false},
                  {"6 and 5", "abcdef.12345.com", false},
                  {"a dash in one", "abc-ef.123456.com", false},
                  {"a dash in the other", "abcdef.123-56.com", false},
                  {"long hex labels deeper in", "www.deadbeef00.cafe0123.net", true},
                  {"two labels only", "abcdef.123456", false},
                  {"a non-hex letter", "abcdeg.123456.com", false},
              });
}

TEST(HostNoiseFilter, DateStampedDomain) {
    expectAll(&HostCategorizer::isDateStampedDomain, "isDateStampedDomain",
              {
                  {"month followed by 4 digits", "march2024.com", true},
                  {"digits on both sides", "12jan34.net", true},
                  {"2 digits and a letter", "may12a.com", false},
                  {"month only inside another word", "smarter2024.com", true},
                  {"upper case is lower-cased in the label", "MARCH2024.com", true},
                  {"3 digits", "oct202.com", false},
                  {"digits elsewhere in the host do not count", "2024.march.com", false},
                  {"full month name", "september1999.org", true},
                  {"one label", "march2024", false},
                  {"no month", "abc2024.com", false},
              });
}

TEST(HostNoiseFilter, CheapTldDomain) {
    expectAll(&HostCategorizer::isCheapTldDomain, "isCheapTldDomain",
              {
                  {"icu whatever the rest", "example.icu", true},
                  {"click", "a.b.click", true},
                  {"upper-case ICU is not looked up loosely", "example.ICU", false},
                  {"xyz, five digits", "12345.xyz", true},
                  {"xyz, four digits", "1234.xyz", false},
                  {"xyz, three letters three digits", "abc123.xyz", true},
                  {"xyz, six letters", "abcdef.xyz", false},
                  {"xyz, six digits", "123456.xyz", true},
                  {"xyz, five mixed", "ab123.xyz", false},
                  {"xyz, three characters", "abc.xyz", false},
                  {"shop, mixed with a dash", "deal-24x.shop", true},
                  {"an unlisted top-level domain", "12345.com", false},
                  {"xyz, five digits of another script", "\u0661\u0662\u0663\u0664\u0665.xyz", true},
                  {"one label", "icu", false},
              });
}

TEST(HostNoiseFilter, LongLetterDomain) {
    const std::string letters21 = repeat("a", 21);
    expectAll(&HostCategorizer::isLongLetterDomain, "isLongLetterDomain",
              {
                  {"21 letters before com", letters21 + ".com", true},
                  {"20 letters", repeat("a", 20) + ".com", false},
                  {"21 with a digit", repeat("a", 20) + "1.com", false},
                  {"21 with a dash", repeat("a", 10) + "-" + repeat("a", 10) + ".com", false},
                  {"info", "www." + letters21 + ".info", true},
                  {"not a classic top-level domain", letters21 + ".io", false},
                  {"21 accented letters", repeat("\u00e9", 21) + ".net", true},
                  {"11 accented letters are 22 bytes but 11 characters", repeat("\u00e9", 11) + ".net", false},
                  {"21 letters with combining accents", repeat("e\u0301", 21) + ".org", true},
                  {"20 letters with combining accents", repeat("e\u0301", 20) + ".org", false},
              });
}

// Hosts are decided in one look at their bytes where the bytes tell enough:
// the same answers as the rules one by one (lower-case, the three tables,
// the six shape tests), over ASCII hosts and hosts with other characters
// (accented, full-width, other scripts' digits, marks that join a dot).
TEST(HostNoiseFilter, HostsGetTheAnswerOfTheRulesOneByOne) {
    const auto byRules = [](std::string_view host) {
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(host.data(), static_cast<int32_t>(host.size())));
        u.toLower(icu::Locale::getRoot());
        std::string h;
        u.toUTF8String(h);
        for (std::string_view listed : HostCategorizer::noiseHosts()) {
            if (h == listed) return true;
        }
        for (std::string_view suffix : HostCategorizer::noiseSuffixes()) {
            if (h.ends_with(suffix)) return true;
        }
        for (std::string_view fragment : HostCategorizer::noiseSubstrings()) {
            if (h.find(fragment) != std::string::npos) return true;
        }
        return HostCategorizer::hasLongHexLabel(h) || HostCategorizer::isDigitWwwHost(h) ||
               HostCategorizer::hasHexLabelPair(h) || HostCategorizer::isDateStampedDomain(h) ||
               HostCategorizer::isCheapTldDomain(h) || HostCategorizer::isLongLetterDomain(h);
    };
    std::vector<std::string> pieces{
        "ads", "Ads", "adservice", "adservers", "adserv", "tracking", "tracker", "analytics", "telemetry",
        "metrics", "pixel", "beacon", "nr-data", "net", "www", "WWW", "1", "7", "12", "march", "Jan", "sept", "may",
        "2024", "99", "deadbeef", "0123456789abcdef0123", "abc-def", "-", "x", "shop", "xyz", "app", "icu", "cfd",
        "com", "org", "info", "io", repeat("a", 21), repeat("b", 20), "a1b2c3", "cloudfront", "g", "doubleclick",
        "googleapis", "apple-dns", "amazonaws", "s3", "media", "sentry",
        // Other characters: accented and full-width letters and digits, the
        // Kelvin sign and the dotted capital I (whose lower case is ASCII),
        // another script's digits, a combining mark, a prepended mark, a
        // joiner, and a label of another script.
        "\u00e9", "\u00c9t\u00e9", repeat("\uFF10\uFF41", 10), "\uFF21\uFF22\uFF23\uFF24\uFF25\uFF26", "\u212A",
        "\u0130", "\u0661\u0662\u0663\u0664\u0665", "\u0661", "\u0301", "e\u0301", "\u0600", "\u200D",
        "\u516c\u53f8", "m\u00e4rz2024", repeat("\u00e9", 21)};
    for (std::string_view h : HostCategorizer::noiseHosts()) pieces.emplace_back(h);
    for (std::string_view s : HostCategorizer::noiseSuffixes()) pieces.emplace_back(s);
    std::uint64_t x = 0x243F6A8885A308D3ull;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int round = 0; round < 30000; ++round) {
        std::string host;
        const int n = static_cast<int>(next() % 6);
        for (int i = 0; i < n; ++i) {
            if (i > 0 || next() % 8 == 0) host += (next() % 10 == 0) ? ".." : ".";
            host += pieces[next() % pieces.size()];
        }
        if (next() % 10 == 0) host += ".";
        ASSERT_EQ(HostCategorizer::isNoiseHost(host), byRules(host)) << host;
    }
    // Every length around the longest a host name may have.
    for (std::size_t length = 240; length <= 260; ++length) {
        for (const std::string& tail : {std::string(".com"), std::string(".icu"), std::string(".")}) {
            std::string host(length - std::min(length, tail.size()), 'a');
            for (std::size_t i = 63; i < host.size(); i += 64) host[i] = '.';
            host += tail;
            ASSERT_EQ(HostCategorizer::isNoiseHost(host), byRules(host)) << host.size();
        }
    }
}

TEST(HostNoiseFilter, EmptyAndDotOnlyHostsHaveNoLabels) {
    const HostTest tests[] = {&HostCategorizer::isNoiseHost,        &HostCategorizer::hasLongHexLabel,
                          &HostCategorizer::isDigitWwwHost,     &HostCategorizer::hasHexLabelPair,
                          &HostCategorizer::isDateStampedDomain, &HostCategorizer::isCheapTldDomain,
                          &HostCategorizer::isLongLetterDomain};
    for (const std::string host : {"", ".", "....."})
        for (HostTest t : tests) EXPECT_FALSE(t(host)) << "'" << host << "'";
}

}  // namespace
}  // namespace mirelane
