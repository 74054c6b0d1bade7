#pragma once

// A table-driven check of one record's JSON form under the record
// conventions. Given a record with every field present and the exact text
// wireJSONEncoder writes for it, it checks:
//  - the encoding is that text byte for byte, and decoding it re-encodes the same;
//  - each optional field, cleared, leaves its member out (never null), and a
//    missing member or null reads back as absent; all of them cleared at once too;
//  - each required member missing fails with key-not-found naming it, null
//    with value-not-found at its path;
//  - a member that names no field is ignored.
// Names of fields and the golden text are written by hand, so a misspelt,
// forgotten or swapped field shows as a difference.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"

namespace mirelane::testing {

template <class T>
struct RecordCase {
    T full;
    std::string golden;
    std::vector<std::string> required;
    std::vector<std::pair<std::string, std::function<void(T&)>>> optionals;
};

// Clears one optional member.
template <class T, class M>
std::pair<std::string, std::function<void(T&)>> opt(std::string name, M T::*member) {
    return {std::move(name), [member](T& r) { (r.*member).reset(); }};
}

inline std::string dumpWithout(const std::string& golden, const std::vector<std::string>& keys) {
    auto j = nlohmann::json::parse(golden);
    for (const auto& k : keys) j.erase(k);
    return j.dump();
}

template <class T>
std::string encoded(const T& value) {
    auto out = wireJSONEncoder().encode(value);
    EXPECT_TRUE(out.has_value());
    return out ? *out : std::string();
}

template <class T>
std::string reencoded(const std::string& json) {
    auto decoded = wireJSONDecoder().decode<T>(json);
    EXPECT_TRUE(decoded.has_value()) << json << "\n -> " << (decoded ? "" : decoded.error().text());
    return decoded ? encoded(*decoded) : std::string();
}

template <class T>
void checkRecord(const RecordCase<T>& c) {
    EXPECT_EQ(encoded(c.full), c.golden);
    EXPECT_EQ(reencoded<T>(c.golden), c.golden);

    // Every member of the golden text is a declared field, and vice versa.
    auto members = nlohmann::json::parse(c.golden);
    EXPECT_EQ(members.size(), c.required.size() + c.optionals.size()) << c.golden;

    std::vector<std::string> allOptional;
    T bare = c.full;
    for (const auto& [name, clear] : c.optionals) {
        SCOPED_TRACE("optional " + name);
        EXPECT_TRUE(members.contains(name));
        allOptional.push_back(name);
        clear(bare);
        T one = c.full;
        clear(one);
        const auto without = dumpWithout(c.golden, {name});
        EXPECT_EQ(encoded(one), without);
        EXPECT_EQ(reencoded<T>(without), without);
        auto withNull = members;
        withNull[name] = nullptr;
        EXPECT_EQ(reencoded<T>(withNull.dump()), without);
    }
    {
        SCOPED_TRACE("every optional absent");
        const auto onlyRequired = dumpWithout(c.golden, allOptional);
        EXPECT_EQ(encoded(bare), onlyRequired);
        EXPECT_EQ(reencoded<T>(onlyRequired), onlyRequired);
    }
    for (const auto& name : c.required) {
        SCOPED_TRACE("required " + name);
        EXPECT_TRUE(members.contains(name));
        auto missing = wireJSONDecoder().decode<T>(dumpWithout(c.golden, {name}));
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().kind, DecodingError::Kind::keyNotFound);
        EXPECT_EQ(missing.error().key, name);
        EXPECT_TRUE(missing.error().codingPath.empty());
        auto withNull = members;
        withNull[name] = nullptr;
        auto null = wireJSONDecoder().decode<T>(withNull.dump());
        ASSERT_FALSE(null.has_value());
        EXPECT_EQ(null.error().kind, DecodingError::Kind::valueNotFound);
        EXPECT_EQ(null.error().codingPath, std::vector<std::string>{name});
    }
    {
        SCOPED_TRACE("unknown member");
        auto extra = members;
        extra["zzNotAField"] = {{"x", 1}};
        EXPECT_EQ(reencoded<T>(extra.dump()), c.golden);
    }
}

// A fixed instant from its ISO 8601 text.
inline Date at(const char* iso) {
    auto d = parseISO8601(iso, true);
    EXPECT_TRUE(d.has_value()) << iso;
    return d.value_or(Date{});
}

}  // namespace mirelane::testing
