#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimCodeSigning.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

using namespace mirelane;
using nlohmann::json;

namespace {

// The SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class SignerTableTest : public ::testing::Test {
protected:
    mirelane::testing::TempDir dir;
    std::filesystem::path tablePath = dir.path() / "code-signers.json";
    SignerTable table{tablePath};

    std::filesystem::path write(const std::string& name, const std::string& content) {
        const auto path = dir.path() / name;
        mirelane::testing::overwriteFile(path, content);
        return path;
    }
    void writeTable(const json& value) { mirelane::testing::overwriteFile(tablePath, value.dump()); }
    // Until the stamps written just now have aged: only then are they trusted.
    static void letStampsAge() {
        std::this_thread::sleep_for(std::chrono::nanoseconds(SignerTable::kStampGranularityNs) +
                                    std::chrono::milliseconds(20));
    }
};

}  // namespace

TEST_F(SignerTableTest, IdentityFollowsTheContentNotThePath) {
    const auto app = write("app", "abc");
    ASSERT_EQ(SignerTable::contentDigest(app), kAbcDigest);
    writeTable({{kAbcDigest, {{"teamId", "ABCDE12345"}, {"signingId", "com.example.App"}}}});

    const auto identity = table.identityOfFile(app);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->teamId, "ABCDE12345");
    EXPECT_EQ(identity->signingId, "com.example.App");
    EXPECT_FALSE(identity->platformBinary) << "absent reads as false";

    // A copy under another name keeps it; one changed byte loses it.
    const auto copy = write("renamed-copy", "abc");
    ASSERT_TRUE(table.identityOfFile(copy));
    EXPECT_EQ(*table.identityOfFile(copy), *identity);
    const auto changed = write("changed", "abd");
    EXPECT_EQ(table.identityOfFile(changed), nullptr);

    // A symbolic link is not followed, a folder has no content.
    std::filesystem::create_symlink(app, dir.path() / "link");
    EXPECT_EQ(table.identityOfFile(dir.path() / "link"), nullptr);
    EXPECT_EQ(table.identityOfFile(dir.path()), nullptr);
    EXPECT_EQ(table.identityOfFile(dir.path() / "missing"), nullptr);
}

TEST_F(SignerTableTest, ABadEntryOrTableGivesNoIdentityAndSpoilsNothingElse) {
    const auto app = write("app", "abc");
    const auto other = write("other", "other");
    const std::string otherDigest = *SignerTable::contentDigest(other);
    struct Case {
        json entry;
        std::optional<std::string> teamId;
    };
    const std::vector<Case> cases{
        {{{"teamId", "ABCDE12345"}, {"platformBinary", true}}, "ABCDE12345"},
        {{{"teamId", "ABCDE12345"}, {"unknown", 1}}, "ABCDE12345"},  // unknown members are ignored
        {{{"teamId", "ABCDE12345"}, {"signingId", nullptr}}, "ABCDE12345"},
        {{{"teamId", 12345}}, std::nullopt},
        {{{"teamId", nullptr}}, std::nullopt},
        {{{"signingId", "com.example.App"}}, std::nullopt},
        {{{"teamId", "ABCDE12345"}, {"platformBinary", "yes"}}, std::nullopt},
        {"ABCDE12345", std::nullopt},
    };
    for (const auto& c : cases) {
        writeTable({{kAbcDigest, c.entry}, {otherDigest, {{"teamId", "OTHER00001"}}}});
        const auto identity = table.identityOfFile(app);
        EXPECT_EQ(identity ? identity->teamId : std::nullopt, c.teamId) << c.entry.dump();
        EXPECT_EQ(table.identityOfFile(other)->teamId, "OTHER00001") << c.entry.dump();
    }
    writeTable({{kAbcDigest, {{"teamId", "ABCDE12345"}}}});
    EXPECT_EQ(table.identityOfFile(app)->teamId, "ABCDE12345") << "nothing of a bad entry is remembered";

    for (const std::string& text :
         std::vector<std::string>{"not json", "[]", "", std::string(100, '[') + std::string(100, ']')}) {
        mirelane::testing::overwriteFile(tablePath, text);
        EXPECT_EQ(table.identityOfFile(other), nullptr) << text;
    }
    std::filesystem::remove(tablePath);
    EXPECT_EQ(table.identityOfFile(other), nullptr);
    writeTable({{otherDigest, {{"teamId", "OTHER00002"}}}});
    EXPECT_EQ(table.identityOfFile(other)->teamId, "OTHER00002") << "a table written again is read again";
}

// Read by root, the table vouches for programs only when no one else could
// have written it: root's file, not writable by others, in a folder others
// cannot rename entries in. Otherwise a child could sign a game as the product.
TEST_F(SignerTableTest, AsRootATableOtherUsersCanChangeGivesNoIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of another user)";
    const auto app = write("app", "abc");
    writeTable({{kAbcDigest, {{"teamId", "ABCDE12345"}}}});
    struct Case {
        const char* label;
        uid_t owner;
        std::filesystem::perms file, folder;
        bool trusted;
    };
    using P = std::filesystem::perms;
    const P tight = P(0644), folder = P(0755);
    const std::vector<Case> cases{
        {"root's, 0644, in root's 0755 folder", 0, tight, folder, true},
        {"another user's", 65534, tight, folder, false},
        {"writable by everyone", 0, P(0666), folder, false},
        {"in a folder everyone may write to", 0, tight, P(0777), false},
        {"in a sticky folder everyone may write to", 0, tight, P(01777), true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::chown(tablePath.c_str(), c.owner, 0), 0);
        std::filesystem::permissions(tablePath, c.file);
        std::filesystem::permissions(dir.path(), c.folder);
        // A fresh reader each time: what is at stake is the reading, not the cache.
        const SignerTable fresh(tablePath);
        const auto identity = fresh.identityOfFile(app);
        EXPECT_EQ(identity != nullptr, c.trusted) << c.label;
    }
    std::filesystem::permissions(dir.path(), P(0700));
}

