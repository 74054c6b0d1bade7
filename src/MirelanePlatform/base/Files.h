#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "MirelanePlatform/base/SysError.h"

namespace mirelane::files {

using path = std::filesystem::path;

// Reads a whole file. maxBytes bounds what a reader accepts (a larger file is
// an error, EFBIG), so a hostile or runaway file cannot exhaust memory.
SysResult<std::string> readFile(const path& p, std::uint64_t maxBytes = 64ull << 20);

// readFile for a file only root may have written, such as a policy that a
// program running as root obeys: when this process runs as root, a link, a
// file that is not root's or that group or others may write, or one in a
// folder that is not root's or that others may rename entries in, is refused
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
// above it up to `top` (not included) not writable by group or others unless
// sticky, loosened ones that root or this user owns being tightened. An error
// that names the folder when that cannot be done (someone else's folder, a
// link, a loose folder above that is not ours); the folder must exist.
SysResult<void> secureFolder(const path& folder, mode_t mode, const path& top);

// The side lock file that guards rewrites of an append-only file: "<file>.lock".
path sideLockPath(const path& file);

// Appends one record with a single write(2) on an O_APPEND descriptor while
// holding the side lock shared, so a concurrent rewrite (which holds it
// exclusively) never loses or tears the record. Creates the file with
// createMode when missing. Returns true when the file was created by this call.
// A symbolic link in the file's place is refused (ELOOP), never followed.
SysResult<bool> appendRecord(const path& file, std::string_view record, mode_t createMode);

// Appends to a file that exists (ENOENT otherwise) with a single write(2),
// without a side lock: for files only this process writes, on one queue.
// A symbolic link in its place is refused (ELOOP).
SysResult<void> appendToExisting(const path& file, std::string_view data);

// Runs fn while holding the side lock of `file` exclusively: the guard under
// which append-only files are trimmed or rewritten.
SysResult<void> withExclusiveLock(const path& file, const std::function<void()>& fn);
// The same with the side lock held shared: appends go on meanwhile, trims and
// rewrites wait (for a reader whose position must not move under it).
SysResult<void> withSharedLock(const path& file, const std::function<void()>& fn);

// Size of a file, or nothing when it cannot be read.
std::optional<std::uint64_t> fileSize(const path& p);

// Sets mode (always) and owner (only when running as root; skipped otherwise,
// never faked). Failures are returned for callers that care. A symbolic link
// at the path is refused (ELOOP): its target is never changed.
SysResult<void> setModeAndOwner(const path& p, mode_t mode, std::optional<uid_t> uid, std::optional<gid_t> gid);

// Moves a file aside as "<file>.bad-<unix seconds>" so that it is kept for
// inspection rather than overwritten. Returns the new path.
SysResult<path> moveAside(const path& p, std::int64_t unixSeconds);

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

// Writes all of data to fd, retrying short writes and EINTR.
SysResult<void> writeAll(int fd, std::string_view data);

}  // namespace mirelane::files
