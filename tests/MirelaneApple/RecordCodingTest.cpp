#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>
#include <variant>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"

namespace mirelane {

// A record that uses every kind of field the layer supports.
enum class Shade { light, darkBlue };
template <>
struct ClosedSet<Shade> {
    static constexpr std::string_view typeName = "Shade";
    static constexpr std::array cases{std::pair{Shade::light, std::string_view("light")},
                                      std::pair{Shade::darkBlue, std::string_view("dark_blue")}};
};

struct Inner {
    std::string name;
    std::optional<std::int32_t> count;
};
MIRELANE_DECLARE_CODABLE(Inner);

struct Sample {
    std::string id;
    std::uint16_t port = 0;
    std::int64_t minutes = 0;
    double ratio = 0;
    bool on = false;
    Shade shade = Shade::light;
    Date at{};
    std::optional<Date> until;
    Inner inner;
    std::vector<Inner> list;
    std::map<std::string, std::int64_t> counts;
    std::optional<std::vector<std::string>> tags;
};
MIRELANE_DECLARE_CODABLE(Sample);

struct Choice {
    static constexpr std::array<std::string_view, 3> caseNames{"first", "second", "third"};
    std::variant<Inner, Inner, std::string> payload;
};
MIRELANE_DECLARE_CODABLE(Choice);

}  // namespace mirelane

MIRELANE_RECORD_CODING(Inner, field("name", &Inner::name), optionalField("count", &Inner::count));
MIRELANE_RECORD_CODING(Sample, field("id", &Sample::id), field("port", &Sample::port),
                       field("minutes", &Sample::minutes), field("ratio", &Sample::ratio), field("on", &Sample::on),
                       field("shade", &Sample::shade), field("at", &Sample::at), optionalField("until", &Sample::until),
                       field("inner", &Sample::inner), field("list", &Sample::list), field("counts", &Sample::counts),
                       optionalField("tags", &Sample::tags));
MIRELANE_ALTERNATIVES_CODING(Choice);

