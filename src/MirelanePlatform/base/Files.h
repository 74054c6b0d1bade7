#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "MirelanePlatform/base/SysError.h"

namespace mirelane::files {

using path = std::filesystem::path;

// A unique descriptor holder.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Reads a whole file. maxBytes bounds what a reader accepts (a larger file is
// an error, EFBIG), so a hostile or runaway file cannot exhaust memory.
SysResult<std::string> readFile(const path& p, std::uint64_t maxBytes = 64ull << 20);

// readFile for a file only root may have written, such as a policy that a
// program running as root obeys: when this process runs as root, a link, a
// file that is not root's or that group or others may write, or one below any
// folder (up to "/") that is not root's or that others may rename entries in, is refused
// (EPERM, the reason in the text). Unprivileged, it is readFile.
SysResult<std::string> readRootOwnedFile(const path& p, std::uint64_t maxBytes = 64ull << 20);

// Whether an atomic write waits for the data to reach the disk (fsync) before
// the rename. Skipping it still never shows readers a mix of old and new; it
// only lets a power loss take the newest content. For files rewritten very
// often whose latest state may be lost (a pending log), not for state files.
enum class Flush { toDisk, skip };

// Writes a file atomically: a temporary file created with the final mode in the
// same folder, written, flushed to disk (unless told to skip it), then renamed
// over the target. Readers see the old content or the new, never a mix.
SysResult<void> writeFileAtomically(const path& p, std::string_view data, mode_t mode, Flush flush = Flush::toDisk);

// A file's owner and group.
struct Owner {
    uid_t uid;
    gid_t gid;
};
// The same with the content given as pieces written one after another (as
// few system calls as they allow, without copying them together), and, when
// an owner is given and this process runs as root, the temporary file given
// to that owner before it takes the file's place.
SysResult<void> writeFileAtomically(const path& p, std::span<const std::string_view> pieces, mode_t mode,
                                    Flush flush = Flush::toDisk, std::optional<Owner> owner = std::nullopt);

// Removes the temporary files writeFileAtomically() left in `dir` when a
// process died between creating and renaming one: regular files named as it
// names them (".<name>.tmp-<16 hex digits>") and last changed more than
// `olderThan` before `now`. Returns how many it removed.
std::size_t removeStaleTemporaryFiles(const path& dir, std::chrono::seconds olderThan,
                                      std::chrono::system_clock::time_point now);

// Creates a folder and its parents. Every folder it creates gets its mode
// explicitly, whatever the umask: `mode` for the last one (0755 when not
// given), 0755 for the parents. An existing last folder gets `mode` when given.
SysResult<void> makeDirectories(const path& p, std::optional<mode_t> mode = std::nullopt);

// Makes a folder that one program owns safe to keep its files in: the folder
// itself a real folder (not a link), owned by root:root when running as root
// (by this process's user otherwise), its mode narrowed to `mode` (bits
// outside it cleared, none added, so a tighter folder stays so); every folder
// above it up to `top` (not included) root's or this user's, and not writable
// by group or others unless sticky, loosened ones being tightened. An error
// that names the folder when that cannot be done (someone else's folder or
// one above, a link); the folder must exist.
// The whole way is checked before anything is changed, and no link on it is
// followed unless root's (or this user's) in such a folder and leading
// along a way of the same kind.
SysResult<void> secureFolder(const path& folder, mode_t mode, const path& top);
// The check secureFolder makes first, changing nothing; the folder need not
// exist yet (nor the folders above it, from the first one missing). The
// loose folders on the way that securing it would tighten.
SysResult<std::vector<path>> checkWayToFolder(const path& folder, const path& top);

// The side lock file that guards rewrites of an append-only file: "<file>.lock".
path sideLockPath(const path& file);

// Opens the side lock of `file`, creating it (mode 0600) when missing. Any
// user who may open a side lock may hold its flock for as long as they like,
// so only those who may write the file may open it: as root, the side lock
// of a file that is not another user's (root's, or missing) is kept root's
// and 0600 (loosened: narrowed again; another user's: removed and made anew),
// and the side lock of a user's own file is given to that user. A link in its
// place is refused (ELOOP), never followed, and so is anything but a regular
// file. Without root, a side lock this process may not write is opened
// read-only (it locks as well).
SysResult<UniqueFd> openSideLock(const path& file);

// How long a rewrite waits for the exclusive side lock by default, and how
// long an append or a reader waits for it shared: bounds on what a stuck
// holder costs, not on what any holder of the system's own takes.
inline constexpr std::chrono::milliseconds kRewriteLockWait{1000};
inline constexpr std::chrono::milliseconds kAppendLockWait{10000};
// The wait of the trims that an append runs: the appending thread must not
// stall for long; a trim that did not get the lock is tried again later.
inline constexpr std::chrono::milliseconds kTrimLockWait{250};

// Appends one record with a single write(2) on an O_APPEND descriptor while
// holding the side lock shared (waited for at most kAppendLockWait), so a
// concurrent rewrite (which holds it exclusively) never loses or tears the
// record. Creates the file with
// createMode when missing. Returns true when the file was created by this call.
// A symbolic link in the file's place is refused (ELOOP), never followed.
SysResult<bool> appendRecord(const path& file, std::string_view record, mode_t createMode);

// Appends to a file that exists (ENOENT otherwise) with a single write(2),
// without a side lock: for files only this process writes, on one queue.
// A symbolic link in its place is refused (ELOOP).
SysResult<void> appendToExisting(const path& file, std::string_view data);

// Runs fn while holding the side lock of `file` exclusively: the guard under
// which append-only files are trimmed or rewritten. When the side lock holds a
// SharedAppendLock, fn also runs under it, and the size it records is
// forgotten afterwards. Both are waited for at most `wait` in all; fn does not
// run and the error is ETIMEDOUT when they were not had by then.
SysResult<void> withExclusiveLock(const path& file, const std::function<void()>& fn,
                                  std::chrono::milliseconds wait = kRewriteLockWait);
// The same with the side lock held shared: appends go on meanwhile, trims and
// rewrites wait (for a reader whose position must not move under it).
SysResult<void> withSharedLock(const path& file, const std::function<void()>& fn,
                               std::chrono::milliseconds wait = kAppendLockWait);

// Takes the flock `operation` (LOCK_SH or LOCK_EX) on an open side lock,
// waiting at most `wait`: false (errno ETIMEDOUT) when not had by then.
bool flockWithin(int fd, int operation, std::chrono::milliseconds wait);

// The lock that the appenders of an append-only file share with its
// rewriters, taken and released without a system call when nobody waits: a
// process-shared robust mutex kept at the start of the file's side lock and
// mapped by every process that uses it. An appender holds it (in place of the
// side lock's shared flock, two system calls) across its checks and its one
// write; withExclusiveLock takes it after the exclusive flock, so a rewrite
// never runs between an appender's checks and its write. A holder that dies
// leaves it consistent for the next (the files are its only state). Beside
// the mutex it keeps the file's size as the last appender saw it after its
// write, so that appenders need not ask the kernel before each one.
//
// Mapping a file means that a process truncating the side lock below the
// area would fault the processes that map it; only the side lock's owner
// (root, for the system's logs) can, and nothing of this system truncates it.
class SharedAppendLock {
public:
    // The lock kept in an open side lock. With `create`, a side lock that
    // holds none yet gets one, made under the side lock's exclusive flock
    // (waited for at most about 100 ms). Nothing when the descriptor cannot
    // map it for writing (a read-only descriptor, another owner's file),
    // when the side lock is not this process's user's own or group or
    // others may write it (the mutex, and the links a robust mutex keeps to
    // its holder's list, live in the mapping: whoever may change it could
    // stall or misdirect its holder), when that flock was not had, or,
    // without `create`, when the side lock holds none.
    static std::optional<SharedAppendLock> attach(int sideLockFd, bool create);
    // Whether the side lock holds an area (whoever may map it).
    static bool isPresent(int sideLockFd);

