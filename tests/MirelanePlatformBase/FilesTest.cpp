#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "MirelanePlatform/base/Files.h"
#include "support/TempRoot.h"

using namespace mirelane;
using mirelane::testing::TempDir;

// With or without the flush to disk: the new content replaces the old whole,
// takes the asked mode whatever the umask, and no temporary file is left.
TEST(Files, AtomicWriteReplacesContentWithFinalModeAndLeavesNoTemporary) {
    struct Case {
        const char* name;
        const char* oldContent;
        const char* newContent;
        files::Flush flush;
        mode_t umaskDuringWrite;
    };
    const Case cases[] = {
        {"flushed, narrow umask", "old", "new content", files::Flush::toDisk, 077},
        {"not flushed, shorter content", "old content that is longer", "new", files::Flush::skip, 022},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto p = dir.path() / "state.json";
        ASSERT_TRUE(files::writeFileAtomically(p, c.oldContent, 0644, c.flush));
        ::umask(c.umaskDuringWrite);
        ASSERT_TRUE(files::writeFileAtomically(p, c.newContent, 0600, c.flush));
        ::umask(022);
        EXPECT_EQ(*files::readFile(p), c.newContent);
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        int entries = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, 1);
    }
}

TEST(Files, AtomicWriteIntoMissingFolderFailsWithoutCreatingIt) {
    TempDir dir;
    auto r = files::writeFileAtomically(dir.path() / "missing" / "x", "a", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ENOENT);
}

TEST(Files, ReadFileRefusesFilesAboveTheLimit) {
    TempDir dir;
    auto p = dir.path() / "big";
    ASSERT_TRUE(files::writeFileAtomically(p, std::string(100, 'x'), 0600));
    EXPECT_TRUE(files::readFile(p, 100));
    auto r = files::readFile(p, 99);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EFBIG);
    EXPECT_EQ(files::readFile(dir.path() / "none").error().code, ENOENT);
}