namespace mirelane {
namespace {

using Kind = DecodingError::Kind;
using Path = std::vector<std::string>;

nlohmann::json validSample() {
    return nlohmann::json::parse(R"({"id":"a","port":5223,"minutes":-5,"ratio":0.5,"on":true,"shade":"dark_blue",
        "at":"2026-01-02T03:04:05Z","inner":{"name":"n"},"list":[{"name":"x","count":3}],"counts":{"k":1}})");
}

TEST(RecordCoding, RoundTripKeepsEveryKindOfField) {
    Sample s;
    s.id = "rec";
    s.port = 65535;
    s.minutes = std::numeric_limits<std::int64_t>::min();
    s.ratio = 0.25;
    s.on = true;
    s.shade = Shade::darkBlue;
    s.at = fromUnixSeconds(1'767'323'045);
    s.until = fromUnixSeconds(1'767'323'046);
    s.inner = {"in", 7};
    s.list = {{"a", std::nullopt}, {"b", -3}};
    s.counts = {{"x", 1}, {"y", 2}};
    s.tags = std::vector<std::string>{"t"};
    auto text = wireJSONEncoder().encode(s);
    ASSERT_TRUE(text);
    auto back = wireJSONDecoder().decode<Sample>(*text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->id, "rec");
    EXPECT_EQ(back->port, 65535);
    EXPECT_EQ(back->minutes, s.minutes);
    EXPECT_EQ(back->ratio, 0.25);
    EXPECT_TRUE(back->on);
    EXPECT_EQ(back->shade, Shade::darkBlue);
    EXPECT_EQ(back->at, s.at);
    EXPECT_EQ(back->until, s.until);
    EXPECT_EQ(back->inner.count, 7);
    ASSERT_EQ(back->list.size(), 2u);
    EXPECT_FALSE(back->list[0].count);
    EXPECT_EQ(back->list[1].count, -3);
    EXPECT_EQ(back->counts, s.counts);
    EXPECT_EQ(back->tags, s.tags);
    // Texts of closed sets, and the nested absent optional left out.
    auto tree = nlohmann::json::parse(*text);
    EXPECT_EQ(tree["shade"], "dark_blue");
    EXPECT_FALSE(tree["list"][0].contains("count"));
}

TEST(RecordCoding, AbsentOptionalsAreLeftOutAndNullOrMissingReadsAsAbsent) {
    auto tree = validSample();
    tree["until"] = nullptr;
    tree["tags"] = nullptr;
    tree["somethingElse"] = {{"ignored", true}};
    auto s = wireJSONDecoder().decodeJSON<Sample>(tree);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_FALSE(s->until);
    EXPECT_FALSE(s->tags);
    auto text = wireJSONEncoder().encode(*s);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("until"), std::string::npos);
    EXPECT_EQ(text->find("tags"), std::string::npos);
    EXPECT_EQ(text->find("null"), std::string::npos);
    EXPECT_EQ(text->find("somethingElse"), std::string::npos);
}

struct ErrorCase {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    Kind kind;
    Path path;
    std::string description;  // empty: not checked
};

TEST(RecordCoding, DecodingErrorsCarryKindPathAndText) {
    const std::vector<ErrorCase> cases = {
        {"missing required", [](auto& j) { j.erase("id"); }, Kind::keyNotFound, {}, "No value associated with key \"id\"."},
        {"null required", [](auto& j) { j["on"] = nullptr; }, Kind::valueNotFound, {"on"},
         "Expected Bool value but found null instead."},
        {"string for integer", [](auto& j) { j["minutes"] = "5"; }, Kind::typeMismatch, {"minutes"},
         "Expected to decode Int but found a string instead."},
        {"fractional integer", [](auto& j) { j["minutes"] = 1.5; }, Kind::dataCorrupted, {"minutes"},
         "Parsed JSON number <1.5> does not fit in Int."},
        {"port out of range", [](auto& j) { j["port"] = 70000; }, Kind::dataCorrupted, {"port"},
         "Parsed JSON number <70000> does not fit in UInt16."},
        {"negative port", [](auto& j) { j["port"] = -1; }, Kind::dataCorrupted, {"port"}, ""},
        {"port as string", [](auto& j) { j["port"] = "5223"; }, Kind::typeMismatch, {"port"}, ""},
        {"int64 overflow", [](auto& j) { j["minutes"] = 9223372036854775808ull; }, Kind::dataCorrupted, {"minutes"}, ""},
        {"huge float", [](auto& j) { j["minutes"] = 1e30; }, Kind::dataCorrupted, {"minutes"}, ""},
        {"number for bool", [](auto& j) { j["on"] = 1; }, Kind::typeMismatch, {"on"}, ""},
        {"unknown closed-set text", [](auto& j) { j["shade"] = "Light"; }, Kind::dataCorrupted, {"shade"},
         "Cannot initialize Shade from invalid String value Light"},
        {"closed set as number", [](auto& j) { j["shade"] = 0; }, Kind::typeMismatch, {"shade"}, ""},
        {"bad date", [](auto& j) { j["at"] = "2026-01-02 03:04:05Z"; }, Kind::dataCorrupted, {"at"},
         "Expected ISO8601 date string, got 2026-01-02 03:04:05Z"},
        {"date as number", [](auto& j) { j["at"] = 5; }, Kind::typeMismatch, {"at"}, ""},
        {"nested missing", [](auto& j) { j["inner"].erase("name"); }, Kind::keyNotFound, {"inner"}, ""},
        {"nested not object", [](auto& j) { j["inner"] = "x"; }, Kind::typeMismatch, {"inner"},
         "Expected to decode Dictionary<String, Any> but found a string instead."},
        {"list element", [](auto& j) { j["list"][0]["count"] = "3"; }, Kind::typeMismatch, {"list", "Index 0", "count"}, ""},
        {"list element null", [](auto& j) { j["list"] = {nullptr}; }, Kind::valueNotFound, {"list", "Index 0"}, ""},
        {"int32 overflow in list", [](auto& j) { j["list"][0]["count"] = 3000000000ll; }, Kind::dataCorrupted,
         {"list", "Index 0", "count"}, ""},
        {"not a list", [](auto& j) { j["list"] = {{"name", "x"}}; }, Kind::typeMismatch, {"list"}, ""},
        {"map value", [](auto& j) { j["counts"]["k"] = true; }, Kind::typeMismatch, {"counts", "k"}, ""},
        {"optional of wrong type", [](auto& j) { j["tags"] = {1}; }, Kind::typeMismatch, {"tags", "Index 0"}, ""},
        // Field order decides which failure is reported.
        {"first failure in field order", [](auto& j) { j["shade"] = "x"; j.erase("id"); }, Kind::keyNotFound, {}, ""},
        {"port before minutes", [](auto& j) { j["minutes"] = "x"; j["port"] = "x"; }, Kind::typeMismatch, {"port"}, ""},
    };
    for (const auto& c : cases) {
        auto tree = validSample();
        c.change(tree);
        auto r = wireJSONDecoder().decode<Sample>(tree.dump());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text();
        EXPECT_EQ(r.error().codingPath, c.path) << c.name << ": " << r.error().text();
        if (!c.description.empty()) {
            EXPECT_EQ(r.error().description, c.description) << c.name;
        }
    }
}

TEST(RecordCoding, MissingKeyNamesTheKeyAndTextIsReadable) {
    auto tree = validSample();
    tree["inner"].erase("name");
    auto r = wireJSONDecoder().decode<Sample>(tree.dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, "name");
    EXPECT_EQ(r.error().text(), "keyNotFound at inner: No value associated with key \"name\".");
}

TEST(RecordCoding, DocumentLevelFailures) {
    struct Case {
        std::string text;
        Kind kind;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"{\"id\":", Kind::dataCorrupted, "The given data was not valid JSON."},
        {"", Kind::dataCorrupted, "The given data was not valid JSON."},
        {"\"\xff\"", Kind::dataCorrupted, "The given data was not valid JSON."},
        {"null", Kind::valueNotFound, "Expected Sample value but found null instead."},
        {"[]", Kind::typeMismatch, "Expected to decode Dictionary<String, Any> but found an array instead."},
    };
    for (const auto& c : cases) {
        auto r = wireJSONDecoder().decode<Sample>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        EXPECT_TRUE(r.error().codingPath.empty());
        EXPECT_EQ(r.error().description, c.description) << c.text;
    }
}

TEST(RecordCoding, IntegersAcceptWholeFloatsWithinRange) {
    for (const char* v : {"1.0", "1e3", "-0.0", "65535"}) {
        auto tree = validSample();
        tree["port"] = nlohmann::json::parse(v);
        tree["minutes"] = nlohmann::json::parse(v);
        auto r = wireJSONDecoder().decode<Sample>(tree.dump());
        ASSERT_TRUE(r) << v << ": " << r.error().text();
        EXPECT_EQ(static_cast<double>(r->port), std::stod(v));
    }
    auto tree = validSample();
    tree["minutes"] = std::numeric_limits<std::int64_t>::min();
    EXPECT_TRUE(wireJSONDecoder().decode<Sample>(tree.dump()));
}

TEST(RecordCoding, WireDatesReadBothFormsAndWriteUtcWholeSeconds) {
    struct Case {
        const char* text;
        std::optional<double> unix;  // absent: must fail
        double within = 1e-6;
    };
    const std::vector<Case> cases = {
        {"2026-01-02T03:04:05Z", 1'767'323'045.0},
        {"2026-01-02T03:04:05.678Z", 1'767'323'045.678},
        {"2026-01-02T04:04:05+01:00", 1'767'323'045.0},
        {"2026-01-02T03:04:05.5-00:30", 1'767'324'845.5},
        {"2026-01-02 03:04:05Z", std::nullopt},
        {"2026-01-02T03:04:05", std::nullopt},
        {"2026-01-02T03:04:05.Z", std::nullopt},
        {"2026-02-30T03:04:05Z", std::nullopt},
        {"2026-01-02T24:00:00Z", std::nullopt},
        // Beyond what a Date holds: in the last minutes of its range, in order (FarDates).
        {"9999-01-02T03:04:05Z", toUnixSeconds(Date::max()), 300},
        {"2026-01-02T03:04:05Zjunk", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = parseISO8601(c.text, true);
        if (!c.unix) {
            EXPECT_FALSE(d) << c.text;
            continue;
        }
        ASSERT_TRUE(d) << c.text;
        EXPECT_NEAR(toUnixSeconds(*d), *c.unix, c.within) << c.text;
    }
    // The encoder drops the fraction and writes UTC.
    EXPECT_EQ(formatISO8601(fromUnixSeconds(1'767'323'045.999)), "2026-01-02T03:04:05Z");
    EXPECT_EQ(formatISO8601(fromUnixSeconds(-0.5)), "1969-12-31T23:59:59Z");
    // Every digit position, leap days and both ends of what a Date holds.
    const std::pair<std::int64_t, const char*> written[] = {
        {1'709'251'199, "2024-02-29T23:59:59Z"}, {946'684'800, "2000-01-01T00:00:00Z"},
        {946'684'799, "1999-12-31T23:59:59Z"},   {-2'203'845'904, "1900-03-01T12:34:56Z"},
        // The last seconds a Date holds below the band of far dates at each end.
        {9'223'371'789, "2262-04-11T23:43:09Z"}, {-9'223'371'982, "1677-09-21T00:13:38Z"},
    };
    for (const auto& [unix, text] : written) EXPECT_EQ(formatISO8601(Date(std::chrono::seconds(unix))), text) << unix;
    EXPECT_EQ(formatISO8601(Date::max()), "9999-12-31T23:59:59Z");
    EXPECT_EQ(formatISO8601(Date::min()), "0001-01-01T00:00:00Z");
    // The state coder's strict form refuses a fraction.
    EXPECT_FALSE(parseISO8601("2026-01-02T03:04:05.678Z", false));
    auto tree = validSample();
    tree["at"] = "2026-01-02T03:04:05.678Z";
    EXPECT_TRUE(wireJSONDecoder().decode<Sample>(tree.dump()));
    auto strict = daemonStateJSONDecoder().decode<Sample>(tree.dump());
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind, Kind::dataCorrupted);
    EXPECT_EQ(strict.error().codingPath, Path{"at"});
}

TEST(RecordCoding, CodersDifferInDateFormAndLayoutOnly) {
    Sample s;
    s.at = fromUnixSeconds(978'307'200 + 60.5);
    auto plain = plainJSONEncoder().encode(s);
    ASSERT_TRUE(plain);
    EXPECT_EQ(nlohmann::json::parse(*plain)["at"], 60.5);
    auto back = plainJSONDecoder().decode<Sample>(*plain);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at, s.at);
    EXPECT_FALSE(wireJSONDecoder().decode<Sample>(*plain));  // a number is no wire date

    auto wire = wireJSONEncoder().encode(s);
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->find('\n'), std::string::npos);
    EXPECT_LT(wire->find("\"at\""), wire->find("\"counts\""));  // sorted members
    EXPECT_LT(wire->find("\"counts\""), wire->find("\"id\""));
    auto state = daemonStateJSONEncoder().encode(s);
    ASSERT_TRUE(state);
    EXPECT_NE(state->find('\n'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(*state)["at"], "2001-01-01T00:01:00Z");
}

// Records are written straight into the text, without a tree: the bytes must
// be exactly those of the tree's dump, for every coder and every kind of value.
TEST(RecordCoding, DirectWritingGivesTheTreeDumpByteForByte) {
    const auto sample = [](auto change) {
        Sample s;
        s.id = "rec";
        s.port = 443;
        s.minutes = -7;
        s.ratio = 0.1;
        s.at = fromUnixSeconds(1'767'225'600);
        s.inner.name = "inner";
        change(s);
        return s;
    };
    const std::vector<std::pair<std::string, Sample>> cases = {
        {"defaults, empty list and map", sample([](Sample&) {})},
        {"every optional present, nested lists",
         sample([](Sample& s) {
             s.until = fromUnixSeconds(1'767'312'000);
             s.inner.count = -2'147'483'647 - 1;
             s.list = {{"a", 1}, {"b", std::nullopt}, {"", 0}};
             s.counts = {{"z", INT64_MAX}, {"a", INT64_MIN}, {"m", 0}};
             s.tags = std::vector<std::string>{"x", "", "y"};
             s.on = true;
             s.shade = Shade::darkBlue;
         })},
        {"empty optional list", sample([](Sample& s) { s.tags = std::vector<std::string>{}; })},
        {"texts that need escaping or replacing",
         sample([](Sample& s) {
             s.id = "quote\" backslash\\ tab\t nl\n nul" + std::string(1, '\0') + " del\x7f end";
             s.inner.name = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";  // valid UTF-8 stays as it is
             s.list = {{"bad \xff\xfe utf8 \xc3", 1}};
             s.counts = {{"key \"quoted\"", 1}, {"\x01", 2}, {"\xc3\xa9", 3}};
             s.tags = std::vector<std::string>{"\\", "\"", "\x1f"};
         })},
        {"numbers at their edges",
         sample([](Sample& s) {
             s.port = 65535;
             s.minutes = INT64_MIN;
             s.ratio = -1e300;
         })},
        {"whole and tiny doubles", sample([](Sample& s) { s.ratio = 5e-324; })},
    };
    const std::vector<std::pair<std::string, const JSONEncoder*>> coders = {
        {"wire", &wireJSONEncoder()},
        {"state (pretty)", &daemonStateJSONEncoder()},
        {"reply", &daemonReplyJSONEncoder()},
        {"plain", &plainJSONEncoder()},
    };
    for (const auto& [name, value] : cases) {
        for (const auto& [coderName, coder] : coders) {
            SCOPED_TRACE(name + " / " + coderName);
            nlohmann::json tree;
            ASSERT_FALSE(coder->encodeJSON(tree, value));
            const bool pretty = coderName == "state (pretty)";
            const std::string expected =
                tree.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
            const auto written = coder->encode(value);
            ASSERT_TRUE(written);
            EXPECT_EQ(*written, expected);
            // Into a used buffer: emptied first.
            std::string buffer = "left over";
            ASSERT_FALSE(coder->encodeInto(buffer, value));
            EXPECT_EQ(buffer, expected);
            // Within an array of records, each at its depth.
            const std::vector<Sample> list{value, value};
            nlohmann::json listTree;
            ASSERT_FALSE(coder->encodeJSON(listTree, list));
            const auto listWritten = coder->encode(list);
            ASSERT_TRUE(listWritten);
            EXPECT_EQ(*listWritten, listTree.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    }
    // Alternatives inside a written record go through their tree: the same bytes.
    Choice choice;
    choice.payload.emplace<1>(Inner{"second", 2});
    nlohmann::json choiceTree;
    ASSERT_FALSE(daemonStateJSONEncoder().encodeJSON(choiceTree, choice));
    EXPECT_EQ(*daemonStateJSONEncoder().encode(choice), choiceTree.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

TEST(RecordCoding, NonFiniteNumbersFailToEncode) {
    Sample s;
    s.ratio = std::nan("");
    auto r = wireJSONEncoder().encode(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().codingPath, Path{"ratio"});
    // Into a buffer: the failure names its path and leaves the buffer empty.
    s.ratio = INFINITY;
    s.list = {{"a", 1}};
    std::string buffer = "left over";
    const auto failure = daemonStateJSONEncoder().encodeInto(buffer, s);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->codingPath, Path{"ratio"});
    EXPECT_TRUE(buffer.empty());
    s.ratio = 1;
    EXPECT_TRUE(wireJSONEncoder().encode(s));
}

TEST(RecordCoding, AlternativesTakeExactlyOneCaseKey) {
    struct Case {
        const char* text;
        std::optional<std::size_t> index;  // absent: fails
        Kind kind = Kind::typeMismatch;
        Path path = {};
        std::string description = "Invalid number of keys found, expected one.";
    };
    const std::vector<Case> cases = {
        {R"({"first":{"_0":{"name":"a"}}})", 0},
        {R"({"second":{"_0":{"name":"a"},"extra":1},"other":2})", 1},
        {R"({"third":{"_0":"text"}})", 2},
        {R"({})", std::nullopt},
        {R"({"First":{"_0":{"name":"a"}}})", std::nullopt},
        {R"({"first":{"_0":{"name":"a"}},"second":{"_0":{"name":"b"}}})", std::nullopt},
        {R"({"first":{}})", std::nullopt, Kind::keyNotFound, {"first"}, "No value associated with key \"_0\"."},
        {R"({"first":null})", std::nullopt, Kind::valueNotFound, {"first"}, ""},
        {R"({"first":"x"})", std::nullopt, Kind::typeMismatch, {"first"}, ""},
        {R"({"first":{"_0":{}}})", std::nullopt, Kind::keyNotFound, {"first", "_0"}, ""},
        {R"({"third":{"_0":null}})", std::nullopt, Kind::valueNotFound, {"third", "_0"}, ""},
        {R"([])", std::nullopt, Kind::typeMismatch, {}, ""},
    };
    for (const auto& c : cases) {
        auto r = wireJSONDecoder().decode<Choice>(c.text);
        if (c.index) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text();
            EXPECT_EQ(r->payload.index(), *c.index) << c.text;
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        EXPECT_EQ(r.error().codingPath, c.path) << c.text;
        if (!c.description.empty()) {
            EXPECT_EQ(r.error().description, c.description) << c.text;
        }
    }
    Choice second{std::variant<Inner, Inner, std::string>(std::in_place_index<1>, Inner{"b", 2})};
    auto text = wireJSONEncoder().encode(second);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"second":{"_0":{"count":2,"name":"b"}}})");
}

TEST(RecordCoding, SharedCodersServeSeveralThreadsAtOnce) {
    const std::string text = validSample().dump();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                auto s = wireJSONDecoder().decode<Sample>(text);
                if (s && wireJSONEncoder().encode(*s) && daemonStateJSONEncoder().encode(*s)) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 400);
}

TEST(RecordCoding, ClosedSetTextsConvertBothWays) {
    EXPECT_EQ(wireText(Shade::darkBlue), "dark_blue");
    EXPECT_EQ(fromWireText<Shade>("light"), Shade::light);
    EXPECT_FALSE(fromWireText<Shade>("Light"));
    EXPECT_FALSE(fromWireText<Shade>(""));
}

}  // namespace
}  // namespace mirelane
