#pragma once

// The implementation side of the record coding layer: include it in the .cpp
// that holds a record's MIRELANE_RECORD_CODING line (and nowhere public, since
// it pulls in nlohmann/json.hpp).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstring>
#include <memory>
#include <numeric>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

struct EncodeContext {
    DateForm dates = DateForm::iso8601OptionalFraction;
    std::vector<std::string> path;
    std::optional<EncodingError> error;  // the first failure; encoding goes on but is discarded

    void fail(std::string description) {
        if (!error) error = EncodingError{path, std::move(description)};
    }
};

struct DecodeContext {
    DateForm dates = DateForm::iso8601OptionalFraction;
    std::vector<std::string> path;
};

// JSON text written straight into a buffer, byte for byte what dumping the
// value's tree (members sorted by name, invalid UTF-8 replaced) writes, with
// no tree built: objects and arrays are opened, given their members or
// elements one at a time, and closed. Values it has no direct form for are
// written through a small tree of their own.
class JSONWriter {
public:
    JSONWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

    void raw(std::string_view text) { out_.append(text); }
    template <std::integral I>
    void integer(I value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_.append(digits, end);
    }
    // A quoted, escaped text.
    void text(std::string_view value);
    // Any value as a tree, indented for where it stands.
    void tree(const nlohmann::json& value);

    void beginObject() { open('{'); }
    // Before each member's value, in the order of the names.
    void key(std::string_view name) {
        separate();
        text(name);
        out_.append(pretty_ ? ": " : ":");
    }
    // The same for a name known to be plain (a record's field name).
    void plainKey(std::string_view name) {
        separate();
        out_ += '"';
        out_.append(name);
        out_.append(pretty_ ? "\": " : "\":");
    }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    // Before each element.
    void element() { separate(); }
    void endArray() { close(']'); }

private:
    void open(char bracket) {
        out_ += bracket;
        counts_.push_back(0);
    }
    void separate() {
        if (counts_.back()++ > 0) out_ += ',';
        if (pretty_) {
            out_ += '\n';
            out_.append(counts_.size() * 2, ' ');
        }
    }
    void close(char bracket) {
        const bool any = counts_.back() > 0;
        counts_.pop_back();
        if (any && pretty_) {
            out_ += '\n';
            out_.append(counts_.size() * 2, ' ');
        }
        out_ += bracket;
    }

    std::string& out_;
    bool pretty_;
    std::vector<std::size_t> counts_;  // members or elements so far, per open level
    std::unique_ptr<nlohmann::detail::serializer<nlohmann::json>> serializer_;
};

inline void JSONWriter::text(std::string_view value) {
    // Printable ASCII other than a quote or a backslash is written as it is,
    // as the tree's dump would; anything else goes through the dump itself.
    bool plain = true;
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        plain &= u >= 0x20 && u <= 0x7e && u != '"' && u != '\\';
    }
    if (!plain) {
        tree(nlohmann::json(std::string(value)));
        return;
    }
    const std::size_t at = out_.size();
    out_.resize(at + value.size() + 2);
    char* p = out_.data() + at;
    *p = '"';
    std::memcpy(p + 1, value.data(), value.size());
    p[value.size() + 1] = '"';
}

inline void JSONWriter::tree(const nlohmann::json& value) {
    if (!serializer_) {
        serializer_ = std::make_unique<nlohmann::detail::serializer<nlohmann::json>>(
            nlohmann::detail::output_adapter<char, std::string>(out_), ' ', nlohmann::json::error_handler_t::replace);
    }
    const auto indent = static_cast<unsigned>(counts_.size() * 2);
    serializer_->dump(value, pretty_, false, pretty_ ? 2u : 0u, pretty_ ? indent : 0u);
}

