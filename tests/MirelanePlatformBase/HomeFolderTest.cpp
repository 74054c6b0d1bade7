#include "MirelanePlatform/base/HomeFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TempRoot.h"

namespace mirelane {
namespace {

TEST(HomeFolder, ReadsOnlyTheOwnersRegularFilesBeneathItWithinTheCap) {
    testing::TempDir dir;
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(home / "Library" / "B");
    std::filesystem::create_directories(dir.path() / "elsewhere");
    testing::overwriteFile(home / "Library" / "file", "12345");
    testing::overwriteFile(home / "Library" / "B" / "z", "");
    testing::overwriteFile(home / "Library" / "B" / "a", "");
    testing::overwriteFile(dir.path() / "elsewhere" / "secret", "secret");
    std::filesystem::create_symlink(dir.path() / "elsewhere", home / "Library" / "Linked");
    std::filesystem::create_symlink(dir.path() / "elsewhere" / "secret", home / "Library" / "link");
    ASSERT_EQ(::mkfifo((home / "Library" / "fifo").c_str(), 0600), 0);

    const auto h = HomeFolder::open(home);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->owner(), ::geteuid());
    EXPECT_EQ(h->readFile("Library/file", 5), "12345");
    EXPECT_EQ(h->readFile("Library/./file", 5), "12345");
    EXPECT_EQ(h->readFile("Library/file", 4), std::nullopt);  // over the cap
    struct Case {
        const char* relative;
        const char* why;
    };
    for (const Case& c : std::initializer_list<Case>{{"Library/link", "a link as the last piece"},
                                                     {"Library/Linked/secret", "a link in the middle"},
                                                     {"../elsewhere/secret", "out of the folder"},
                                                     {"Library/../../elsewhere/secret", "out through the middle"},
                                                     {"/etc/passwd", "absolute"},
                                                     {"Library/fifo", "a FIFO"},
                                                     {"Library", "a folder"},
                                                     {"Library/missing", "missing"}})
        EXPECT_EQ(h->readFile(c.relative, 1 << 20), std::nullopt) << c.why;

    EXPECT_EQ(h->list("Library/B"), (std::vector<std::string>{"a", "z"}));
    EXPECT_EQ(h->list("Library/Linked"), std::nullopt);
    EXPECT_EQ(h->list("Library/file"), std::nullopt);
    const auto top = h->list("");
    ASSERT_TRUE(top);
    EXPECT_EQ(*top, std::vector<std::string>{"Library"});

    EXPECT_EQ(h->entryInfo("Library/link")->kind, HomeFolder::EntryInfo::Kind::other);
    EXPECT_EQ(h->entryInfo("Library/B")->kind, HomeFolder::EntryInfo::Kind::directory);
    EXPECT_EQ(h->entryInfo("Library/file")->size, 5u);
    EXPECT_EQ(h->entryInfo("Library/Linked/secret"), std::nullopt);

    EXPECT_EQ(HomeFolder::open(home / "Library" / "file"), std::nullopt);
    EXPECT_EQ(HomeFolder::open(home / "Library" / "Linked"), std::nullopt);

    // A file of another owner is not read (making one needs root).
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    ASSERT_EQ(::chown((home / "Library" / "file").c_str(), 12345, 12345), 0);
    EXPECT_EQ(h->readFile("Library/file", 5), std::nullopt);
}

}  // namespace
}  // namespace mirelane
