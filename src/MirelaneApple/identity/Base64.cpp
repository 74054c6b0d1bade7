#include "MirelaneApple/identity/Base64.h"

#include <sodium.h>

#include "MirelaneApple/identity/CryptoPrimitives.h"

namespace mirelane::base64 {

namespace {
std::string encodeVariant(const std::uint8_t* data, std::size_t size, int variant) {
    crypto::ensureInitialised();
    const std::size_t cap = sodium_base64_ENCODED_LEN(size, variant);
    std::string out(cap, '\0');
    sodium_bin2base64(out.data(), cap, data, size, variant);
    out.resize(cap - 1);  // the terminating NUL the length includes
    return out;
}
}  // namespace

std::string encode(std::span<const std::uint8_t> data) {
    return encodeVariant(data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
}

std::string encode(std::string_view data) {
    return encodeVariant(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                         sodium_base64_VARIANT_ORIGINAL);
}

std::optional<Bytes> decode(std::string_view text) {
    crypto::ensureInitialised();
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // No characters to ignore and no end pointer: the whole text must decode.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::string encodeUrl(std::span<const std::uint8_t> data) {
    return encodeVariant(data.data(), data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string encodeUrl(std::string_view data) {
    return encodeVariant(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                         sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<Bytes> decodeUrl(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    return decode(standard);
}

}  // namespace mirelane::base64