namespace coding {

// "a string", "a number", ...: how a found JSON value is named in error texts.
std::string foundDescription(const nlohmann::json& value);

DecodingError typeMismatch(const DecodeContext& ctx, std::string_view expected, const nlohmann::json& found);
DecodingError valueNotFound(const DecodeContext& ctx, std::string_view expected);
DecodingError keyNotFound(const DecodeContext& ctx, std::string_view key);
DecodingError dataCorrupted(const DecodeContext& ctx, std::string description);

// Keeps ctx.path one key deeper for the life of the object.
class PathScope {
public:
    PathScope(std::vector<std::string>& path, std::string key) : path_(path) { path_.push_back(std::move(key)); }
    ~PathScope() { path_.pop_back(); }
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;

private:
    std::vector<std::string>& path_;
};
std::string indexKey(std::size_t index);

// Integer reading: a JSON number whose value is a whole number inside
// [min, max]; fractional and out-of-range numbers fail as data corrupted, any
// other JSON type as a type mismatch. The result is in the widest type.
std::expected<std::int64_t, DecodingError> decodeSigned(const nlohmann::json& in, DecodeContext& ctx,
                                                        std::int64_t min, std::int64_t max,
                                                        std::string_view typeName);
std::expected<std::uint64_t, DecodingError> decodeUnsigned(const nlohmann::json& in, DecodeContext& ctx,
                                                           std::uint64_t max, std::string_view typeName);

void encodeDate(nlohmann::json& out, Date value, EncodeContext& ctx);
Decoded<Date> decodeDate(const nlohmann::json& in, DecodeContext& ctx);

// Decodes one value of type T in place: null fails as value not found unless
// the type reads nothing (Codable<T>::acceptsNull).
template <class T>
Decoded<T> decodeValue(const nlohmann::json& in, DecodeContext& ctx) {
    if constexpr (!AcceptsNull<T>) {
        if (in.is_null()) return std::unexpected(valueNotFound(ctx, Codable<T>::typeName));
    }
    return Codable<T>::decode(in, ctx);
}

template <class T>
void encodeValue(nlohmann::json& out, const T& value, EncodeContext& ctx) {
    Codable<T>::encode(out, value, ctx);
}

template <class R, class... M>
void encodeFields(nlohmann::json& out, const R& record, EncodeContext& ctx, const std::tuple<RecordField<R, M>...>& fields) {
    out = nlohmann::json::object();
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fd) {
                const auto& member = record.*(fd.member);
                using Member = std::remove_cvref_t<decltype(member)>;
                if constexpr (IsOptional<Member>::value) {
                    if (!member) return;
                    PathScope scope(ctx.path, std::string(fd.name));
                    encodeValue(out[std::string(fd.name)], *member, ctx);
                } else {
                    PathScope scope(ctx.path, std::string(fd.name));
                    encodeValue(out[std::string(fd.name)], member, ctx);
                }
            };
            (one(f), ...);
        },
        fields);
}

template <class R, class... M>
Decoded<R> decodeFields(const nlohmann::json& in, DecodeContext& ctx, std::string_view typeName,
                        const std::tuple<RecordField<R, M>...>& fields) {
    (void)typeName;
    if (!in.is_object()) return std::unexpected(typeMismatch(ctx, "Dictionary<String, Any>", in));
    R record{};
    std::optional<DecodingError> failure;
    auto one = [&](const auto& fd) -> bool {
        auto& member = record.*(fd.member);
        using Member = std::remove_cvref_t<decltype(member)>;
        const auto it = in.find(fd.name);
        const bool missing = it == in.end();
        if constexpr (IsOptional<Member>::value) {
            if (missing || it->is_null()) {
                member.reset();
                return true;
            }
            PathScope scope(ctx.path, std::string(fd.name));
            auto value = decodeValue<typename Member::value_type>(*it, ctx);
            if (!value) {
                failure = std::move(value.error());
                return false;
            }
            member = std::move(*value);
            return true;
        } else {
            if (missing) {
                failure = keyNotFound(ctx, fd.name);
                return false;
            }
            PathScope scope(ctx.path, std::string(fd.name));
            auto value = decodeValue<Member>(*it, ctx);
            if (!value) {
                failure = std::move(value.error());
                return false;
            }
            member = std::move(*value);
            return true;
        }
    };
    // Declaration order; the first failure stops the rest.
    std::apply([&](const auto&... f) { (one(f) && ...); }, fields);
    if (failure) return std::unexpected(std::move(*failure));
    return record;
}

