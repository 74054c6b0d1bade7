#include "MirelaneSharedNativeSMP/SMPReceiveHandler.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace mirelane {
namespace {

using Bytes = SMPReceiveHandler::Bytes;

Bytes bytes(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

// Waits until a take is parked in the handler: a second take then meets it.
void waitForWaiter(SMPReceiveHandler& handler) {
    for (int i = 0; i < 5000; ++i) {
        if (handler.hasWaiter()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "no take started waiting";
}

TEST(SMPReceiveHandler, ServesBufferedBytesInOrder) {
    SMPReceiveHandler handler;
    handler.onRead(bytes(3, 1));
    handler.onRead(bytes(3, 2));
    EXPECT_EQ(*handler.take(0), Bytes{});
    EXPECT_EQ(*handler.take(4), (Bytes{1, 1, 1, 2}));
    EXPECT_EQ(handler.pendingCount(), 2u);
    EXPECT_EQ(*handler.take(2), (Bytes{2, 2}));
}

TEST(SMPReceiveHandler, LargeStreamsSurviveCompaction) {
    SMPReceiveHandler handler;
    Bytes sent;
    for (int chunk = 0; chunk < 40; ++chunk) {
        Bytes part(5000);
        for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<std::uint8_t>(chunk * 7 + i);
        handler.onRead(part);
        sent.insert(sent.end(), part.begin(), part.end());
    }
    Bytes received;
    while (received.size() < sent.size()) {
        auto piece = handler.take(std::min<std::int64_t>(3333, static_cast<std::int64_t>(sent.size() - received.size())));
        ASSERT_TRUE(piece);
        received.insert(received.end(), piece->begin(), piece->end());
    }
    EXPECT_EQ(received, sent);
}

// The connection reads into buffers the handler hands out (emptied chunks
// again, not cleared): large reads are kept as they are, small ones added to
// the last chunk, and no byte of an earlier use of a buffer ever shows.
TEST(SMPReceiveHandler, ReadsIntoItsOwnBuffersServeTheBytesReadAndNothingElse) {
    SMPReceiveHandler handler;
    const std::vector<std::size_t> sizes{SMPReceiveHandler::readSize, 1, SMPReceiveHandler::readSize - 1, 700,
                                         SMPReceiveHandler::readSize / 2, 3, SMPReceiveHandler::readSize};
    Bytes sent, received;
    std::uint8_t next = 1;
    for (int round = 0; round < 6; ++round) {
        for (const std::size_t size : sizes) {
            Bytes buffer = handler.readBuffer();
            ASSERT_EQ(buffer.size(), SMPReceiveHandler::readSize);
            for (std::size_t i = 0; i < size; ++i) buffer[i] = next++;
            sent.insert(sent.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
            ASSERT_TRUE(handler.onRead(std::move(buffer), size));
        }
        // Most of it taken, so that its chunks come back as buffers.
        auto piece = handler.take(static_cast<std::int64_t>(handler.pendingCount() - 5));
        ASSERT_TRUE(piece);
        received.insert(received.end(), piece->begin(), piece->end());
    }
    auto rest = handler.take(static_cast<std::int64_t>(handler.pendingCount()));
    ASSERT_TRUE(rest);
    received.insert(received.end(), rest->begin(), rest->end());
    EXPECT_EQ(received, sent);
}

TEST(SMPReceiveHandler, SecondTakeIsRefusedAndTheFirstIsServed) {
    SMPReceiveHandler handler;
    auto first = std::async(std::launch::async, [&] { return handler.take(4); });
    waitForWaiter(handler);
    auto second = handler.take(1);
    ASSERT_FALSE(second);
    EXPECT_EQ(std::get<TransportError>(second.error()), TransportError::receive("concurrent takes"));
    handler.onRead(bytes(2, 9));
    handler.onRead(bytes(3, 8));
    auto served = first.get();
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, (Bytes{9, 9, 8, 8}));
    EXPECT_EQ(*handler.take(1), Bytes{8});
}

TEST(SMPReceiveHandler, EndOfStreamStillServesWholeBuffers) {
    SMPReceiveHandler handler;
    handler.onRead(bytes(10, 5));
    handler.onInactive();
    EXPECT_EQ(*handler.take(4), bytes(4, 5));
    EXPECT_EQ(*handler.take(4), bytes(4, 5));
    auto rest = handler.take(4);  // only 2 left
    ASSERT_FALSE(rest);
    EXPECT_EQ(std::get<TransportError>(rest.error()), TransportError::closed());
    // A later error replaces the end of stream, and nothing is served any more.
    handler.onError(IoError{"system", 104, "Connection reset by peer"});
    EXPECT_EQ(std::get<IoError>(handler.take(1).error()).code, 104);
}

TEST(SMPReceiveHandler, ErrorsFailTakesAtOnceWithBytesBuffered) {
    SMPReceiveHandler handler;
    handler.onRead(bytes(10, 5));
    handler.onError(TransportError::tlsHandshakeFailed("alert"));
    auto taken = handler.take(1);
    ASSERT_FALSE(taken);
    EXPECT_EQ(std::get<TransportError>(taken.error()), TransportError::tlsHandshakeFailed("alert"));
    handler.onInactive();  // an end of stream after an error changes nothing
    EXPECT_EQ(std::get<TransportError>(handler.take(1).error()).kind, TransportError::Kind::tlsHandshakeFailed);
}

TEST(SMPReceiveHandler, WaitingTakeEndsWithTheConnection) {
    for (bool endOfStream : {true, false}) {
        SMPReceiveHandler handler;
        auto waiting = std::async(std::launch::async, [&] { return handler.take(4); });
        waitForWaiter(handler);
        handler.onRead(bytes(1, 1));
        if (endOfStream) {
            handler.onInactive();
        } else {
            handler.onError(TransportError::closed());
        }
        auto result = waiting.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(std::get<TransportError>(result.error()), TransportError::closed());
    }
}

TEST(SMPReceiveHandler, DeadlineWithdrawsTheTake) {
    SMPReceiveHandler handler;
    auto timedOut = handler.take(4, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(std::get<TransportError>(timedOut.error()), TransportError::handshakeTimeout());
    // No stale waiter: the bytes wait for the next take.
    handler.onRead(bytes(4, 3));
    EXPECT_EQ(*handler.take(4), bytes(4, 3));
}

// A padded block's content, whether it was buffered before the take, arrives
// whole (with the next block's start) while the take waits, or arrives in
// pieces; a length that does not fit fails that block and leaves the next.
TEST(SMPReceiveHandler, BlocksAreServedAsTheirContent) {
    constexpr std::size_t kBlock = 16;
    const auto padded = [&](const Bytes& content) {
        Bytes block{static_cast<std::uint8_t>(content.size() >> 8), static_cast<std::uint8_t>(content.size())};
        block.insert(block.end(), content.begin(), content.end());
        block.resize(kBlock, '#');
        return block;
    };
    const auto joined = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* how;
        bool waitFirst;
        std::vector<std::size_t> pieces;  // the stream's chunk sizes
    };
    const std::vector<Case> cases{{"buffered", false, {2 * kBlock}},
                                  {"whole, with more", true, {kBlock + 5, kBlock - 5}},
                                  {"in pieces", true, {3, 10, 3, 2 * kBlock - 16}},
                                  {"exactly", true, {kBlock, kBlock}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        SMPReceiveHandler handler;
        const Bytes stream = joined(padded({1, 2, 3}), padded({}));
        std::future<SmpResult<Bytes>> first;
        if (c.waitFirst) {
            first = std::async(std::launch::async, [&] { return handler.takeBlock(kBlock); });
            waitForWaiter(handler);
        }
        std::size_t at = 0;
        for (const auto size : c.pieces) {
            handler.onRead(std::span(stream).subspan(at, size));
            at += size;
        }
        const auto content = c.waitFirst ? first.get() : handler.takeBlock(kBlock);
        ASSERT_TRUE(content);
        EXPECT_EQ(*content, (Bytes{1, 2, 3}));
        EXPECT_EQ(*handler.takeBlock(kBlock), Bytes{});
        EXPECT_EQ(handler.pendingCount(), 0u);
    }
    SMPReceiveHandler handler;
    Bytes liar = padded({7});
    liar[1] = static_cast<std::uint8_t>(kBlock);  // longer than the block holds
    handler.onRead(joined(liar, padded({8})));
    const auto refused = handler.takeBlock(kBlock);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<WireError>(refused.error()));
    EXPECT_EQ(*handler.takeBlock(kBlock), Bytes{8});
}

// Near its bound the handler asks the connection to stop reading, and lets it
// go on once takes have made room for the next read: a relay faster than the
// reader is held back, never cut off, and never buffered past the bound.
TEST(SMPReceiveHandler, ReadingPausesAtTheBoundAndResumesOnceTakesMakeRoom) {
    constexpr std::size_t kRead = 64 * 1024;
    SMPReceiveHandler handler;
    int resumed = 0;
    const auto resume = [&] { ++resumed; };
    EXPECT_FALSE(handler.pauseWhileFull(kRead, resume)) << "an empty buffer has room";
    while (handler.pendingCount() + kRead <= SMPReceiveHandler::maxBuffered) {
        ASSERT_TRUE(handler.onRead(bytes(16 * 1024, 7)));
        if (handler.pauseWhileFull(kRead, resume)) break;
    }
    EXPECT_TRUE(handler.pauseWhileFull(kRead, resume));
    EXPECT_LE(handler.pendingCount(), SMPReceiveHandler::maxBuffered);
    EXPECT_GT(handler.pendingCount() + kRead, SMPReceiveHandler::maxBuffered);

    // Reading goes on once half the bound is free, not at every take that
    // makes room for one read (each resume wakes the event loop).
    ASSERT_TRUE(handler.take(static_cast<std::int64_t>(kRead)));
    EXPECT_EQ(resumed, 0);
    const std::size_t half = SMPReceiveHandler::maxBuffered / 2;
    ASSERT_TRUE(handler.take(static_cast<std::int64_t>(handler.pendingCount() - half - 1)));
    EXPECT_EQ(resumed, 0);
    ASSERT_TRUE(handler.take(1));
    EXPECT_EQ(resumed, 1) << "half the bound free: reading goes on";
    ASSERT_TRUE(handler.take(16 * 1024));
    EXPECT_EQ(resumed, 1) << "resumed once per pause";

    // A connection that fails while paused is not resumed.
    while (!handler.pauseWhileFull(kRead, resume)) ASSERT_TRUE(handler.onRead(bytes(16 * 1024, 7)));
    handler.onError(TransportError::closed());
    EXPECT_FALSE(handler.take(16 * 1024));
    EXPECT_EQ(resumed, 1);
}

}  // namespace
}  // namespace mirelane
