#include "MirelanePlatform/base/Files.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <utility>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mirelane::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

SysResult<void> writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(SysError::fromErrno("write"));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

namespace {
// The rest of an open file, at most maxBytes.
SysResult<std::string> readOpenFile(int fd, const struct stat& st, const path& p, std::uint64_t maxBytes) {
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        return std::unexpected(SysError{EFBIG, "read " + p.string()});
    }
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(SysError::fromErrno("read " + p.string()));
        }
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            return std::unexpected(SysError{EFBIG, "read " + p.string()});
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}
}  // namespace

SysResult<std::string> readFile(const path& p, std::uint64_t maxBytes) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(SysError::fromErrno("open " + p.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::fromErrno("stat " + p.string()));
    return readOpenFile(fd.get(), st, p, maxBytes);
}

SysResult<std::string> readRootOwnedFile(const path& p, std::uint64_t maxBytes) {
    if (::geteuid() != 0) return readFile(p, maxBytes);
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd && errno == ELOOP) return std::unexpected(SysError{EPERM, p.string() + " is a link"});
    if (!fd) return std::unexpected(SysError::fromErrno("open " + p.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::fromErrno("stat " + p.string()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(SysError{EINVAL, p.string() + " is not a regular file"});
    if (st.st_uid != 0)
        return std::unexpected(SysError{EPERM, p.string() + " belongs to uid " + std::to_string(st.st_uid) + ", not root"});
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0))
        return std::unexpected(SysError{EPERM, p.string() + " is writable by others"});
    // Whoever may rename entries in any folder on its way (its owner among
    // them) could put another file, or another folder, in its place. The
    // way is the one the opened file lies on, links resolved: not the one
    // its name spells.
    std::error_code ec;
    path resolved = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
    if (ec || !resolved.is_absolute()) {
        ec.clear();
        resolved = std::filesystem::canonical(p, ec);
    }
    if (ec) return std::unexpected(SysError{ec.value(), "cannot resolve " + p.string()});
    for (path folderPath = resolved.parent_path();; folderPath = folderPath.parent_path()) {
        struct stat folder {};
        if (::stat(folderPath.c_str(), &folder) != 0)
            return std::unexpected(SysError::fromErrno("stat " + folderPath.string()));
        const bool loose =
            ((folder.st_mode & S_IWOTH) != 0 || ((folder.st_mode & S_IWGRP) != 0 && folder.st_gid != 0)) &&
            (folder.st_mode & S_ISVTX) == 0;
        if (folder.st_uid != 0 || loose)
            return std::unexpected(SysError{EPERM, "its folder " + folderPath.string() + " is open to others" +
                                                       (folder.st_uid != 0 ? " (it belongs to uid " +
                                                                                 std::to_string(folder.st_uid) + ")"
                                                                           : std::string())});
        if (folderPath == folderPath.parent_path() || folderPath.parent_path().empty()) break;
    }
    return readOpenFile(fd.get(), st, p, maxBytes);
}

