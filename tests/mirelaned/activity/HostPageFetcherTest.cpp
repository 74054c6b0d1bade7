#include "mirelaned/activity/HostPageFetcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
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
        {"11.0.0.1", 80, false, false},         {"fec0::1", 80, false, false},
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
