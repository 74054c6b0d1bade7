#include "MirelanePlatform/linux/PasswdUserDirectory.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace mirelane {
namespace {

TEST(PasswdUserDirectory, WalksAndLooksUpTheMachinesAccounts) {
    PasswdUserDirectory users;
    const auto all = users.allUsers();
    ASSERT_FALSE(all.empty());
    const auto self = users.byUid(::getuid());
    if (!self) GTEST_SKIP() << "this uid has no account entry";
    bool walked = false;
    for (const auto& u : all) walked = walked || (u.uid == self->uid && u.name == self->name);
    EXPECT_TRUE(walked);
    const auto byName = users.byName(self->name);
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->uid, self->uid);
    EXPECT_EQ(users.homeFolder(*byName), std::filesystem::path(byName->recordedHome));
    EXPECT_EQ(users.byName(""), std::nullopt);
    EXPECT_EQ(users.byName(std::string("ro\0ot", 5)), std::nullopt);
}

}  // namespace
}  // namespace mirelane
