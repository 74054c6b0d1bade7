#include "MirelaneSharedCore/UTF8.h"

#include <cstdint>

#include <unicode/utf8.h>

namespace mirelane {

bool isValidUTF8(std::string_view bytes) {
    // ICU walks lengths as int32_t; anything longer is refused rather than
    // checked in part.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace mirelane
