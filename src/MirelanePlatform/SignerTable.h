#pragma once

#include <sys/stat.h>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/CodeSigning.h"

namespace mirelane {

// How many distinct files one user may have waiting for their reading or
// being read at once, and how many more of their askers wait in line for
// their turn (per user and over all users): see SignerTable.
struct SignerTableBounds {
    std::size_t askersPerUser = 16;
    std::size_t queuedPerUser = 256;
    std::size_t queued = 1024;
};

// One entry of the signer table: the identity an executable's content carries.
struct CodeSignerEntry {
    std::string teamId;
    std::optional<std::string> signingId;
    std::optional<bool> platformBinary;  // absent: false
    bool operator==(const CodeSignerEntry&) const = default;
};
MIRELANE_DECLARE_CODABLE(CodeSignerEntry);

// The code-signing identities of a platform without signatures: a JSON object
// from the lower-case SHA-256 hex of an executable's content to its entry,
//   {"<sha256 hex>": {"teamId": "ABCDE12345", "signingId": "com.example.App", "platformBinary": false}}
// Keyed by content, a copied or renamed binary keeps its identity and a
// modified one loses it. The parsed table is kept while its file's stamp
// (device, inode, size, times) stays the same; a stamp younger than the file
// clock's granularity is not trusted, and the file is read again (and parsed
// again when its bytes changed) until it has aged. An entry that is not a
// CodeSignerEntry gives no identity (and is logged when the table is parsed),
// and never spoils the other entries. Identities are handed out shared with
// the parsed table, so a lookup copies nothing. Digests are cached by device,
// inode, size and times, only where those tell the content: on a filesystem
// that keeps its own change times (not FAT, FUSE or a network's) and moves
// them at a mapping's writes too (on a tmpfs a write through a shared
// mapping that first read its page moves no time: there only files root
// alone can write), whose bytes cannot change under it (never on a loop
// device or an overlay: contentMayChangeUnderIt), nobody has the file open
// for writing (a shared writable mapping changes content without moving
// the times past its first write to each page), and the stamp has aged past the granularity of
// the clock that set it (the same check as the table file's: whole-second
// stamps, seen by their zero nanoseconds, age for two seconds; a stamp from
// the future never ages). Any other file is read afresh at each ask, one
// reading at a time per file. A digest is of one content: a file whose
// stamp moves while it is read is read again, and not read at all (Unread)
// when it moves once more. Every reading, kept or not, counts against the
// share of the user it is done for (CodeSigning::ReadingFor: the process
// whose launch or open is judged), whoever owns the file; one done for root,
// or for nobody named, counts against the file's owner unless root owns it
// too (see kMaxAskersPerOwner); root's files read afresh count against
// root's. A kept digest goes with its file's filesystem: each file whose
// digest is kept is watched (inotify), and the kernel tells of the
// filesystem's end (an unmount, or the file's deletion) before another
// filesystem can be mounted from the same device, so a file there with the
// same stamp is read for its own content; a mount or an unmount of any other
// filesystem leaves the digests kept. A file that cannot be watched is read
// afresh. The cache is bounded, each user's part of it too, and the least
// recently used digest goes first.
// Identities are looked up in the table at each call.
// Content beyond kMaxHashedBytes is never read: such a file has no digest and
// so no identity. Two callers asking for the digest of the same unchanged
// file share one reading of it. Safe to use from any thread.
class SignerTable {
public:
    explicit SignerTable(std::filesystem::path file, SignerTableBounds bounds = {});
    ~SignerTable();
    SignerTable(const SignerTable&) = delete;
    SignerTable& operator=(const SignerTable&) = delete;

    const std::filesystem::path& file() const { return file_; }

    using Identity = std::shared_ptr<const CodeSigningIdentity>;

    // The identity of the regular file at `path` (a symbolic link is not
    // followed and has none); null when the table names none.
    Identity identityOfFile(std::string_view path) const;
    Identity identityOfFile(const std::filesystem::path& path) const { return identityOfFile(std::string_view(path.native())); }
    // The identity of the regular file open at `fd` (read from its start
    // with pread; the descriptor's offset is left alone).
    Identity identityOfOpenFile(int fd) const;
    // A file not read: the line of askers waiting for their turn was full,
    // or the asker had its answer otherwise (or stopped) while it waited.
    using Unread = CodeSigning::Unread;
    // The same as identityOfOpenFile, telling apart a file that was not read
    // (its identity unknown, not absent).
    std::expected<Identity, Unread> identityOfOpenFileIfRead(int fd) const;
    // The identity the table gives a content digest.
    Identity identityOfDigest(std::string_view digest) const;

    // Drops every digest kept.
    void forgetKeptDigests() const;

    // The lower-case hex SHA-256 of the content of the regular file open at
    // `fd`, through the digest cache.
    std::optional<std::string> digestOfOpenFile(int fd) const;
    // The same for a path, uncached (symbolic links not followed).
    static std::optional<std::string> contentDigest(const std::filesystem::path& path);
    // The same for the file open at `fd`, uncached.
    static std::optional<std::string> contentDigestOfOpenFile(int fd);