namespace {
// Writes the pieces in order with writev(2), at most IOV_MAX at a time,
// going on after short writes and EINTR.
SysResult<void> writePieces(int fd, std::span<const std::string_view> pieces) {
    std::vector<iovec> vectors;
    vectors.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
    std::size_t next = 0;       // the first piece not yet in `vectors` or written
    std::size_t skip = 0;       // bytes of pieces[next] written already
    while (next < pieces.size()) {
        vectors.clear();
        for (std::size_t i = next; i < pieces.size() && vectors.size() < IOV_MAX; ++i) {
            const std::size_t from = i == next ? skip : 0;
            if (pieces[i].size() == from) continue;
            vectors.push_back({const_cast<char*>(pieces[i].data() + from), pieces[i].size() - from});
        }
        if (vectors.empty()) break;
        const ssize_t n = ::writev(fd, vectors.data(), static_cast<int>(vectors.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(n < 0 ? SysError::fromErrno("write") : SysError{EIO, "write"});
        // Past what was written: whole pieces, then part of one.
        auto left = static_cast<std::size_t>(n);
        while (next < pieces.size() && left >= pieces[next].size() - skip) {
            left -= pieces[next].size() - skip;
            skip = 0;
            ++next;
        }
        skip += left;
    }
    return {};
}
}  // namespace

SysResult<void> writeFileAtomically(const path& p, std::string_view data, mode_t mode, Flush flush) {
    return writeFileAtomically(p, std::span<const std::string_view>(&data, 1), mode, flush);
}

SysResult<void> writeFileAtomically(const path& p, std::span<const std::string_view> pieces, mode_t mode, Flush flush,
                                    std::optional<Owner> owner) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const path dir = p.has_parent_path() ? p.parent_path() : path(".");
    path tmp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(rng()));
        tmp = dir / ("." + p.filename().string() + suffix);
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd && errno != EEXIST) return std::unexpected(SysError::fromErrno("create " + tmp.string()));
    }
    if (!fd) return std::unexpected(SysError{EEXIST, "create temporary file in " + dir.string()});
    auto fail = [&](SysError e) -> SysResult<void> {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    // The umask may have narrowed the mode given to open(2).
    if (::fchmod(fd.get(), mode) != 0) return fail(SysError::fromErrno("chmod " + tmp.string()));
    // The owner before the content: the file never holds it under another owner.
    if (owner && ::geteuid() == 0) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail(SysError::fromErrno("stat " + tmp.string()));
        if ((st.st_uid != owner->uid || st.st_gid != owner->gid) && ::fchown(fd.get(), owner->uid, owner->gid) != 0)
            return fail(SysError::fromErrno("chown " + tmp.string()));
        // A change of owner may clear set-id bits: the mode is set again.
        if ((st.st_uid != owner->uid || st.st_gid != owner->gid) && ::fchmod(fd.get(), mode) != 0)
            return fail(SysError::fromErrno("chmod " + tmp.string()));
    }
    if (auto w = writePieces(fd.get(), pieces); !w) return fail(SysError{w.error().code, "write " + tmp.string()});
    // On disk before the rename: a crash after it must find the new content
    // under the name, not an empty or zero-filled file. Only a filesystem
    // that writes a renamed-over file's data before the rename itself (ext4
    // with its journal in ordered mode and auto_da_alloc) would make sure of
    // that without it; ext4 without a journal or in writeback mode, XFS,
    // btrfs and F2FS do not.
    if (flush == Flush::toDisk && ::fsync(fd.get()) != 0) return fail(SysError::fromErrno("fsync " + tmp.string()));
    fd.reset();
    if (::rename(tmp.c_str(), p.c_str()) != 0) return fail(SysError::fromErrno("rename " + p.string()));
    return {};
}

namespace {
bool isTemporaryName(std::string_view name) {
    constexpr std::string_view kMarker = ".tmp-";
    constexpr std::size_t kDigits = 16;
    if (name.size() < 1 + 1 + kMarker.size() + kDigits || name.front() != '.') return false;
    const std::string_view digits = name.substr(name.size() - kDigits);
    if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    return name.substr(name.size() - kDigits - kMarker.size(), kMarker.size()) == kMarker;
}
}  // namespace

std::size_t removeStaleTemporaryFiles(const path& dir, std::chrono::seconds olderThan,
                                      std::chrono::system_clock::time_point now) {
    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!isTemporaryName(name)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (now - changed <= olderThan) continue;  // perhaps a write in progress
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

SysResult<void> makeDirectories(const path& p, std::optional<mode_t> mode) {
    // The folders to create, outermost first.
    std::vector<path> missing;
    for (path at = p; !at.empty(); at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError{ENOTDIR, "create " + p.string()});
            break;
        }
        if (errno != ENOENT) return std::unexpected(SysError::fromErrno("create " + p.string()));
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const mode_t want = (*it == p && mode) ? *mode : 0755;
        if (::mkdir(it->c_str(), want) != 0 && errno != EEXIST)
            return std::unexpected(SysError::fromErrno("create " + it->string()));
        // The umask may have narrowed (or, at 000, not narrowed) the mode given.
        if (auto set = setModeAndOwner(*it, want, std::nullopt, std::nullopt); !set) return set;
    }
    if (mode && (missing.empty() || missing.front() != p)) {
        if (auto set = setModeAndOwner(p, *mode, std::nullopt, std::nullopt); !set) return set;
    }
    return {};
}

