#pragma once

#include <cstdint>
#include <string>

namespace mirelane {

// An error as a platform framework reports it: its domain
// ("NEFilterErrorDomain", "OSSystemExtensionErrorDomain", ...), the code in
// that domain and the localized description.
struct PlatformError {
    std::string domain;
    std::int64_t code = 0;
    std::string text;

    bool operator==(const PlatformError&) const = default;
};

}  // namespace mirelane