template <class T>
void writeValue(JSONWriter& out, const T& value, EncodeContext& ctx);

// What encodeFields builds, written directly: the members in the order of
// their names (as the tree's object keeps them), absent optionals left out.
template <class R, class... M>
void writeFields(JSONWriter& out, const R& record, EncodeContext& ctx, const std::tuple<RecordField<R, M>...>& fields) {
    constexpr std::size_t count = sizeof...(M);
    static const std::array<std::size_t, count> order = [&fields] {
        const auto names = std::apply([](const auto&... f) { return std::array<std::string_view, count>{f.name...}; },
                                      fields);
        std::array<std::size_t, count> o{};
        std::iota(o.begin(), o.end(), std::size_t{0});
        std::ranges::stable_sort(o, [&names](std::size_t a, std::size_t b) { return names[a] < names[b]; });
        return o;
    }();
    // Field names are identifiers in practice: written without the escaping check.
    static const bool plainNames = std::apply(
        [](const auto&... f) {
            return (std::ranges::all_of(f.name, [](char c) {
                        const auto u = static_cast<unsigned char>(c);
                        return u >= 0x20 && u <= 0x7e && u != '"' && u != '\\';
                    }) && ...);
        },
        fields);
    const auto key = [&out](std::string_view name) {
        if (plainNames) {
            out.plainKey(name);
        } else {
            out.key(name);
        }
    };
    auto one = [&](const auto& fd) {
        const auto& member = record.*(fd.member);
        using Member = std::remove_cvref_t<decltype(member)>;
        if constexpr (IsOptional<Member>::value) {
            if (!member) return;
            PathScope scope(ctx.path, std::string(fd.name));
            key(fd.name);
            writeValue<typename Member::value_type>(out, *member, ctx);
        } else {
            PathScope scope(ctx.path, std::string(fd.name));
            key(fd.name);
            writeValue<Member>(out, member, ctx);
        }
    };
    out.beginObject();
    for (const std::size_t index : order) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((I == index ? (one(std::get<I>(fields)), true) : false) || ...);
        }(std::make_index_sequence<count>{});
    }
    out.endObject();
}

// A value written through its tree: for codings without a direct form.
template <class T>
void writeThroughTree(JSONWriter& out, const T& value, EncodeContext& ctx) {
    nlohmann::json tree;
    Codable<T>::encode(tree, value, ctx);
    out.tree(tree);
}

}  // namespace coding

// --- Built-in codings ---------------------------------------------------

template <>
struct Codable<std::string> {
    static constexpr std::string_view typeName = "String";
    static void encode(nlohmann::json& out, const std::string& v, EncodeContext&) { out = v; }
    static Decoded<std::string> decode(const nlohmann::json& in, DecodeContext& ctx) {
        if (!in.is_string()) return std::unexpected(coding::typeMismatch(ctx, typeName, in));
        return in.get_ref<const std::string&>();
    }
};

template <>
struct Codable<bool> {
    static constexpr std::string_view typeName = "Bool";
    static void encode(nlohmann::json& out, bool v, EncodeContext&) { out = v; }
    static Decoded<bool> decode(const nlohmann::json& in, DecodeContext& ctx) {
        if (!in.is_boolean()) return std::unexpected(coding::typeMismatch(ctx, typeName, in));
        return in.get<bool>();
    }
};

namespace coding {
template <class I>
constexpr std::string_view integerTypeName() {
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 8) return "Int";
        else if constexpr (sizeof(I) == 4) return "Int32";
        else if constexpr (sizeof(I) == 2) return "Int16";
        else return "Int8";
    } else {
        if constexpr (sizeof(I) == 8) return "UInt64";
        else if constexpr (sizeof(I) == 4) return "UInt32";
        else if constexpr (sizeof(I) == 2) return "UInt16";
        else return "UInt8";
    }
}
}  // namespace coding

