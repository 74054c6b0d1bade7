#include "MirelaneSharedNativeSMP/SMPReceiveHandler.h"

#include <algorithm>
#include <utility>

namespace mirelane {

namespace {
// The taken front of the buffer is dropped once it is at least this large and
// at least half of the buffer.
constexpr std::size_t compactionThreshold = 64 * 1024;
}  // namespace

SmpResult<SMPReceiveHandler::Bytes> SMPReceiveHandler::take(std::int64_t count) {
    return takeImpl(count, std::nullopt);
}

SmpResult<SMPReceiveHandler::Bytes> SMPReceiveHandler::take(std::int64_t count, Clock::time_point deadline) {
    return takeImpl(count, deadline);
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
    head_ += count;
    if (head_ == pending_.size()) {
        pending_.clear();
        head_ = 0;
    } else if (head_ >= compactionThreshold && head_ * 2 >= pending_.size()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    return out;
}

std::optional<SmpResult<SMPReceiveHandler::Bytes>> SMPReceiveHandler::decide(std::int64_t count) {
    const auto wanted = static_cast<std::size_t>(count);
    if (closedError_) {
        // Once the relay has ended the stream, what it sent before is still
        // served; after an error nothing is.
        if (endOfStream_ && available() >= wanted) return removeFront(wanted);
        return std::unexpected(*closedError_);
    }
    if (available() >= wanted) return removeFront(wanted);
    return std::nullopt;
}

SmpResult<SMPReceiveHandler::Bytes> SMPReceiveHandler::takeImpl(std::int64_t count,
                                                                std::optional<Clock::time_point> deadline) {
    if (count < 0) return std::unexpected(TransportError::receive("negative count"));
    std::shared_ptr<Completion> completion;
    {
        std::unique_lock guard(lock_);
        if (auto decided = decide(count)) {
            if (auto resume = takeResumeIfRoom()) {
                guard.unlock();
                resume();
            }
            return std::move(*decided);
        }
        if (waiter_) return std::unexpected(TransportError::receive("concurrent takes"));
        completion = std::make_shared<Completion>();
        waiter_ = Waiter{count, completion};
    }
    auto future = completion->get_future();
    if (deadline && future.wait_until(*deadline) == std::future_status::timeout) {
        std::lock_guard guard(lock_);
        // Withdraw the take unless a callback has just served it.
        if (waiter_ && waiter_->completion == completion) {
            waiter_.reset();
            return std::unexpected(TransportError::handshakeTimeout());
        }
    }
    return future.get();
}

bool SMPReceiveHandler::onRead(std::span<const std::uint8_t> chunk) {
    {
        std::lock_guard guard(lock_);
        if (closedError_ && !endOfStream_) return false;
    }
    if (pendingCount() + chunk.size() > maxBuffered) {
        // Whatever a take waits for, nothing more is served from here on.
        fail(TransportError::receive("receive buffer full"), false);
        std::lock_guard guard(lock_);
        pending_ = Bytes();
        head_ = 0;
        return false;
    }
    std::optional<Waiter> served;
    Bytes bytes;
    {
        std::lock_guard guard(lock_);
        pending_.insert(pending_.end(), chunk.begin(), chunk.end());
        if (waiter_ && !closedError_ && available() >= static_cast<std::size_t>(waiter_->count)) {
            bytes = removeFront(static_cast<std::size_t>(waiter_->count));
            served = std::move(waiter_);
            waiter_.reset();
        }
    }
    if (served) served->completion->set_value(std::move(bytes));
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
    std::optional<Waiter> failed;
    SmpError stored = TransportError::closed();
    std::function<void()> dropped;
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
        stored = *closedError_;
        failed = std::move(waiter_);
        waiter_.reset();
    }
    if (failed) failed->completion->set_value(std::unexpected(std::move(stored)));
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
    return waiter_.has_value();
}

}  // namespace mirelane
