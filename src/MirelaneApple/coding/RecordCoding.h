#pragma once

// The record coding layer: every JSON record of the system is declared once as
// its fields in order, and encoding and decoding follow from that.
//
// Declaring a record (copy this):
//
//   // Foo.h: a plain struct, then one line that declares its coding.
//   #include "MirelaneApple/coding/RecordCoding.h"
//   struct Foo {
//       std::string id;                       // required
//       std::optional<std::int64_t> minutes;  // optional: left out when absent
//       Bar bar;                              // a nested record (declared the same way)
//       std::vector<std::string> tags;        // lists, std::map<std::string, T> maps
//       Date createdAt;                       // dates take the coder's date form
//       Colour colour;                        // a closed set (see ClosedSet below)
//   };
//   MIRELANE_DECLARE_CODABLE(Foo);
//
//   // Foo.cpp: the fields in declaration order, with their JSON names.
//   #include "MirelaneApple/coding/RecordCodingDetail.h"
//   MIRELANE_RECORD_CODING(Foo,
//       field("id", &Foo::id),
//       optionalField("minutes", &Foo::minutes),
//       field("bar", &Foo::bar),
//       field("tags", &Foo::tags),
//       field("createdAt", &Foo::createdAt),
//       field("colour", &Foo::colour));
//
//   // Closed sets need no .cpp: specialise ClosedSet next to the enum.
//   enum class Colour { red, darkBlue };
//   template <> struct ClosedSet<Colour> {
//       static constexpr std::string_view typeName = "Colour";
//       static constexpr std::array cases{std::pair{Colour::red, std::string_view("red")},
//                                         std::pair{Colour::darkBlue, std::string_view("dark_blue")}};
//   };
//
//   // Use: through a coder of WireJSON.h.
//   auto foo = wireJSONDecoder().decode<Foo>(text);   // std::expected<Foo, DecodingError>
//   auto json = wireJSONEncoder().encode(*foo);       // std::expected<std::string, EncodingError>
//
// One-member alternatives ({"case":{"_0":{...}}}) are a struct with a
// `std::variant` member `payload` and `static constexpr std::array caseNames`
// (one name per variant index; two cases may carry the same payload type), coded
// with MIRELANE_ALTERNATIVES_CODING(T) in its .cpp. A record whose form deviates
// from the plain keyed form specialises Codable<T> by hand (see EmptyPayload in
// MirelaneApple/commands/MLCommand.cpp).
//
// The rules the layer implements: a required field is always written and must
// be present and not null when read; an optional field is left out when absent
// and reads as absent from a missing member or null; unknown members are
// ignored; no defaults are applied; fields are read in declaration order and
// the first failure ends the decoding, with a typed DecodingError.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mirelane {

// A decoding failure: its kind, the coding path (the keys from the top of the
// document down to the failing place; array elements appear as "Index N") and
// a text. For keyNotFound the path is that of the object that lacks the key,
// and `key` names the key.
struct DecodingError {
    enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };
    Kind kind = Kind::dataCorrupted;
    std::vector<std::string> codingPath;
    std::string description;
    std::string key;  // the missing key (keyNotFound only)

    // The path joined with ".", e.g. "rules.Index 0.enabled".
    std::string pathText() const;
    // One line for logs and refusal details: "<kind> at <path>: <description>".
    std::string text() const;
};
std::string_view kindName(DecodingError::Kind kind);

// An encoding failure (a value JSON cannot carry, such as a non-finite number).
struct EncodingError {
    std::vector<std::string> codingPath;
    std::string description;
};

template <class T>
using Decoded = std::expected<T, DecodingError>;

// How a coder writes and reads Date fields.
enum class DateForm {
    // Reads RFC 3339 internet date-time with or without fractional seconds;
    // writes UTC whole seconds, e.g. 2026-01-02T03:04:05Z (the server traffic's form).
    iso8601OptionalFraction,
    // Reads and writes RFC 3339 internet date-time without fractional seconds.
    iso8601,
    // A JSON number of seconds since 2001-01-01 00:00:00 UTC (the platform
    // coder's default date form).
    referenceSeconds,
};

// The per-document state of an encoding or a decoding (defined in
// RecordCodingDetail.h).
struct EncodeContext;
struct DecodeContext;
// Writes JSON text straight into a buffer (defined in RecordCodingDetail.h).
class JSONWriter;

// The coding of one type. Defined for text, booleans, integers, doubles, Date,
// std::vector, std::map<std::string, T>, closed sets and alternatives in
// RecordCodingDetail.h; declared for each record by MIRELANE_DECLARE_CODABLE.
template <class T>
struct Codable;

namespace coding {
// A type whose decoding reads nothing, so null in its place is accepted.
template <class T>
concept AcceptsNull = requires { requires Codable<T>::acceptsNull; };
}  // namespace coding

// A closed set: an enum with one wire text per case. Specialise with
// `typeName` and `cases` (pairs of case and text).
template <class E>
struct ClosedSet;

template <class E>
concept ClosedSetEnum = std::is_enum_v<E> && requires {
    ClosedSet<E>::cases;
    ClosedSet<E>::typeName;
};

template <ClosedSetEnum E>
constexpr std::string_view wireText(E value) {
    for (const auto& [c, text] : ClosedSet<E>::cases)
        if (c == value) return text;
    return {};
}

// Exact, case-sensitive; any other text gives no value.
template <ClosedSetEnum E>
constexpr std::optional<E> fromWireText(std::string_view text) {
    for (const auto& [c, t] : ClosedSet<E>::cases)
        if (t == text) return c;
    return std::nullopt;
}

// A field of record R: its JSON name and member pointer.
template <class R, class M>
struct RecordField {
    std::string_view name;
    M R::*member;
    bool required;
};

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

// A required field: always written; must be present and not null when read.
template <class R, class M>
constexpr RecordField<R, M> field(std::string_view name, M R::*member) {
    static_assert(!IsOptional<M>::value, "an optional member is declared with optionalField");
    return {name, member, true};
}

// An optional field (a std::optional member): left out when absent; a
// missing member or null reads as absent.
template <class R, class M>
constexpr RecordField<R, M> optionalField(std::string_view name, M R::*member) {
    static_assert(IsOptional<M>::value, "optionalField needs a std::optional member");
    return {name, member, false};
}

}  // namespace mirelane

// Declares the coding of a record type (in its header, after the type, at
// namespace mirelane scope).
#define MIRELANE_DECLARE_CODABLE(Type)                                                           \
    template <>                                                                                  \
    struct Codable<Type> {                                                                       \
        static constexpr std::string_view typeName = #Type;                                      \
        static void encode(::nlohmann::json& out, const Type& value, ::mirelane::EncodeContext& ctx); \
        static void write(::mirelane::JSONWriter& out, const Type& value, ::mirelane::EncodeContext& ctx); \
        static ::mirelane::Decoded<Type> decode(const ::nlohmann::json& in,                      \
                                                ::mirelane::DecodeContext& ctx);                 \
    }