namespace {

// Writable by group or others, and not sticky: whoever may write it may
// rename what it holds.
bool isLoose(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// Every folder of a way without links (a canonical path), from its end up to
// "/": root's or `self`'s, and not loose.
SysResult<void> checkResolvedWay(const path& canonical, uid_t self) {
    for (path at = canonical;; at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return std::unexpected(SysError::fromErrno("stat " + at.string()));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError{ENOTDIR, at.string() + " is not a folder"});
        if (st.st_uid != 0 && st.st_uid != self)
            return std::unexpected(SysError{EPERM, at.string() + " belongs to uid " + std::to_string(st.st_uid)});
        if (isLoose(st)) return std::unexpected(SysError{EPERM, at.string() + " is writable by others"});
        if (at == at.parent_path() || at.parent_path().empty()) break;
    }
    return {};
}

}  // namespace

SysResult<std::vector<path>> checkWayToFolder(const path& folder, const path& top) {
    const uid_t self = ::geteuid();
    // The folders between `top` and the folder, outermost first.
    const path stop = top.lexically_normal();
    std::vector<path> way;
    for (path above = folder.parent_path(); !above.empty(); above = above.parent_path()) {
        const path normal = above.lexically_normal();
        if (normal == stop || normal == stop.parent_path() || normal.native().size() < stop.native().size()) break;
        way.push_back(above);
        if (above == above.parent_path()) break;
    }
    std::reverse(way.begin(), way.end());
    std::vector<path> loose;
    for (const path& above : way) {
        struct stat up {};
        if (::lstat(above.c_str(), &up) != 0) {
            if (errno == ENOENT) break;  // made later, below what was checked
            return std::unexpected(SysError::fromErrno("stat " + above.string()));
        }
        if (S_ISLNK(up.st_mode)) {
            // Root's link in root's folder is root's choice; where it leads
            // is judged as a way of its own, all of it.
            if (up.st_uid != 0 && up.st_uid != self)
                return std::unexpected(
                    SysError{EPERM, above.string() + " is a link of uid " + std::to_string(up.st_uid)});
            std::error_code ec;
            const path target = std::filesystem::canonical(above, ec);
            if (ec) return std::unexpected(SysError{ec.value(), "cannot resolve the link " + above.string()});
            if (auto safe = checkResolvedWay(target, self); !safe)
                return std::unexpected(SysError{safe.error().code, "the link " + above.string() + " leads where " +
                                                                       safe.error().message()});
            continue;
        }
        if (!S_ISDIR(up.st_mode)) return std::unexpected(SysError{ENOTDIR, above.string() + " is not a folder"});
        // Its owner may rename this one's way away, whatever the mode says.
        if (up.st_uid != 0 && up.st_uid != self)
            return std::unexpected(SysError{EPERM, above.string() + " belongs to uid " + std::to_string(up.st_uid)});
        if (isLoose(up)) loose.push_back(above);
    }
    struct stat own {};
    if (::lstat(folder.c_str(), &own) == 0 && !S_ISDIR(own.st_mode))
        return std::unexpected(SysError{S_ISLNK(own.st_mode) ? ELOOP : ENOTDIR,
                                        folder.string() + " is not a folder of its own (a link or a file)"});
    return loose;
}

SysResult<void> secureFolder(const path& folder, mode_t mode, const path& top) {
    const uid_t self = ::geteuid();
    // The whole way is checked before anything on it is changed.
    auto loose = checkWayToFolder(folder, top);
    if (!loose) return std::unexpected(loose.error());
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR)
            return std::unexpected(SysError{errno, folder.string() + " is not a folder of its own (a link or a file)"});
        return std::unexpected(SysError::fromErrno("open " + folder.string()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::fromErrno("stat " + folder.string()));
    // Through the descriptor: a folder swapped in behind the name is not the one changed.
    if (self == 0) {
        if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd.get(), 0, 0) != 0)
            return std::unexpected(SysError::fromErrno("chown " + folder.string()));
    } else if (st.st_uid != self) {
        return std::unexpected(SysError{EPERM, folder.string() + " belongs to uid " + std::to_string(st.st_uid) +
                                                   ", not to this program's user"});
    }
    // Narrowed to `mode`, never widened: a folder someone made tighter stays so.
    const mode_t narrowed = st.st_mode & mode & 0777;
    if ((st.st_mode & 07777) != narrowed && ::fchmod(fd.get(), narrowed) != 0)
        return std::unexpected(SysError::fromErrno("chmod " + folder.string()));

    // Whoever may rename entries in a folder above could put another folder
    // in this one's place: loose ones of root's (or this user's) are tightened.
    for (const path& above : *loose) {
        UniqueFd up(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!up || ::fstat(up.get(), &st) != 0) return std::unexpected(SysError::fromErrno("open " + above.string()));
        if (st.st_uid != 0 && st.st_uid != self)
            return std::unexpected(SysError{EPERM, above.string() + " belongs to uid " + std::to_string(st.st_uid)});
        if (isLoose(st) && ::fchmod(up.get(), st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0)
            return std::unexpected(SysError::fromErrno("chmod " + above.string()));
    }
    return {};
}

