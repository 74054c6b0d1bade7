#include "MirelaneSharedNativeSMP/SMPWire.h"

#include "MirelaneApple/identity/CryptoPrimitives.h"

namespace mirelane::SMPWire {

namespace {

// Bytes left from position; a position outside the data leaves none.
std::size_t remaining(ByteView data, std::int64_t position) {
    if (position < 0 || static_cast<std::uint64_t>(position) >= data.size()) return 0;
    return data.size() - static_cast<std::size_t>(position);
}

Bytes copyAt(ByteView data, std::int64_t position, std::size_t count) {
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(position);
    return Bytes(first, first + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

WireResult<Bytes> shortString(ByteView bytes) {
    if (bytes.size() > 0xFF) return std::unexpected(WireError::stringTooLong(static_cast<std::int64_t>(bytes.size())));
    Bytes out;
    out.reserve(1 + bytes.size());
    out.push_back(static_cast<std::uint8_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

WireResult<Bytes> largeString(ByteView bytes) {
    if (bytes.size() > 0xFFFF) return std::unexpected(WireError::stringTooLong(static_cast<std::int64_t>(bytes.size())));
    Bytes out = encodeUInt16(static_cast<std::uint16_t>(bytes.size()));
    out.reserve(2 + bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

Bytes encodeUInt16(std::uint16_t value) {
    return Bytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

WireResult<Bytes> encodeCorrId(const std::optional<ByteView>& corrId) {
    if (!corrId) return Bytes{0x00};
    if (corrId->size() != corrIdSize) return std::unexpected(WireError::invalidLength(corrId->size()));
    Bytes out;
    out.reserve(1 + corrIdSize);
    out.push_back(static_cast<std::uint8_t>(corrIdSize));
    out.insert(out.end(), corrId->begin(), corrId->end());
    return out;
}

Bytes newCorrId() {
    return crypto::randomBytes(corrIdSize);
}

WireResult<Bytes> padBlock(ByteView content, std::int64_t blockSize) {
    const auto length = static_cast<std::int64_t>(content.size());
    // The length field holds at most 65535, whatever the block size.
    if (length > 0xFFFF || length + 2 > blockSize) return std::unexpected(WireError::blockTooLarge(length));
    Bytes out;
    out.reserve(static_cast<std::size_t>(blockSize));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.insert(out.end(), content.begin(), content.end());
    out.resize(static_cast<std::size_t>(blockSize), '#');
    return out;
}

WireResult<std::uint8_t> readUInt8(ByteView data, std::int64_t& position) {
    if (remaining(data, position) < 1) return std::unexpected(WireError::truncated());
    return data[static_cast<std::size_t>(position++)];
}

WireResult<std::uint16_t> readUInt16(ByteView data, std::int64_t& position) {
    if (remaining(data, position) < 2) return std::unexpected(WireError::truncated());
    const auto at = static_cast<std::size_t>(position);
    position += 2;
    return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

WireResult<Bytes> readShortString(ByteView data, std::int64_t& position) {
    auto length = readUInt8(data, position);
    if (!length) return std::unexpected(length.error());
    if (remaining(data, position) < *length) return std::unexpected(WireError::truncated());
    Bytes out = copyAt(data, position, *length);
    position += *length;
    return out;
}

WireResult<Bytes> readLargeString(ByteView data, std::int64_t& position) {
    auto length = readUInt16(data, position);
    if (!length) return std::unexpected(length.error());
    if (remaining(data, position) < *length) return std::unexpected(WireError::truncated());
    Bytes out = copyAt(data, position, *length);
    position += *length;
    return out;
}

WireResult<std::optional<Bytes>> readCorrId(ByteView data, std::int64_t& position) {
    auto tag = readUInt8(data, position);
    if (!tag) return std::unexpected(tag.error());
    if (*tag == 0) return std::optional<Bytes>{};
    if (*tag != corrIdSize) return std::unexpected(WireError::invalidCorrIdTag(*tag));
    if (remaining(data, position) < corrIdSize) return std::unexpected(WireError::truncated());
    Bytes out = copyAt(data, position, corrIdSize);
    position += corrIdSize;
    return std::optional<Bytes>(std::move(out));
}

WireResult<Bytes> unpadBlock(Bytes&& block) {
    std::int64_t position = 0;
    auto length = readUInt16(block, position);
    if (!length) return std::unexpected(length.error());
    if (remaining(block, position) < *length) return std::unexpected(WireError::truncated());
    block.erase(block.begin(), block.begin() + position);
    block.resize(*length);
    return std::move(block);
}

WireResult<Bytes> unpadBlock(ByteView block) {
    std::int64_t position = 0;
    auto length = readUInt16(block, position);
    if (!length) return std::unexpected(length.error());
    if (remaining(block, position) < *length) return std::unexpected(WireError::truncated());
    return copyAt(block, position, *length);
}

}  // namespace mirelane::SMPWire
