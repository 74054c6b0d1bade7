#include "MirelaneSharedCore/FileLog.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "MirelanePlatform/base/Files.h"

namespace mirelane {

namespace {

// Reads [from, from + length) of fd; fewer bytes when the file ends sooner.
std::string readRange(int fd, std::uint64_t from, std::uint64_t length) {
    std::string out(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace

bool rotateLogIfNeeded(const std::filesystem::path& path, std::uint64_t maxBytes) {
    // The common case, a file under the limit, costs one stat and no lock.
    const auto size = files::fileSize(path);
    if (!size || *size <= maxBytes) return false;
    bool rotated = false;
    (void)files::withExclusiveLock(path, [&] {
        files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return;
        const auto length = static_cast<std::uint64_t>(st.st_size);
        // Another process may have rotated it while this one waited for the lock.
        if (length <= maxBytes) return;
        const std::uint64_t cut = length - maxBytes / 2;
        const std::string tail = readRange(fd.get(), cut, length - cut);
        if (tail.size() != length - cut) return;
        const auto lineFeed = tail.find('\n');
        const std::string_view kept =
            lineFeed == std::string::npos ? std::string_view{} : std::string_view(tail).substr(lineFeed + 1);
        const mode_t mode = st.st_mode & 07777;
        if (!files::writeFileAtomically(path, kept, mode)) return;
        // Keep the owner too (only possible, and only needed, as root).
        (void)files::setModeAndOwner(path, mode, st.st_uid, st.st_gid);
        rotated = true;
    });
    return rotated;
}

}  // namespace mirelane
