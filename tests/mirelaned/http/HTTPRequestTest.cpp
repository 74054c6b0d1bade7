#include <gtest/gtest.h>

#include "mirelaned/http/HTTPRequest.h"
#include "mirelaned/http/HTTPText.h"

using namespace mirelane;

TEST(HTTPRequest, QueryParameterDecodesTheFirstMatchingPiece) {
    struct Case {
        const char* rawPath;
        const char* name;
        std::optional<std::string> expect;
    };
    const std::vector<Case> cases = {
        {"/events?offset=10&x", "offset", "10"},
        {"/q?a=1&a=2", "a", "1"},
        {"/q?a=", "a", std::nullopt},
        {"/q?=v", "", std::nullopt},
        {"/q?=v", "v", std::nullopt},
        {"/q?a=b=c", "a", "b=c"},
        {"/q?a=%zz", "a", std::nullopt},
        {"/q?a=%4", "a", std::nullopt},
        {"/q?a=%FF", "a", std::nullopt},  // decodes to bytes that are not UTF-8
        {"/q?a=%41%c3%a9", "a", "A\xC3\xA9"},
        {"/q?a=x+y", "a", "x+y"},
        {"/q?&&a=1&&", "a", "1"},
        {"/q?A=1", "a", std::nullopt},
        {"/q", "a", std::nullopt},
        {"/q?session=true", "session", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rawPath) + " " + c.name);
        HTTPRequest r;
        r.rawPath = c.rawPath;
        EXPECT_EQ(r.queryParameter(c.name), c.expect);
    }
}

TEST(HTTPRequest, ErrorBodiesEscapeTheirText) {
    const auto r = HTTPResponse::error(400, "bad \"x\"\n\\");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"bad \"x\"\n\\"})");
    EXPECT_EQ(HTTPResponse::reasonPhrase(405), "Method Not Allowed");
    EXPECT_EQ(HTTPResponse::reasonPhrase(500), "Internal Server Error");
    EXPECT_EQ(HTTPResponse::reasonPhrase(409), "Error");
}

TEST(HTTPText, SplitsAsTheRequestLineRulesSay) {
    using httptext::splitSkippingEmpty;
    using V = std::vector<std::string_view>;
    EXPECT_EQ(splitSkippingEmpty("GET  /s  HTTP/1.1", ' ', 2), (V{"GET", "/s", " HTTP/1.1"}));
    EXPECT_EQ(splitSkippingEmpty("GET /s ", ' ', 2), (V{"GET", "/s"}));
    EXPECT_EQ(splitSkippingEmpty("=a=b", '=', 1), (V{"a", "b"}));
    EXPECT_EQ(splitSkippingEmpty("a=", '=', 1), (V{"a"}));
    EXPECT_EQ(splitSkippingEmpty("???", '?'), V{});
    EXPECT_EQ(httptext::trimWhitespace("\t\xE3\x80\x80x y\xE2\x80\x82 "), "x y");
    EXPECT_EQ(httptext::trimWhitespace("\nx"), "\nx");
}
