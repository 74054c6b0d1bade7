#include "MirelaneApple/coding/JSONParse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"

namespace mirelane {
namespace {

std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nestedObjects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
    s += "1";
    s += std::string(depth, '}');
    return s;
}

TEST(JSONParse, AcceptsNestingUpToTheLimit) {
    for (const auto& text : {nestedArrays(64), nestedObjects(64), std::string(R"({"a":[1,{"b":"x"}]})"),
                             std::string("3"), std::string(R"("text")")}) {
        auto parsed = parseJSON(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->dump(), nlohmann::json::parse(text).dump());
    }
}

TEST(JSONParse, RefusesDeeperNestingAsDataCorrupted) {
    for (const auto& text : {nestedArrays(65), nestedObjects(65), nestedArrays(87'000),
                             R"({"kind":"x","fields":)" + nestedArrays(100'000) + "}"}) {
        auto parsed = parseJSON(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, DecodingError::Kind::dataCorrupted);
        EXPECT_NE(parsed.error().description.find("nests deeper"), std::string::npos);
    }
}

TEST(JSONParse, BracketsInsideTextsDoNotCount) {
    // Escaped quotes do not end the text; brackets inside it are characters.
    const std::string text = R"({"a":")" + std::string(200, '[') + R"(\"[[[{{{"})";
    auto parsed = parseJSON(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["a"].get<std::string>(), std::string(200, '[') + "\"[[[{{{");
    EXPECT_TRUE(jsonNestingWithin(R"(["\\", [[1]]])", 3));
    EXPECT_FALSE(jsonNestingWithin(R"(["\\", [[1]]])", 2));
}

TEST(JSONParse, NotJSONIsDataCorrupted) {
    for (const std::string text : {"", "{", "[1,]", "{\"a\":1} x", "nul", "\xff"}) {
        auto parsed = parseJSON(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().kind, DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(parsed.error().description, "The given data was not valid JSON.");
    }
}

TEST(JSONParse, TheDecodersGoThroughIt) {
    auto decoded = wireJSONDecoder().decode<std::vector<std::int64_t>>(nestedArrays(10'000));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, DecodingError::Kind::dataCorrupted);
}

}  // namespace
}  // namespace mirelane
