#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "MirelaneSharedNativeSMP/SMPErrors.h"

// The byte forms of the queue-relay protocol: length-prefixed strings,
// big-endian 16-bit numbers, correlation ids and fixed-size padded blocks.
// Pure functions; only newCorrId draws random bytes.
namespace mirelane::SMPWire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
template <typename T>
using WireResult = std::expected<T, WireError>;

inline constexpr std::size_t corrIdSize = 24;

// --- Encoders: a failure produces nothing ---

// One length byte, then the bytes (at most 255).
WireResult<Bytes> shortString(ByteView bytes);
// Two big-endian length bytes, then the bytes (at most 65535).
WireResult<Bytes> largeString(ByteView bytes);
// High byte first.
Bytes encodeUInt16(std::uint16_t value);
// Absent: 0x00. Present: 0x18 and the 24 bytes; any other length, empty
// included, is invalidLength.
WireResult<Bytes> encodeCorrId(const std::optional<ByteView>& corrId);
// 24 bytes from the secure random generator (which cannot fail).
Bytes newCorrId();
// L as two big-endian bytes, the content, then '#' up to blockSize. Content
// whose length L + 2 exceeds blockSize, or exceeds 65535, is blockTooLarge(L).
WireResult<Bytes> padBlock(ByteView content, std::int64_t blockSize);

// --- Readers: on success the position moves past what was read; after a
// failure it stands exactly where each reader says ---

// Position unchanged on failure.
WireResult<std::uint8_t> readUInt8(ByteView data, std::int64_t& position);
// Position unchanged on failure.
WireResult<std::uint16_t> readUInt16(ByteView data, std::int64_t& position);
// No length byte: unchanged; too few bytes after it: past the length byte.
WireResult<Bytes> readShortString(ByteView data, std::int64_t& position);
// No length bytes: unchanged; too few bytes after them: past the length bytes.
WireResult<Bytes> readLargeString(ByteView data, std::int64_t& position);
// Tag 0: absent. Tag 24: the 24 bytes after it. No tag byte: unchanged; a
// short id or an unknown tag: past the tag.
WireResult<std::optional<Bytes>> readCorrId(ByteView data, std::int64_t& position);
// The L content bytes after the two length bytes at the start; what follows
// them is not examined.
WireResult<Bytes> unpadBlock(ByteView block);
// The same, the content moved to the front of the block itself (no second
// buffer): for blocks the caller owns and needs no more.
WireResult<Bytes> unpadBlock(Bytes&& block);

}  // namespace mirelane::SMPWire
