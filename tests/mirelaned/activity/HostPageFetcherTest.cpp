#include "mirelaned/activity/HostPageFetcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "MirelanePlatform/base/SystemLog.h"
#include "support/FakeHttpServer.h"
#include "support/SystemLogCapture.h"

namespace mirelane {
namespace {

using Summary = HostPageFetcher::PageSummary;
using testing::FakeHttpServer;

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(HostPageFetcherParse, TitleAndDescriptionCases) {
    struct Case {
        const char* why;
        std::string html;
        std::optional<std::string> title;
        std::optional<std::string> description;
    };
    const Case cases[] = {
        {"trimmed before decoding", "<title>  A &amp; B  </title>", "A & B", std::nullopt},
        {"a leading nbsp survives trimming", "<title>&nbsp;Hi</title>", " Hi", std::nullopt},
        {"empty title element", "<title></title>", std::nullopt, std::nullopt},
        {"spaces only", "<title>   </title>", "", std::nullopt},
        {"title across lines, attributes, upper case", "<TITLE lang=\"en\">\n  Hello\n</TITLE>", "Hello",
         std::nullopt},
        {"first title wins", "<title>One</title><title>Two</title>", "One", std::nullopt},
        {"meta before og", "<meta name=\"description\" content=\"Meta\"><meta property=\"og:description\" content=\"OG\">",
         std::nullopt, "Meta"},
        {"og only", "<meta property='og:description' content='OG text'>", std::nullopt, "OG text"},
        {"content before name", "<meta content=\"Reversed\" name=\"description\">", std::nullopt, "Reversed"},
        {"og content before property", "<meta content=\"R\" property=\"og:description\">", std::nullopt, "R"},
        {"tag and attribute case", "<META NAME=\"DESCRIPTION\" CONTENT=\"Loud\">", std::nullopt, "Loud"},
        {"an apostrophe ends the content", "<meta name=\"description\" content=\"It's fine\">", std::nullopt, "It"},
        {"empty meta content falls back to og",
         "<meta name=\"description\" content=\"\"><meta property=\"og:description\" content=\"Fallback\">",
         std::nullopt, "Fallback"},
        {"description decoded and trimmed", "<meta name=\"description\" content=\"  Tom &amp; Jerry \">",
         std::nullopt, "Tom & Jerry"},
        {"invalid UTF-8 becomes replacement characters", "<title>a\xff" "b</title>", "a\uFFFD" "b", std::nullopt},
        {"nothing in the page", "<p>hello</p>", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const Summary s = HostPageFetcher::parse(c.html);
        EXPECT_EQ(s.title, c.title) << c.why;
        EXPECT_EQ(s.description, c.description) << c.why;
    }
}

TEST(HostPageFetcherParse, CutsAtUserPerceivedCharacters) {
    const Summary ascii = HostPageFetcher::parse("<title>" + repeat("t", 250) + "</title><meta name=description>" +
                                                 "<meta name=\"description\" content=\"" + repeat("d", 400) + "\">");
    EXPECT_EQ(ascii.title, repeat("t", 200));
    EXPECT_EQ(ascii.description, repeat("d", 300));
    // Each "e" with its combining accent is one character of two code points.
    const Summary accented = HostPageFetcher::parse("<title>" + repeat("e\u0301", 250) + "</title>");
    EXPECT_EQ(accented.title, repeat("e\u0301", 200));
    const Summary shortOne = HostPageFetcher::parse("<title>" + repeat("\u00e9", 150) + "</title>");
    EXPECT_EQ(shortOne.title, repeat("\u00e9", 150)) << "300 bytes but 150 characters";
}

TEST(HostPageFetcherParse, LazyTitleOverALargePageDoesNotExhaustTheStack) {
    // 64 KiB between an opening title tag and nothing that closes it.
    const std::string html = "<title>" + repeat("x\n", 32 * 1024);
    EXPECT_EQ(HostPageFetcher::parse(html).title, std::nullopt);
    EXPECT_EQ(HostPageFetcher::parse(html + "</title>").title.value_or("").size(), 200u);
}

// The parser against the page expressions themselves, run by ICU's regular
// expression engine on small pages built from the pieces that matter (tags,
// attribute names, quotes, blanks, ">", letters that fold to ASCII, combining
// marks): both must find the same title and description.
TEST(HostPageFetcherParse, FindsWhatThePageExpressionsFind) {
    struct Oracle {
        std::unique_ptr<icu::RegexPattern> title, description, og;
        static std::unique_ptr<icu::RegexPattern> compile(const char* pattern) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError where{};
            std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
                icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, where, status));
            EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
            return p;
        }
        std::optional<std::string> first(const icu::RegexPattern& pattern, const icu::UnicodeString& text) const {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
            if (!m->find(status)) return std::nullopt;
            for (int32_t g = 1; g <= m->groupCount(); ++g) {
                const int32_t start = m->start(g, status), end = m->end(g, status);
                if (start < 0 || end <= start) continue;
                int32_t from = start, to = end;
                while (from < to && u_isUWhiteSpace(text.char32At(from))) from += U16_LENGTH(text.char32At(from));
                while (to > from && u_isUWhiteSpace(text.char32At(to - 1))) to -= U16_LENGTH(text.char32At(to - 1));
                std::string out;
                text.tempSubStringBetween(from, to).toUTF8String(out);
                return HostPageFetcher::decodeEntities(out);
            }
            return std::nullopt;
        }
        Summary parse(const std::string& html) const {
            const auto text = icu::UnicodeString::fromUTF8(html);
            Summary s;
            s.title = first(*title, text);
            s.description = first(*description, text);
            if (!s.description) s.description = first(*og, text);
            return s;
        }
    } oracle{
        Oracle::compile(R"re(<title[^>]*>([\s\S]*?)</title>)re"),
        Oracle::compile(R"re(<meta\s+(?=[^>]*\bname\s*=\s*["']description["'])[^>]*\bcontent\s*=\s*["']([^"']*)["']|<meta\s+(?=[^>]*\bcontent\s*=\s*["']([^"']*)["'])[^>]*\bname\s*=\s*["']description["'])re"),
        Oracle::compile(R"re(<meta\s+(?=[^>]*\bproperty\s*=\s*["']og:description["'])[^>]*\bcontent\s*=\s*["']([^"']*)["']|<meta\s+(?=[^>]*\bcontent\s*=\s*["']([^"']*)["'])[^>]*\bproperty\s*=\s*["']og:description["'])re"),
    };
    static const char* const pieces[] = {
        "<meta", "<META", " ", "\n", "\t", "\u00a0", "name", "NAME", "content", "Content", "property",
        "description", "og:description", "=", "\"", "'", ">", "<", "<title", "</title>", "</TITLE>", "x",
        "-", "data-", "a", "\u00e9", "\u017f", "de\u017fcription", "\u0301", "\u200d", "_", "1", "&amp;",
        "<meta name=\"description\" ", "content=\"v\"", "content='w'", "<title>t", "\xff"};
    std::mt19937 random(20261214);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 24);
    for (int round = 0; round < 20000; ++round) {
        std::string html;
        for (int n = length(random); n > 0; --n) html += pieces[piece(random)];
        const Summary expected = oracle.parse(html);
        const Summary got = HostPageFetcher::parse(html);
        ASSERT_EQ(got.title, expected.title) << html;
        ASSERT_EQ(got.description, expected.description) << html;
    }
}

