#include <gtest/gtest.h>

#include <filesystem>

#include "Mirelane/core/AppLog.h"
#include "MirelanePlatform/base/Paths.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

class AppLogTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::FakeClock clock{fromUnixSeconds(1'740'848'645.75)};  // 2025-03-01T17:04:05.75Z
    std::filesystem::path file = Paths::userAppSupport(1000) / "mirelane-app.log";
};

TEST_F(AppLogTest, TheFirstLineCreatesTheFileAndLinesAreTimeBlankMessage) {
    AppLog log(file, clock);
    log.log("DaemonClient.refreshStatus: first attempt submitted");
    EXPECT_EQ(testing::fileContents(file), "2025-03-01T17:04:05Z DaemonClient.refreshStatus: first attempt submitted\n");
    clock.advance(std::chrono::seconds(2));
    log.log("two\nlines");
    EXPECT_EQ(testing::fileContents(file),
              "2025-03-01T17:04:05Z DaemonClient.refreshStatus: first attempt submitted\n"
              "2025-03-01T17:04:07Z two\nlines\n");
}

TEST_F(AppLogTest, AFileAtTheCapIsCutBeforeTheNextLineAndADeletedOneComesBack) {
    AppLog log(file, clock);
    std::string big;
    while (big.size() <= AppLog::kMaxBytes) big += std::string(99, 'x') + "\n";
    testing::overwriteFile(file, big);
    log.log("after the cap");
    const std::string cut = testing::fileContents(file);
    EXPECT_LE(cut.size(), AppLog::kMaxBytes / 2 + 100);
    EXPECT_TRUE(cut.ends_with("2025-03-01T17:04:05Z after the cap\n"));
    EXPECT_TRUE(cut.starts_with(std::string(99, 'x') + "\n"));

    std::filesystem::remove_all(file.parent_path());
    log.log("again");
    EXPECT_EQ(testing::fileContents(file), "2025-03-01T17:04:05Z again\n");
}

TEST_F(AppLogTest, TheSharedLogIsTheCurrentUsersFile) {
    EXPECT_EQ(AppLog::shared().path(), Paths::userAppSupport(::getuid()) / "mirelane-app.log");
}

}  // namespace
}  // namespace mirelane
