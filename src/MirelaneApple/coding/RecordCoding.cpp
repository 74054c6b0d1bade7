#include "MirelaneApple/coding/RecordCoding.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <chrono>
#include <cstdio>

#include "MirelaneApple/coding/RecordCodingDetail.h"

namespace mirelane {

std::string_view kindName(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::typeMismatch: return "typeMismatch";
        case DecodingError::Kind::keyNotFound: return "keyNotFound";
        case DecodingError::Kind::valueNotFound: return "valueNotFound";
        case DecodingError::Kind::dataCorrupted: return "dataCorrupted";
    }
    return "dataCorrupted";
}

std::string DecodingError::pathText() const {
    std::string out;
    for (const auto& key : codingPath) {
        if (!out.empty()) out += '.';
        out += key;
    }
    return out;
}

std::string DecodingError::text() const {
    std::string out(kindName(kind));
    out += " at ";
    out += codingPath.empty() ? std::string("<root>") : pathText();
    out += ": ";
    out += description;
    return out;
}

namespace coding {

std::string foundDescription(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "bool";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::object: return "a dictionary";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return "number";
        default: return "an unknown value";
    }
}

DecodingError typeMismatch(const DecodeContext& ctx, std::string_view expected, const nlohmann::json& found) {
    return {DecodingError::Kind::typeMismatch, ctx.path,
            "Expected to decode " + std::string(expected) + " but found " + foundDescription(found) + " instead.",
            {}};
}

DecodingError valueNotFound(const DecodeContext& ctx, std::string_view expected) {
    return {DecodingError::Kind::valueNotFound, ctx.path,
            "Expected " + std::string(expected) + " value but found null instead.", {}};
}

DecodingError keyNotFound(const DecodeContext& ctx, std::string_view key) {
    return {DecodingError::Kind::keyNotFound, ctx.path,
            "No value associated with key \"" + std::string(key) + "\".", std::string(key)};
}

DecodingError dataCorrupted(const DecodeContext& ctx, std::string description) {
    return {DecodingError::Kind::dataCorrupted, ctx.path, std::move(description), {}};
}

std::string indexKey(std::size_t index) { return "Index " + std::to_string(index); }

namespace {

DecodingError doesNotFit(const DecodeContext& ctx, const nlohmann::json& in, std::string_view typeName) {
    return dataCorrupted(ctx, "Parsed JSON number <" + in.dump() + "> does not fit in " + std::string(typeName) + ".");
}

// A float that holds a whole number (1.0, 1e3) counts as that integer; one
// with a fractional part, or not finite, does not.
bool isWholeNumber(double d) { return std::isfinite(d) && std::trunc(d) == d; }

}  // namespace