template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>)
struct Codable<I> {
    static constexpr std::string_view typeName = coding::integerTypeName<I>();
    static void encode(nlohmann::json& out, I v, EncodeContext&) { out = v; }
    static Decoded<I> decode(const nlohmann::json& in, DecodeContext& ctx) {
        if constexpr (std::is_signed_v<I>) {
            auto v = coding::decodeSigned(in, ctx, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), typeName);
            if (!v) return std::unexpected(std::move(v.error()));
            return static_cast<I>(*v);
        } else {
            auto v = coding::decodeUnsigned(in, ctx, std::numeric_limits<I>::max(), typeName);
            if (!v) return std::unexpected(std::move(v.error()));
            return static_cast<I>(*v);
        }
    }
};

template <>
struct Codable<double> {
    static constexpr std::string_view typeName = "Double";
    static void encode(nlohmann::json& out, double v, EncodeContext& ctx) {
        if (!std::isfinite(v)) {
            ctx.fail("Unable to encode a non-finite number directly in JSON.");
            out = nullptr;
            return;
        }
        out = v;
    }
    static Decoded<double> decode(const nlohmann::json& in, DecodeContext& ctx) {
        if (!in.is_number()) return std::unexpected(coding::typeMismatch(ctx, typeName, in));
        return in.get<double>();
    }
};

template <>
struct Codable<Date> {
    static constexpr std::string_view typeName = "Date";
    static void encode(nlohmann::json& out, Date v, EncodeContext& ctx) { coding::encodeDate(out, v, ctx); }
    static Decoded<Date> decode(const nlohmann::json& in, DecodeContext& ctx) { return coding::decodeDate(in, ctx); }
};

template <class T>
struct Codable<std::vector<T>> {
    static constexpr std::string_view typeName = "Array<Any>";
    static void encode(nlohmann::json& out, const std::vector<T>& v, EncodeContext& ctx) {
        out = nlohmann::json::array();
        for (std::size_t i = 0; i < v.size(); ++i) {
            coding::PathScope scope(ctx.path, coding::indexKey(i));
            nlohmann::json element;
            coding::encodeValue(element, v[i], ctx);
            out.push_back(std::move(element));
        }
    }
    static Decoded<std::vector<T>> decode(const nlohmann::json& in, DecodeContext& ctx) {
        if (!in.is_array()) return std::unexpected(coding::typeMismatch(ctx, typeName, in));
        std::vector<T> result;
        result.reserve(in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            coding::PathScope scope(ctx.path, coding::indexKey(i));
            auto element = coding::decodeValue<T>(in[i], ctx);
            if (!element) return std::unexpected(std::move(element.error()));
            result.push_back(std::move(*element));
        }
        return result;
    }
};

template <class T>
struct Codable<std::map<std::string, T>> {
    static constexpr std::string_view typeName = "Dictionary<String, Any>";
    static void encode(nlohmann::json& out, const std::map<std::string, T>& v, EncodeContext& ctx) {
        out = nlohmann::json::object();
        for (const auto& [key, value] : v) {
            coding::PathScope scope(ctx.path, key);
            coding::encodeValue(out[key], value, ctx);
        }
    }
    static Decoded<std::map<std::string, T>> decode(const nlohmann::json& in, DecodeContext& ctx) {
        if (!in.is_object()) return std::unexpected(coding::typeMismatch(ctx, typeName, in));
        std::map<std::string, T> result;
        for (auto it = in.begin(); it != in.end(); ++it) {
            coding::PathScope scope(ctx.path, it.key());
            auto value = coding::decodeValue<T>(it.value(), ctx);
            if (!value) return std::unexpected(std::move(value.error()));
            result.emplace(it.key(), std::move(*value));
        }
        return result;
    }
};