path sideLockPath(const path& file) {
    path out = file;
    out += ".lock";
    return out;
}

SysResult<UniqueFd> openSideLock(const path& file) {
    const path lockPath = sideLockPath(file);
    const bool root = ::geteuid() == 0;
    // Whose file it guards: a user's own file (as root) keeps a lock that
    // user may open; any other, root's or not there yet, a lock of root's.
    std::optional<uid_t> userOfFile;
    if (struct stat guarded {}; root && ::lstat(file.c_str(), &guarded) == 0 && guarded.st_uid != 0) {
        userOfFile = guarded.st_uid;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        // O_NONBLOCK: a FIFO in its place must not hold the opener up.
        constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        UniqueFd fd(::open(lockPath.c_str(), O_RDWR | kFlags));
        bool created = false;
        if (!fd && errno == ENOENT) {
            fd.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600));
            if (!fd && errno == EEXIST) continue;  // made meanwhile by another process
            created = static_cast<bool>(fd);
        }
        if (!fd && !root && errno == EACCES) {
            // A lock this user may read but not write: a read-only descriptor locks as well.
            fd.reset(::open(lockPath.c_str(), O_RDONLY | kFlags));
        }
        if (!fd && errno == ELOOP) return std::unexpected(SysError{ELOOP, lockPath.string() + " is a link"});
        if (!fd) return std::unexpected(SysError::fromErrno("open " + lockPath.string()));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::fromErrno("stat " + lockPath.string()));
        if (!S_ISREG(st.st_mode)) return std::unexpected(SysError{EINVAL, lockPath.string() + " is not a regular file"});
        if (!root) return fd;
        if (userOfFile) {
            // The user appends to their own file: a lock made here must be
            // theirs to open. (Only one made here: whatever else is at that
            // name in the user's folder is never given away.)
            if (created && ::fchown(fd.get(), *userOfFile, static_cast<gid_t>(-1)) != 0)
                return std::unexpected(SysError::fromErrno("chown " + lockPath.string()));
            return fd;
        }
        if (st.st_uid != 0 || st.st_nlink != 1) {
            // Its owner could hold it for ever, or open it to anyone again (a
            // second name could too): a new one, root's, takes its place. The
            // rewriters and the appenders lock the new file from then on.
            fd.reset();
            if (::unlink(lockPath.c_str()) != 0 && errno != ENOENT)
                return std::unexpected(SysError::fromErrno("remove " + lockPath.string()));
            continue;
        }
        // Through the descriptor: whatever the name points to by now is not changed.
        if (st.st_gid != 0 && ::fchown(fd.get(), 0, 0) != 0)
            return std::unexpected(SysError::fromErrno("chown " + lockPath.string()));
        if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
            return std::unexpected(SysError::fromErrno("chmod " + lockPath.string()));
        return fd;
    }
    return std::unexpected(SysError{EAGAIN, "open " + lockPath.string() + ": it keeps being replaced"});
}