// Pages built to make a backtracking matcher work without end: each is read
// in one pass (the benchmark holds the speed; this only bounds the attack).
TEST(HostPageFetcherParse, HostilePagesAreReadInOnePass) {
    struct Case {
        const char* shape;
        std::string html;
        Summary expected;
    };
    const Case cases[] = {
        {"meta openings", repeat("<meta ", 64 * 1024 / 6), {}},
        {"named metas without content", repeat("<meta name=\"description\" ", 64 * 1024 / 26), {}},
        {"content without a name", repeat("<meta content=\"x\" ", 64 * 1024 / 19), {}},
        {"unclosed titles", repeat("<title", 64 * 1024 / 6), {}},
        {"titles without an end", repeat("<title>", 64 * 1024 / 7), {}},
        {"open quotes", "<meta name=\"description\" content=\"" + repeat("content=", 64 * 1024 / 8), {}},
        {"the last content of one tag wins",
         repeat("<meta name='description' ", 2000) + "content='a' content='b'>",
         Summary{std::nullopt, "b"}},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const Summary s = HostPageFetcher::parse(c.html);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(s, c.expected) << c.shape;
        EXPECT_LT(took, std::chrono::seconds(1)) << c.shape;
    }
}

TEST(HostPageFetcherParse, EntitiesAreDecodedInOrder) {
    const std::pair<std::string, std::string> cases[] = {
        {"&amp;", "&"},        {"&lt;", "<"},         {"&gt;", ">"},   {"&quot;", "\""}, {"&apos;", "'"},
        {"&#39;", "'"},        {"&#x27;", "'"},       {"&nbsp;", " "}, {"&#160;", " "},
        {"&amp;lt;", "<"},     {"&#8217;", "&#8217;"}, {"a&amp;&amp;b", "a&&b"}, {"&AMP;", "&AMP;"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(HostPageFetcher::decodeEntities(in), out) << in;
}

sockaddr_storage addressOf(const std::string& ip, std::uint16_t port) {
    sockaddr_storage s{};
    if (ip.find(':') == std::string::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &in->sin_addr), 1) << ip;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr), 1) << ip;
    }
    return s;
}

