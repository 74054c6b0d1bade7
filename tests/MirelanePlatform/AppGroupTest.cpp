#include <gtest/gtest.h>

#include <sys/stat.h>

#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/base/Paths.h"
#include "support/TempRoot.h"

using namespace mirelane;

TEST(AppGroup, TheStandardContainerLivesUnderTheRootAndIsCreated) {
    mirelane::testing::TempRoot root;
    const auto container = AppGroup::standard().containerPath(AppGroup::kMirelaneGroup);
    ASSERT_TRUE(container);
    EXPECT_EQ(*container, root.path() / "Library/Group Containers/group.local.mirelane");
    struct stat st {};
    ASSERT_EQ(::stat(container->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // An existing container is returned as it is.
    ::chmod(container->c_str(), 0700);
    EXPECT_EQ(AppGroup::standard().containerPath(AppGroup::kMirelaneGroup), container);
    ASSERT_EQ(::stat(container->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AppGroup, AnswersNoneWithoutContainersForOddNamesAndWhenTheFolderCannotBeMade) {
    mirelane::testing::TempRoot root;
    EXPECT_EQ(AppGroup::none().containerPath(AppGroup::kMirelaneGroup), std::nullopt);
    const AppGroup groups(root.path() / "containers");
    for (std::string_view bad : {"", "..", ".hidden", "a/b", "../../etc"})
        EXPECT_EQ(groups.containerPath(bad), std::nullopt) << bad;
    EXPECT_EQ(groups.containerPath("group.x"), root.path() / "containers/group.x");
    mirelane::testing::overwriteFile(root.path() / "file", "x");
    EXPECT_EQ(AppGroup(root.path() / "file").containerPath("group.x"), std::nullopt);
}