template <ClosedSetEnum E>
struct Codable<E> {
    static constexpr std::string_view typeName = ClosedSet<E>::typeName;
    static void encode(nlohmann::json& out, E v, EncodeContext&) { out = std::string(wireText(v)); }
    static Decoded<E> decode(const nlohmann::json& in, DecodeContext& ctx) {
        if (!in.is_string()) return std::unexpected(coding::typeMismatch(ctx, "String", in));
        const auto& text = in.get_ref<const std::string&>();
        if (auto v = fromWireText<E>(text)) return *v;
        return std::unexpected(coding::dataCorrupted(
            ctx, "Cannot initialize " + std::string(typeName) + " from invalid String value " + text));
    }
};

// --- One-member alternatives ------------------------------------------------

namespace coding {

inline constexpr std::string_view kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

template <class T>
concept Alternatives = requires(T t) {
    T::caseNames;
    t.payload.index();
};

template <class T, std::size_t I = 0>
void encodeAlternative(nlohmann::json& inner, const T& value, EncodeContext& ctx) {
    using Payload = decltype(value.payload);
    if constexpr (I < std::variant_size_v<Payload>) {
        if (value.payload.index() == I) {
            encodeValue(inner, std::get<I>(value.payload), ctx);
            return;
        }
        encodeAlternative<T, I + 1>(inner, value, ctx);
    }
}

template <class T, std::size_t I = 0>
Decoded<T> decodeAlternative(std::size_t index, const nlohmann::json& in, DecodeContext& ctx) {
    using Payload = decltype(std::declval<T>().payload);
    if constexpr (I < std::variant_size_v<Payload>) {
        if (index == I) {
            using P = std::variant_alternative_t<I, Payload>;
            auto p = decodeValue<P>(in, ctx);
            if (!p) return std::unexpected(std::move(p.error()));
            T result{};
            result.payload.template emplace<I>(std::move(*p));
            return result;
        }
        return decodeAlternative<T, I + 1>(index, in, ctx);
    } else {
        return std::unexpected(dataCorrupted(ctx, "no such case"));
    }
}

template <Alternatives T>
void encodeAlternatives(nlohmann::json& out, const T& value, EncodeContext& ctx) {
    const std::string name(T::caseNames[value.payload.index()]);
    out = nlohmann::json::object();
    PathScope caseScope(ctx.path, name);
    nlohmann::json& box = out[name];
    box = nlohmann::json::object();
    PathScope payloadScope(ctx.path, "_0");
    encodeAlternative(box["_0"], value, ctx);
}

// {"<case>":{"_0":<payload>}}: only member names that name a case count, and
// exactly one must.
template <Alternatives T>
Decoded<T> decodeAlternatives(const nlohmann::json& in, DecodeContext& ctx, std::string_view typeName) {
    static_assert(std::tuple_size_v<decltype(T::caseNames)> ==
                  std::variant_size_v<decltype(std::declval<T>().payload)>);
    if (!in.is_object()) return std::unexpected(typeMismatch(ctx, "Dictionary<String, Any>", in));
    std::optional<std::size_t> found;
    std::string foundName;
    for (auto it = in.begin(); it != in.end(); ++it) {
        for (std::size_t i = 0; i < T::caseNames.size(); ++i) {
            if (it.key() != T::caseNames[i]) continue;
            if (found) {
                DecodingError e{DecodingError::Kind::typeMismatch, ctx.path, std::string(kInvalidNumberOfKeys), {}};
                return std::unexpected(std::move(e));
            }
            found = i;
            foundName = it.key();
        }
    }
    if (!found) {
        (void)typeName;
        return std::unexpected(
            DecodingError{DecodingError::Kind::typeMismatch, ctx.path, std::string(kInvalidNumberOfKeys), {}});
    }
    PathScope caseScope(ctx.path, foundName);
    const nlohmann::json& box = in.at(foundName);
    if (box.is_null()) return std::unexpected(valueNotFound(ctx, "Dictionary<String, Any>"));
    if (!box.is_object()) return std::unexpected(typeMismatch(ctx, "Dictionary<String, Any>", box));
    const auto payload = box.find("_0");
    if (payload == box.end()) return std::unexpected(keyNotFound(ctx, "_0"));
    PathScope payloadScope(ctx.path, "_0");
    return decodeAlternative<T>(*found, *payload, ctx);
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

// The direct form of each built-in coding above; a record's through its
// fields; any other value through its tree.
template <class T>
void writeValue(JSONWriter& out, const T& value, EncodeContext& ctx) {
    if constexpr (std::same_as<T, std::string>) {
        out.text(value);
    } else if constexpr (std::same_as<T, bool>) {
        out.raw(value ? "true" : "false");
    } else if constexpr (std::integral<T>) {
        out.integer(value);
    } else if constexpr (ClosedSetEnum<T>) {
        out.text(wireText(value));
    } else if constexpr (std::same_as<T, Date>) {
        // A date is a text or a number: the text takes the direct way.
        nlohmann::json date;
        encodeDate(date, value, ctx);
        if (date.is_string()) {
            out.text(date.get_ref<const std::string&>());
        } else {
            out.tree(date);
        }
    } else if constexpr (IsVector<T>::value) {
        out.beginArray();
        for (std::size_t i = 0; i < value.size(); ++i) {
            PathScope scope(ctx.path, indexKey(i));
            out.element();
            writeValue<typename T::value_type>(out, value[i], ctx);
        }
        out.endArray();
    } else if constexpr (IsTextMap<T>::value) {
        out.beginObject();
        for (const auto& [key, element] : value) {
            PathScope scope(ctx.path, key);
            out.key(key);
            writeValue<typename T::mapped_type>(out, element, ctx);
        }
        out.endObject();
    } else if constexpr (requires { Codable<T>::write(out, value, ctx); }) {
        Codable<T>::write(out, value, ctx);
    } else {
        writeThroughTree(out, value, ctx);
    }
}

}  // namespace coding
}  // namespace mirelane

