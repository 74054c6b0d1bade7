#include "MirelanePlatform/base/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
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
    // Whoever may rename entries in its folder could put another file in its place.
    struct stat folder {};
    const path parent = p.parent_path().empty() ? path(".") : p.parent_path();
    if (::stat(parent.c_str(), &folder) != 0) return std::unexpected(SysError::fromErrno("stat " + parent.string()));
    const bool loose = ((folder.st_mode & S_IWOTH) != 0 || ((folder.st_mode & S_IWGRP) != 0 && folder.st_gid != 0)) &&
                       (folder.st_mode & S_ISVTX) == 0;
    if (folder.st_uid != 0 || loose)
        return std::unexpected(SysError{EPERM, "its folder " + parent.string() + " is open to others"});
    return readOpenFile(fd.get(), st, p, maxBytes);
}

SysResult<void> writeFileAtomically(const path& p, std::string_view data, mode_t mode, Flush flush) {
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
    if (auto w = writeAll(fd.get(), data); !w) return fail(w.error());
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

SysResult<void> secureFolder(const path& folder, mode_t mode, const path& top) {
    const uid_t self = ::geteuid();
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
    // in this one's place.
    const path stop = top.lexically_normal();
    for (path above = folder.parent_path(); !above.empty(); above = above.parent_path()) {
        const path normal = above.lexically_normal();
        if (normal == stop || normal == stop.parent_path() || normal.native().size() < stop.native().size()) break;
        struct stat up {};
        if (::stat(above.c_str(), &up) != 0) return std::unexpected(SysError::fromErrno("stat " + above.string()));
        const bool loose = (up.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (up.st_mode & S_ISVTX) == 0;
        if (loose) {
            if (up.st_uid != 0 && up.st_uid != self)
                return std::unexpected(SysError{EPERM, above.string() + " is writable by others and belongs to uid " +
                                                           std::to_string(up.st_uid)});
            if (::chmod(above.c_str(), up.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0)
                return std::unexpected(SysError::fromErrno("chmod " + above.string()));
        }
        if (above == above.parent_path()) break;
    }
    return {};
}

path sideLockPath(const path& file) {
    path out = file;
    out += ".lock";
    return out;
}

namespace {
SysResult<UniqueFd> lockSide(const path& file, int operation) {
    const path lockPath = sideLockPath(file);
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
        // A lock file we may not write (owned by root): a read-only descriptor locks as well.
        fd.reset(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    }
    if (!fd) return std::unexpected(SysError::fromErrno("open " + lockPath.string()));
    while (::flock(fd.get(), operation) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SysError::fromErrno("flock " + lockPath.string()));
    }
    return fd;
}
}  // namespace

SysResult<bool> appendRecord(const path& file, std::string_view record, mode_t createMode) {
    auto lock = lockSide(file, LOCK_SH);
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

SysResult<void> withExclusiveLock(const path& file, const std::function<void()>& fn) {
    auto lock = lockSide(file, LOCK_EX);
    if (!lock) return std::unexpected(lock.error());
    fn();
    return {};
}

SysResult<void> withSharedLock(const path& file, const std::function<void()>& fn) {
    auto lock = lockSide(file, LOCK_SH);
    if (!lock) return std::unexpected(lock.error());
    fn();
    return {};
}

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

}  // namespace mirelane::files