bool flockWithin(int fd, int operation, std::chrono::milliseconds wait) {
    // flock(2) takes no time-out: tried without blocking, again after short
    // and then longer sleeps, until the time is up.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::microseconds pause{200};
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        std::this_thread::sleep_for(std::min(pause, left));
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

namespace {
SysResult<UniqueFd> lockSide(const path& file, int operation, std::chrono::milliseconds wait) {
    auto fd = openSideLock(file);
    if (!fd) return fd;
    if (!flockWithin(fd->get(), operation, wait)) {
        if (errno == ETIMEDOUT)
            return std::unexpected(SysError{ETIMEDOUT, "wait for the side lock of " + file.string()});
        return std::unexpected(SysError::fromErrno("flock " + sideLockPath(file).string()));
    }
    return fd;
}
}  // namespace

SysResult<bool> appendRecord(const path& file, std::string_view record, mode_t createMode) {
    auto lock = lockSide(file, LOCK_SH, kAppendLockWait);
    if (!lock) return std::unexpected(lock.error());
    bool created = false;
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd && errno == ENOENT) {
        fd.reset(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode));
        created = static_cast<bool>(fd);
        if (!fd && errno == EEXIST)
            fd.reset(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    }
    if (!fd) return std::unexpected(SysError::fromErrno("open " + file.string()));
    // One write: O_APPEND makes it land whole at the end, whatever other writers do.
    for (;;) {
        ssize_t n = ::write(fd.get(), record.data(), record.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(SysError::fromErrno("write " + file.string()));
        if (static_cast<size_t>(n) != record.size()) {
            return std::unexpected(SysError{EIO, "short write " + file.string()});
        }
        break;
    }
    return created;
}

SysResult<void> appendToExisting(const path& file, std::string_view data) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::unexpected(SysError::fromErrno("open " + file.string()));
    for (;;) {
        ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(SysError::fromErrno("write " + file.string()));
        if (static_cast<size_t>(n) != data.size()) return std::unexpected(SysError{EIO, "short write " + file.string()});
        return {};
    }
}

SysResult<void> withExclusiveLock(const path& file, const std::function<void()>& fn, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto lock = lockSide(file, LOCK_EX, wait);
    if (!lock) return std::unexpected(lock.error());
    // Appenders that hold the side lock's shared mutex take no flock: the
    // rewrite waits for the one holding it, and keeps them out until it ends.
    auto shared = SharedAppendLock::attach(lock->get(), false);
    if (!shared && SharedAppendLock::isPresent(lock->get())) {
        return std::unexpected(SysError{EACCES, "map the shared lock of " + sideLockPath(file).string()});
    }
    if (shared) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!shared->lock(std::max(left, std::chrono::milliseconds(0))))
            return std::unexpected(SysError{ETIMEDOUT, "wait for the appenders of " + file.string()});
    }
    struct Release {
        std::optional<SharedAppendLock>& shared;
        ~Release() {
            if (!shared) return;
            // The file may have changed in place (a trim): its size is read afresh.
            shared->forgetSize();
            shared->unlock();
        }
    } release{shared};
    fn();
    return {};
}

SysResult<void> withSharedLock(const path& file, const std::function<void()>& fn, std::chrono::milliseconds wait) {
    auto lock = lockSide(file, LOCK_SH, wait);
    if (!lock) return std::unexpected(lock.error());
    fn();
    return {};
}

// ---- SharedAppendLock.

namespace {
// "MLAPPND" and the layout's version.
constexpr std::uint64_t kAreaMagic = 0x4D4C4150504E4401ull;
}  // namespace

struct SharedAppendLock::Area {
    std::uint64_t magic;  // written last, once the mutex is made
    // The size an appender saw after its write, and the file it was of
    // (device and inode; inode 0: none). Guarded by the mutex.
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t size;
    pthread_mutex_t mutex;
};

