#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace mirelane {

// The server name a TLS ClientHello asks for: the first host name of its
// server_name extension, as UTF-8 text, unchanged. None when the bytes are
// no complete ClientHello, carry no server_name extension, or hold a name
// that is not UTF-8. Only these bytes are examined: a ClientHello split over
// two deliveries gives none. The bytes are read only through bounds-checked
// views.
std::optional<std::string> extractServerName(std::span<const std::uint8_t> bytes);

}  // namespace mirelane
