#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// The text of the pairing QR code: the pairing token, optionally with the
// Mac's device name and the child's name. JSON keys "t", "n", "k"; absent
// names are left out, and without names the code holds the bare token.
struct PairEnvelope {
    std::string t;
    std::optional<std::string> n;
    std::optional<std::string> k;

    // An empty device name or child's name is stored as absent.
    static PairEnvelope make(std::string jwt, std::optional<std::string> deviceName,
                             std::optional<std::string> kidName);

    const std::string& jwt() const { return t; }
    const std::optional<std::string>& deviceName() const { return n; }
    const std::optional<std::string>& kidName() const { return k; }

    // The QR text: the bare token without names, else compact JSON (with "/"
    // written as "\/"); the bare token if encoding fails.
    std::string encode() const;
    // The envelope from scanned text: JSON with "t" (names kept as decoded,
    // even empty), else a text of exactly three non-empty dot-separated
    // pieces taken as a bare token, else nothing. Does not verify the token.
    static std::optional<PairEnvelope> decode(std::string_view text);

    bool operator==(const PairEnvelope&) const = default;
};
MIRELANE_DECLARE_CODABLE(PairEnvelope);

}  // namespace mirelane
