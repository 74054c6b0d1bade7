#include "MirelanePlatform/base/HomeFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mirelane {

namespace {

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The pieces of a relative path; none when one of them would leave the folder.
std::optional<std::vector<std::string>> pieces(std::string_view relative) {
    std::vector<std::string> out;
    if (!relative.empty() && relative.front() == '/') return std::nullopt;
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    std::size_t from = 0;
    while (from <= relative.size()) {
        const auto slash = relative.find('/', from);
        const auto piece = relative.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
        if (piece == "..") return std::nullopt;
        if (!piece.empty() && piece != ".") out.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    return out;
}

std::string joinPieces(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& p : parts) {
        if (!joined.empty()) joined.push_back('/');
        joined.append(p);
    }
    return joined;
}

// Kernels without openat2: one component at a time, each opened without
// following a link; ".." was refused above, so the walk stays beneath.
int openByWalking(int base, const std::vector<std::string>& parts, int flags) {
    if (parts.empty()) return ::openat(base, ".", flags);
    int dir = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) return -1;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir, parts[i].c_str(), kFolderFlags);
        const int saved = errno;
        ::close(dir);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        dir = next;
    }
    const int fd = ::openat(dir, parts.back().c_str(), flags);
    const int saved = errno;
    ::close(dir);
    errno = saved;
    return fd;
}

}  // namespace

namespace {
HomeFolder::EntryInfo::Kind kindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return HomeFolder::EntryInfo::Kind::regular;
    if (S_ISDIR(mode)) return HomeFolder::EntryInfo::Kind::directory;
    return HomeFolder::EntryInfo::Kind::other;
}
}  // namespace

std::optional<HomeFolder> HomeFolder::open(const std::filesystem::path& home) {
    files::UniqueFd fd(::open(home.c_str(), kFolderFlags));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return HomeFolder(home, std::move(fd), st.st_uid);
}

files::UniqueFd HomeFolder::openBeneath(std::string_view relative, int flags) const {
    const auto parts = pieces(relative);
    if (!parts) return files::UniqueFd();
    std::string joined = joinPieces(*parts);
    if (joined.empty()) joined.push_back('.');
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, fd_.get(), joined.c_str(), &how, sizeof how);
    if (fd >= 0) return files::UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS) return files::UniqueFd();
    return files::UniqueFd(openByWalking(fd_.get(), *parts, flags));
}

std::optional<HomeFolder::File> HomeFolder::openFile(std::string_view relative, std::uint64_t maxBytes) const {
    auto fd = openBeneath(relative, kFileFlags);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner_) return std::nullopt;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) return std::nullopt;
    // The descriptor was opened non-blocking only so that a FIFO could not
    // stall the open; reads of a regular file do not block either way.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return File{std::move(fd), static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_dev),
                static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::string> HomeFolder::readFile(std::string_view relative, std::uint64_t maxBytes) const {
    auto file = openFile(relative, maxBytes);
    if (!file) return std::nullopt;
    std::string data;
    data.resize(static_cast<std::size_t>(file->size));
    std::size_t have = 0;
    for (;;) {
        if (have == data.size()) {
            // The file may have grown since fstat: read on, within the cap.
            if (data.size() >= maxBytes) {
                char probe;
                const ssize_t n = ::read(file->fd.get(), &probe, 1);
                if (n == 0) break;
                return std::nullopt;
            }
            data.resize(std::min<std::uint64_t>(maxBytes, data.size() + 65536));
        }
        const ssize_t n = ::read(file->fd.get(), data.data() + have, data.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    data.resize(have);
    return data;
}

std::optional<std::vector<std::string>> HomeFolder::list(std::string_view relative, std::size_t maxEntries,
                                                        bool* cut) const {
    if (cut) *cut = false;
    auto fd = openBeneath(relative, kFolderFlags);
    if (!fd) return std::nullopt;
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return std::nullopt;
    fd.release();
    std::vector<std::string> names;
    errno = 0;
    for (;;) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (names.size() >= maxEntries) {
            if (cut) *cut = true;
            break;
        }
        names.emplace_back(name);
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<HomeFolder::EntryInfo> HomeFolder::entryInfo(std::string_view relative) const {
    auto parts = pieces(relative);
    if (!parts) return std::nullopt;
    struct stat st {};
    if (parts->empty()) {
        if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
    } else {
        const std::string name = parts->back();
        parts->pop_back();
        const std::string parent = joinPieces(*parts);
        auto dir = openBeneath(parent, kFolderFlags);
        if (!dir || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    }
    return EntryInfo{kindOfMode(st.st_mode), st.st_uid, static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                     static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace mirelane
