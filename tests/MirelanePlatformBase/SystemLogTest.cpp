#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MirelanePlatform/base/SystemLog.h"

using namespace mirelane;

TEST(SystemLog, SinkThatLogsItselfDoesNotDeadlock) {
    std::vector<std::string> seen;
    SystemLog::setSinkForTesting([&](const SystemLogRecord& r) {
        seen.push_back(r.message);
        if (r.message == "outer") SystemLog::log(LogLevel::info, "s", "c", "inner");
    });
    SystemLog::log(LogLevel::error, "s", "c", "outer");
    SystemLog::setSinkForTesting({});
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}
