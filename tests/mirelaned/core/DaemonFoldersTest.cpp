// The daemon's own folders under a root where another user (the child) owns
// a folder on the way and has put a link there: the way is checked whole,
// without following links, before anything on it is made or changed.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/DaemonFolders.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

constexpr uid_t kNobody = 65534;

struct Owned {
    uid_t uid;
    mode_t mode;
    bool operator==(const Owned&) const = default;
};

Owned ownerOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
    return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

void give(const std::filesystem::path& p, uid_t uid, mode_t mode) {
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

TEST(DaemonFolders, ALinkOnTheWayIsNotFollowedAndNothingIsChangedBeforeTheWholeWayIsChecked) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folders need root to make";
    struct Case {
        const char* name;
        const char* linkAt;     // below the root, a link to the other user's folder
        const char* childOwns;  // below the root, the folder the child owns (or "")
        bool targetHoldsTheFolder;
    };
    const Case cases[] = {
        {"a link to a folder holding one of that name, in the child's folder", "var/db", "var", true},
        {"a link to a folder without one, in the child's folder", "var/db", "var", false},
        {"a link in the child's folder higher up", "Library/Logs", "Library", true},
        {"a link root's own folder holds", "var/run", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir elsewhere;
        // Another user's folder, and (perhaps) one of the daemon's folder's
        // name in it.
        const auto target = elsewhere.path() / "theirs";
        std::filesystem::create_directories(target);
        // The daemon's folder's name in the folder the link stands for.
        const std::string leaf = std::string(c.linkAt) == "Library/Logs" ? "Mirelane" : "mirelane";
        if (c.targetHoldsTheFolder) {
            std::filesystem::create_directories(target / leaf);
            give(target / leaf, kNobody, 0777);
        }
        give(target, kNobody, 0775);

        testing::TempRoot root;
        root.makeSystemFolders();
        const auto link = root.path() / c.linkAt;
        std::filesystem::remove_all(link);
        std::filesystem::create_directory_symlink(target, link);
        if (*c.childOwns) give(root.path() / c.childOwns, kNobody, 0755);

        std::vector<std::string> setAside;
        const auto secured = secureDaemonFolders(0, [&](const std::string& s) { setAside.push_back(s); });
        ASSERT_FALSE(secured) << "the daemon starts with a link on the way";
        // Named: the child's folder on the way, or else the link.
        const auto named = *c.childOwns ? root.path() / c.childOwns : link;
        EXPECT_NE(secured.error().find(named.string()), std::string::npos) << secured.error();

        EXPECT_EQ(ownerOf(target), (Owned{kNobody, 0775}));
        if (c.targetHoldsTheFolder) {
            EXPECT_EQ(ownerOf(target / leaf), (Owned{kNobody, 0777}));
        } else {
            EXPECT_FALSE(std::filesystem::exists(target / leaf)) << "made through the link";
        }
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        if (*c.childOwns) EXPECT_EQ(ownerOf(root.path() / c.childOwns), (Owned{kNobody, 0755}));
        EXPECT_TRUE(setAside.empty());
    }
}

}  // namespace
}  // namespace mirelane
