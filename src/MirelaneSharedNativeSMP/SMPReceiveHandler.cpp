#include "MirelaneSharedNativeSMP/SMPReceiveHandler.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "MirelaneSharedNativeSMP/SMPWire.h"

namespace mirelane {

namespace {
// The taken front of the buffer is dropped once it is at least this large and
// at least half of the buffer.
constexpr std::size_t compactionThreshold = 64 * 1024;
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

void SMPReceiveHandler::dropFront(std::size_t count) {
    head_ += count;
    if (head_ == pending_.size()) {
        pending_.clear();
        head_ = 0;
    } else if (head_ >= compactionThreshold && head_ * 2 >= pending_.size()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

SMPReceiveHandler::Bytes SMPReceiveHandler::removeFront(std::size_t count) {
    if (head_ == 0 && count == pending_.size()) {
        // Exactly what is buffered (a block read whole, the usual case): the
        // buffer itself is handed over, without a copy.
        Bytes out = std::move(pending_);
        pending_ = Bytes();
        return out;
    }
    const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(head_);
    Bytes out(first, first + static_cast<std::ptrdiff_t>(count));
    dropFront(count);
    return out;
}

namespace {
// A padded block's content, copied out of the bytes that carry it.
SmpResult<SMPReceiveHandler::Bytes> blockContent(std::span<const std::uint8_t> block) {
    auto content = SMPWire::unpadBlock(block);
    if (!content) return std::unexpected(content.error());
    return std::move(*content);
}
}  // namespace

SmpResult<SMPReceiveHandler::Bytes> SMPReceiveHandler::takeFront(std::size_t count, bool block) {
    if (!block) return removeFront(count);
    // The content alone is copied out; the buffer stays for the next bytes.
    auto content = blockContent(std::span(pending_).subspan(head_, count));
    dropFront(count);
    return content;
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
    // Waits on this stack; whoever serves it clears waiter_ first, and a
    // take that gives up clears it itself, so it never outlives the wait.
    Waiter waiter{static_cast<std::size_t>(count), block, std::nullopt};
    waiter_ = &waiter;
    guard.unlock();
    const auto spinUntil = std::min(Clock::now() + spinBeforeSleep, deadline.value_or(Clock::time_point::max()));
    while (!waiter.served.load(std::memory_order_acquire) && Clock::now() < spinUntil) std::this_thread::yield();
    // Whoever served it may still hold the lock: the result is read under it.
    guard.lock();
    if (!waiter.result) {
        waiter.asleep = true;
        const auto served = [&] { return waiter.result.has_value(); };
        if (deadline) {
            if (!served_.wait_until(guard, *deadline, served)) {
                waiter_ = nullptr;
                return std::unexpected(TransportError::handshakeTimeout());
            }
        } else {
            served_.wait(guard, served);
        }
    }
    return std::move(*waiter.result);
}

bool SMPReceiveHandler::serve(SmpResult<Bytes> result) {
    Waiter& waiter = *std::exchange(waiter_, nullptr);
    waiter.result = std::move(result);
    waiter.served.store(true, std::memory_order_release);
    // The take reads its result only once it holds the lock again, so the
    // waiter is still there.
    return waiter.asleep;
}

bool SMPReceiveHandler::onRead(std::span<const std::uint8_t> chunk) {
    std::unique_lock guard(lock_);
    if (closedError_ && !endOfStream_) return false;
    if (available() + chunk.size() > maxBuffered) {
        guard.unlock();
        // Whatever a take waits for, nothing more is served from here on.
        fail(TransportError::receive("receive buffer full"), false);
        guard.lock();
        pending_ = Bytes();
        head_ = 0;
        return false;
    }
    bool wake = false;
    const bool serving = waiter_ && !closedError_;
    if (serving && available() == 0 && chunk.size() >= waiter_->count) {
        // The take waits for bytes this chunk holds whole: served from the
        // chunk itself, only the rest kept.
        const auto front = chunk.first(waiter_->count);
        wake = serve(waiter_->block ? blockContent(front) : SmpResult<Bytes>(Bytes(front.begin(), front.end())));
        pending_.insert(pending_.end(), chunk.begin() + static_cast<std::ptrdiff_t>(front.size()), chunk.end());
    } else {
        pending_.insert(pending_.end(), chunk.begin(), chunk.end());
        if (serving && available() >= waiter_->count) wake = serve(takeFront(waiter_->count, waiter_->block));
    }
    guard.unlock();
    if (wake) served_.notify_all();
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
        if (waiter_) woken = serve(std::unexpected(*closedError_));
    }
    if (woken) served_.notify_all();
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