TEST(HostPageFetcherAddresses, OnlyPublicAddressesAreContacted) {
    const HostPageFetcher daemon;
    const HostPageFetcher test(HostPageFetcher::Options{.loopbackPortForTesting = 8080});
    struct Case {
        const char* ip;
        std::uint16_t port;
        bool refusedForDaemon;
        bool refusedForTest;
    };
    const Case cases[] = {
        {"127.0.0.1", 8080, true, false},       {"127.1.2.3", 8080, true, false},
        {"127.0.0.1", 8081, true, true},        {"::1", 8080, true, false},
        {"::ffff:127.0.0.1", 8080, true, false}, {"10.0.0.1", 80, true, true},
        {"172.16.0.1", 80, true, true},         {"172.31.255.255", 80, true, true},
        {"172.32.0.1", 80, false, false},       {"192.168.1.1", 443, true, true},
        {"169.254.169.254", 80, true, true},    {"0.0.0.0", 80, true, true},
        {"::", 80, true, true},                 {"fc00::1", 80, true, true},
        {"fdff::1", 80, true, true},            {"fe80::1", 80, true, true},
        {"febf::1", 80, true, true},            {"::ffff:10.1.2.3", 80, true, true},
        {"::ffff:192.168.0.1", 80, true, true}, {"::ffff:93.184.216.34", 80, false, false},
        {"93.184.216.34", 443, false, false},   {"2606:2800:220:1::1", 443, false, false},
        {"11.0.0.1", 80, false, false},         {"fec0::1", 80, true, true},
        // Shared, benchmarking, documentation, multicast and reserved ranges.
        {"100.64.0.1", 80, true, true},         {"100.127.255.255", 80, true, true},
        {"100.63.255.255", 80, false, false},   {"100.128.0.1", 80, false, false},
        {"198.18.0.1", 80, true, true},         {"198.19.255.255", 80, true, true},
        {"198.20.0.1", 80, false, false},       {"192.0.0.8", 80, true, true},
        {"192.0.2.1", 80, true, true},          {"198.51.100.7", 80, true, true},
        {"203.0.113.9", 80, true, true},        {"224.0.0.1", 80, true, true},
        {"239.255.255.250", 80, true, true},    {"240.0.0.1", 80, true, true},
        {"255.255.255.255", 80, true, true},    {"223.255.255.255", 80, false, false},
        {"ff02::1", 80, true, true},            {"ff0e::1", 80, true, true},
        // The IPv6 forms that carry an IPv4 address: NAT64, 6to4, IPv4-compatible.
        {"64:ff9b::10.0.0.1", 80, true, true},  {"64:ff9b::a9fe:a9fe", 80, true, true},
        {"64:ff9b::7f00:1", 8080, true, true},  {"64:ff9b::93.184.216.34", 80, false, false},
        {"64:ff9b:1::1", 80, true, true},       {"2002:c0a8:0101::1", 80, true, true},
        {"2002:7f00:0001::1", 8080, true, true}, {"2002:5db8:d822::1", 80, false, false},
        {"::10.0.0.1", 80, true, true},         {"::127.0.0.1", 8080, true, true},
        {"::93.184.216.34", 80, false, false},  {"::ffff:100.64.0.1", 80, true, true},
        // IPv6 documentation, benchmarking, discard-only, Teredo and site-local
        // ranges, and the retired 6to4 relay, with public neighbours.
        {"2001:db8::1", 443, true, true},       {"2001:db8:ffff::1", 80, true, true},
        {"2001:db9::1", 443, false, false},     {"2001:2::1", 80, true, true},
        {"2001:2:0:ffff::1", 80, true, true},   {"2001:2:1::1", 80, false, false},
        {"3fff::1", 80, true, true},            {"3fff:fff::1", 80, true, true},
        {"3fff:1000::1", 80, false, false},     {"100::1", 80, true, true},
        {"100::ffff:1", 80, true, true},        {"2001::1", 80, true, true},
        {"2001:0:ffff::1", 80, true, true},     {"2001:4860::8888", 80, false, false},
        {"feff::1", 80, true, true},            {"192.88.99.1", 80, true, true},
        {"192.88.98.1", 80, false, false},      {"192.88.100.1", 80, false, false},
        {"::ffff:192.88.99.1", 80, true, true}, {"64:ff9b:1:ffff::1", 80, true, true},
    };
    for (const Case& c : cases) {
        const sockaddr_storage s = addressOf(c.ip, c.port);
        const auto& sa = reinterpret_cast<const sockaddr&>(s);
        EXPECT_EQ(daemon.isRefusedAddress(sa), c.refusedForDaemon) << c.ip << " port " << c.port;
        EXPECT_EQ(test.isRefusedAddress(sa), c.refusedForTest) << c.ip << " port " << c.port << " (test option)";
    }
}

