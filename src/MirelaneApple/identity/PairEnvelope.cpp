#include "MirelaneApple/identity/PairEnvelope.h"

#include <array>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"

namespace mirelane {

namespace {

// White space and line breaks, as Unicode defines them, encoded in UTF-8.
constexpr std::array<std::string_view, 25> kBlanks = {
    " ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
    "\u3000",
};

std::string_view trimmed(std::string_view s) {
    for (bool changed = true; changed && !s.empty();) {
        changed = false;
        for (auto b : kBlanks) {
            if (s.starts_with(b)) {
                s.remove_prefix(b.size());
                changed = true;
            }
            if (s.ends_with(b)) {
                s.remove_suffix(b.size());
                changed = true;
            }
        }
    }
    return s;
}

std::optional<std::string> nonEmpty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

}  // namespace

PairEnvelope PairEnvelope::make(std::string jwt, std::optional<std::string> deviceName,
                                std::optional<std::string> kidName) {
    return PairEnvelope{std::move(jwt), nonEmpty(std::move(deviceName)), nonEmpty(std::move(kidName))};
}

std::string PairEnvelope::encode() const {
    if (!n && !k) return t;
    auto json = plainJSONEncoder().encode(*this);
    if (!json) return t;
    // The phone's scanner expects the platform encoder's form, which escapes
    // "/"; a "/" can only occur inside a JSON string, so this is exact.
    std::string out;
    out.reserve(json->size() + 8);
    for (char c : *json) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::optional<PairEnvelope> PairEnvelope::decode(std::string_view text) {
    const std::string_view s = trimmed(text);
    if (auto env = plainJSONDecoder().decode<PairEnvelope>(s)) return std::move(*env);
    std::size_t pieces = 0;
    for (std::size_t start = 0; start <= s.size();) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) dot = s.size();
        if (dot > start) ++pieces;
        start = dot + 1;
    }
    if (pieces != 3) return std::nullopt;
    return PairEnvelope{std::string(s), std::nullopt, std::nullopt};
}

}  // namespace mirelane

MIRELANE_RECORD_CODING(PairEnvelope,
                       field("t", &PairEnvelope::t),
                       optionalField("n", &PairEnvelope::n),
                       optionalField("k", &PairEnvelope::k));
