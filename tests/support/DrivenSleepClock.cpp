#include "support/DrivenSleepClock.h"

#include <algorithm>
#include <atomic>

#include "MirelanePlatform/base/Dispatch.h"

namespace mirelane::testing {

struct DrivenSleepClock::Entry final : SleepClock::Pending {
    DrivenSleepClock* owner = nullptr;
    std::chrono::nanoseconds deadline{};
    std::uint64_t sequence = 0;
    SerialQueue* queue = nullptr;
    std::function<void()> fn;
    std::atomic<bool> cancelled{false};
    void cancel() override {
        cancelled.store(true);
        std::lock_guard lock(owner->mutex_);
        owner->changed_.notify_all();
    }
};

std::shared_ptr<SleepClock::Pending> DrivenSleepClock::after(SerialQueue& queue, std::chrono::nanoseconds delay,
                                                              std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    e->owner = this;
    e->deadline = now() + delay;
    e->queue = &queue;
    e->fn = std::move(fn);
    std::lock_guard lock(mutex_);
    e->sequence = sequence_++;
    entries_.push_back(e);
    changed_.notify_all();
    return e;
}

void DrivenSleepClock::prune() {
    std::erase_if(entries_, [](const auto& e) { return e->cancelled.load(); });
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a->deadline != b->deadline ? a->deadline < b->deadline : a->sequence < b->sequence;
    });
}

std::optional<std::chrono::nanoseconds> DrivenSleepClock::runNext(std::chrono::milliseconds wait) {
    std::shared_ptr<Entry> next;
    {
        std::unique_lock lock(mutex_);
        const bool any = changed_.wait_for(lock, wait, [this] {
            prune();
            return !entries_.empty();
        });
        if (!any) return std::nullopt;
        next = entries_.front();
        entries_.erase(entries_.begin());
    }
    const auto moved = std::max(next->deadline - now(), std::chrono::nanoseconds(0));
    clock_.advance(moved);
    next->queue->sync([&] {
        if (!next->cancelled.load()) next->fn();
    });
    return moved;
}

std::vector<std::chrono::nanoseconds> DrivenSleepClock::pendingDelays() {
    std::lock_guard lock(mutex_);
    prune();
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& e : entries_) out.push_back(e->deadline - now());
    return out;
}

bool DrivenSleepClock::waitUntil(const std::function<bool(const std::vector<std::chrono::nanoseconds>&)>& pred,
                                 std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] {
        prune();
        std::vector<std::chrono::nanoseconds> delays;
        for (const auto& e : entries_) delays.push_back(e->deadline - now());
        return pred(delays);
    });
}

}  // namespace mirelane::testing