class HostPageFetcherFetch : public ::testing::Test {
protected:
    HostPageFetcher fetcher() const {
        return HostPageFetcher(HostPageFetcher::Options{.loopbackPortForTesting = server.port()});
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
    static FakeHttpServer::Response page(int status, std::string contentType, std::string body) {
        return FakeHttpServer::Response{.status = status, .body = std::move(body),
                                        .headers = {{"Content-Type", std::move(contentType)}}};
    }
    std::vector<FakeHttpServer::Request> pageRequests() const {
        std::vector<FakeHttpServer::Request> out;
        for (auto& r : server.requests())
            if (r.method == "GET") out.push_back(r);
        return out;
    }
    std::vector<std::string> debugLines() const {
        std::vector<std::string> out;
        for (const auto& r : syslog.records())
            if (r.subsystem == "local.mirelane.daemon" && r.category == "host-fetch" && r.level == LogLevel::debug)
                out.push_back(r.message);
        return out;
    }

    FakeHttpServer server;
    testing::SystemLogCapture syslog;
};

TEST_F(HostPageFetcherFetch, HttpsFailsThenHttpIsAnsweredWithTheBrowserHeaders) {
    server.setDefault(page(200, "text/html; charset=utf-8",
                           "<html><title>Welcome</title><meta name=\"description\" content=\"A site\"></html>"));
    const auto summary = fetcher().fetch(host());
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->title, "Welcome");
    EXPECT_EQ(summary->description, "A site");
    const auto requests = pageRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/");
    EXPECT_EQ(requests[0].header("user-agent"), std::string(HostPageFetcher::userAgent));
    EXPECT_EQ(requests[0].header("accept"), std::string(HostPageFetcher::accept));
    EXPECT_EQ(requests[0].header("cookie"), std::nullopt);
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    const auto lines = debugLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("fetch https failed for " + host() + ": ")) << lines[0];
}

