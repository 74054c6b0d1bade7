#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "MirelaneSharedNativeSMP/SMPErrors.h"

namespace mirelane {

// The last stage of a relay connection's inbound path: buffers every byte the
// connection delivers and serves at most one waiting take. The callbacks run
// on the connection's event-loop thread, take on the caller's.
class SMPReceiveHandler {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Clock = std::chrono::steady_clock;

    // The most bytes held for takes. The connection stops reading before a
    // read could pass it (see pauseWhileFull), so a relay that sends faster
    // than the blocks are taken is held back by TCP rather than buffered
    // without end; a chunk that would pass it anyway fails the connection.
    static constexpr std::size_t maxBuffered = 4u << 20;

    SMPReceiveHandler() = default;
    SMPReceiveHandler(const SMPReceiveHandler&) = delete;
    SMPReceiveHandler& operator=(const SMPReceiveHandler&) = delete;

    // Exactly count bytes, waiting until they have arrived. Fails with the
    // stored error once the connection is gone, or with
    // receive("concurrent takes") while another take waits (which keeps
    // waiting). After the relay ended the stream, bytes already buffered are
    // still served; after any other error nothing is.
    SmpResult<Bytes> take(std::int64_t count);
    // The same, giving up at deadline with handshakeTimeout (the waiting take
    // is withdrawn, so a later take may wait again).
    SmpResult<Bytes> take(std::int64_t count, Clock::time_point deadline);
    // The content of the next padded block of blockSize bytes (its length
    // prefix read, its padding dropped), copied once out of the buffered
    // reads, whichever of them carry it; otherwise as take. A block whose length prefix does not fit
    // is taken all the same and fails as SMPWire::unpadBlock does.
    SmpResult<Bytes> takeBlock(std::int64_t blockSize);
    SmpResult<Bytes> takeBlock(std::int64_t blockSize, Clock::time_point deadline);

    // The most bytes one read of the connection delivers: a TLS record's
    // largest plaintext, which is all one read of the TLS stream returns.
    static constexpr std::size_t readSize = 16 * 1024;

    // A chunk of decrypted bytes arrived. False when it would pass
    // maxBuffered: the handler has then failed with receive("receive buffer
    // full") and the connection must be closed.
    bool onRead(std::span<const std::uint8_t> chunk);
    // The buffer the connection's next read fills, readSize bytes long: a
    // chunk that takes emptied when there is one. Reading thread only.
    Bytes readBuffer();
    // The same as onRead(span) for the first `size` bytes of a buffer from
    // readBuffer(), which a large read keeps as its chunk instead of being
    // copied (a small one is still added to the last chunk).
    bool onRead(Bytes buffer, std::size_t size);
    // Called by the connection before each read of at most `nextRead` bytes:
    // true when that read could pass maxBuffered. The connection then reads
    // no more until `resume` is called, once takes have freed half the bound
    // (on the taking thread, never under the handler's lock). An error or a
    // close drops `resume` uncalled.
    bool pauseWhileFull(std::size_t nextRead, std::function<void()> resume);
    // The relay ended the stream (with or without a TLS close_notify).
    void onInactive();
    // The connection failed (reset, alert, failed handshake) or was closed on
    // our side: takes fail with error from now on, buffered bytes or not.
    void onError(SmpError error);

    // Bytes buffered and not yet taken.
    std::size_t pendingCount() const;
    // Whether a take is waiting.
    bool hasWaiter() const;

private:
    // The one waiting take, on its caller's stack. The callbacks only tell it
    // that it can be decided (its bytes are all here, or the connection is
    // gone) and wake it; it then takes its bytes itself, on its own thread:
    // the copy and the block's allocation stay off the event loop, and the
    // block is freed by the thread that allocated it (a block allocated on the
    // event loop and freed by the taker makes the allocator hand the event
    // loop's heap back to the system and fault it in again, block after block).
    struct Waiter {
        std::size_t count;
        // Set under lock_ once the take can be decided: the take watches it
        // without the lock while it spins before sleeping.
        std::atomic<bool> ready{false};
        // Under lock_: the take sleeps on ready_, so readying it must wake it.
        bool asleep = false;
    };

    // Under lock_: tells the waiting take it can be decided. True when the
    // take sleeps: ready_ must then be notified, once lock_ is released.
    bool ready();
    SmpResult<Bytes> takeImpl(std::int64_t count, bool block, std::optional<Clock::time_point> deadline);
    // Under lock_: appends count buffered bytes, from the from-th on, to out.
    void appendFront(std::size_t from, std::size_t count, Bytes& out) const;
    // Under lock_: the index-th buffered byte (index < available()).
    std::uint8_t byteAt(std::size_t index) const;
    // Under lock_: marks count bytes at the front as taken, releasing the
    // chunks they emptied.
    void dropFront(std::size_t count);
    // Under lock_: the next count bytes, or the content of the padded block
    // they make.
    SmpResult<Bytes> takeFront(std::size_t count, bool block);
    std::size_t available() const { return buffered_; }
    // Under lock_: whether a take of count bytes can be decided now, and how.
    std::optional<SmpResult<Bytes>> decide(std::size_t count, bool block);
    void fail(SmpError error, bool endOfStream);
    // Stores an arrived read: `own`, when given, is a buffer holding exactly
    // its bytes, kept as a chunk of its own unless the read is small.
    bool store(std::span<const std::uint8_t> chunk, Bytes* own);

    mutable std::mutex lock_;
    // The bytes not yet taken, in the chunks they arrived in, from head_ on in
    // the first (a take never shifts what stays, nor does a read move what
    // is there), buffered_ of them in all.
    std::deque<Bytes> chunks_;
    std::size_t head_ = 0;
    std::size_t buffered_ = 0;
    // Emptied chunks, and (touched by the reading thread alone) the one the
    // next read fills.
    std::vector<Bytes> spare_;
    std::size_t spareBytes_ = 0;  // their capacity in all
    Bytes nextChunk_;
    Waiter* waiter_ = nullptr;
    std::condition_variable ready_;
    std::optional<SmpError> closedError_;
    bool endOfStream_ = false;
    // While reading is paused: the room a read needs, and how to resume it.
    std::size_t pausedRead_ = 0;
    std::function<void()> resume_;
    // Under lock_: the resume function, taken, once there is room for the
    // paused read.
    std::function<void()> takeResumeIfRoom();
};

}  // namespace mirelane
