#include "MirelanePlatform/sim/SimUserDirectory.h"

#include <gtest/gtest.h>

#include "MirelanePlatform/base/Paths.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

TEST(SimUserDirectory, ReadsTheRootsPasswdInOrderAndSkipsBrokenLines) {
    testing::TempRoot root;
    SimUserDirectory users;
    EXPECT_TRUE(users.allUsers().empty());  // no file: no users
    std::filesystem::create_directories(root.path() / "etc");
    testing::overwriteFile(root.path() / "etc/passwd",
                           "# comment\n"
                           "root:*:0:0:System Administrator:/var/root:/bin/sh\n"
                           "alice:*:501:20:Alice:/Users/alice:/bin/zsh\r\n"
                           "broken:*:5x1:20:B:/Users/broken:/bin/zsh\n"
                           "short:*:502:20\n"
                           ":*:503:20::/Users/x:/bin/sh\n"
                           "huge:*:99999999999:20:H:/Users/huge:/bin/sh\n"
                           "_hidden:*:502:20:Hidden:/var/empty:/usr/bin/false\n"
                           "last:*:4294967294:20:Last:/Users/last:/bin/sh");
    const auto all = users.allUsers();
    std::vector<std::string> names;
    for (const auto& u : all) names.push_back(u.name);
    EXPECT_EQ(names, (std::vector<std::string>{"root", "alice", "_hidden", "last"}));
    EXPECT_EQ(all[1].uid, 501u);
    EXPECT_EQ(all[1].gid, 20u);
    EXPECT_EQ(all[1].recordedHome, "/Users/alice");
    EXPECT_EQ(all[3].uid, 4294967294u);

    EXPECT_EQ(users.byName("alice")->uid, 501u);
    EXPECT_EQ(users.byName("nobody"), std::nullopt);
    EXPECT_EQ(users.byUid(502)->name, "_hidden");
    EXPECT_EQ(users.byUid(7), std::nullopt);
    // Homes are the simulated Mac's, under the root, whatever the entry says.
    EXPECT_EQ(users.homeFolder(*users.byName("_hidden")), root.path() / "Users/_hidden");
}

}  // namespace
}  // namespace mirelane
