#include "MirelaneApple/wire/StrictBase64.h"

#include <sodium.h>

namespace mirelane {

std::optional<std::string> strictBase64Decode(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Nothing is ignored, so white space makes the text invalid; the whole text
    // must be consumed.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace mirelane
