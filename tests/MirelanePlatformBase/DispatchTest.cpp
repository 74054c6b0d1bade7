#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "MirelanePlatform/base/Dispatch.h"

using namespace mirelane;
using namespace std::chrono_literals;

TEST(Dispatch, SerialQueueRunsItemsOneAtATimeInOrder) {
    Dispatcher d(4);
    SerialQueue q("local.mirelane.test", d);
    std::vector<int> seen;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 500; ++i) {
        q.async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            running.fetch_sub(1);
        });
    }
    q.sync([] {});
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Dispatch, SyncFromTheQueueItselfRunsInline) {
    Dispatcher d(2);
    SerialQueue q("local.mirelane.test", d);
    bool inner = false;
    q.sync([&] {
        EXPECT_TRUE(q.isCurrent());
        q.sync([&] { inner = true; });
    });
    EXPECT_TRUE(inner);
    EXPECT_FALSE(q.isCurrent());
}

TEST(Dispatch, RepeatingTimerFiresUntilCancelled) {
    Dispatcher d(2);
    SerialQueue q("local.mirelane.timer", d);
    std::atomic<int> fired{0};
    std::promise<void> three;
    auto timer = Timer::every(q, 1ms, 2ms, [&] {
        if (fired.fetch_add(1) + 1 == 3) three.set_value();
    });
    ASSERT_EQ(three.get_future().wait_for(5s), std::future_status::ready);
    timer->cancel();
    q.sync([] {});
    int after = fired.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fired.load(), after);
}

TEST(Dispatch, OneShotTimerRunsOnItsQueue) {
    Dispatcher d(2);
    SerialQueue q("local.mirelane.timer", d);
    std::promise<bool> onQueue;
    auto timer = Timer::after(q, 1ms, [&] { onQueue.set_value(q.isCurrent()); });
    auto f = onQueue.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(Dispatch, ARearmingTimerWaitsWhatEachRunAsksAndStopsOnNone) {
    Dispatcher d(2);
    SerialQueue q("local.mirelane.timer", d);
    std::vector<std::chrono::steady_clock::time_point> runs;
    std::promise<void> stopped;
    const auto start = std::chrono::steady_clock::now();
    auto timer = Timer::rearming(q, 1ms, [&]() -> std::optional<std::chrono::milliseconds> {
        runs.push_back(std::chrono::steady_clock::now());
        if (runs.size() == 1) return 40ms;
        if (runs.size() == 2) return 1ms;
        stopped.set_value();
        return std::nullopt;
    });
    ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);
    q.sync([] {});
    ASSERT_EQ(runs.size(), 3u) << "none: no further run";
    EXPECT_GE(runs[1] - runs[0], 40ms) << "the delay the run asked for";

    // Cancelled while waiting, it runs no more.
    std::atomic<int> fired{0};
    auto waiting = Timer::rearming(q, 1ms, [&]() -> std::optional<std::chrono::milliseconds> {
        ++fired;
        return 30ms;
    });
    while (fired.load() == 0 && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
    waiting->cancel();
    q.sync([] {});
    const int after = fired.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fired.load(), after);
}

// Every pool thread blocked in sync() on another queue of the same pool: the
// items they wait for must still run.
TEST(Dispatch, NestedSyncOnAOneThreadPoolDoesNotStarve) {
    Dispatcher d(1);
    SerialQueue outer("local.mirelane.outer", d);
    SerialQueue inner("local.mirelane.inner", d);
    std::promise<int> result;
    outer.async([&] {
        int value = 0;
        inner.sync([&] { value = 42; });
        result.set_value(value);
    });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);
}