namespace {

SharedAppendLock::Area* mapArea(int fd) {
    void* p = ::mmap(nullptr, sizeof(SharedAppendLock::Area), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SharedAppendLock::Area*>(p);
}

void unmapArea(SharedAppendLock::Area* area) {
    if (area) ::munmap(area, sizeof(SharedAppendLock::Area));
}

bool areaIsMade(const SharedAppendLock::Area* area) {
    return std::atomic_ref<const std::uint64_t>(area->magic).load(std::memory_order_acquire) == kAreaMagic;
}

bool flockRetrying(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Under the side lock's exclusive flock: no other process maps the area
// while it is made, since nobody uses an area whose magic is not yet set.
bool makeArea(int fd, SharedAppendLock::Area*& area) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (static_cast<std::uint64_t>(st.st_size) < sizeof(SharedAppendLock::Area) &&
        ::ftruncate(fd, static_cast<off_t>(sizeof(SharedAppendLock::Area))) != 0) {
        return false;
    }
    if (!area && !(area = mapArea(fd))) return false;
    if (areaIsMade(area)) return true;
    area->device = 0;
    area->inode = 0;
    area->size = 0;
    pthread_mutexattr_t attributes;
    if (::pthread_mutexattr_init(&attributes) != 0) return false;
    const bool made = ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                      ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                      ::pthread_mutex_init(&area->mutex, &attributes) == 0;
    ::pthread_mutexattr_destroy(&attributes);
    if (!made) return false;
    std::atomic_ref<std::uint64_t>(area->magic).store(kAreaMagic, std::memory_order_release);
    return true;
}

}  // namespace

std::optional<SharedAppendLock> SharedAppendLock::attach(int sideLockFd, bool create) {
    struct stat st {};
    if (::fstat(sideLockFd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
    const int flags = ::fcntl(sideLockFd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return std::nullopt;
    Area* area = nullptr;
    if (static_cast<std::uint64_t>(st.st_size) >= sizeof(Area)) {
        area = mapArea(sideLockFd);
        if (!area) return std::nullopt;
        if (areaIsMade(area)) return SharedAppendLock(area);
    }
    // Made under the exclusive flock, but never waiting long for it: anyone
    // who may read the side lock may hold it shared, and an appender then
    // does without the area (it locks the side lock shared, as before).
    bool exclusive = false;
    for (int attempt = 0; create && attempt < 50 && !exclusive; ++attempt) {
        if (attempt > 0) ::usleep(2000);
        exclusive = flockRetrying(sideLockFd, LOCK_EX | LOCK_NB);
        if (!exclusive && errno != EWOULDBLOCK) break;
    }
    if (!exclusive) {
        unmapArea(area);
        return std::nullopt;
    }
    const bool made = makeArea(sideLockFd, area);
    (void)flockRetrying(sideLockFd, LOCK_UN);
    if (!made) {
        unmapArea(area);
        return std::nullopt;
    }
    return SharedAppendLock(area);
}

bool SharedAppendLock::isPresent(int sideLockFd) {
    std::uint64_t magic = 0;
    return ::pread(sideLockFd, &magic, sizeof magic, offsetof(Area, magic)) == static_cast<ssize_t>(sizeof magic) &&
           magic == kAreaMagic;
}

SharedAppendLock::SharedAppendLock(SharedAppendLock&& other) noexcept : area_(std::exchange(other.area_, nullptr)) {}

SharedAppendLock& SharedAppendLock::operator=(SharedAppendLock&& other) noexcept {
    if (this != &other) {
        unmapArea(area_);
        area_ = std::exchange(other.area_, nullptr);
    }
    return *this;
}

SharedAppendLock::~SharedAppendLock() { unmapArea(area_); }

bool SharedAppendLock::lock(std::chrono::milliseconds wait) {
    int rc = ::pthread_mutex_trylock(&area_->mutex);
    if (rc == EBUSY) {
        // The timed lock takes a deadline on the wall clock (the form the
        // thread sanitizer follows); a clock step only stretches or cuts the
        // wait, which merely bounds a stuck holder.
        timespec deadline{};
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        const auto total = std::chrono::nanoseconds(wait).count() + deadline.tv_nsec;
        deadline.tv_sec += static_cast<time_t>(total / 1'000'000'000);
        deadline.tv_nsec = static_cast<long>(total % 1'000'000'000);
        rc = ::pthread_mutex_timedlock(&area_->mutex, &deadline);
    }
    if (rc == EOWNERDEAD) {
        // The holder died between its checks and its write: the files are as
        // it left them, so the mutex is whole again; only the size is doubtful.
        if (::pthread_mutex_consistent(&area_->mutex) != 0) return false;
        area_->inode = 0;
        return true;
    }
    return rc == 0;
}

void SharedAppendLock::unlock() { ::pthread_mutex_unlock(&area_->mutex); }

std::optional<std::uint64_t> SharedAppendLock::knownSize(dev_t device, ino_t inode) const {
    if (area_->inode == 0 || area_->inode != static_cast<std::uint64_t>(inode) ||
        area_->device != static_cast<std::uint64_t>(device)) {
        return std::nullopt;
    }
    return area_->size;
}

void SharedAppendLock::recordSize(dev_t device, ino_t inode, std::uint64_t size) {
    area_->device = static_cast<std::uint64_t>(device);
    area_->inode = static_cast<std::uint64_t>(inode);
    area_->size = size;
}

void SharedAppendLock::forgetSize() { area_->inode = 0; }

std::optional<std::uint64_t> fileSize(const path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

SysResult<void> setModeAndOwner(const path& p, mode_t mode, std::optional<uid_t> uid, std::optional<gid_t> gid) {
    // Through a descriptor opened without following a link, so a link put in
    // the file's place cannot redirect the change to its target.
    UniqueFd fd(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(SysError::fromErrno("chmod " + p.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::fromErrno("chmod " + p.string()));
    if (S_ISLNK(st.st_mode)) return std::unexpected(SysError{ELOOP, "chmod " + p.string()});
    // An O_PATH descriptor takes no fchmod; its /proc name reaches the same
    // inode without a second lookup of the path.
    std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::chmod(self.c_str(), mode) != 0) {
        // Without /proc, the path itself: just checked not to be a link.
        if (errno != ENOENT) return std::unexpected(SysError::fromErrno("chmod " + p.string()));
        self = p.string();
        if (::chmod(self.c_str(), mode) != 0) return std::unexpected(SysError::fromErrno("chmod " + p.string()));
    }
    if ((uid || gid) && ::geteuid() == 0) {
        if (::chown(self.c_str(), uid ? *uid : static_cast<uid_t>(-1), gid ? *gid : static_cast<gid_t>(-1)) != 0) {
            return std::unexpected(SysError::fromErrno("chown " + p.string()));
        }
    }
    return {};
}

SysResult<path> moveAside(const path& p, std::int64_t unixSeconds) {
    path target = p;
    target += ".bad-" + std::to_string(unixSeconds);
    for (int n = 1; std::filesystem::exists(target) && n < 1000; ++n) {
        target = p;
        target += ".bad-" + std::to_string(unixSeconds) + "-" + std::to_string(n);
    }
    // Every name taken: renaming now would overwrite a file kept earlier.
    if (std::filesystem::exists(target)) return std::unexpected(SysError{EEXIST, "move aside " + p.string()});
    if (::rename(p.c_str(), target.c_str()) != 0) return std::unexpected(SysError::fromErrno("rename " + p.string()));
    return target;
}

SysResult<AtomicWriter> AtomicWriter::create(const path& target, mode_t mode) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const path dir = target.has_parent_path() ? target.parent_path() : path(".");
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(rng()));
        path temporary = dir / ("." + target.filename().string() + suffix);
        UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd) {
            if (errno == EEXIST) continue;
            return std::unexpected(SysError::fromErrno("create " + temporary.string()));
        }
        // The umask may have narrowed the mode given to open(2).
        if (::fchmod(fd.get(), mode) != 0) {
            const SysError error = SysError::fromErrno("chmod " + temporary.string());
            ::unlink(temporary.c_str());
            return std::unexpected(error);
        }
        return AtomicWriter(target, std::move(temporary), std::move(fd));
    }
    return std::unexpected(SysError{EEXIST, "create temporary file in " + dir.string()});
}

AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::move(other.fd_)),
      committed_(other.committed_) {
    other.committed_ = true;  // the moved-from writer removes nothing
}

AtomicWriter::~AtomicWriter() {
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

SysResult<void> AtomicWriter::write(std::string_view data) {
    if (committed_ || !fd_) return std::unexpected(SysError{EBADF, "write " + temporary_.string()});
    return writeAll(fd_.get(), data);
}

SysResult<void> AtomicWriter::write(std::span<const std::string_view> pieces) {
    if (committed_ || !fd_) return std::unexpected(SysError{EBADF, "write " + temporary_.string()});
    return writePieces(fd_.get(), pieces);
}

SysResult<void> AtomicWriter::commit(Flush flush) {
    if (committed_ || !fd_) return std::unexpected(SysError{EBADF, "commit " + temporary_.string()});
    if (flush == Flush::toDisk && ::fsync(fd_.get()) != 0) return std::unexpected(SysError::fromErrno("fsync " + temporary_.string()));
    fd_.reset();
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return std::unexpected(SysError::fromErrno("rename " + target_.string()));
    committed_ = true;
    return {};
}

}  // namespace mirelane::files
