#include "MirelaneSharedNativeSMP/SMPWire.h"

#include <gtest/gtest.h>

#include <functional>

namespace mirelane {
namespace {

using SMPWire::Bytes;

Bytes repeat(std::size_t count, std::uint8_t value = 0x41) { return Bytes(count, value); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(SMPWire, StringEncodingsAtTheirLimits) {
    struct Case {
        const char* name;
        std::function<SMPWire::WireResult<Bytes>(const Bytes&)> encode;
        std::size_t length;
        std::optional<Bytes> prefix;  // absent: stringTooLong(length)
    };
    const Case cases[] = {
        {"short 0", SMPWire::shortString, 0, Bytes{0x00}},
        {"short 255", SMPWire::shortString, 255, Bytes{0xFF}},
        {"short 256", SMPWire::shortString, 256, std::nullopt},
        {"large 0", SMPWire::largeString, 0, Bytes{0x00, 0x00}},
        {"large 65535", SMPWire::largeString, 65535, Bytes{0xFF, 0xFF}},
        {"large 65536", SMPWire::largeString, 65536, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = repeat(c.length);
        auto encoded = c.encode(input);
        if (!c.prefix) {
            ASSERT_FALSE(encoded);
            EXPECT_EQ(encoded.error(), WireError::stringTooLong(static_cast<std::int64_t>(c.length)));
            continue;
        }
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, concat({*c.prefix, input}));
    }
}

TEST(SMPWire, UInt16IsBigEndian) {
    EXPECT_EQ(SMPWire::encodeUInt16(8), (Bytes{0x00, 0x08}));
    EXPECT_EQ(SMPWire::encodeUInt16(0x1234), (Bytes{0x12, 0x34}));
    EXPECT_EQ(SMPWire::encodeUInt16(0xFFFF), (Bytes{0xFF, 0xFF}));
}

TEST(SMPWire, CorrelationIdEncoding) {
    EXPECT_EQ(*SMPWire::encodeCorrId(std::nullopt), Bytes{0x00});
    const Bytes id = repeat(24, 0x07);
    EXPECT_EQ(*SMPWire::encodeCorrId(SMPWire::ByteView(id)), concat({Bytes{0x18}, id}));
    struct Case {
        std::size_t length;
        std::int64_t reported;
    };
    for (const Case c : {Case{0, 0}, Case{23, 23}, Case{25, 25}, Case{70000, 65535}}) {
        const Bytes wrong = repeat(c.length);
        auto encoded = SMPWire::encodeCorrId(SMPWire::ByteView(wrong));
        ASSERT_FALSE(encoded) << c.length;
        EXPECT_EQ(encoded.error(), WireError::invalidLength(c.length));
        EXPECT_EQ(encoded.error().value, c.reported);
    }
}

TEST(SMPWire, NewCorrIdsAreFreshAndRoundTrip) {
    const Bytes a = SMPWire::newCorrId();
    const Bytes b = SMPWire::newCorrId();
    ASSERT_EQ(a.size(), 24u);
    EXPECT_NE(a, b);
    const Bytes encoded = *SMPWire::encodeCorrId(SMPWire::ByteView(a));
    std::int64_t position = 0;
    auto read = SMPWire::readCorrId(encoded, position);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, a);
    EXPECT_EQ(position, 25);
}

// Every reader, on inputs that fail and succeed, with the exact position after.
TEST(SMPWire, ReadersLeaveThePositionWhereTheySay) {
    using Reader = std::function<std::optional<WireError>(SMPWire::ByteView, std::int64_t&)>;
    auto wrap = [](auto read) -> Reader {
        return [read](SMPWire::ByteView data, std::int64_t& position) -> std::optional<WireError> {
            auto result = read(data, position);
            if (result) return std::nullopt;
            return result.error();
        };
    };
    const Reader u8 = wrap(SMPWire::readUInt8);
    const Reader u16 = wrap(SMPWire::readUInt16);
    const Reader shortStr = wrap(SMPWire::readShortString);
    const Reader largeStr = wrap(SMPWire::readLargeString);
    const Reader corrId = wrap(SMPWire::readCorrId);
    const auto truncated = WireError::truncated();
    struct Case {
        const char* name;
        Reader read;
        Bytes data;
        std::int64_t start;
        std::optional<WireError> error;
        std::int64_t after;
    };
    const Case cases[] = {
        {"u8 ok", u8, {0x01, 0x02}, 1, std::nullopt, 2},
        {"u8 at end", u8, {0x01}, 1, truncated, 1},
        {"u8 empty", u8, {}, 0, truncated, 0},
        {"u8 negative position", u8, {0x01}, -1, truncated, -1},
        {"u16 ok", u16, {0x12, 0x34}, 0, std::nullopt, 2},
        {"u16 one byte left", u16, {0x12, 0x34}, 1, truncated, 1},
        {"u16 at end", u16, {0x12, 0x34}, 2, truncated, 2},
        {"short ok", shortStr, {0x02, 0x41, 0x42, 0x43}, 0, std::nullopt, 3},
        {"short empty string", shortStr, {0x00}, 0, std::nullopt, 1},
        {"short no length", shortStr, {0x41}, 1, truncated, 1},
        {"short 5 of 3", shortStr, {0x05, 0x41, 0x42, 0x43}, 0, truncated, 1},
        {"large ok", largeStr, {0x00, 0x01, 0x41}, 0, std::nullopt, 3},
        {"large one length byte", largeStr, {0x00}, 0, truncated, 0},
        {"large at end", largeStr, {0x00, 0x00}, 2, truncated, 2},
        {"large short body", largeStr, {0x00, 0x04, 0x41}, 0, truncated, 2},
        {"corr absent", corrId, {0x00, 0x99}, 0, std::nullopt, 1},
        {"corr present", corrId, concat({{0x18}, repeat(24)}), 0, std::nullopt, 25},
        {"corr 23 bytes", corrId, concat({{0x18}, repeat(23)}), 0, truncated, 1},
        {"corr bad tag", corrId, {0x01, 0x00}, 0, WireError::invalidCorrIdTag(1), 1},
        {"corr at end", corrId, {0x00}, 1, truncated, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t position = c.start;
        EXPECT_EQ(c.read(c.data, position), c.error);
        EXPECT_EQ(position, c.after);
    }
}

TEST(SMPWire, ReadersReturnTheValues) {
    const Bytes data{0x07, 0x12, 0x34, 0x02, 0x41, 0x42, 0x00, 0x01, 0x43};
    std::int64_t position = 0;
    EXPECT_EQ(*SMPWire::readUInt8(data, position), 0x07);
    EXPECT_EQ(*SMPWire::readUInt16(data, position), 0x1234);
    EXPECT_EQ(*SMPWire::readShortString(data, position), (Bytes{0x41, 0x42}));
    EXPECT_EQ(*SMPWire::readLargeString(data, position), Bytes{0x43});
    EXPECT_EQ(position, static_cast<std::int64_t>(data.size()));
    // Positions count from the start of the view, also inside a larger buffer.
    std::int64_t inView = 0;
    EXPECT_EQ(*SMPWire::readUInt16(SMPWire::ByteView(data).subspan(1), inView), 0x1234);
}

TEST(SMPWire, PadBlockFillsWithOneRunOfHashes) {
    const Bytes content = repeat(35, 0x55);
    auto block = SMPWire::padBlock(content, 16384);
    ASSERT_TRUE(block);
    ASSERT_EQ(block->size(), 16384u);
    EXPECT_EQ((*block)[0], 0x00);
    EXPECT_EQ((*block)[1], 0x23);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), block->begin() + 2));
    EXPECT_EQ(std::count(block->begin() + 37, block->end(), '#'), 16347);

