#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "MirelaneApple/identity/CryptoPrimitives.h"

namespace mirelane {

// Short, stable, human-readable names for keys and identifiers: two
// adjectives and a noun, capitalised and joined by "-" ("Inspiring-Trusting-
// Lobster"). The parent's phone derives the same handles from the same input.
struct MLHandle {
    // The version of the scheme; also the end of the HKDF info text.
    static constexpr std::string_view version = "v2";
    static constexpr std::string_view info = "mirelane-handle-v2";

    // The handle of any bytes (normally a 32-byte public key); an empty input
    // has a handle too.
    static std::string derive(crypto::ByteView input);
    // The handle of a parent's key given as strict standard base64; nothing
    // when the text is not valid base64.
    static std::optional<std::string> parent(std::string_view pubkeyBase64);
    // The handle of a family identifier's text exactly as passed (case and
    // hyphens matter; it is not parsed as a UUID).
    static std::string family(std::string_view uuid);

    static std::span<const std::string_view> adjectives();
    static std::span<const std::string_view> nouns();
};

}  // namespace mirelane
