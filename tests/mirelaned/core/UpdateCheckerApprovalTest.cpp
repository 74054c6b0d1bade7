#include <gtest/gtest.h>

#include <fstream>

#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/services/UpdateChecker.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

// Without the flag nothing is pending; with it, extensions that have caught
// up clear the flag (the running extensions never lag until their versions
// are cached).
TEST(UpdateCheckerApproval, FlagOfCaughtUpExtensionsIsClearedAndNotPending) {
    testing::TempRoot root;
    root.makeSystemFolders();
    const auto flag = Paths::appSupport() / "sysext-approval-confirmed.flag";
    EXPECT_FALSE(UpdateChecker::isSysextApprovalPending());
    std::ofstream(flag).flush();
    ASSERT_TRUE(std::filesystem::exists(flag));
    ASSERT_FALSE(UpdateChecker::sysextsLagBundle());
    EXPECT_FALSE(UpdateChecker::isSysextApprovalPending());
    EXPECT_FALSE(std::filesystem::exists(flag));
}

}  // namespace
}  // namespace mirelane
