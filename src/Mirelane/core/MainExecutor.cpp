#include "Mirelane/core/MainExecutor.h"

#include <mutex>

namespace mirelane {

struct ExecutorTimer::State {
    std::shared_ptr<MainExecutor> executor;
    std::chrono::nanoseconds interval{};
    std::function<void()> handler;
    std::mutex mutex;
    bool cancelled = false;                 // guarded by mutex
    std::shared_ptr<MainExecutor::Scheduled> pending;     // guarded by mutex
};

ExecutorTimer::ExecutorTimer(std::shared_ptr<MainExecutor> executor, std::chrono::nanoseconds interval)
    : interval_(interval), state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->interval = interval;
}

std::shared_ptr<ExecutorTimer> ExecutorTimer::every(std::shared_ptr<MainExecutor> executor,
                                                    std::chrono::nanoseconds interval, std::function<void()> handler) {
    std::shared_ptr<ExecutorTimer> timer(new ExecutorTimer(std::move(executor), interval));
    timer->state_->handler = std::move(handler);
    arm(timer->state_);
    return timer;
}

void ExecutorTimer::arm(const std::shared_ptr<State>& state) {
    std::weak_ptr<State> weak = state;
    // The scheduled tick holds the state weakly: a timer that has gone fires nothing.
    auto tick = [weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex);
            if (self->cancelled) return;
        }
        self->handler();
        arm(self);
    };
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) return;
    }
    auto pending = state->executor->postAfter(state->interval, std::move(tick));
    {
        std::lock_guard lock(state->mutex);
        if (!state->cancelled) {
            state->pending = std::move(pending);
            return;
        }
    }
    pending->cancel();
}

void ExecutorTimer::cancel() {
    std::shared_ptr<MainExecutor::Scheduled> pending;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        pending = std::move(state_->pending);
    }
    if (pending) pending->cancel();
}

ExecutorTimer::~ExecutorTimer() { cancel(); }

}  // namespace mirelane