// The table file is read while its stamp is younger than the file clock's
// granularity (a second write within one tick may keep the stamp), and not
// again once the stamp has aged until the file changes.
TEST_F(SignerTableTest, TheParsedTableIsKeptUntilItsFileChanges) {
    const auto app = write("app", "abc");
    const auto settle = std::chrono::nanoseconds(SignerTable::kStampGranularityNs) + std::chrono::milliseconds(50);
    writeTable({{kAbcDigest, {{"teamId", "FIRST00001"}}}});
    EXPECT_EQ(table.identityOfFile(app)->teamId, "FIRST00001");
    // Rewritten at once, same size: seen, since a fresh stamp is not trusted.
    writeTable({{kAbcDigest, {{"teamId", "AGAIN00002"}}}});
    const auto readsBefore = table.tableReads();
    EXPECT_EQ(table.identityOfFile(app)->teamId, "AGAIN00002");
    EXPECT_EQ(table.identityOfFile(app)->teamId, "AGAIN00002");
    EXPECT_EQ(table.tableReads(), readsBefore + 2) << "a fresh stamp is read at each use";

    std::this_thread::sleep_for(settle);
    const auto first = table.identityOfFile(app);
    const auto reads = table.tableReads();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(table.identityOfFile(app), first) << "the same shared identity";
    EXPECT_EQ(table.tableReads(), reads) << "an aged stamp that did not move is trusted";

    // Changed in place, same size: the stamp moves, the new content counts.
    writeTable({{kAbcDigest, {{"teamId", "THIRD00003"}}}});
    EXPECT_EQ(table.identityOfFile(app)->teamId, "THIRD00003");
    EXPECT_EQ(first->teamId, "AGAIN00002") << "an identity handed out stays as it was";
    // Removed, then back.
    std::filesystem::remove(tablePath);
    EXPECT_EQ(table.identityOfFile(app), nullptr);
    writeTable({{kAbcDigest, {{"teamId", "FOURTH0004"}}}});
    EXPECT_EQ(table.identityOfFile(app)->teamId, "FOURTH0004");
}

TEST_F(SignerTableTest, TheGenerationMovesOnlyWhenTheTablesContentChanges) {
    writeTable({{kAbcDigest, {{"teamId", "FIRST00001"}}}});
    const auto first = table.generation();
    EXPECT_EQ(table.generation(), first);
    // Rewritten with the same bytes: nothing changed.
    writeTable({{kAbcDigest, {{"teamId", "FIRST00001"}}}});
    EXPECT_EQ(table.generation(), first);
    writeTable({{kAbcDigest, {{"teamId", "SECOND0002"}}}});
    const auto second = table.generation();
    EXPECT_GT(second, first);
    std::filesystem::remove(tablePath);
    EXPECT_GT(table.generation(), second) << "a table removed is a change too";
}

namespace {

// The bytes this process has read so far, through any call (the kernel's
// count, whatever the machine's speed).
std::uint64_t bytesReadSoFar() {
    std::ifstream in("/proc/self/io");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
    return 0;
}

}  // namespace

