#include "MirelanePlatform/base/Dispatch.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace mirelane {

namespace asio = boost::asio;

namespace {
// The dispatcher whose pool the current thread belongs to, if any.
thread_local const void* tPoolOwner = nullptr;
}  // namespace

struct Dispatcher::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    std::once_flag stopped;
};

Dispatcher::Dispatcher(unsigned threads) : impl_(std::make_unique<Impl>()) {
    if (threads == 0) {
        unsigned hw = std::thread::hardware_concurrency();
        threads = std::clamp(hw, 2u, 4u);
    }
    for (unsigned i = 0; i < threads; ++i) {
        impl_->threads.emplace_back([impl = impl_.get()] {
            tPoolOwner = impl;
            impl->io.run();
        });
    }
}

Dispatcher::~Dispatcher() {
    stop();
}

void Dispatcher::stop() {
    std::call_once(impl_->stopped, [this] {
        impl_->guard.reset();
        impl_->io.stop();
        for (auto& t : impl_->threads) {
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();
            } else if (t.joinable()) {
                t.join();
            }
        }
    });
}

Dispatcher& Dispatcher::shared() {
    // Never destroyed: work may still be queued when static destructors run.
    static Dispatcher* d = new Dispatcher();
    return *d;
}

void Dispatcher::post(std::function<void()> fn) {
    asio::post(impl_->io, std::move(fn));
}

void* Dispatcher::nativeContext() { return &impl_->io; }

using Strand = asio::strand<asio::io_context::executor_type>;

struct SerialQueue::Impl {
    explicit Impl(asio::io_context& io) : strand(asio::make_strand(io)) {}
    Strand strand;
};

SerialQueue::SerialQueue(std::string label, Dispatcher& dispatcher)
    : label_(std::move(label)), dispatcher_(dispatcher), impl_(std::make_unique<Impl>(dispatcher.impl_->io)) {}

SerialQueue::~SerialQueue() = default;

void SerialQueue::async(std::function<void()> fn) {
    asio::post(impl_->strand, std::move(fn));
}

bool SerialQueue::isCurrent() const { return impl_->strand.running_in_this_thread(); }

void SerialQueue::sync(const std::function<void()>& fn) {
    if (isCurrent()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    asio::post(impl_->strand, [&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    if (tPoolOwner == dispatcher_.impl_.get()) {
        // A pool thread blocking here takes one thread away from the pool; if
        // every pool thread did so, nothing would run the queued item. Lend
        // the pool a thread for as long as this one waits.
        std::atomic<bool> finished{false};
        std::thread lender([&] {
            auto& io = dispatcher_.impl_->io;
            while (!finished.load() && !io.stopped()) io.run_one_for(std::chrono::milliseconds(20));
        });
        future.wait();
        finished.store(true);
        lender.join();
    }
    future.get();
}

void* SerialQueue::nativeStrand() { return &impl_->strand; }

struct Timer::Impl : std::enable_shared_from_this<Timer::Impl> {
    Impl(Strand& s, Handler h, std::chrono::milliseconds iv)
        : strand(s), timer(s), handler(std::move(h)), interval(iv) {}
    Strand strand;
    asio::steady_timer timer;
    Handler handler;
    std::chrono::milliseconds interval;  // zero: one-shot
    Rearm rearm;                         // set: the run picks its next delay
    std::atomic<bool> cancelled{false};

    void arm(std::chrono::milliseconds delay) {
        timer.expires_after(delay);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->cancelled.load()) return;
            if (self->rearm) {
                const auto next = self->rearm();
                if (next && !self->cancelled.load()) self->arm(*next);
                return;
            }
            self->handler();
            if (self->interval.count() > 0 && !self->cancelled.load()) self->arm(self->interval);
        });
    }
};

Timer::Timer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
    if (!impl_) return;
    impl_->cancelled.store(true);
    // The timer object belongs to the strand; cancel it there.
    asio::post(impl_->strand, [impl = impl_] { impl->timer.cancel(); });
}

std::shared_ptr<Timer> Timer::after(SerialQueue& queue, std::chrono::milliseconds delay, Handler handler) {
    auto& strand = *static_cast<Strand*>(queue.nativeStrand());
    auto impl = std::make_shared<Impl>(strand, std::move(handler), std::chrono::milliseconds(0));
    asio::post(strand, [impl, delay] { impl->arm(delay); });
    return std::make_shared<Timer>(impl);
}

std::shared_ptr<Timer> Timer::rearming(SerialQueue& queue, std::chrono::milliseconds initialDelay, Rearm handler) {
    auto& strand = *static_cast<Strand*>(queue.nativeStrand());
    auto impl = std::make_shared<Impl>(strand, Handler{}, std::chrono::milliseconds(0));
    impl->rearm = std::move(handler);
    asio::post(strand, [impl, initialDelay] { impl->arm(initialDelay); });
    return std::make_shared<Timer>(impl);
}

std::shared_ptr<Timer> Timer::every(SerialQueue& queue, std::chrono::milliseconds initialDelay,
                                    std::chrono::milliseconds interval, Handler handler) {
    auto& strand = *static_cast<Strand*>(queue.nativeStrand());
    if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
    auto impl = std::make_shared<Impl>(strand, std::move(handler), interval);
    asio::post(strand, [impl, initialDelay] { impl->arm(initialDelay); });
    return std::make_shared<Timer>(impl);
}

}  // namespace mirelane
