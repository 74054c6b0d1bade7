#include "MirelanePlatform/base/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

SysResult<std::string> readFile(const path& p, std::uint64_t maxBytes) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(SysError::fromErrno("open " + p.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::fromErrno("stat " + p.string()));
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        return std::unexpected(SysError{EFBIG, "read " + p.string()});
    }
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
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

SysResult<void> makeDirectories(const path& p, std::optional<mode_t> mode) {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return std::unexpected(SysError{ec.value(), "create " + p.string()});
    if (mode && ::chmod(p.c_str(), *mode) != 0) return std::unexpected(SysError::fromErrno("chmod " + p.string()));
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
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
        fd.reset(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, createMode));
        created = static_cast<bool>(fd);
        if (!fd && errno == EEXIST) fd.reset(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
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

SysResult<void> withExclusiveLock(const path& file, const std::function<void()>& fn) {
    auto lock = lockSide(file, LOCK_EX);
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
    if (::chmod(p.c_str(), mode) != 0) return std::unexpected(SysError::fromErrno("chmod " + p.string()));
    if ((uid || gid) && ::geteuid() == 0) {
        if (::chown(p.c_str(), uid ? *uid : static_cast<uid_t>(-1), gid ? *gid : static_cast<gid_t>(-1)) != 0) {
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