// A file beyond the bound is never read, however little it costs to make.
TEST_F(SignerTableTest, ContentBeyondTheBoundHasNoDigestAndNoIdentity) {
    for (const std::uint64_t size : {SignerTable::kMaxHashedBytes + 1, std::uint64_t{32} << 30}) {
        SCOPED_TRACE(size);
        const auto sparse = dir.path() / ("sparse-" + std::to_string(size));
        files::UniqueFd fd(::open(sparse.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
        const auto before = bytesReadSoFar();
        EXPECT_EQ(SignerTable::contentDigest(sparse), std::nullopt);
        EXPECT_EQ(table.digestOfOpenFile(fd.get()), std::nullopt);
        EXPECT_EQ(table.identityOfOpenFile(fd.get()), nullptr);
        EXPECT_LT(bytesReadSoFar() - before, 64u * 1024) << "nothing was read";
        std::filesystem::remove(sparse);
    }
}

// A file that grows past the bound while it is read gets no digest: the
// reading stops at the bound instead of following the file for as long as
// someone keeps growing it.
TEST_F(SignerTableTest, AFileGrowingPastTheBoundWhileReadHasNoDigest) {
    const auto growing = dir.path() / "growing";
    files::UniqueFd fd(::open(growing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const auto limit = static_cast<off_t>(SignerTable::kMaxHashedBytes);
    ASSERT_EQ(::ftruncate(fd.get(), limit), 0);
    std::optional<std::string> digest;
    const auto before = bytesReadSoFar();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        digest = SignerTable::contentDigest(growing);
        done = true;
    });
    // Grown once the reading is under way (the kernel's count of bytes this
    // process read shows it), not before the size is first looked at.
    while (!done && bytesReadSoFar() - before < (16u << 20)) std::this_thread::yield();
    ASSERT_EQ(::ftruncate(fd.get(), 4 * limit), 0);
    reader.join();
    if (digest) {
        // Only when the whole bound was read before the file grew: then the
        // digest is that of the bound's content, never of more.
        ASSERT_EQ(::ftruncate(fd.get(), limit), 0);
        EXPECT_EQ(digest, SignerTable::contentDigest(growing));
    }
    std::filesystem::remove(growing);
}

// A file that changes while it is read gives no digest mixing two
// contents: read again after one change (the digest of what it then holds),
// not read at all (Unread) after a second. Whether a writer stays open (the
// file read afresh) or opens for each change (its digest may be kept).
TEST_F(SignerTableTest, AFileChangingWhileReadIsReadAgainOrNotAtAll) {
    constexpr std::uint64_t kSize = 64u << 20;
    for (const bool writerStays : {true, false}) {
        for (const int changes : {1, 2}) {
          // The second change can land only once the reading it means to
          // meet is over (this thread lost the processor meanwhile): then the
          // answer is the content after the first change, and it is tried
          // again.
          for (int attempt = 0; attempt < 5; ++attempt) {
            SCOPED_TRACE(std::string(writerStays ? "writer open" : "writer opened for each change") + ", " +
                         std::to_string(changes) + " change(s)");
            SignerTable fresh{tablePath};
            const auto path = dir.path() / ("changing-" + std::to_string(writerStays) + std::to_string(changes));
            files::UniqueFd writer(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_TRUE(writer);
            ASSERT_EQ(::ftruncate(writer.get(), kSize), 0);
            if (!writerStays) writer = files::UniqueFd();
            letStampsAge();
            files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            std::atomic<bool> done{false};
            std::optional<std::string> digest;
            const auto before = bytesReadSoFar();
            std::thread asker([&] {
                digest = fresh.digestOfOpenFile(fd.get());
                done = true;
            });
            // Its first byte (read already) rewritten and one byte more (a new
            // size: a new stamp) once each reading is well under way, as the
            // kernel's count of bytes read shows.
            int made = 0;
            for (int change = 0; change < changes; ++change) {
                const auto at = before + static_cast<std::uint64_t>(change) * kSize + (8u << 20);
                while (!done && bytesReadSoFar() < at) std::this_thread::yield();
                if (done) break;
                files::UniqueFd w(writerStays ? ::fcntl(writer.get(), F_DUPFD_CLOEXEC, 0)
                                              : ::open(path.c_str(), O_WRONLY | O_CLOEXEC));
                struct stat st {};
                if (!w || ::fstat(w.get(), &st) != 0 || ::pwrite(w.get(), "x", 1, 0) != 1 ||
                    ::ftruncate(w.get(), st.st_size + 1) != 0)
                    break;
                ++made;
            }
            asker.join();
            EXPECT_EQ(made, changes) << "read before it was changed";
            if (changes == 2 && digest && attempt < 4) {
                const auto once = dir.path() / "changed-once";
                {
                    files::UniqueFd copy(::open(once.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
                    ASSERT_TRUE(copy);
                    ASSERT_EQ(::ftruncate(copy.get(), kSize + 1), 0);
                    ASSERT_EQ(::pwrite(copy.get(), "x", 1, 0), 1);
                }
                const bool late = digest == SignerTable::contentDigest(once);
                std::filesystem::remove(once);
                if (late) {
                    std::filesystem::remove(path);
                    continue;
                }
            }
            if (changes == 1) {
                EXPECT_EQ(digest, SignerTable::contentDigest(path)) << "read again after one change";
            } else {
                EXPECT_EQ(digest, std::nullopt) << "a file changing at each reading is not read";
            }
            std::filesystem::remove(path);
            break;
          }
        }
    }
}

// Callers asking at once about one file all get its digest.
TEST_F(SignerTableTest, ConcurrentAskersOfOneFileShareItsDigest) {
    const auto big = dir.path() / "big";
    {
        files::UniqueFd fd(::open(big.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), 16 << 20), 0);
    }
    letStampsAge();
    const auto expected = SignerTable::contentDigest(big);
    ASSERT_TRUE(expected);
    std::vector<std::optional<std::string>> results(8);
    std::vector<std::thread> askers;
    for (auto& result : results) {
        askers.emplace_back([&] {
            files::UniqueFd fd(::open(big.c_str(), O_RDONLY | O_CLOEXEC));
            result = table.digestOfOpenFile(fd.get());
        });
    }
    for (auto& t : askers) t.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
    EXPECT_EQ(table.cachedDigestCount(), 1u);
}

// One owner's files are read only a few at a time, whether their digests can
// be kept (aged stamps) or must be read afresh (a writer holds them open):
// askers beyond that owner's share are told at once that the file was not
// read. Files another user owns are read meanwhile, and once the load is
// gone every file of the first owner is read again as usual.
TEST_F(SignerTableTest, OneOwnersReadingsAreBoundedWhetherStampsHaveAgedOrNot) {
    // As root the files are handed to another user (root's own files that
    // have aged are read by anyone at once: nobody else can make more of
    // them, and each is read once).
    const bool asRoot = ::geteuid() == 0;
    constexpr uid_t kOwner = 65534;
    constexpr int kFiles = 48;
    constexpr off_t kSize = 32 << 20;
    enum class Stamp { aged, beingWritten };
    for (const Stamp stamp : {Stamp::aged, Stamp::beingWritten}) {
        SCOPED_TRACE(stamp == Stamp::aged ? "aged stamps" : "being written");
        SignerTable fresh(tablePath);
        std::vector<std::filesystem::path> paths;
        std::vector<files::UniqueFd> writers;
        for (int i = 0; i < kFiles; ++i) {
            const auto path = dir.path() / ("load-" + std::to_string(static_cast<int>(stamp)) + "-" + std::to_string(i));
            files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_TRUE(fd);
            ASSERT_EQ(::ftruncate(fd.get(), kSize + i), 0);
            if (asRoot) ASSERT_EQ(::fchown(fd.get(), kOwner, kOwner), 0);
            paths.push_back(path);
            if (stamp == Stamp::beingWritten) writers.push_back(std::move(fd));
        }
        const auto other = write("other-" + std::to_string(static_cast<int>(stamp)), "abc");
        if (stamp == Stamp::aged) letStampsAge();

        std::vector<files::UniqueFd> fds;
        for (const auto& path : paths) {
            fds.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fds.back());
        }
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::optional<bool>> read(kFiles);  // whether it was read; none: not answered
        std::vector<std::thread> askers;
        for (int i = 0; i < kFiles; ++i) {
            askers.emplace_back([&, i] {
                ++ready;
                while (!go.load()) std::this_thread::yield();
                const auto answer = fresh.identityOfOpenFileIfRead(fds[static_cast<std::size_t>(i)].get());
                read[static_cast<std::size_t>(i)] = answer.has_value();
            });
        }
        while (ready.load() < kFiles) std::this_thread::yield();
        go = true;
        if (asRoot) {
            // Without root every file here has the same owner.
            files::UniqueFd otherFd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
            EXPECT_EQ(fresh.digestOfOpenFile(otherFd.get()), kAbcDigest) << "another owner's file is read meanwhile";
        }
        for (auto& t : askers) t.join();
        const auto refused = std::ranges::count(read, std::optional<bool>(false));
        // At most the owner's share (a few) waited or read; the rest were
        // answered at once (counted with room for askers that came late).
        EXPECT_GE(refused, kFiles / 2) << "the owner's readings were not bounded";

        // The load gone, each file is read again.
        for (int i = 0; i < kFiles; i += 7)
            EXPECT_TRUE(fresh.identityOfOpenFileIfRead(fds[static_cast<std::size_t>(i)].get()).has_value()) << i;
        for (const auto& path : paths) std::filesystem::remove(path);
    }
}

// A user's launches and opens are read on their share whoever owns the files:
// root's files (as an image the user made and root mounted has them, as large
// as the user likes) cost as much to read. Of many distinct files, the askers
// for that user beyond their share are told at once that the file was not
// read; of one file (a build launching one compiler many times at once),
// every asker waits for its one reading and none is refused. Another user's
// ask is answered meanwhile either way.
TEST_F(SignerTableTest, ReadingsCountAgainstTheUserTheyAreForWhoeverOwnsTheFiles) {
    constexpr uid_t kUser = 65534, kAnother = 65533;
    constexpr int kAskers = 48;
    enum class Files { distinct, one };
    for (const Files kind : {Files::distinct, Files::one}) {
        SCOPED_TRACE(kind == Files::distinct ? "distinct files" : "one file");
        SignerTable fresh(tablePath);
        // This process's own files: root's when the test runs as root.
        // One file is large enough to be read still when the last asker
        // comes; each of the distinct ones is read by one asker.
        const off_t size = kind == Files::one ? off_t{256} << 20 : off_t{32} << 20;
        std::vector<std::filesystem::path> paths;
        for (int i = 0; i < (kind == Files::distinct ? kAskers : 1); ++i) {
            const auto path = dir.path() / ("root-" + std::to_string(static_cast<int>(kind)) + "-" + std::to_string(i));
            files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_TRUE(fd);
            ASSERT_EQ(::ftruncate(fd.get(), size + i), 0);
            paths.push_back(path);
        }
        const auto other = write("another-" + std::to_string(static_cast<int>(kind)), "abc");
        letStampsAge();
        std::vector<files::UniqueFd> fds;
        for (int i = 0; i < kAskers; ++i) {
            fds.emplace_back(::open(paths[static_cast<std::size_t>(i) % paths.size()].c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fds.back());
        }
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::optional<bool>> read(kAskers);
        std::vector<std::thread> askers;
        // Told by each asker that waits for another's reading, and when it
        // no longer does.
        std::atomic<int> waits{0}, waitsOver{0};
        for (int i = 0; i < kAskers; ++i) {
            askers.emplace_back([&, i] {
                const CodeSigning::ReadingFor forUser([] { return kUser; }, nullptr,
                                                      [&](bool waiting) { ++(waiting ? waits : waitsOver); });
                ++ready;
                while (!go.load()) std::this_thread::yield();
                read[static_cast<std::size_t>(i)] = fresh.identityOfOpenFileIfRead(fds[static_cast<std::size_t>(i)].get()).has_value();
            });
        }
        while (ready.load() < kAskers) std::this_thread::yield();
        go = true;
        {
            const CodeSigning::ReadingFor forAnother([] { return kAnother; });
            files::UniqueFd otherFd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
            EXPECT_EQ(fresh.digestOfOpenFile(otherFd.get()), kAbcDigest) << "another user's ask is answered meanwhile";
        }
        for (auto& t : askers) t.join();
        const auto refused = std::ranges::count(read, std::optional<bool>(false));
        if (kind == Files::distinct)
            EXPECT_GE(refused, kAskers - static_cast<int>(SignerTable::kMaxAskersPerOwner) - 8)
                << "the user's readings were not bounded";
        else
            EXPECT_EQ(refused, 0) << "askers of one file being read were refused";
        if (kind == Files::one) EXPECT_GT(waits.load(), kAskers / 2) << "the waits for the one reading were not told";
        EXPECT_EQ(waits.load(), waitsOver.load());
        // The load gone, the files are read for the user again.
        const CodeSigning::ReadingFor forUser([] { return kUser; });
        EXPECT_TRUE(fresh.identityOfOpenFileIfRead(fds.back().get()).has_value());
        for (const auto& path : paths) std::filesystem::remove(path);
    }
}

// A user's askers whose answer has a deadline of its own (the guard's
// launches and opens) are never refused for crowding: of many distinct files
// at once, those past the user's share wait in line (and say so, so that the
// guard's pool lends another thread meanwhile) and are all read in turn.
// Another user's ask is answered meanwhile.
TEST_F(SignerTableTest, AUsersManyDistinctFilesAreAllReadInTurn) {
    constexpr uid_t kUser = 65534, kAnother = 65533;
    constexpr int kAskers = 48;
    SignerTable fresh(tablePath);
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < kAskers; ++i) {
        const auto path = dir.path() / ("distinct-" + std::to_string(i));
        files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), (off_t{16} << 20) + i), 0);
        paths.push_back(path);
    }
    const auto other = write("another", "abc");
    letStampsAge();
    std::vector<files::UniqueFd> fds;
    for (const auto& path : paths) {
        fds.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fds.back());
    }
    const std::atomic<bool> never{false};
    std::atomic<int> ready{0}, waits{0}, waitsOver{0}, done{0};
    std::atomic<bool> go{false};
    std::vector<std::optional<std::string>> digests(kAskers);
    std::vector<std::thread> askers;
    for (int i = 0; i < kAskers; ++i) {
        askers.emplace_back([&, i] {
            const CodeSigning::ReadingFor forUser([] { return kUser; }, nullptr,
                                                  [&](bool waiting) { ++(waiting ? waits : waitsOver); }, &never);
            ++ready;
            while (!go.load()) std::this_thread::yield();
            digests[static_cast<std::size_t>(i)] = fresh.digestOfOpenFile(fds[static_cast<std::size_t>(i)].get());
            ++done;
        });
    }
    while (ready.load() < kAskers) std::this_thread::yield();
    go = true;
    {
        const CodeSigning::ReadingFor forAnother([] { return kAnother; }, nullptr, {}, &never);
        files::UniqueFd otherFd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(fresh.digestOfOpenFile(otherFd.get()), kAbcDigest);
        EXPECT_LT(done.load(), kAskers) << "another user's ask waited for the user's line";
    }
    for (auto& t : askers) t.join();
    for (int i = 0; i < kAskers; i += 1)
        EXPECT_EQ(digests[static_cast<std::size_t>(i)], SignerTable::contentDigest(paths[static_cast<std::size_t>(i)]))
            << i;
    EXPECT_GE(waits.load(), kAskers / 2) << "the askers past the user's share did not wait in line";
    EXPECT_EQ(waits.load(), waitsOver.load());
    for (const auto& path : paths) std::filesystem::remove(path);
}