TEST_F(HostPageFetcherFetch, ABodyThatIsNotAPageGivesNothing) {
    for (const char* type : {"application/json", "image/png", ""}) {
        server.clearRequests();
        server.setDefault(page(200, type, "{\"title\":\"<title>x</title>\"}"));
        EXPECT_EQ(fetcher().fetch(host()), std::nullopt) << type;
        EXPECT_EQ(pageRequests().size(), 1u) << "the response ends the fetch";
    }
}

TEST_F(HostPageFetcherFetch, AnErrorStatusWithAPageIsParsed) {
    server.setDefault(page(404, "text/html", "<title>Not Found</title>"));
    const auto summary = fetcher().fetch(host());
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->title, "Not Found");
    server.setDefault(page(500, "text/plain", "no tags here"));
    EXPECT_EQ(fetcher().fetch(host()), Summary{});
}

TEST_F(HostPageFetcherFetch, OnlyTheFirst64KiBAreRead) {
    // The title closes after 70 KiB: past the cut, so it is not found; the
    // description, inside the cut, is.
    const std::string head = "<meta name=\"description\" content=\"early\"><title>";
    server.setDefault(page(200, "text/html", head + repeat("z", 70 * 1024) + "</title>"));
    const auto summary = fetcher().fetch(host());
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->title, std::nullopt);
    EXPECT_EQ(summary->description, "early");
    server.setDefault(page(200, "text/html", "<title>" + repeat("z", 65536 - 16) + "</title>"));
    EXPECT_TRUE(fetcher().fetch(host())->title) << "a title that closes inside the cut is found";
}

TEST_F(HostPageFetcherFetch, RedirectsToPrivateLoopbackOrSingleLabelTargetsGiveNothing) {
    FakeHttpServer other;
    other.setDefault(page(200, "text/html", "<title>Inside</title>"));
    const std::string targets[] = {"http://127.0.0.1:" + std::to_string(other.port()) + "/", "http://10.0.0.1/",
                                   "http://intranet/", "http://intranet./x", "ftp://files.example.com/"};
    for (const std::string& target : targets) {
        server.setDefault(FakeHttpServer::Response{.status = 302, .body = "elsewhere", .headers = {{"Location", target}}});
        syslog.clear();
        EXPECT_EQ(fetcher().fetch(host()), std::nullopt) << target;
        EXPECT_EQ(debugLines().size(), 2u) << target << ": a refusal fails the scheme";
    }
    EXPECT_EQ(other.requestCount(), 0u);
    // A redirect the rules allow is followed.
    syslog.clear();
    server.setHandler([](const FakeHttpServer::Request& r) {
        if (r.target == "/home") return page(200, "text/html", "<title>Home</title>");
        return FakeHttpServer::Response{.status = 301, .body = "moved", .headers = {{"Location", "/home"}}};
    });
    const auto summary = fetcher().fetch(host());
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->title, "Home");
}

TEST_F(HostPageFetcherFetch, WithTheDaemonsSettingsLoopbackAndSingleLabelHostsAreRefused) {
    server.setDefault(page(200, "text/html", "<title>Local</title>"));
    const HostPageFetcher daemon;
    for (const std::string& h : {host(), "localhost:" + std::to_string(server.port()), std::string("intranet")}) {
        syslog.clear();
        EXPECT_EQ(daemon.fetch(h), std::nullopt) << h;
        EXPECT_EQ(debugLines().size(), 2u) << h;
    }
    EXPECT_EQ(pageRequests().size(), 0u);
}

TEST_F(HostPageFetcherFetch, BothSchemesFailingGivesNothingWithALinePerScheme) {
    const std::uint16_t closedPort = [] {
        FakeHttpServer gone;
        return gone.port();
    }();
    const HostPageFetcher f(HostPageFetcher::Options{.loopbackPortForTesting = closedPort});
    const std::string h = "127.0.0.1:" + std::to_string(closedPort);
    EXPECT_EQ(f.fetch(h), std::nullopt);
    const auto lines = debugLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("fetch https failed for " + h + ": ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("fetch http failed for " + h + ": ")) << lines[1];
}

}  // namespace
}  // namespace mirelane