TEST(Files, AppendCreatesWithModeAndReportsCreation) {
    TempDir dir;
    auto p = dir.path() / "events.jsonl";
    auto first = files::appendRecord(p, "a\n", 0600);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    auto second = files::appendRecord(p, "b\n", 0600);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(*files::readFile(p), "a\nb\n");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Several processes append while one keeps rewriting the file under the
// exclusive lock: every line appended survives whole.
TEST(Files, ConcurrentAppendsAndRewritesLoseNoLine) {
    TempDir dir;
    auto p = dir.path() / "log";
    constexpr int kWriters = 4;
    constexpr int kLines = 300;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < kLines; ++i) {
                std::string line = "w" + std::to_string(w) + "-" + std::to_string(i) + std::string(50, 'x') + "\n";
                if (!files::appendRecord(p, line, 0600)) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    // The rewriter keeps the content but replaces the file each time.
    for (int r = 0; r < 100; ++r) {
        auto ok = files::withExclusiveLock(p, [&] {
            auto content = files::readFile(p);
            if (content) (void)files::writeFileAtomically(p, *content, 0600);
        });
        ASSERT_TRUE(ok);
    }
    for (pid_t c : children) {
        int status = 0;
        ::waitpid(c, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto content = *files::readFile(p);
    std::set<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        auto nl = content.find('\n', start);
        ASSERT_NE(nl, std::string::npos);
        std::string line = content.substr(start, nl - start);
        EXPECT_EQ(line.size() > 50 ? line.substr(line.size() - 50) : "", std::string(50, 'x')) << line;
        lines.insert(line);
        start = nl + 1;
    }
    EXPECT_EQ(lines.size(), static_cast<size_t>(kWriters * kLines));
}

// The appenders' shared lock: kept in the side lock, seen by every
// descriptor that may map it, keeping a rewrite out while an appender holds
// it, left usable by a holder that died holding it; the size it records is
// forgotten by a rewrite.
TEST(Files, SharedAppendLockKeepsRewritesOutAndOutlivesADeadHolder) {
    TempDir dir;
    const auto p = dir.path() / "log";
    const auto lockPath = files::sideLockPath(p);
    files::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    EXPECT_FALSE(files::SharedAppendLock::attach(fd.get(), false)) << "an empty side lock holds none";
    auto shared = files::SharedAppendLock::attach(fd.get(), true);
    ASSERT_TRUE(shared);
    EXPECT_TRUE(files::SharedAppendLock::isPresent(fd.get()));
    files::UniqueFd readOnly(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(files::SharedAppendLock::attach(readOnly.get(), true)) << "a read-only descriptor cannot take it";

    // A holder that dies without letting go.
    const pid_t child = ::fork();
    if (child == 0) {
        files::UniqueFd own(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC));
        auto held = files::SharedAppendLock::attach(own.get(), false);
        ::_exit(held && held->lock(std::chrono::seconds(1)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(shared->lock(std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    shared->recordSize(7, 9, 1234);
    shared->unlock();

    // Another mapping sees the record; a rewrite waits for the holder, then
    // forgets the record.
    files::UniqueFd other(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC));
    auto second = files::SharedAppendLock::attach(other.get(), false);
    ASSERT_TRUE(second);
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::optional<std::uint64_t> seen, seenOfAnother;
    std::thread holder([&] {
        if (!second->lock(std::chrono::seconds(1))) return;
        seen = second->knownSize(7, 9);
        seenOfAnother = second->knownSize(7, 10);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        released = true;
        second->unlock();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(seen, 1234u);
    EXPECT_FALSE(seenOfAnother);
    bool ranAfterRelease = false;
    ASSERT_TRUE(files::withExclusiveLock(p, [&] { ranAfterRelease = released.load(); }));
    holder.join();
    EXPECT_TRUE(ranAfterRelease);
    ASSERT_TRUE(shared->lock(std::chrono::seconds(1)));
    EXPECT_FALSE(shared->knownSize(7, 9));
    shared->unlock();
}

// Whoever may read a side lock may hold it shared: the shared lock is then
// not made (the appender does without it), and no one waits long for it.
TEST(Files, SharedAppendLockIsNotWaitedForWhileTheSideLockIsHeldShared) {
    TempDir dir;
    const auto lockPath = files::sideLockPath(dir.path() / "log");
    files::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    files::UniqueFd reader(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd && reader);
    ASSERT_EQ(::flock(reader.get(), LOCK_SH), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(files::SharedAppendLock::attach(fd.get(), true));
    EXPECT_LT(std::chrono::steady_clock::now() - started, files::kAppendLockWait / 2);
    ASSERT_EQ(::flock(reader.get(), LOCK_UN), 0);
    EXPECT_TRUE(files::SharedAppendLock::attach(fd.get(), true));
}

// A side lock held against the one asked for is waited for within the bound
// given, then the call gives up (ETIMEDOUT) without running its function;
// once let go, it is had at once.
TEST(Files, SideLocksAreWaitedForWithinTheirBound) {
    TempDir dir;
    const auto p = dir.path() / "log";
    struct Case {
        const char* name;
        int held;
        std::function<SysResult<void>(const std::function<void()>&)> take;
    };
    const Case cases[] = {
        {"a rewrite while held shared", LOCK_SH,
         [&](const std::function<void()>& fn) { return files::withExclusiveLock(p, fn, std::chrono::milliseconds(100)); }},
        {"a reader while held exclusively", LOCK_EX,
         [&](const std::function<void()>& fn) { return files::withSharedLock(p, fn, std::chrono::milliseconds(100)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        files::UniqueFd holder(::open(files::sideLockPath(p).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(holder);
        ASSERT_EQ(::flock(holder.get(), c.held), 0);
        bool ran = false;
        const auto started = std::chrono::steady_clock::now();
        const auto taken = c.take([&] { ran = true; });
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().code, ETIMEDOUT);
        EXPECT_FALSE(ran);
        ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
        EXPECT_TRUE(c.take([&] { ran = true; }));
        EXPECT_TRUE(ran);
    }
}

// As root, the side lock of a file only root may write is root's and
// private, whatever was at its name: made so, repaired in place, replaced
// when another user owns it or it has a second name; a link or a FIFO there
// is refused at once. The side lock of a user's own file stays that user's.
TEST(FilesOtherUser, SideLocksOfRootsFilesAreRootsAloneAndUsersFilesKeepTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* name;
        uid_t fileOwner;
        std::function<void(const std::filesystem::path& lock)> before;
        std::optional<int> refused;  // the error, when refused
        uid_t lockOwner;
        mode_t lockMode;
        bool sameFile;  // the side lock found is the one kept
    };
    const auto make = [](const std::filesystem::path& l, mode_t mode, uid_t uid, gid_t gid) {
        files::UniqueFd fd(::open(l.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::fchown(fd.get(), uid, gid), 0);
        ASSERT_EQ(::fchmod(fd.get(), mode), 0);
    };
    const Case cases[] = {
        {"missing", 0, [](const auto&) {}, std::nullopt, 0, 0600, false},
        {"loosened", 0, [&](const auto& l) { make(l, 0666, 0, 1234); }, std::nullopt, 0, 0600, true},
        {"another user's", 0, [&](const auto& l) { make(l, 0644, kNobody, kNobody); }, std::nullopt, 0, 0600, false},
        {"with a second name", 0,
         [&](const auto& l) {
             make(l, 0600, 0, 0);
             ASSERT_EQ(::link(l.c_str(), (l.string() + ".second").c_str()), 0);
         },
         std::nullopt, 0, 0600, false},
        {"a link", 0, [](const auto& l) { std::filesystem::create_symlink("/etc/hostname", l); }, ELOOP, 0, 0, true},
        {"a FIFO", 0, [](const auto& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0666), 0); }, EINVAL, 0, 0, true},
        {"missing, a user's file", kNobody, [](const auto&) {}, std::nullopt, kNobody, 0600, false},
        {"the user's own, a user's file", kNobody, [&](const auto& l) { make(l, 0644, kNobody, kNobody); },
         std::nullopt, kNobody, 0644, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir.path() / "log";
        const auto lock = files::sideLockPath(file);
        {
            files::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_TRUE(fd);
            ASSERT_EQ(::fchown(fd.get(), c.fileOwner, c.fileOwner), 0);
        }
        c.before(lock);
        struct stat before {};
        const bool existed = ::lstat(lock.c_str(), &before) == 0;
        // Kept open, so that a replacement cannot reuse its inode number.
        files::UniqueFd found(::open(lock.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        const auto opened = files::openSideLock(file);
        struct stat after {};
        ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
        if (c.refused) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().code, *c.refused);
            EXPECT_EQ(after.st_ino, before.st_ino);
            continue;
        }
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_uid, c.lockOwner);
        EXPECT_EQ(after.st_mode & 07777, c.lockMode);
        EXPECT_EQ(after.st_nlink, 1u);
        if (c.lockOwner == 0) {
            EXPECT_EQ(after.st_gid, 0u);
        }
        EXPECT_EQ(existed && after.st_ino == before.st_ino, c.sameFile);
        // Root maps the appenders' mutex only out of a side lock of its own.
        EXPECT_EQ(files::SharedAppendLock::attach(opened->get(), true).has_value(), c.lockOwner == 0);
    }
}

TEST(Files, MoveAsideKeepsTheFileUnderABadName) {
    TempDir dir;
    auto p = dir.path() / "device.key";
    ASSERT_TRUE(files::writeFileAtomically(p, "short", 0600));
    auto moved = files::moveAside(p, 1700000000);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->filename(), "device.key.bad-1700000000");
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_EQ(*files::readFile(*moved), "short");
    ASSERT_TRUE(files::writeFileAtomically(p, "again", 0600));
    auto second = files::moveAside(p, 1700000000);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *moved);
}

TEST(Files, MoveAsideNeverOverwritesAFileKeptEarlier) {
    TempDir dir;
    const auto p = dir.path() / "state.json";
    const std::string base = p.string() + ".bad-1700000000";
    ASSERT_TRUE(files::writeFileAtomically(base, "kept 0", 0600, files::Flush::skip));
    for (int n = 1; n < 1000; ++n) {
        ASSERT_TRUE(files::writeFileAtomically(base + "-" + std::to_string(n), "kept " + std::to_string(n), 0600,
                                               files::Flush::skip));
    }
    ASSERT_TRUE(files::writeFileAtomically(p, "newest", 0600, files::Flush::skip));
    auto moved = files::moveAside(p, 1700000000);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, EEXIST);
    EXPECT_EQ(*files::readFile(p), "newest");
    EXPECT_EQ(*files::readFile(base + "-999"), "kept 999");
}

// Folders get their modes whatever the umask: the last one the asked mode
// (0755 when none is asked), every parent created on the way 0755.
TEST(Files, MakeDirectoriesSetsModesWhateverTheUmask) {
    TempDir dir;
    const auto old = ::umask(0);
    ASSERT_TRUE(files::makeDirectories(dir.path() / "a/b/c", 0700));
    ASSERT_TRUE(files::makeDirectories(dir.path() / "x/y"));
    ::umask(old);
    auto modeOf = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(modeOf(dir.path() / "a"), 0755u);
    EXPECT_EQ(modeOf(dir.path() / "a/b"), 0755u);
    EXPECT_EQ(modeOf(dir.path() / "a/b/c"), 0700u);
    EXPECT_EQ(modeOf(dir.path() / "x/y"), 0755u);
    // An existing folder takes the asked mode; a file in the way is an error.
    ASSERT_TRUE(files::makeDirectories(dir.path() / "a/b", 0711));
    EXPECT_EQ(modeOf(dir.path() / "a/b"), 0711u);
    ASSERT_TRUE(files::writeFileAtomically(dir.path() / "f", "", 0600));
    EXPECT_FALSE(files::makeDirectories(dir.path() / "f/g"));
}

// A link put where a log or state file belongs is refused, and its target is
// neither written nor has its mode changed.
TEST(Files, LinksInPlaceOfAFileAreNeverFollowed) {
    TempDir dir;
    const auto target = dir.path() / "victim";
    ASSERT_TRUE(files::writeFileAtomically(target, "untouched", 0600));
    const auto link = dir.path() / "mirelaned.log";
    std::filesystem::create_symlink(target, link);

    const auto appended = files::appendRecord(link, "line\n", 0644);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().code, ELOOP);
    const auto existing = files::appendToExisting(link, "line\n");
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error().code, ELOOP);
    const auto chmodded = files::setModeAndOwner(link, 0666, std::nullopt, std::nullopt);
    ASSERT_FALSE(chmodded);
    EXPECT_EQ(chmodded.error().code, ELOOP);

    EXPECT_EQ(*files::readFile(target), "untouched");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // On the file itself all three work.
    ASSERT_TRUE(files::appendToExisting(target, "+"));
    ASSERT_TRUE(files::setModeAndOwner(target, 0640, std::nullopt, std::nullopt));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(*files::readFile(target), "untouched+");
    EXPECT_EQ(files::appendToExisting(dir.path() / "missing", "x").error().code, ENOENT);
}

// Only the atomic writer's own temporary files, and only old ones, go.
TEST(Files, StaleTemporaryFilesOfTheAtomicWriterAreRemoved) {
    TempDir dir;
    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool removed;
    };
    const Case cases[] = {
        {".daemon-state.json.tmp-0123456789abcdef", std::chrono::seconds(120), true},
        {".policy.json.tmp-fedcba9876543210", std::chrono::seconds(120), true},
        {".daemon-state.json.tmp-0123456789abcdef0", std::chrono::seconds(120), false},  // 17 digits
        {".daemon-state.json.tmp-0123456789ABCDEF", std::chrono::seconds(120), false},   // upper case
        {"daemon-state.json.tmp-0123456789abcdef", std::chrono::seconds(120), false},    // no dot
        {"daemon-state.json", std::chrono::seconds(120), false},
        {".coordination-state.json.tmp-00000000000000aa", std::chrono::seconds(10), false},  // in progress
    };
    for (const auto& c : cases) {
        const auto p = dir.path() / c.name;
        ASSERT_TRUE(files::writeFileAtomically(p, "{", 0600));
        const auto when = std::chrono::system_clock::to_time_t(now - c.age);
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    EXPECT_EQ(files::removeStaleTemporaryFiles(dir.path(), std::chrono::seconds(60), now), 2u);
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir.path() / c.name), !c.removed) << c.name;
}

// Root's file is judged by the folders it lies in, not by those its name
// passes through: a link in root's folder to a place inside another user's
// folder leads to a file that user can swap.
TEST(FilesOtherUser, RootsFileIsJudgedByTheFoldersItLiesIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    constexpr uid_t kNobody = 65534;
    TempDir top;
    TempDir elsewhere;
    const auto theirs = elsewhere.path() / "theirs";
    const auto place = theirs / "place";
    std::filesystem::create_directories(place);
    ASSERT_TRUE(files::writeFileAtomically(place / "policy.json", "{}", 0644));
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
    std::filesystem::create_directory_symlink(place, top.path() / "link");

    const auto read = files::readRootOwnedFile(top.path() / "link" / "policy.json");
    ASSERT_FALSE(read) << "read through a link into another user's folder";
    EXPECT_EQ(read.error().code, EPERM);
    EXPECT_NE(read.error().message().find(theirs.string()), std::string::npos) << read.error().message();
    // The same file where root's folders hold it is read.
    std::filesystem::create_directories(top.path() / "own");
    ASSERT_TRUE(files::writeFileAtomically(top.path() / "own" / "policy.json", "{}", 0644));
    std::filesystem::create_directory_symlink(top.path() / "own", top.path() / "ownLink");
    EXPECT_TRUE(files::readRootOwnedFile(top.path() / "ownLink" / "policy.json"));
}

// Root's folders and files below a folder another user owns, or one others
// may rename entries in: whatever its mode, its owner can rename the way to
// them and put a folder of their own in its place, so securing the folder
// and reading root's file there are refused; root's own folders, and sticky
// ones such as /tmp, are fine.
TEST(FilesOtherUser, EveryFolderOnTheWayToRootsFilesIsRootsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* name;
        uid_t owner;     // of the folder two levels above the file
        mode_t mode;
        bool accepted;
    };
    const Case cases[] = {
        {"root's, 0755", 0, 0755, true},
        {"root's, sticky and open", 0, 01777, true},
        {"another user's, 0755", kNobody, 0755, false},
        {"another user's, 0700", kNobody, 0700, false},
        {"another user's, sticky", kNobody, 01777, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top;
        const auto middle = top.path() / "Application Support";
        const auto folder = middle / "Mirelane";
        const auto file = folder / "policy.json";
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(files::writeFileAtomically(file, "{}", 0644));
        ASSERT_EQ(::chown(middle.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(middle.c_str(), c.mode), 0);
        const auto secured = files::secureFolder(folder, 0755, top.path());
        const auto read = files::readRootOwnedFile(file);
        EXPECT_EQ(secured.has_value(), c.accepted) << (secured ? "" : secured.error().message());
        EXPECT_EQ(read.has_value(), c.accepted) << (read ? "" : read.error().message());
        if (!c.accepted) {
            ASSERT_FALSE(secured);
            EXPECT_EQ(secured.error().code, EPERM);
            EXPECT_NE(secured.error().message().find(middle.string()), std::string::npos) << secured.error().message();
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().code, EPERM);
        }
    }
    // Higher up too: a loose folder of root's above the parent is a way in.
    TempDir top;
    const auto file = top.path() / "a" / "b" / "policy.json";
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(files::writeFileAtomically(file, "{}", 0644));
    ASSERT_EQ(::chmod((top.path() / "a").c_str(), 0777), 0);
    EXPECT_FALSE(files::readRootOwnedFile(file));
}