// A user's line, with small bounds to see it: its askers are let in in the
// order they came, one as each place is given back; an asker that comes when
// the user's line (or every user's) is full, or whose wait would have no end
// (nothing tells it of its deadline), is told at once that the file was not
// read; one whose answer came otherwise while it waited leaves the line
// unread. Another user's ask is answered at once while the line is full.
TEST_F(SignerTableTest, AUsersLineIsServedInOrderWithinItsBounds) {
    constexpr uid_t kUser = 65534, kAnother = 65533;
    struct Case {
        const char* what;
        SignerTableBounds bounds;
    };
    const Case cases[] = {
        {"the user's line full", {.askersPerUser = 1, .queuedPerUser = 2, .queued = 8}},
        {"every user's line full", {.askersPerUser = 1, .queuedPerUser = 8, .queued = 2}},
    };
    // Read long enough for the first in line to come meanwhile.
    const auto large = dir.path() / "large";
    {
        files::UniqueFd fd(::open(large.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(SignerTable::kMaxHashedBytes)), 0);
    }
    const char* names[] = {"first", "second", "third", "refused", "endless", "later", "another's"};
    std::map<std::string, std::filesystem::path> small;
    for (const char* name : names) small[name] = write(name, std::string("content of ") + name);
    letStampsAge();
    files::UniqueFd largeFd(::open(large.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(largeFd);
    std::map<std::string, files::UniqueFd> fds;
    for (const auto& [name, path] : small) {
        fds[name] = files::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fds[name]);
    }
    const std::atomic<bool> never{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignerTable fresh(tablePath, c.bounds);
        const auto ask = [&](uid_t user, const std::string& name, const std::atomic<bool>* answered,
                             std::function<void(bool)> onWait = {}) {
            const CodeSigning::ReadingFor forUser([user] { return user; }, nullptr, std::move(onWait), answered);
            return fresh.digestOfOpenFile(fds[name].get());
        };
        // The first in line holds the user's one place once its turn comes:
        // its wait is told to a callback that returns only when let go.
        std::atomic<bool> letGo{false}, firstLined{false};
        std::optional<std::string> firstDigest;
        std::thread holder, first;
        std::atomic<bool> largeDone{false}, firstDone{false};
        for (int attempt = 0; attempt < 5 && !firstLined.load(); ++attempt) {
            fresh.forgetKeptDigests();
            largeDone = false;
            firstDone = false;
            const auto before = bytesReadSoFar();
            holder = std::thread([&] {
                const CodeSigning::ReadingFor forUser([] { return kUser; }, nullptr, {}, &never);
                (void)fresh.digestOfOpenFile(largeFd.get());
                largeDone = true;
            });
            ASSERT_TRUE(mirelane::testing::waitUntil([&] { return bytesReadSoFar() > before || largeDone.load(); }));
            first = std::thread([&] {
                firstDigest = ask(kUser, "first", &never, [&](bool waiting) {
                    if (waiting) firstLined = true;
                    while (!letGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                });
                firstDone = true;
            });
            ASSERT_TRUE(mirelane::testing::waitUntil([&] { return firstLined.load() || firstDone.load(); }));
            if (!firstLined.load()) {
                // The large file was read before the first asker came: again.
                holder.join();
                first.join();
            }
        }
        ASSERT_TRUE(firstLined.load()) << "the first asker never found the user's place taken";
        // Its reading over, the holder gives its place to the first in line.
        holder.join();

        std::atomic<int> lined{0}, turnOrder{0};
        std::map<std::string, int> turns;
        std::mutex turnsMutex;
        const auto inLine = [&](const std::string& name) {
            return [&, name](bool waiting) {
                if (waiting) return void(++lined);
                std::lock_guard lock(turnsMutex);
                turns[name] = ++turnOrder;
            };
        };
        std::atomic<bool> secondAnswered{false};
        std::optional<std::string> second = "not asked", third, later;
        std::thread secondAsker([&] { second = ask(kUser, "second", &secondAnswered, inLine("second")); });
        ASSERT_TRUE(mirelane::testing::waitUntil([&] { return lined.load() == 1; }));
        std::thread thirdAsker([&] { third = ask(kUser, "third", &never, inLine("third")); });
        ASSERT_TRUE(mirelane::testing::waitUntil([&] { return lined.load() == 2; }));

        // The line is full: one more is refused at once, and another user's
        // ask is answered at once.
        EXPECT_EQ(ask(kUser, "refused", &never, inLine("refused")), std::nullopt);
        EXPECT_EQ(lined.load(), 2) << "an asker past the bound waited";
        EXPECT_EQ(ask(kAnother, "another's", &never), SignerTable::contentDigest(small["another's"]));

        // The second's deadline passes: it leaves the line unread.
        secondAnswered = true;
        secondAsker.join();
        EXPECT_EQ(second, std::nullopt);
        // Room in line now, but an asker that cannot be told of its deadline
        // does not wait.
        {
            const CodeSigning::ReadingFor forUser([] { return kUser; });
            EXPECT_FALSE(fresh.identityOfOpenFileIfRead(fds["endless"].get()).has_value());
        }
        std::thread laterAsker([&] { later = ask(kUser, "later", &never, inLine("later")); });
        ASSERT_TRUE(mirelane::testing::waitUntil([&] { return lined.load() == 3; }));

        // The first goes on: every one still in line is read, in order.
        letGo = true;
        first.join();
        thirdAsker.join();
        laterAsker.join();
        EXPECT_EQ(firstDigest, SignerTable::contentDigest(small["first"]));
        EXPECT_EQ(third, SignerTable::contentDigest(small["third"]));
        EXPECT_EQ(later, SignerTable::contentDigest(small["later"]));
        ASSERT_TRUE(turns.contains("third") && turns.contains("later"));
        EXPECT_LT(turns["third"], turns["later"]) << "the line was not served in order";
        EXPECT_FALSE(turns.contains("refused"));
        // Nothing is left held: the user's files are read again at once.
        EXPECT_EQ(ask(kUser, "endless", nullptr), SignerTable::contentDigest(small["endless"]));
    }
}

// The cache keeps the most recently used digests; one user's files fill only
// their own part of it, so however many they have read, the others' digests
// stay. Forgetting them empties it.
TEST_F(SignerTableTest, OneUserCannotEmptyTheCacheAndForgettingEmptiesIt) {
    SignerTable fresh(tablePath);
    // Large enough that reading it again shows.
    const auto others = write("others", std::string(1 << 20, 'a'));
    const auto othersDigest = SignerTable::contentDigest(others);
    std::vector<std::filesystem::path> mine;
    const int kMine = static_cast<int>(SignerTable::kMaxKeptDigests) + 8;
    const auto folder = dir.path() / "mine";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kMine; ++i) {
        mine.push_back(folder / std::to_string(i));
        mirelane::testing::overwriteFile(mine.back(), "program " + std::to_string(i));
    }
    letStampsAge();
    files::UniqueFd othersFd(::open(others.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(othersFd);
    ASSERT_EQ(fresh.digestOfOpenFile(othersFd.get()), othersDigest);
    {
        const CodeSigning::ReadingFor forUser([] { return uid_t{65534}; });
        for (const auto& path : mine) {
            files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            ASSERT_TRUE(fresh.digestOfOpenFile(fd.get()));
        }
    }
    EXPECT_EQ(fresh.cachedDigestCount(), SignerTable::kMaxKeptPerUser + 1);
    // Still kept: asking again reads nothing of the file.
    const auto before = bytesReadSoFar();
    EXPECT_EQ(fresh.digestOfOpenFile(othersFd.get()), othersDigest);
    EXPECT_LT(bytesReadSoFar() - before, 64u << 10) << "the other digest was pushed out";

    fresh.forgetKeptDigests();
    EXPECT_EQ(fresh.cachedDigestCount(), 0u);
    EXPECT_EQ(fresh.digestOfOpenFile(othersFd.get()), othersDigest);
    EXPECT_EQ(fresh.cachedDigestCount(), 1u);
}

// A reading done for a guard that stops meanwhile ends at once: the file has
// no digest then (and none is kept), and the rest of it is never read.
TEST_F(SignerTableTest, AReadingEndsWhenTheOneItIsForStops) {
    const auto big = dir.path() / "large";
    {
        files::UniqueFd fd(::open(big.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(SignerTable::kMaxHashedBytes)), 0);
    }
    letStampsAge();
    SignerTable fresh(tablePath);
    files::UniqueFd fd(::open(big.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::atomic<bool> stopped{false};
    std::optional<std::string> digest = "not asked";
    std::uint64_t read = 0;
    std::thread asker([&] {
        const CodeSigning::ReadingFor forUser([] { return uid_t{65534}; }, &stopped);
        const auto before = bytesReadSoFar();
        digest = fresh.digestOfOpenFile(fd.get());
        read = bytesReadSoFar() - before;
    });
    // Stopped once the reading is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stopped = true;
    asker.join();
    EXPECT_EQ(digest, std::nullopt);
    EXPECT_LT(read, SignerTable::kMaxHashedBytes / 2) << "the reading went on after the stop";
    EXPECT_EQ(fresh.cachedDigestCount(), 0u);
}

TEST_F(SignerTableTest, DigestsAreCachedByFileNotByPath) {
    const auto app = write("app", "abc");
    letStampsAge();
    files::UniqueFd fd(::open(app.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(table.digestOfOpenFile(fd.get()), kAbcDigest);
    EXPECT_EQ(table.digestOfOpenFile(fd.get()), kAbcDigest);
    EXPECT_EQ(table.cachedDigestCount(), 1u);
    char byte = 0;
    EXPECT_EQ(::read(fd.get(), &byte, 1), 1) << "the descriptor's offset is left alone";
    EXPECT_EQ(byte, 'a');

    // Rewritten in place: size and times move, so the old digest is not used.
    mirelane::testing::overwriteFile(app, "abcd");
    EXPECT_NE(table.digestOfOpenFile(fd.get()), kAbcDigest);
    EXPECT_EQ(table.cachedDigestCount(), 1u) << "not before its stamp has aged";
    letStampsAge();
    EXPECT_NE(table.digestOfOpenFile(fd.get()), kAbcDigest);
    EXPECT_EQ(table.cachedDigestCount(), 2u);
}

// A shared writable mapping changes a file's content without moving its
// times past the first write to each page: while anyone has the file open for
// writing its digest is read afresh at each ask and never kept.
TEST_F(SignerTableTest, AFileOpenForWritingIsDigestedAtEachAskAndNotKept) {
    const auto app = write("app", std::string(4096, 'a'));
    files::UniqueFd writer(::open(app.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer);
    auto* page = static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writer.get(), 0));
    ASSERT_NE(page, MAP_FAILED);
    page[0] = 'b';
    files::UniqueFd fd(::open(app.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const auto first = table.digestOfOpenFile(fd.get());
    EXPECT_EQ(first, SignerTable::contentDigest(app));
    // The page is dirty already: this write moves no time.
    page[1] = 'b';
    const auto second = table.digestOfOpenFile(fd.get());
    EXPECT_NE(second, first);
    EXPECT_EQ(second, SignerTable::contentDigest(app));
    EXPECT_EQ(table.cachedDigestCount(), 0u);
    ::munmap(page, 4096);
    writer = files::UniqueFd();
    letStampsAge();
    // Nobody writes any more: kept as before.
    EXPECT_EQ(table.digestOfOpenFile(fd.get()), second);
    EXPECT_EQ(table.cachedDigestCount(), 1u);
}

namespace {

// A filesystem of the given type mounted on a folder of its own for the
// test's length; "seconds" is ext2 with small inodes, whose stamps keep whole
// seconds (as FAT keeps two), made from an image through a loop device.
class ScratchMount {
public:
    explicit ScratchMount(const std::string& type) {
        std::filesystem::create_directory(path());
        if (type == "seconds" || type == "image" || type == "users-image") {
            const auto image = dir_.path() / "image";
            // An image's files of up to a block lie whole in one place.
            const std::string options = type == "seconds" ? "-I 128" : "-I 256 -b 4096";
            const std::string make = "truncate -s 8M '" + image.string() + "' && mkfs.ext2 -q -F " + options +
                                     " '" + image.string() + "' >/dev/null 2>&1";
            if (std::system(make.c_str()) != 0) {
                why_ = "mkfs.ext2 is missing or failed";
                return;
            }
            // An image its user made, which root mounts for them (as udisks
            // does).
            if (type == "users-image" && ::chown(image.c_str(), 65534, 65534) != 0) {
                why_ = std::string("giving the image away failed: ") + std::strerror(errno);
                return;
            }
            const std::string mount =
                "mount -t ext2 -o loop '" + image.string() + "' '" + path().string() + "' 2>/dev/null";
            if (std::system(mount.c_str()) != 0) {
                why_ = "no loop device or ext2 here";
                return;
            }
        } else if (type == "users-btrfs-image") {
            // A btrfs the user made, mounted for them by root. Its files
            // go unchecksummed (as the user may mark them in their image
            // before handing it over) and never inline, so that a file's
            // bytes lie whole in one place of the image.
            const auto image = dir_.path() / "image";
            const std::string make = "truncate -s 128M '" + image.string() + "' && mkfs.btrfs -q -f '" +
                                     image.string() + "' >/dev/null 2>&1";
            if (std::system(make.c_str()) != 0) {
                why_ = "mkfs.btrfs is missing or failed";
                unavailable_ = true;
                return;
            }
            if (::chown(image.c_str(), 65534, 65534) != 0) {
                why_ = std::string("giving the image away failed: ") + std::strerror(errno);
                return;
            }
            const std::string mount = "mount -t btrfs -o loop,nodatasum,max_inline=0 '" + image.string() + "' '" +
                                      path().string() + "' 2>/dev/null";
            if (std::system(mount.c_str()) != 0) {
                why_ = "no loop device or btrfs here";
                unavailable_ = true;
                return;
            }
        } else if (type == "overlay") {
            // Its upper layer on a tmpfs of its own.
            const auto layers = dir_.path() / "layers";
            std::filesystem::create_directory(layers);
            if (::mount("none", layers.c_str(), "tmpfs", 0, nullptr) != 0) {
                why_ = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
                return;
            }
            layers_ = layers;
            for (const char* name : {"lower", "upper", "work"}) std::filesystem::create_directory(layers / name);
            const std::string options = "lowerdir=" + (layers / "lower").string() +
                                        ",upperdir=" + (layers / "upper").string() +
                                        ",workdir=" + (layers / "work").string();
            if (::mount("overlay", path().c_str(), "overlay", 0, options.c_str()) != 0) {
                why_ = std::string("mounting an overlay failed: ") + std::strerror(errno);
                return;
            }
        } else if (::mount("none", path().c_str(), type.c_str(), 0, nullptr) != 0) {
            why_ = "mounting " + type + " failed: " + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~ScratchMount() {
        if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
        if (layers_) ::umount2(layers_->c_str(), MNT_DETACH);
    }
    std::filesystem::path path() const { return dir_.path() / "m"; }
    std::filesystem::path image() const { return dir_.path() / "image"; }
    bool mounted() const { return mounted_; }
    // Not mounted for want of a tool or of the filesystem in this kernel.
    bool unavailable() const { return unavailable_; }
    const std::string& why() const { return why_; }

private:
    mirelane::testing::TempDir dir_;
    bool mounted_ = false;
    bool unavailable_ = false;
    std::optional<std::filesystem::path> layers_;
    std::string why_;
};

// Drops the file's clean pages from memory: what is read next comes from
// where the file lies.
void dropCachedPages(const std::filesystem::path& path) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

// Writes `content` over the file's bytes in place (same inode, same size).
bool rewriteInPlace(const std::filesystem::path& path, const std::string& content) {
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && ::pwrite(fd.get(), content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
}

}  // namespace

// A kept digest goes when its file's filesystem ends (another one mounted
// from the same device could give a file the same stamp) or when the file is
// deleted, and with nothing else: a filesystem mounted and unmounted beside
// it leaves it kept, so launches after any mount change are not read again.
TEST_F(SignerTableTest, AKeptDigestGoesWithItsFilesystemAndNothingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting filesystems needs root";
    SignerTable fresh{tablePath};
    std::optional<ScratchMount> first(std::in_place, "tmpfs");
    ScratchMount second("tmpfs");
    ASSERT_TRUE(first->mounted() && second.mounted()) << first->why() << second.why();
    const std::string content(1 << 20, 'a');
    const auto digest = [&] {
        const auto p = write("reference", content);
        return SignerTable::contentDigest(p);
    }();
    const std::filesystem::path files[] = {first->path() / "app", second.path() / "app"};
    for (const auto& file : files) mirelane::testing::overwriteFile(file, content);
    letStampsAge();
    auto ask = [&](const std::filesystem::path& file) {
        files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        return fd ? fresh.digestOfOpenFile(fd.get()) : std::nullopt;
    };
    for (const auto& file : files) ASSERT_EQ(ask(file), digest);
    EXPECT_EQ(fresh.cachedDigestCount(), 2u);
    {
        ScratchMount beside("tmpfs");
        ASSERT_TRUE(beside.mounted()) << beside.why();
    }
    EXPECT_EQ(fresh.cachedDigestCount(), 2u) << "a mount and an unmount beside them dropped the digests";
    const auto before = bytesReadSoFar();
    EXPECT_EQ(ask(files[0]), digest);
    EXPECT_LT(bytesReadSoFar() - before, 64u << 10) << "read again after a mount change elsewhere";

    std::filesystem::remove(files[1]);
    EXPECT_EQ(fresh.cachedDigestCount(), 1u) << "a deleted file's digest stayed";
    first.reset();
    EXPECT_EQ(fresh.cachedDigestCount(), 0u) << "an unmounted filesystem's digest stayed";
}

// tmpfs maps a file's pages writable at the first touch, so a write through
// a shared mapping that first reads the page never moves the file's times
// (nor does an overlay whose upper layer is a tmpfs). A user's file there is
// read afresh at each ask: a digest kept would outlive such a rewrite. A file
// root alone can change is kept as anywhere but on an overlay, and so is a
// user's where the write moves the times (ramfs, like the disk filesystems).
TEST_F(SignerTableTest, AUsersFileRewrittenThroughAMappingThatMovesNoTimeIsNeverTakenForItsFormerSelf) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting filesystems and giving files away need root";
    const std::string before(8192, 'a');
    struct Case {
        std::string filesystem;
        std::size_t kept;  // root's alone, both, or neither (an overlay's lower layers may lie anywhere)
    };
    for (const auto& [filesystem, kept] : {Case{"tmpfs", 1}, Case{"overlay", 0}, Case{"ramfs", 2}}) {
        SCOPED_TRACE(filesystem);
        ScratchMount mount(filesystem);
        ASSERT_TRUE(mount.mounted()) << mount.why();
        SignerTable fresh{tablePath};
        const auto users = mount.path() / "users";
        const auto roots = mount.path() / "roots";
        for (const auto& file : {users, roots}) mirelane::testing::overwriteFile(file, before);
        ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
        letStampsAge();
        auto ask = [&](const std::filesystem::path& file) {
            files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            return fd ? fresh.digestOfOpenFile(fd.get()) : std::nullopt;
        };
        const auto original = SignerTable::contentDigest(users);
        ASSERT_EQ(ask(users), original);
        ASSERT_EQ(ask(roots), original);
        EXPECT_EQ(fresh.cachedDigestCount(), kept);

        struct stat was {};
        ASSERT_EQ(::stat(users.c_str(), &was), 0);
        {
            files::UniqueFd writer(::open(users.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_TRUE(writer);
            auto* page = static_cast<volatile char*>(
                ::mmap(nullptr, before.size(), PROT_READ | PROT_WRITE, MAP_SHARED, writer.get(), 0));
            ASSERT_NE(page, MAP_FAILED);
            // Read first, then written: no fault comes with the write.
            ASSERT_EQ(page[100], 'a');
            page[100] = 'b';
            ::munmap(const_cast<char*>(page), before.size());
        }
        struct stat now {};
        ASSERT_EQ(::stat(users.c_str(), &now), 0);
        if (now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec)
            std::cout << "note: this kernel moved the times of a " << filesystem << " file written so\n";
        const auto rewritten = SignerTable::contentDigest(users);
        ASSERT_NE(rewritten, original);
        EXPECT_EQ(ask(users), rewritten) << "the digest of the content before the rewrite";
    }
}

// A filesystem on an image (mounted for its user by root) changes with the
// image: the user rewrites the image's bytes, and nothing of the file in it
// moves, not even a lease. Files on a loop device, root's among them, are
// read again at each ask, whoever may write the image: who can is not told
// soundly from the path the kernel shows (another namespace's, a name with
// a newline, an image inside another image).
TEST_F(SignerTableTest, AFileOnAnImageIsReadAgainAtEachAsk) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting images needs root";
    const std::string marker = "content-of-an-image-file:";
    // Within one block of the image.
    const std::string before = marker + std::string(3000, 'a');
    const std::string after = marker + std::string(3000, 'b');
    std::string unavailable;
    // A btrfs names no block device of its own: its devices are found
    // through the filesystem.
    for (const std::string type : {"users-image", "image", "users-btrfs-image"}) {
        SCOPED_TRACE(type);
        ScratchMount mount(type);
        if (mount.unavailable()) {
            unavailable += type + ": " + mount.why() + "; ";
            continue;
        }
        if (!mount.mounted()) {
            ADD_FAILURE() << mount.why();
            continue;
        }
        SignerTable fresh{tablePath};
        const auto file = mount.path() / "app";
        mirelane::testing::overwriteFile(file, before);
        ::sync();
        letStampsAge();
        files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const auto original = fresh.digestOfOpenFile(fd.get());
        ASSERT_EQ(original, SignerTable::contentDigest(file));
        EXPECT_EQ(fresh.cachedDigestCount(), 0u);

        // The image rewritten where the file's bytes lie, then the file's
        // pages dropped so that they are read from the image again. The
        // image's own pages go first: the loop device may have written
        // past them.
        dropCachedPages(mount.image());
        const std::string image = mirelane::testing::fileContents(mount.image());
        const auto at = image.find(before);
        ASSERT_NE(at, std::string::npos);
        {
            files::UniqueFd writer(::open(mount.image().c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(writer);
            ASSERT_EQ(::pwrite(writer.get(), after.data(), after.size(), static_cast<off_t>(at)),
                      static_cast<ssize_t>(after.size()));
            ASSERT_EQ(::fsync(writer.get()), 0);
        }
        ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
        const auto rewritten = SignerTable::contentDigest(file);
        ASSERT_NE(rewritten, original) << "the file did not change with its image";
        EXPECT_EQ(fresh.digestOfOpenFile(fd.get()), rewritten) << "the digest of the content before the rewrite";
    }
    if (!unavailable.empty()) GTEST_SKIP() << "not tried here: " << unavailable;
}

// A user at their part of the cache gives up their oldest digest for a new
// one; when that oldest is the same file's former content (its stamp before
// a rewrite), the new digest stays kept and watched: the file's deletion
// still drops it.
TEST_F(SignerTableTest, ADigestThatPushesOutItsFilesFormerOneStaysKeptAndWatched) {
    SignerTable fresh{tablePath};
    const auto folder = dir.path() / "many";
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < SignerTable::kMaxKeptPerUser; ++i) {
        files.push_back(folder / std::to_string(i));
        mirelane::testing::overwriteFile(files.back(), "program " + std::to_string(i));
    }
    letStampsAge();
    const CodeSigning::ReadingFor forUser([] { return uid_t{65534}; });
    auto ask = [&](const std::filesystem::path& file) {
        files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        return fd ? fresh.digestOfOpenFile(fd.get()) : std::nullopt;
    };
    // The first file's digest is the user's oldest.
    for (const auto& file : files) ASSERT_TRUE(ask(file));
    ASSERT_EQ(fresh.cachedDigestCount(), SignerTable::kMaxKeptPerUser);
    ASSERT_TRUE(rewriteInPlace(files.front(), "PROGRAM 0"));
    letStampsAge();
    EXPECT_EQ(ask(files.front()), SignerTable::contentDigest(files.front()));
    EXPECT_EQ(fresh.cachedDigestCount(), SignerTable::kMaxKeptPerUser) << "the new digest was dropped with the old";
    std::filesystem::remove(files.front());
    EXPECT_EQ(fresh.cachedDigestCount(), SignerTable::kMaxKeptPerUser - 1) << "the deleted file's digest stayed";
}

// A file rewritten with content of the same size may keep its stamp: within
// one tick of a coarse clock (ramfs), within one second where stamps keep
// whole seconds (its modification time put back, or set ahead as after a
// clock step). Whatever the filesystem, the digest given is that of the
// content as it is now.
TEST_F(SignerTableTest, ARewriteThatKeepsTheStampIsDigestedAfresh) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting filesystems needs root";
    const std::string before(8192, 'a');
    std::string after = before;
    after[100] = 'b';
    const auto beforeDigest = *[&] {
        const auto p = write("plain", before);
        return SignerTable::contentDigest(p);
    }();
    const auto afterDigest = *[&] {
        const auto p = write("plain", after);
        return SignerTable::contentDigest(p);
    }();
    enum class Stamp { sameTick, restored, fromTheFuture };
    struct Case {
        std::string filesystem;
        Stamp stamp;
    };
    const Case cases[] = {
        {"ramfs", Stamp::sameTick},   {"tmpfs", Stamp::sameTick},   {"seconds", Stamp::sameTick},
        {"ramfs", Stamp::restored},   {"tmpfs", Stamp::restored},   {"seconds", Stamp::restored},
        {"seconds", Stamp::fromTheFuture},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filesystem + " " + std::to_string(static_cast<int>(c.stamp)));
        ScratchMount mount(c.filesystem);
        if (!mount.mounted()) {
            ADD_FAILURE() << "cannot make " << c.filesystem << ": " << mount.why();
            continue;
        }
        // Several tries: a rewrite lands in the same tick most of the time,
        // not always.
        const bool seconds = c.filesystem == "seconds";
        const int attempts = c.stamp == Stamp::sameTick && !seconds ? 20 : 3;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            SignerTable fresh{tablePath};
            // Early in a second, so that the rewrite below falls in the same one.
            while (seconds) {
                timespec now{};
                ::clock_gettime(CLOCK_REALTIME, &now);
                if (now.tv_nsec < 300'000'000) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            const auto file = mount.path() / ("app" + std::to_string(attempt));
            mirelane::testing::overwriteFile(file, before);
            files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            struct stat st {};
            ASSERT_EQ(::fstat(fd.get(), &st), 0);
            timespec times[2] = {st.st_atim, st.st_mtim};
            if (c.stamp == Stamp::fromTheFuture) {
                // As if the clock was stepped back after the file was written.
                times[1].tv_sec += 3600;
                ASSERT_EQ(::futimens(fd.get(), times), 0);
            }
            if (c.stamp != Stamp::sameTick) std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ASSERT_EQ(fresh.digestOfOpenFile(fd.get()), beforeDigest);
            ASSERT_TRUE(rewriteInPlace(file, after));
            if (c.stamp != Stamp::sameTick) {
                files::UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
                ASSERT_EQ(::futimens(writer.get(), times), 0);
            }
            EXPECT_EQ(fresh.digestOfOpenFile(fd.get()), afterDigest) << "attempt " << attempt;
        }
    }
}

TEST(SimCodeSigning, ATokenLeadsToItsExecutableAndItsTableEntry) {
    mirelane::testing::TempRoot root;
    const std::string exe = "/Applications/Firefox.app/Contents/MacOS/firefox";
    const auto file = Paths::under(exe);
    std::filesystem::create_directories(file.parent_path());
    mirelane::testing::overwriteFile(file, "abc");
    std::filesystem::create_directories(Paths::codeSignerTable().parent_path());
    mirelane::testing::overwriteFile(
        Paths::codeSignerTable(),
        json{{kAbcDigest, {{"teamId", "FIREFOXTM1"}, {"signingId", "org.mozilla.firefox"}}}}.dump());
    SimCodeSigning signing;

    const auto token = SimCodeSigning::tokenFor(exe);
    EXPECT_EQ(SimCodeSigning::tokenFor(exe), token);
    EXPECT_EQ(signing.infoForAuditToken(token), (ProcessSigningInfo{"FIREFOXTM1", exe, "org.mozilla.firefox", false}));
    const std::string unsigned_ = "/Applications/Other.app/Contents/MacOS/other";
    EXPECT_EQ(signing.infoForAuditToken(SimCodeSigning::tokenFor(unsigned_)),
              (ProcessSigningInfo{std::nullopt, unsigned_}))
        << "a path with no file has no Team ID";
    std::array<std::uint8_t, 32> unknown{};
    EXPECT_EQ(signing.infoForAuditToken(unknown), std::nullopt);
    EXPECT_EQ(signing.infoForAuditToken(std::span(token).first(31)), std::nullopt);
}
