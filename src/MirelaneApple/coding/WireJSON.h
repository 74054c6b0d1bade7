#pragma once

// The system's JSON coders. Each is a small immutable value made once per
// process; any thread may use it at any time.
//
//   wireJSONEncoder / wireJSONDecoder  server traffic, reports, the app's requests
//                                      to the daemon and its replies: ISO 8601
//                                      dates (read with or without a fraction,
//                                      written in UTC whole seconds), sorted members,
//                                      compact output.
//   daemonStateJSONEncoder / ...Decoder  the daemon's state files: ISO 8601 dates in
//                                      whole seconds (a fraction is refused on
//                                      reading), pretty-printed, sorted members.
//   daemonReplyJSONEncoder             the daemon's local API replies: ISO 8601
//                                      dates, compact.
//   plainJSONEncoder / plainJSONDecoder  the platform coder's default settings:
//                                      dates as seconds since 2001-01-01 00:00 UTC.
//
// Every coder writes object members sorted by name (the member order of a
// JSON object carries no meaning in any of the system's formats).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class JSONEncoder {
public:
    constexpr JSONEncoder(DateForm dates, bool pretty) : dates_(dates), pretty_(pretty) {}

    DateForm dateForm() const { return dates_; }

    // The value's JSON text (UTF-8; invalid UTF-8 in texts is replaced).
    template <class T>
    std::expected<std::string, EncodingError> encode(const T& value) const {
        std::string out;
        if (auto failure = encodeInto(out, value)) return std::unexpected(std::move(*failure));
        return out;
    }

    // The value's JSON text into `out`, which is emptied first and keeps its
    // capacity: a caller that encodes the same large record again and again
    // reuses one buffer. `out` is left empty on failure.
    template <class T>
    std::optional<EncodingError> encodeInto(std::string& out, const T& value) const {
        // A record is written straight into the buffer, without a tree.
        if constexpr (requires(JSONWriter& w, EncodeContext& c) { Codable<T>::write(w, value, c); }) {
            return writeIntoWith(out, &writeThunk<T>, &value);
        } else {
            return encodeIntoWith(out, &thunk<T>, &value);
        }
    }

    // The value as a JSON tree, for callers that assemble a larger document.
    template <class T>
    std::optional<EncodingError> encodeJSON(nlohmann::json& out, const T& value) const {
        return encodeTreeWith(out, &thunk<T>, &value);
    }

private:
    using Thunk = void (*)(nlohmann::json&, const void*, EncodeContext&);
    template <class T>
    static void thunk(nlohmann::json& out, const void* value, EncodeContext& ctx) {
        Codable<T>::encode(out, *static_cast<const T*>(value), ctx);
    }
    using WriteThunk = void (*)(JSONWriter&, const void*, EncodeContext&);
    template <class T>
    static void writeThunk(JSONWriter& out, const void* value, EncodeContext& ctx) {
        Codable<T>::write(out, *static_cast<const T*>(value), ctx);
    }
    std::optional<EncodingError> writeIntoWith(std::string& out, WriteThunk fn, const void* value) const;
    std::optional<EncodingError> encodeIntoWith(std::string& out, Thunk fn, const void* value) const;
    std::optional<EncodingError> encodeTreeWith(nlohmann::json& out, Thunk fn, const void* value) const;

    DateForm dates_;
    bool pretty_;
};

class JSONDecoder {
public:
    constexpr explicit JSONDecoder(DateForm dates) : dates_(dates) {}

    DateForm dateForm() const { return dates_; }

    // Parses the text (failing as data corrupted with "The given data was not
    // valid JSON.") and decodes it as T.
    template <class T>
    Decoded<T> decode(std::string_view text) const {
        std::optional<Decoded<T>> result;
        auto failure = decodeWith(text, Expect{Codable<T>::typeName, coding::AcceptsNull<T>}, &thunk<T>, &result);
        if (failure) return std::unexpected(std::move(*failure));
        return std::move(*result);
    }

    // Decodes an already parsed JSON value as T (the path starts at its top).
    template <class T>
    Decoded<T> decodeJSON(const nlohmann::json& value) const {
        std::optional<Decoded<T>> result;
        auto failure = decodeTreeWith(value, Expect{Codable<T>::typeName, coding::AcceptsNull<T>}, &thunk<T>, &result);
        if (failure) return std::unexpected(std::move(*failure));
        return std::move(*result);
    }

private:
    struct Expect {
        std::string_view typeName;
        bool acceptsNull;
    };
    using Thunk = void (*)(const nlohmann::json&, DecodeContext&, void*);
    template <class T>
    static void thunk(const nlohmann::json& in, DecodeContext& ctx, void* result) {
        static_cast<std::optional<Decoded<T>>*>(result)->emplace(Codable<T>::decode(in, ctx));
    }
    std::optional<DecodingError> decodeWith(std::string_view text, Expect expect, Thunk fn, void* result) const;
    std::optional<DecodingError> decodeTreeWith(const nlohmann::json& value, Expect expect, Thunk fn,
                                                void* result) const;

    DateForm dates_;
};

const JSONEncoder& wireJSONEncoder();
const JSONDecoder& wireJSONDecoder();
const JSONEncoder& daemonStateJSONEncoder();
const JSONDecoder& daemonStateJSONDecoder();
const JSONEncoder& daemonReplyJSONEncoder();
const JSONEncoder& plainJSONEncoder();
const JSONDecoder& plainJSONDecoder();

// The date texts of the ISO 8601 forms, for the few places that write or read
// a date as plain text: "yyyy-MM-ddTHH:mm:ssZ" in UTC, whole seconds (the
// fraction is dropped, rounding towards the past).
std::string formatISO8601(Date d);
// RFC 3339 internet date-time ("Z" or an offset "+hh:mm"); with allowFraction,
// also with a fraction of a second. Absent when the text is neither.
std::optional<Date> parseISO8601(std::string_view text, bool allowFraction);

}  // namespace mirelane
