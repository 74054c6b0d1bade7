#include "MirelaneSharedNativeSMP/SMPReceiveHandler.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "MirelaneSharedNativeSMP/SMPWire.h"

namespace mirelane {

namespace {
// Reads of less than a quarter of this are gathered into chunks of this size:
// many small reads then cost about their own size, not a chunk each.
constexpr std::size_t minChunkSize = 16 * 1024;
// Emptied chunks are kept for the next reads up to this many bytes: a relay
// streaming blocks swings the buffer between half the bound and the bound
// (see takeResumeIfRoom), and each swing then reuses the chunks of the last
// instead of allocating (and faulting in) new ones.
constexpr std::size_t maxSpareBytes = SMPReceiveHandler::maxBuffered / 2;
// How long a take that finds nothing yields its core, watching for its
// result, before it sleeps. Blocks streaming from the relay arrive a few tens
// of microseconds apart: each is then served without the event loop paying
// for a wake-up (a system call and a reschedule) per block, while a take that
// waits longer still sleeps.
constexpr auto spinBeforeSleep = std::chrono::microseconds(50);
}  // namespace

SmpResult<SMPReceiveHandler::Bytes> SMPReceiveHandler::take(std::int64_t count) {
    return takeImpl(count, false, std::nullopt);
}

SmpResult<SMPReceiveHandler::Bytes> SMPReceiveHandler::take(std::int64_t count, Clock::time_point deadline) {
    return takeImpl(count, false, deadline);
}

SmpResult<SMPReceiveHandler::Bytes> SMPReceiveHandler::takeBlock(std::int64_t blockSize) {
    return takeImpl(blockSize, true, std::nullopt);
}

SmpResult<SMPReceiveHandler::Bytes> SMPReceiveHandler::takeBlock(std::int64_t blockSize, Clock::time_point deadline) {
    return takeImpl(blockSize, true, deadline);
}

void SMPReceiveHandler::appendFront(std::size_t from, std::size_t count, Bytes& out) const {
    std::size_t skip = head_ + from;
    for (const Bytes& chunk : chunks_) {
        if (count == 0) break;
        if (skip >= chunk.size()) {
            skip -= chunk.size();
            continue;
        }
        const std::size_t piece = std::min(count, chunk.size() - skip);
        const auto first = chunk.begin() + static_cast<std::ptrdiff_t>(skip);
        out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(piece));
        count -= piece;
        skip = 0;
    }
}

std::uint8_t SMPReceiveHandler::byteAt(std::size_t index) const {
    index += head_;
    for (const Bytes& chunk : chunks_) {
        if (index < chunk.size()) return chunk[index];
        index -= chunk.size();
    }
    return 0;
}

void SMPReceiveHandler::dropFront(std::size_t count) {
    buffered_ -= count;
    head_ += count;
    while (!chunks_.empty() && head_ >= chunks_.front().size()) {
        head_ -= chunks_.front().size();
        Bytes emptied = std::move(chunks_.front());
        chunks_.pop_front();
        if (spareBytes_ + emptied.capacity() <= maxSpareBytes) {
            // Not cleared: resized to a whole read again, it is not
            // filled with zeros first.
            spareBytes_ += emptied.capacity();
            spare_.push_back(std::move(emptied));
        }
    }
}

SmpResult<SMPReceiveHandler::Bytes> SMPReceiveHandler::takeFront(std::size_t count, bool block) {
    Bytes out;
    if (!block) {
        out.reserve(count);
        appendFront(0, count, out);
        dropFront(count);
        return out;
    }
    // As SMPWire::unpadBlock reads it, but the content alone is copied out,
    // straight from the chunks that carry it.
    std::optional<SmpError> refused;
    if (count < 2) {
        refused = WireError::truncated();
    } else {
        const std::size_t length = (std::size_t{byteAt(0)} << 8) | byteAt(1);
        if (length > count - 2) {
            refused = WireError::truncated();
        } else {
            out.reserve(length);
            appendFront(2, length, out);
        }
    }
    dropFront(count);
    if (refused) return std::unexpected(std::move(*refused));
    return out;
}

std::optional<SmpResult<SMPReceiveHandler::Bytes>> SMPReceiveHandler::decide(std::size_t count, bool block) {
    if (closedError_) {
        // Once the relay has ended the stream, what it sent before is still
        // served; after an error nothing is.
        if (endOfStream_ && available() >= count) return takeFront(count, block);
        return std::unexpected(*closedError_);
    }
    if (available() >= count) return takeFront(count, block);
    return std::nullopt;
}

SmpResult<SMPReceiveHandler::Bytes> SMPReceiveHandler::takeImpl(std::int64_t count, bool block,
                                                                std::optional<Clock::time_point> deadline) {
    if (count < 0) return std::unexpected(TransportError::receive("negative count"));
    std::unique_lock guard(lock_);
    if (auto decided = decide(static_cast<std::size_t>(count), block)) {
        if (auto resume = takeResumeIfRoom()) {
            guard.unlock();
            resume();
        }
        return std::move(*decided);
    }
    if (waiter_) return std::unexpected(TransportError::receive("concurrent takes"));
    // Waits on this stack, registered until it takes its bytes or gives up,
    // so a second take is refused meanwhile and never takes them first.
    Waiter waiter{static_cast<std::size_t>(count)};
    waiter_ = &waiter;
    guard.unlock();
    const auto spinUntil = std::min(Clock::now() + spinBeforeSleep, deadline.value_or(Clock::time_point::max()));
    while (!waiter.ready.load(std::memory_order_acquire) && Clock::now() < spinUntil) std::this_thread::yield();
    guard.lock();
    const auto isReady = [&] { return waiter.ready.load(std::memory_order_relaxed); };
    if (!isReady()) {
        waiter.asleep = true;
        if (deadline) {
            if (!ready_.wait_until(guard, *deadline, isReady)) {
                waiter_ = nullptr;
                return std::unexpected(TransportError::handshakeTimeout());
            }
        } else {
            ready_.wait(guard, isReady);
        }
    }
    waiter_ = nullptr;
    // Ready means the bytes are all here or the connection is gone: either
    // decides the take.
    auto decided = decide(static_cast<std::size_t>(count), block);
    if (!decided) return std::unexpected(TransportError::receive("woken undecided"));
    if (auto resume = takeResumeIfRoom()) {
        guard.unlock();
        resume();
    }
    return std::move(*decided);
}