    // Counts the changes of the table's content seen so far (the file is
    // looked at again first): an identity given out before a change may no
    // longer hold.
    std::uint64_t generation() const;

    // Digests the cache holds (tests).
    std::size_t cachedDigestCount() const;
    // How often the table file was read (tests).
    std::uint64_t tableReads() const;

    // How long a file's stamp is not trusted after it was set: timestamps
    // come from a clock that ticks this coarsely or finer, so a file written
    // twice within one tick may keep its stamp.
    static constexpr std::int64_t kStampGranularityNs = 100'000'000;
    // The largest content digested. No program anyone installs comes near
    // it, and hashing it takes a fraction of a second; a larger file (a
    // sparse one costs nothing to make) has no identity.
    static constexpr std::uint64_t kMaxHashedBytes = 512ull << 20;
    // A file read afresh is read by one asker at a time; the askers who came
    // while it was read share the next reading (it begins after they asked,
    // so it sees what they opened). Per user charged (see the class), at most
    // kMaxAskersPerOwner distinct files wait for their reading or are read
    // at once, and at most kMaxReadsPerOwner files are read at once, whether
    // their digests are kept or read afresh: one user's launches and opens,
    // of as many large files as they make or find (root's own among them: a
    // filesystem image they made and root mounted has root's files, as large
    // as they like), keep only a few of the guard's threads and cores busy.
    // An asker of one more distinct file waits in that user's line, in the
    // order they came, until one of the user's files has been read, and
    // says so (ReadingFor's onWait), so that its pool lends another thread
    // to everyone else meanwhile: a user's many launches at once (a parallel
    // build's tests) are all read in turn, and only that user waits. An
    // asker leaves the line unread (Unread) when it had its answer
    // otherwise meanwhile (ReadingFor's answered: its deadline passed) or
    // stopped; and when the line is full (kMaxQueuedPerOwner for the user,
    // kMaxQueued for all), or the asker could never be told of such an
    // answer (no ReadingFor scope with `answered`: its wait would have no
    // end), it is told at once that the file was not read,
    // which the guard takes as an unknown program: each asker waiting holds
    // a thread and its event's descriptor. An asker of a file already
    // waiting for its reading, or being read, waits for that reading
    // whoever it is for, and counts only against kMaxWaitersPerOwner: many
    // launches at once of one program (a build's compilers) are one reading,
    // not many, and the thread that waits says so too. Root's own askers of
    // root's files with kept digests are left out.
    static constexpr std::size_t kMaxAskersPerOwner = SignerTableBounds{}.askersPerUser;
    static constexpr std::size_t kMaxQueuedPerOwner = SignerTableBounds{}.queuedPerUser;
    static constexpr std::size_t kMaxQueued = SignerTableBounds{}.queued;
    static constexpr std::size_t kMaxWaitersPerOwner = 256;
    static constexpr std::size_t kMaxReadsPerOwner = 2;
    // Digests kept at most; executables come and go, and this is plenty for
    // a day. Each user charged keeps at most kMaxKeptPerUser of them (their
    // own oldest goes first then), so no user can push the others' out.
    static constexpr std::size_t kMaxKeptDigests = 4096;
    static constexpr std::size_t kMaxKeptPerUser = 1024;
    // Stamps that keep whole seconds (FAT keeps two) are trusted this late.
    static constexpr std::int64_t kCoarseStampGranularityNs = 2'000'000'000;