std::expected<std::int64_t, DecodingError> decodeSigned(const nlohmann::json& in, DecodeContext& ctx,
                                                        std::int64_t min, std::int64_t max,
                                                        std::string_view typeName) {
    switch (in.type()) {
        case nlohmann::json::value_t::number_integer: {
            const auto v = in.get<std::int64_t>();
            if (v < min || v > max) return std::unexpected(doesNotFit(ctx, in, typeName));
            return v;
        }
        case nlohmann::json::value_t::number_unsigned: {
            const auto v = in.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(max)) return std::unexpected(doesNotFit(ctx, in, typeName));
            return static_cast<std::int64_t>(v);
        }
        case nlohmann::json::value_t::number_float: {
            const double d = in.get<double>();
            // 2^63 is exactly representable; every double below it converts.
            if (!isWholeNumber(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
                return std::unexpected(doesNotFit(ctx, in, typeName));
            const auto v = static_cast<std::int64_t>(d);
            if (v < min || v > max) return std::unexpected(doesNotFit(ctx, in, typeName));
            return v;
        }
        default: return std::unexpected(typeMismatch(ctx, typeName, in));
    }
}

std::expected<std::uint64_t, DecodingError> decodeUnsigned(const nlohmann::json& in, DecodeContext& ctx,
                                                           std::uint64_t max, std::string_view typeName) {
    switch (in.type()) {
        case nlohmann::json::value_t::number_integer: {
            const auto v = in.get<std::int64_t>();
            if (v < 0 || static_cast<std::uint64_t>(v) > max) return std::unexpected(doesNotFit(ctx, in, typeName));
            return static_cast<std::uint64_t>(v);
        }
        case nlohmann::json::value_t::number_unsigned: {
            const auto v = in.get<std::uint64_t>();
            if (v > max) return std::unexpected(doesNotFit(ctx, in, typeName));
            return v;
        }
        case nlohmann::json::value_t::number_float: {
            const double d = in.get<double>();
            if (!isWholeNumber(d) || d < 0 || d >= 18446744073709551616.0)
                return std::unexpected(doesNotFit(ctx, in, typeName));
            const auto v = static_cast<std::uint64_t>(d);
            if (v > max) return std::unexpected(doesNotFit(ctx, in, typeName));
            return v;
        }
        default: return std::unexpected(typeMismatch(ctx, typeName, in));
    }
}

// --- Dates -----------------------------------------------------------------

namespace {

using namespace std::chrono;

// 2001-01-01 00:00:00 UTC in seconds since 1970: the platform's reference date.
constexpr std::int64_t kReferenceDateUnix = 978307200;

// A Date counts nanoseconds, from about 1677-09-21 to 2262-04-11; the text
// form runs from 0001 to 9999. A whole second past either end of what a
// Date counts reads as a point in a band at that end of the Date range, one
// nanosecond per second of the text form. Far dates so keep their order
// among themselves (read as the end itself, any two were equal, and an
// allow of 3000 counted as made after a window opened in 9999), come after
// or before every date a Date counts, and write back as they came.
// The bands take the last few minutes at each end of the Date range: a
// second there reads into the band too. 9999-12-31T23:59:59Z is Date::max()
// and 0001-01-01T00:00:00Z Date::min(), as they always were; a fraction of
// a second past the ends is dropped.
constexpr std::int64_t kFirstTextSecond = -62'135'596'800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kLastTextSecond = 253'402'300'799;   // 9999-12-31T23:59:59Z
constexpr std::int64_t kHighFirst = 9'223'371'790;          // 2262-04-11T23:43:10Z, the high band's first second
constexpr std::int64_t kLowLast = -9'223'371'983;           // 1677-09-21T00:13:37Z, the low band's last second
constexpr std::int64_t kNsMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kNsMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighStart = kNsMax - (kLastTextSecond - kHighFirst);  // kHighFirst's nanosecond
constexpr std::int64_t kLowEnd = kNsMin + (kLowLast - kFirstTextSecond);      // kLowLast's nanosecond
// Every Date below kHighFirst lies below the high band, every one above
// kLowLast above the low band.
static_assert(kHighFirst * 1'000'000'000 + 999'999'999 < kHighStart);
static_assert(kLowEnd < (kLowLast + 1) * 1'000'000'000);
static_assert(std::is_same_v<Date::duration::period, std::nano>);

// The Date a second of the text form (with its nanoseconds) reads as.
Date dateOfTextSecond(std::int64_t secs, std::int64_t nanos) {
    if (secs >= kHighFirst) return Date(Date::duration(kHighStart + (std::min(secs, kLastTextSecond) - kHighFirst)));
    if (secs <= kLowLast) return Date(Date::duration(kNsMin + (std::max(secs, kFirstTextSecond) - kFirstTextSecond)));
    return Date(duration_cast<Date::duration>(seconds(secs) + nanoseconds(nanos)));
}

// The second of the text form a Date stands for (a band's point, the far
// second it reads from; any other, its own second).
std::int64_t textSecondOf(Date d) {
    const std::int64_t ns = d.time_since_epoch().count();
    if (ns >= kHighStart) return kHighFirst + (ns - kHighStart);
    if (ns <= kLowEnd) return kFirstTextSecond + (ns - kNsMin);
    return floor<seconds>(d).time_since_epoch().count();
}

bool isInBand(Date d) {
    const std::int64_t ns = d.time_since_epoch().count();
    return ns >= kHighStart || ns <= kLowEnd;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// RFC 3339 internet date-time: yyyy-MM-ddTHH:mm:ss[.f+](Z|±HH:mm). The
// fraction is accepted only when `fraction` is set, and required then.
std::optional<Date> parseInternetDateTime(std::string_view s, bool fraction) {
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (fraction) {
        if (pos >= s.size() || s[pos] != '.') return std::nullopt;
        ++pos;
        const std::size_t start = pos;
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    int offsetSeconds = 0;
    if (s[pos] == 'Z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offsetSeconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::int64_t secs = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                              hour * 3600 + minute * 60 + second - offsetSeconds;
    // Years outside about 1678-2261 read into the bands at the ends (an
    // allow "until 9999" stays an allow for as long as this system can
    // count), so one far date never makes the record around it unreadable.
    return dateOfTextSecond(secs, nanos);
}

std::string formatInternetDateTime(Date d) {
    // A point of a band is written as the far date it reads from: a peer
    // sees a date as far off as the one it sent rather than one in 1677 or
    // 2262, and it reads back as the same point.
    const sys_seconds secs{seconds(textSecondOf(d))};
    const auto dayPoint = floor<days>(secs);
    const year_month_day ymd{dayPoint};
    const hh_mm_ss hms{secs - dayPoint};
    const int year = static_cast<int>(ymd.year());
    if (year >= 0 && year <= 9999) {
        // Every year a Date can hold: the digits put in place, without the
        // formatting machinery (a state save writes thousands of these).
        char out[] = "0000-00-00T00:00:00Z";
        auto two = [&](std::size_t at, unsigned v) {
            out[at] = static_cast<char>('0' + v / 10);
            out[at + 1] = static_cast<char>('0' + v % 10);
        };
        two(0, static_cast<unsigned>(year) / 100);
        two(2, static_cast<unsigned>(year) % 100);
        two(5, static_cast<unsigned>(ymd.month()));
        two(8, static_cast<unsigned>(ymd.day()));
        two(11, static_cast<unsigned>(hms.hours().count()));
        two(14, static_cast<unsigned>(hms.minutes().count()));
        two(17, static_cast<unsigned>(hms.seconds().count()));
        return std::string(out, sizeof out - 1);
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", year,
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

}  // namespace

void encodeDate(nlohmann::json& out, Date value, EncodeContext& ctx) {
    switch (ctx.dates) {
        case DateForm::iso8601OptionalFraction:
        case DateForm::iso8601: out = formatInternetDateTime(value); return;
        case DateForm::referenceSeconds:
            // A far date as far off in seconds as it is in the text form.
            out = isInBand(value) ? static_cast<double>(textSecondOf(value) - kReferenceDateUnix)
                                  : toUnixSeconds(value) - static_cast<double>(kReferenceDateUnix);
            return;
    }
}

Decoded<Date> decodeDate(const nlohmann::json& in, DecodeContext& ctx) {
    switch (ctx.dates) {
        case DateForm::iso8601OptionalFraction: {
            if (!in.is_string()) return std::unexpected(typeMismatch(ctx, "String", in));
            const auto& text = in.get_ref<const std::string&>();
            if (auto d = parseInternetDateTime(text, true)) return *d;
            if (auto d = parseInternetDateTime(text, false)) return *d;
            return std::unexpected(dataCorrupted(ctx, "Expected ISO8601 date string, got " + text));
        }
        case DateForm::iso8601: {
            if (!in.is_string()) return std::unexpected(typeMismatch(ctx, "String", in));
            if (auto d = parseInternetDateTime(in.get_ref<const std::string&>(), false)) return *d;
            return std::unexpected(dataCorrupted(ctx, "Expected date string to be ISO8601-formatted."));
        }
        case DateForm::referenceSeconds: {
            if (!in.is_number()) return std::unexpected(typeMismatch(ctx, "Double", in));
            const double unix = in.get<double>() + static_cast<double>(kReferenceDateUnix);
            // Past what a Date counts: into the bands, as the text form reads.
            if (unix >= static_cast<double>(kLastTextSecond)) return Date::max();
            if (unix <= static_cast<double>(kFirstTextSecond)) return Date::min();
            if (unix >= static_cast<double>(kHighFirst) || unix < static_cast<double>(kLowLast + 1))
                return dateOfTextSecond(static_cast<std::int64_t>(std::floor(unix)), 0);
            return fromUnixSeconds(unix);
        }
    }
    return std::unexpected(dataCorrupted(ctx, "unknown date form"));
}

}  // namespace coding

std::optional<Date> parseISO8601(std::string_view text, bool allowFraction) {
    if (allowFraction) {
        if (auto d = coding::parseInternetDateTime(text, true)) return d;
    }
    return coding::parseInternetDateTime(text, false);
}

std::string formatISO8601(Date d) { return coding::formatInternetDateTime(d); }

}  // namespace mirelane
