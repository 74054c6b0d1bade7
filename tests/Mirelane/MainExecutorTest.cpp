// The serial-queue backend of the app's main executor.

#include <gtest/gtest.h>

#include <future>

#include "Mirelane/core/MainExecutor.h"

namespace mirelane {
namespace {

TEST(MainExecutor, IsCurrentOnlyInsideItsOwnWork) {
    SerialQueue queue{"test.main"};
    SerialQueue other{"test.other"};
    SerialQueueExecutor executor(queue);
    SerialQueueExecutor otherExecutor(other);
    EXPECT_FALSE(executor.isCurrent());

    std::promise<std::pair<bool, bool>> seen;
    executor.post([&] { seen.set_value({executor.isCurrent(), otherExecutor.isCurrent()}); });
    const auto [own, foreign] = seen.get_future().get();
    EXPECT_TRUE(own);
    EXPECT_FALSE(foreign);

    std::promise<bool> later;
    auto pending = executor.postAfter(std::chrono::milliseconds(1), [&] { later.set_value(executor.isCurrent()); });
    EXPECT_TRUE(later.get_future().get());
}

}  // namespace
}  // namespace mirelane