    SharedAppendLock(SharedAppendLock&& other) noexcept;
    SharedAppendLock& operator=(SharedAppendLock&& other) noexcept;
    SharedAppendLock(const SharedAppendLock&) = delete;
    SharedAppendLock& operator=(const SharedAppendLock&) = delete;
    ~SharedAppendLock();

    // Takes the mutex, waiting at most `wait`. False on a time-out or when
    // the mutex can no longer be used.
    bool lock(std::chrono::milliseconds wait);
    void unlock();

    // Held only: the size recorded for the file (device and inode), nothing
    // when the record is of another file or was forgotten.
    std::optional<std::uint64_t> knownSize(dev_t device, ino_t inode) const;
    void recordSize(dev_t device, ino_t inode, std::uint64_t size);
    void forgetSize();

    struct Area;  // the mapped layout

private:
    explicit SharedAppendLock(Area* area) : area_(area) {}
    Area* area_ = nullptr;
};

// Size of a file, or nothing when it cannot be read.
std::optional<std::uint64_t> fileSize(const path& p);

// Sets mode (always) and owner (only when running as root; skipped otherwise,
// never faked). Failures are returned for callers that care. A symbolic link
// at the path is refused (ELOOP): its target is never changed.
SysResult<void> setModeAndOwner(const path& p, mode_t mode, std::optional<uid_t> uid, std::optional<gid_t> gid);

// Moves a file aside as "<file>.bad-<unix seconds>" so that it is kept for
// inspection rather than overwritten. Returns the new path.
SysResult<path> moveAside(const path& p, std::int64_t unixSeconds);

// Writes all of data to fd, retrying short writes and EINTR.
SysResult<void> writeAll(int fd, std::string_view data);

// writeFileAtomically for content made in pieces (too large to hold whole):
// a temporary file named as writeFileAtomically names it (so
// removeStaleTemporaryFiles clears one a crash left), written piece by piece,
// renamed over the target by commit(). Destroyed without a commit, it removes
// the temporary file.
class AtomicWriter {
public:
    static SysResult<AtomicWriter> create(const path& target, mode_t mode);
    AtomicWriter(AtomicWriter&& other) noexcept;
    AtomicWriter& operator=(AtomicWriter&&) = delete;
    AtomicWriter(const AtomicWriter&) = delete;
    ~AtomicWriter();

    SysResult<void> write(std::string_view data);
    // The pieces one after another, in as few system calls as they allow.
    SysResult<void> write(std::span<const std::string_view> pieces);
    // Flushes (unless told to skip it) and renames over the target.
    SysResult<void> commit(Flush flush = Flush::toDisk);
    // The temporary file's descriptor (read it back, say), while not committed.
    int fd() const { return fd_.get(); }
    const path& temporaryPath() const { return temporary_; }

private:
    AtomicWriter(path target, path temporary, UniqueFd fd)
        : target_(std::move(target)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}
    path target_;
    path temporary_;
    UniqueFd fd_;
    bool committed_ = false;
};

}  // namespace mirelane::files
