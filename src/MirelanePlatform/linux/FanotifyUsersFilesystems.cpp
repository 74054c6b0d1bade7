// The fanotify source's refusal of what lets users mount filesystems of
// their own (fusermount, setuid root) to everyone but root.

#include "MirelanePlatform/linux/FanotifyAuthSource.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/FanotifyShared.h"

namespace mirelane {

namespace {

using fanotify::logger;

// The real user of thread `tid`, as /proc tells while it waits; none when
// it cannot be read.
std::optional<uid_t> realUserOf(pid_t tid) {
    const auto status = fanotify::readProcFile("/proc/" + std::to_string(tid) + "/status");
    if (!status) return std::nullopt;
    const auto at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    const auto start = status->find_first_not_of(" \t", at + 5);
    const auto end = status->find_first_of(" \t\n", start);
    if (start == std::string::npos) return std::nullopt;
    const auto uid = fanotify::parseNumber(std::string_view(*status).substr(start, end - start), 10);
    if (!uid || *uid > UINT_MAX) return std::nullopt;
    return static_cast<uid_t>(*uid);
}

}  // namespace

std::vector<std::filesystem::path> FanotifyAuthSource::fuseMounters() {
    // fuse3's, and the name fuse 2 had (a link to it where both are).
    return {"/usr/bin/fusermount3", "/usr/bin/fusermount", "/bin/fusermount3", "/bin/fusermount"};
}

void FanotifyAuthSource::readRefusedPrograms() {
    std::vector<RefusedProgram> read;
    for (const auto& path : options_.refusedToUsers) {
        files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (std::ranges::any_of(read, [&](const RefusedProgram& p) { return p.device == st.st_dev && p.inode == st.st_ino; }))
            continue;
        auto digest = SignerTable::contentDigestOfOpenFile(fd.get());
        if (!digest) continue;
        read.push_back({.device = st.st_dev, .inode = st.st_ino, .size = st.st_size, .digest = std::move(*digest)});
    }
    std::lock_guard lock(refusedMutex_);
    refused_ = std::move(read);
}

bool FanotifyAuthSource::refusedToUser(const Event& event) {
    if ((event.mask & FAN_OPEN_EXEC_PERM) == 0 || options_.refusedToUsers.empty()) return false;
    struct stat st {};
    if (::fstat(event.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    bool same = false, sameSize = false;
    {
        std::lock_guard lock(refusedMutex_);
        for (const auto& program : refused_) {
            same = same || (program.device == st.st_dev && program.inode == st.st_ino);
            sameSize = sameSize || program.size == st.st_size;
        }
    }
    // A copy: the same content.
    if (!same && sameSize) {
        if (const auto digest = SignerTable::contentDigestOfOpenFile(event.fd)) {
            std::lock_guard lock(refusedMutex_);
            same = std::ranges::any_of(refused_, [&](const RefusedProgram& p) { return p.digest == *digest; });
        }
    }
    // A new version installed since the start (or a link to one): the file
    // behind the path now. Only a setuid program can mount anything.
    if (!same && (st.st_mode & S_ISUID) != 0 && st.st_uid == 0) {
        for (const auto& path : options_.refusedToUsers) {
            struct stat now {};
            if (::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) same = true;
        }
        if (same) {
            if (auto digest = SignerTable::contentDigestOfOpenFile(event.fd)) {
                std::lock_guard lock(refusedMutex_);
                refused_.push_back({.device = st.st_dev, .inode = st.st_ino, .size = st.st_size, .digest = std::move(*digest)});
            }
        }
    }
    if (!same) return false;
    const auto user = realUserOf(event.tid);
    if (user == 0u) return false;
    logger().error("refused a FUSE mounter to user " + (user ? std::to_string(*user) : std::string("unknown")) +
                   " (thread " + std::to_string(event.tid) + "): users mount no filesystem of their own while the guard runs");
    return true;
}

}  // namespace mirelane