    auto full = SMPWire::padBlock(repeat(16382), 16384);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 16384u);
    EXPECT_EQ((*full)[0], 0x3F);
    EXPECT_EQ((*full)[1], 0xFE);
    EXPECT_EQ(full->back(), 0x41);

    struct Refused {
        std::size_t length;
        std::int64_t blockSize;
    };
    for (const Refused r : {Refused{16383, 16384}, Refused{0, 1}, Refused{65536, 200000}}) {
        auto refused = SMPWire::padBlock(repeat(r.length), r.blockSize);
        ASSERT_FALSE(refused) << r.length;
        EXPECT_EQ(refused.error(), WireError::blockTooLarge(static_cast<std::int64_t>(r.length)));
    }
    // The largest content the length field can carry still pads in a large block.
    auto largest = SMPWire::padBlock(repeat(65535), 70000);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 70000u);
}

TEST(SMPWire, UnpadBlockReadsOnlyTheLengthField) {
    struct Case {
        const char* name;
        Bytes block;
        std::optional<Bytes> content;  // absent: truncated
    };
    const Case cases[] = {
        {"empty content", {0x00, 0x00}, Bytes{}},
        {"single byte", {0x00}, std::nullopt},
        {"no bytes", {}, std::nullopt},
        {"5 of 3", {0x00, 0x05, 0x41, 0x42, 0x43}, std::nullopt},
        {"trailing anything", {0x00, 0x02, 0x41, 0x42, 0x00, 0xFF, 0x23}, Bytes{0x41, 0x42}},
        {"exact", {0x00, 0x02, 0x41, 0x42}, Bytes{0x41, 0x42}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // From a view, and in place in a block of one's own.
        for (auto content : {SMPWire::unpadBlock(SMPWire::ByteView(c.block)), SMPWire::unpadBlock(Bytes(c.block))}) {
            if (!c.content) {
                ASSERT_FALSE(content);
                EXPECT_EQ(content.error(), WireError::truncated());
            } else {
                ASSERT_TRUE(content);
                EXPECT_EQ(*content, *c.content);
            }
        }
    }
    const Bytes original = repeat(1000, 0x33);
    EXPECT_EQ(*SMPWire::unpadBlock(SMPWire::ByteView(*SMPWire::padBlock(original, 16384))), original);
    EXPECT_EQ(*SMPWire::unpadBlock(*SMPWire::padBlock(original, 16384)), original);
}

TEST(SMPWire, ErrorsDescribeThemselves) {
    EXPECT_EQ(WireError::stringTooLong(256).description(), "stringTooLong(256)");
    EXPECT_EQ(WireError::truncated().description(), "truncated");
    EXPECT_EQ(describe(SmpError(TransportError::receive("concurrent takes"))), "receive(concurrent takes)");
    EXPECT_EQ(describe(SmpError(TransportError::closed())), "closed");
}

}  // namespace
}  // namespace mirelane
