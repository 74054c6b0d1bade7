#include "MirelanePlatform/base/SleepClock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "MirelanePlatform/base/Dispatch.h"

namespace mirelane {

namespace asio = boost::asio;

namespace {

// CLOCK_BOOTTIME as a std::chrono clock.
struct BootClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
        timespec ts{};
        ::clock_gettime(CLOCK_BOOTTIME, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

// The event loop sleeps on the monotonic clock, which stops during a
// suspend; waking at least once a second makes the boot-time deadline count.
struct BootWaitTraits {
    static BootClock::duration to_wait_duration(const BootClock::duration& d) {
        return std::min<BootClock::duration>(d, std::chrono::seconds(1));
    }
    static BootClock::duration to_wait_duration(const BootClock::time_point& t) {
        return to_wait_duration(t - BootClock::now());
    }
};

using Strand = asio::strand<asio::io_context::executor_type>;
using BootTimer = asio::basic_waitable_timer<BootClock, BootWaitTraits, Strand>;

class BootPending final : public SleepClock::Pending, public std::enable_shared_from_this<BootPending> {
public:
    explicit BootPending(Strand strand) : strand_(strand), timer_(strand) {}
    void arm(std::chrono::nanoseconds delay, std::function<void()> fn) {
        asio::post(strand_, [self = shared_from_this(), delay, fn = std::move(fn)]() mutable {
            if (self->cancelled_.load()) return;
            self->timer_.expires_after(delay);
            self->timer_.async_wait([self, fn = std::move(fn)](const boost::system::error_code& ec) {
                if (ec || self->cancelled_.load()) return;
                fn();
            });
        });
    }
    void cancel() override {
        cancelled_.store(true);
        asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
    }

private:
    Strand strand_;
    BootTimer timer_;
    std::atomic<bool> cancelled_{false};
};

class SystemSleepClock final : public SleepClock {
public:
    std::chrono::nanoseconds now() const override { return BootClock::now().time_since_epoch(); }
    std::shared_ptr<Pending> after(SerialQueue& queue, std::chrono::nanoseconds delay,
                                   std::function<void()> fn) override {
        auto pending = std::make_shared<BootPending>(*static_cast<Strand*>(queue.nativeStrand()));
        pending->arm(delay, std::move(fn));
        return pending;
    }
};

}  // namespace

SleepClock& SleepClock::system() {
    static SystemSleepClock clock;
    return clock;
}

}  // namespace mirelane
