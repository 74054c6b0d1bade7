#include "MirelaneApple/policy/PublicSuffixList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace mirelane {
namespace {

struct SuffixCase {
    std::string host;
    std::string suffix;
    std::string registrable;
};

TEST(PublicSuffixList, LooksUpSuffixAndRegistrableDomain) {
    const std::vector<SuffixCase> cases = {
        // Case and a trailing full stop make no difference.
        {"Mail.EXAMPLE.com.", "com", "example.com"},
        {" .news.example.co.uk. ", "co.uk", "example.co.uk"},
        // A host that is itself a public suffix is its own registrable domain.
        {"co.uk", "co.uk", "co.uk"},
        {"com", "com", "com"},
        // Top-level labels that no rule lists: the implicit rule "*".
        {"printer.lan", "lan", "printer.lan"},
        {"foo.bar.internal", "internal", "bar.internal"},
        {"localhost", "localhost", "localhost"},
        // Wildcard rules: every label under them is a suffix.
        {"shop.example.kawasaki.jp", "example.kawasaki.jp", "shop.example.kawasaki.jp"},
        {"a.shop.example.kawasaki.jp", "example.kawasaki.jp", "shop.example.kawasaki.jp"},
        {"example.kawasaki.jp", "example.kawasaki.jp", "example.kawasaki.jp"},
        {"shop.example.ck", "example.ck", "shop.example.ck"},
        // Exception rules beat the wildcard and name a registrable domain.
        {"city.kawasaki.jp", "kawasaki.jp", "city.kawasaki.jp"},
        {"www.city.kawasaki.jp", "kawasaki.jp", "city.kawasaki.jp"},
        {"a.b.city.kawasaki.jp", "kawasaki.jp", "city.kawasaki.jp"},
        {"www.ck", "ck", "www.ck"},
        // The longest normal rule wins over shorter ones.
        {"a.b.test.k12.ak.us", "k12.ak.us", "test.k12.ak.us"},
        // IP literals are names like any other.
        {"192.0.2.10", "10", "2.10"},
        {"::1", "::1", "::1"},
        {"[::1]", "[::1]", "[::1]"},
        // Empty labels are dropped.
        {"a..b.example.com", "com", "example.com"},
        {"..example...com..", "com", "example.com"},
        // Internationalised rules are held in their ASCII-compatible form.
        {"shop.xn--85x722f.xn--55qx5d.cn", "xn--55qx5d.cn", "xn--85x722f.xn--55qx5d.cn"},
        // Unicode upper case is folded like ASCII.
        {"ÉCOLE.example.FR", "fr", "example.fr"},
        // Hosts without labels come back lower-cased and untrimmed.
        {"", "", ""},
        {" . .", " . .", " . ."},
        {"...", "...", "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("host \"" + c.host + "\"");
        EXPECT_EQ(PublicSuffixList::publicSuffix(c.host), c.suffix);
        EXPECT_EQ(PublicSuffixList::registrableDomain(c.host), c.registrable);
    }
}

TEST(PublicSuffixList, NormalizeHostLowerCasesTrimsAndDropsEmptyLabels) {
    using Labels = std::vector<std::string>;
    EXPECT_EQ(PublicSuffixList::normalizeHost(" .A..b.COM. "), (Labels{"a", "b", "com"}));
    EXPECT_EQ(PublicSuffixList::normalizeHost("localhost"), (Labels{"localhost"}));
    EXPECT_EQ(PublicSuffixList::normalizeHost("a b.com"), (Labels{"a b", "com"}));
    EXPECT_EQ(PublicSuffixList::normalizeHost(""), Labels{});
    EXPECT_EQ(PublicSuffixList::normalizeHost(". . ."), Labels{});
}

// Run alone (as ctest does) this makes the first lookups of the process from
// several threads at once; they must all wait for one build of the tables.
TEST(PublicSuffixList, ConcurrentFirstCallersSeeTheSameTables) {
    const std::vector<std::string> hosts = {"a.b.example.co.uk", "x.city.kawasaki.jp", "shop.example.ck", "printer.lan"};
    const std::vector<std::string> expected = {"example.co.uk", "city.kawasaki.jp", "shop.example.ck", "printer.lan"};
    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            for (const auto& h : hosts) results[t].push_back(PublicSuffixList::registrableDomain(h));
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(PublicSuffixList, VersionNamesTheCompiledInList) {
    EXPECT_FALSE(PublicSuffixList::version().empty());
    EXPECT_NE(PublicSuffixList::version(), "unknown");
}

// The checkPublicSuffix vectors that the publicsuffix package documents
// (test_psl.txt), with the registrable domain they expect. Where a vector
// expects null because the host is itself a public suffix, this list answers
// with the host itself; hosts with a leading full stop are normalised rather
// than refused; hosts written in Unicode are not converted to their "xn--"
// form, so only their ASCII-compatible spellings are checked; and the rules of
// the list's private section are not compiled in.
TEST(PublicSuffixList, AgreesWithThePackagesCheckPublicSuffixVectors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"COM", "com"}, {"example.COM", "example.com"}, {"WwW.example.COM", "example.com"},
        {".com", "com"}, {".example", "example"}, {".example.com", "example.com"},
        {".example.example", "example.example"},
        {"example", "example"}, {"example.example", "example.example"},
        {"b.example.example", "example.example"}, {"a.b.example.example", "example.example"},
        {"biz", "biz"}, {"domain.biz", "domain.biz"}, {"b.domain.biz", "domain.biz"},
        {"a.b.domain.biz", "domain.biz"},
        {"com", "com"}, {"example.com", "example.com"}, {"b.example.com", "example.com"},
        {"a.b.example.com", "example.com"}, {"test.ac", "test.ac"},
        // "uk.com" is a rule of the list's private section, which is not
        // compiled in: under the ICANN rules it is an ordinary name under com.
        {"uk.com", "uk.com"}, {"example.uk.com", "uk.com"}, {"b.example.uk.com", "uk.com"},
        {"mm", "mm"}, {"c.mm", "c.mm"}, {"b.c.mm", "b.c.mm"}, {"a.b.c.mm", "b.c.mm"},
        {"jp", "jp"}, {"test.jp", "test.jp"}, {"www.test.jp", "test.jp"}, {"ac.jp", "ac.jp"},
        {"test.ac.jp", "test.ac.jp"}, {"www.test.ac.jp", "test.ac.jp"}, {"kyoto.jp", "kyoto.jp"},
        {"test.kyoto.jp", "test.kyoto.jp"}, {"ide.kyoto.jp", "ide.kyoto.jp"},
        {"b.ide.kyoto.jp", "b.ide.kyoto.jp"}, {"a.b.ide.kyoto.jp", "b.ide.kyoto.jp"},
        {"c.kobe.jp", "c.kobe.jp"}, {"b.c.kobe.jp", "b.c.kobe.jp"}, {"a.b.c.kobe.jp", "b.c.kobe.jp"},
        {"city.kobe.jp", "city.kobe.jp"}, {"www.city.kobe.jp", "city.kobe.jp"},
        {"ck", "ck"}, {"test.ck", "test.ck"}, {"b.test.ck", "b.test.ck"},
        {"a.b.test.ck", "b.test.ck"}, {"www.ck", "www.ck"}, {"www.www.ck", "www.ck"},
        {"us", "us"}, {"test.us", "test.us"}, {"www.test.us", "test.us"}, {"ak.us", "ak.us"},
        {"test.ak.us", "test.ak.us"}, {"www.test.ak.us", "test.ak.us"},
        {"k12.ak.us", "k12.ak.us"}, {"test.k12.ak.us", "test.k12.ak.us"},
        {"www.test.k12.ak.us", "test.k12.ak.us"},
        {"食狮.com.cn", "食狮.com.cn"},
        {"xn--85x722f.com.cn", "xn--85x722f.com.cn"},
        {"xn--85x722f.xn--55qx5d.cn", "xn--85x722f.xn--55qx5d.cn"},
        {"www.xn--85x722f.xn--55qx5d.cn", "xn--85x722f.xn--55qx5d.cn"},
        {"shishi.xn--55qx5d.cn", "shishi.xn--55qx5d.cn"}, {"xn--55qx5d.cn", "xn--55qx5d.cn"},
        {"xn--85x722f.xn--fiqs8s", "xn--85x722f.xn--fiqs8s"},
        {"www.xn--85x722f.xn--fiqs8s", "xn--85x722f.xn--fiqs8s"},
        {"shishi.xn--fiqs8s", "shishi.xn--fiqs8s"}, {"xn--fiqs8s", "xn--fiqs8s"},
    };
    for (const auto& [host, registrable] : cases) {
        EXPECT_EQ(PublicSuffixList::registrableDomain(host), registrable) << "host " << host;
    }
}

// The same vectors read from the installed package, so a newer list is
// checked against its own vectors. Lines the table above explains as
// differing by design (leading full stops, Unicode hosts, private-section
// rules) are left out.
TEST(PublicSuffixList, AgreesWithTheInstalledTestVectors) {
    const std::filesystem::path file = "/usr/share/doc/publicsuffix/examples/test_psl.txt";
    std::ifstream in(file);
    if (!in) GTEST_SKIP() << file << " is not installed";
    const std::regex line(R"(^checkPublicSuffix\('([^']*)', (null|'([^']*)')\);)");
    int checked = 0;
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        const std::string host = m[1];
        const bool ascii = std::all_of(host.begin(), host.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const bool privateRule = host == "uk.com" || host.ends_with(".uk.com");
        if (host.empty() || host.front() == '.' || !ascii || privateRule) continue;
        std::string expected = m[2] == "null" ? host : std::string(m[3]);
        for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(PublicSuffixList::registrableDomain(host), expected) << "host " << host;
        ++checked;
    }
    EXPECT_GT(checked, 0) << "no vectors found in " << file;
}

}  // namespace
}  // namespace mirelane