    struct FileStamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtimeNs = 0, ctimeNs = 0;
        auto operator<=>(const FileStamp&) const = default;
    };
    // The stamp of the file open at `fd` (read-only) where it tells the
    // content: on a filesystem that keeps its own change times and moves
    // them at a mapping's writes (else, for a file root alone can write),
    // whose bytes cannot change under it, set a tick
    // of its clock ago or more, with no writer. Any change of the content
    // after it moves the stamp. None otherwise.
    static std::optional<FileStamp> contentStampOf(int fd);
    // The stamp a stat of the file tells (what contentStampOf compares).
    static FileStamp stampOfStat(const struct stat& st);
    // Whether the bytes of the file open at `fd` may change with nothing of
    // the file changing: its filesystem lies on a loop device (an image
    // file, which whoever can write it rewrites under it, a user's among
    // them when root mounted it for them), through any partition,
    // device-mapper or md layer; or it is an overlay (whose lower layers may
    // lie on one), or mounted straight from a file; or its device cannot be
    // told. tmpfs and ramfs hold their own bytes; a btrfs is judged by each
    // of its devices. The same with the file's status and its filesystem's
    // type already at hand.
    static bool contentMayChangeUnderIt(int fd);
    static bool contentMayChangeUnderIt(int fd, const struct stat& st, unsigned long filesystemType);

private:
    using Digest = std::array<char, 64>;  // lower-case hex
    struct Loaded;
    std::shared_ptr<const Loaded> table() const;
    std::expected<std::optional<Digest>, Unread> cachedDigestOf(int fd) const;
    std::expected<std::optional<Digest>, Unread> freshDigestOf(int fd, const FileStamp& stamp, uid_t owner) const;
    static std::optional<FileStamp> stampOf(int fd);
    // The digest of one content of the file open at `fd`, whose stamp was
    // `stamp` before: read again when the stamp moved while it was read
    // (`stamp` then becomes the new one), and not read (Unread) when it
    // moved again, so that no digest mixes two contents.
    static std::expected<std::optional<Digest>, Unread> steadyDigestOf(int fd, FileStamp& stamp);
    // Whether a stamp was set at least one tick of its clock ago (`tick`:
    // the finest the filesystem's clock ticks), so that no later write can
    // share it.
    static bool stampHasAged(const FileStamp& stamp, std::int64_t tick);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Loaded> loaded_;  // guarded by mutex_
    // The stamp the table file had when it was last read, once that stamp
    // had aged past the clock's granularity; until then none, and the file is
    // read at each use.
    mutable std::optional<FileStamp> trustedStamp_;  // guarded by mutex_
    // The table file was missing at the last look, and nothing else was wrong.
    mutable bool trustedMissing_ = false;            // guarded by mutex_
    mutable std::uint64_t tableReads_ = 0;           // guarded by mutex_
    // Kept digests, each with the user its reading was charged to (none:
    // root's own), most recently used first in ages_.
    struct Age {
        FileStamp stamp;
        std::optional<uid_t> keeper;
    };
    struct Kept {
        Digest digest;
        std::list<Age>::iterator age;
        int watch = -1;  // the inotify watch of its file
    };
    mutable std::map<FileStamp, Kept> digests_;      // guarded by mutex_
    mutable std::list<Age> ages_;                    // guarded by mutex_
    mutable std::map<uid_t, std::size_t> keptBy_;    // guarded by mutex_
    // With mutex_ held: the kept digest (now the most recently used), and
    // keeping one (the least recently used going when full).
    std::optional<Digest> keptLocked(const FileStamp& stamp) const;
    // Keeps the digest of the file open at `fd` while its file can be
    // watched; otherwise nothing is kept.
    void keepLocked(const FileStamp& stamp, const Digest& digest, std::optional<uid_t> keeper, int fd) const;
    void dropKeptLocked(std::map<FileStamp, Kept>::iterator it) const;
    // With mutex_ held, before any kept digest is trusted: the digests of
    // files whose filesystem has ended (or which were deleted) go.
    void readWatchesLocked() const;
    void forgetKeptLocked() const;
    // The inotify instance watching the files whose digests are kept (made
    // at the first one), and each watch's stamps.
    mutable int watches_ = -1;                                // guarded by mutex_
    mutable std::map<int, std::set<FileStamp>> watched_;      // guarded by mutex_
    // The files being digested right now: a second caller waits for the
    // first one's result instead of reading the file again.
    struct Reading {
        std::optional<uid_t> charged;  // the user whose share it counts against
        bool done = false;
        bool unread = false;  // the file kept changing while it was read
        std::optional<Digest> digest;
    };
    mutable std::map<FileStamp, std::shared_ptr<Reading>> reading_;  // guarded by mutex_
    mutable std::condition_variable readingDone_;
    // Files read afresh (by device and inode): askers come in turn; a
    // reading serves every asker who came before it began.
    struct FreshFile {
        uid_t charged = 0;             // the first asker's user, whose share it counts against
        std::uint64_t asked = 0;       // askers so far
        std::size_t waiting = 0;       // askers not yet answered
        bool reading = false;
        bool done = false;             // a reading finished:
        std::uint64_t servesUpTo = 0;  // the askers it serves
        std::optional<Digest> digest;  // and its result
        bool unread = false;           // or: the file kept changing while read
    };
    mutable std::map<std::pair<std::uint64_t, std::uint64_t>, FreshFile> fresh_;  // guarded by mutex_
    // An asker in a user's line for one of their places.
    struct Queued {
        bool admitted = false;  // given a place (by the one who let it go)
        std::condition_variable turn;
    };
    struct OwnerLoad {
        std::size_t askers = 0, reads = 0, waiters = 0;
        std::deque<std::shared_ptr<Queued>> line;  // oldest first
    };
    // With mutex_ held: the load of `user` goes once nothing counts on it.
    void releaseLoadLocked(uid_t user) const;
    // With `lock` held on mutex_: one of `user`'s places among the distinct
    // files waiting for their reading or being read, waiting in line for it
    // (the lock let go meanwhile) when they are all taken; false when none
    // was given (the line full, or the asker answered or stopped meanwhile).
    bool takePlaceLocked(std::unique_lock<std::mutex>& lock, uid_t user) const;
    // With mutex_ held: gives back a place, to the first in line if any.
    void givePlaceLocked(uid_t user) const;
    SignerTableBounds bounds_;
    mutable std::size_t queued_ = 0;                 // guarded by mutex_: askers in every user's line
    mutable std::map<uid_t, OwnerLoad> ownerLoad_;   // guarded by mutex_: askers and readings per owner
    mutable std::uint64_t generation_ = 0;           // guarded by mutex_
    mutable std::string lastComplaint_;              // guarded by mutex_
};

}  // namespace mirelane