// Defines the coding declared by MIRELANE_DECLARE_CODABLE(Type) from the
// record's fields in declaration order (in the record's .cpp, at global scope).
#define MIRELANE_RECORD_CODING(Type, ...)                                                                 \
    namespace mirelane {                                                                                  \
    void Codable<Type>::encode(::nlohmann::json& out, const Type& value, EncodeContext& ctx) {            \
        static constexpr auto fields = std::tuple{__VA_ARGS__};                                           \
        coding::encodeFields(out, value, ctx, fields);                                                    \
    }                                                                                                     \
    void Codable<Type>::write(JSONWriter& out, const Type& value, EncodeContext& ctx) {                   \
        static constexpr auto fields = std::tuple{__VA_ARGS__};                                           \
        coding::writeFields(out, value, ctx, fields);                                                     \
    }                                                                                                     \
    Decoded<Type> Codable<Type>::decode(const ::nlohmann::json& in, DecodeContext& ctx) {                 \
        static constexpr auto fields = std::tuple{__VA_ARGS__};                                           \
        return coding::decodeFields<Type>(in, ctx, typeName, fields);                                     \
    }                                                                                                     \
    }                                                                                                     \
    static_assert(true)

// Defines the coding declared by MIRELANE_DECLARE_CODABLE(Type) for a
// one-member-alternatives type (at global scope).
#define MIRELANE_ALTERNATIVES_CODING(Type)                                                                \
    namespace mirelane {                                                                                  \
    void Codable<Type>::encode(::nlohmann::json& out, const Type& value, EncodeContext& ctx) {            \
        coding::encodeAlternatives(out, value, ctx);                                                      \
    }                                                                                                     \
    void Codable<Type>::write(JSONWriter& out, const Type& value, EncodeContext& ctx) {                   \
        coding::writeThroughTree(out, value, ctx);                                                        \
    }                                                                                                     \
    Decoded<Type> Codable<Type>::decode(const ::nlohmann::json& in, DecodeContext& ctx) {                 \
        return coding::decodeAlternatives<Type>(in, ctx, typeName);                                       \
    }                                                                                                     \
    }                                                                                                     \
    static_assert(true)