bool SMPReceiveHandler::ready() {
    Waiter& waiter = *waiter_;
    if (waiter.ready.load(std::memory_order_relaxed)) return false;
    waiter.ready.store(true, std::memory_order_release);
    // The take reads its bytes only once it holds the lock again, so the
    // waiter is still there.
    return waiter.asleep;
}

bool SMPReceiveHandler::onRead(std::span<const std::uint8_t> chunk) {
    // A read is copied to a chunk of its own before the lock is taken, so a
    // take never waits for that copy; a small one is added to the last chunk
    // instead, under the lock.
    if (chunk.size() < minChunkSize / 4) return store(chunk, nullptr);
    Bytes filled = std::exchange(nextChunk_, {});
    if (filled.capacity() > 2 * chunk.size()) filled = Bytes();  // far larger than the bytes it would hold
    filled.assign(chunk.begin(), chunk.end());
    return store(filled, &filled);
}

SMPReceiveHandler::Bytes SMPReceiveHandler::readBuffer() {
    Bytes buffer = std::exchange(nextChunk_, {});
    // An emptied chunk keeps its bytes: one that held a whole read is
    // handed out again without being cleared.
    buffer.resize(readSize);
    return buffer;
}

bool SMPReceiveHandler::onRead(Bytes buffer, std::size_t size) {
    size = std::min(size, buffer.size());
    // Kept as a chunk, a buffer holds at least half its size in bytes, as a
    // chunk copied from a read does.
    if (size < readSize / 2) {
        // The buffer is kept for the next read; its bytes go to the last chunk.
        const Bytes& held = nextChunk_.capacity() == 0 ? (nextChunk_ = std::move(buffer)) : buffer;
        return store(std::span(held).first(size), nullptr);
    }
    buffer.resize(size);
    return store(buffer, &buffer);
}

bool SMPReceiveHandler::store(std::span<const std::uint8_t> chunk, Bytes* own) {
    std::unique_lock guard(lock_);
    if (closedError_ && !endOfStream_) return false;
    if (available() + chunk.size() > maxBuffered) {
        guard.unlock();
        // Whatever a take waits for, nothing more is served from here on.
        fail(TransportError::receive("receive buffer full"), false);
        guard.lock();
        chunks_.clear();
        spare_.clear();
        spareBytes_ = 0;
        head_ = 0;
        buffered_ = 0;
        return false;
    }
    if (chunk.empty()) return true;
    if (!own) {
        if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < chunk.size()) {
            chunks_.emplace_back().reserve(minChunkSize);
        }
        chunks_.back().insert(chunks_.back().end(), chunk.begin(), chunk.end());
    } else {
        chunks_.push_back(std::move(*own));
    }
    buffered_ += chunk.size();
    if (nextChunk_.capacity() == 0 && !spare_.empty()) {
        nextChunk_ = std::move(spare_.back());
        spare_.pop_back();
        spareBytes_ -= nextChunk_.capacity();
    }
    const bool wake = waiter_ && !closedError_ && available() >= waiter_->count && ready();
    guard.unlock();
    if (wake) ready_.notify_all();
    return true;
}

bool SMPReceiveHandler::pauseWhileFull(std::size_t nextRead, std::function<void()> resume) {
    std::lock_guard guard(lock_);
    if (closedError_ || available() + nextRead <= maxBuffered) return false;
    pausedRead_ = nextRead;
    resume_ = std::move(resume);
    return true;
}

std::function<void()> SMPReceiveHandler::takeResumeIfRoom() {
    // Resumed once half the bound is free (or the paused read fits, were it
    // larger): each resume then reads a run of chunks, not one chunk per
    // wake-up of the event loop.
    const std::size_t room = std::max(pausedRead_, maxBuffered / 2);
    if (!resume_ || available() + room > maxBuffered) return {};
    pausedRead_ = 0;
    return std::exchange(resume_, {});
}

void SMPReceiveHandler::fail(SmpError error, bool endOfStream) {
    std::function<void()> dropped;
    bool woken = false;
    {
        std::lock_guard guard(lock_);
        dropped = std::exchange(resume_, {});
        if (endOfStream) {
            if (closedError_) return;
            closedError_ = std::move(error);
            endOfStream_ = true;
        } else {
            closedError_ = std::move(error);
            endOfStream_ = false;
        }
        if (waiter_) woken = ready();
    }
    if (woken) ready_.notify_all();
}

void SMPReceiveHandler::onInactive() {
    fail(TransportError::closed(), true);
}

void SMPReceiveHandler::onError(SmpError error) {
    fail(std::move(error), false);
}

std::size_t SMPReceiveHandler::pendingCount() const {
    std::lock_guard guard(lock_);
    return available();
}

bool SMPReceiveHandler::hasWaiter() const {
    std::lock_guard guard(lock_);
    return waiter_ != nullptr;
}

}  // namespace mirelane
