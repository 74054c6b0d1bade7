// What the fanotify source leaves to the kernel: ignore marks on files
// judged, and the leases that keep them honest for files others can change.

#include "MirelanePlatform/linux/FanotifyAuthSource.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/FanotifyShared.h"

namespace mirelane {

namespace fanotify {

int leaseSignal() { return SIGRTMIN + 5; }

namespace {

void leaseSignalElsewhere(int) {}

}  // namespace

void disarmLeaseSignalInProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = leaseSignalElsewhere;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(leaseSignal(), &action, nullptr);
    });
}

std::size_t leaseCapacity(std::size_t wanted) {
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const auto quarter = limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(limit.rlim_cur / 4);
    return std::min(wanted, quarter);
}

}  // namespace fanotify

namespace {

using fanotify::errorText;
using fanotify::kWatchdogTickMs;
using fanotify::leaseSignal;
using fanotify::logger;

// Local filesystems whose every change goes through the kernel here, so a
// write clears an ignore mark. Network and user-space (FUSE) filesystems can
// change under us without a word.
constexpr unsigned long kLocalFilesystems[] = {
    EXT4_SUPER_MAGIC,  // also ext2 and ext3
    XFS_SUPER_MAGIC,   BTRFS_SUPER_MAGIC, TMPFS_MAGIC,     F2FS_SUPER_MAGIC,
    SQUASHFS_MAGIC,    ISOFS_SUPER_MAGIC, MSDOS_SUPER_MAGIC, EXFAT_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC,
};

bool isLocal(unsigned long filesystemType) {
    return std::ranges::find(kLocalFilesystems, filesystemType) != std::end(kLocalFilesystems);
}

bool isLocalFilesystem(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && isLocal(static_cast<unsigned long>(fs.f_type));
}

bool rootAloneCanChange(const struct stat& st) {
    // Root alone can write it, change its mode or hand it to someone else.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool FanotifyAuthSource::mayLeaveToKernel(int fd) {
    struct stat st {};
    struct statfs fs {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fstatfs(fd, &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    // A filesystem on an image changes with the image, unseen here and by
    // the leases, whoever owns the files in it.
    return isLocal(type) && !SignerTable::contentMayChangeUnderIt(fd, st, type);
}

bool FanotifyAuthSource::onlyRootCanChange(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && rootAloneCanChange(st);
}

std::size_t FanotifyAuthSource::leasedFiles() const {
    std::lock_guard lock(markMutex_);
    return static_cast<std::size_t>(std::ranges::count_if(leases_, [](const auto& entry) { return entry.second.marked; }));
}

void FanotifyAuthSource::clearCache() {
    std::lock_guard lock(markMutex_);
    ++cacheGeneration_;
    if (group_ < 0) return;
    // Drops every mark on single files and folders (ignore marks and the
    // folders watched); filesystem marks stay. The folders are marked again
    // at once.
    if (::fanotify_mark(group_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) != 0)
        logger().error("dropping the ignore marks failed: " + errorText(errno));
    // The leases of files left to the kernel go too. Those of files being
    // judged stay with their deciders, which let them go: their answers
    // follow the policy that was and are not left to the kernel (the
    // generation moved), and a lease let go would read as a writer's.
    std::vector<int> marked;
    for (const auto& [fd, leased] : leases_)
        if (leased.marked) marked.push_back(fd);
    for (const int fd : marked) releaseLeaseLocked(fd);
    if (mask_ != 0) (void)markFolders();
}

std::optional<std::uint64_t> FanotifyAuthSource::leaseForJudging(int eventFd, bool& writers) {
    writers = false;
    struct stat st {};
    if (::fstat(eventFd, &st) != 0 || !S_ISREG(st.st_mode) || rootAloneCanChange(st)) return std::nullopt;
    // A descriptor of its own: the event's is closed once it is answered.
    files::UniqueFd fd(::fcntl(eventFd, F_DUPFD_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    if (leaseThread_ == 0 || !isLocalFilesystem(eventFd)) {
        // No lease kept: whether someone writes to it now is still told, by
        // one taken and let go at once (refused while a writer exists).
        if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        else writers = errno == EAGAIN;
        return std::nullopt;
    }
    if (::fcntl(fd.get(), F_SETSIG, leaseSignal()) != 0) return std::nullopt;
    std::lock_guard lock(markMutex_);
    if (group_ < 0) return std::nullopt;
    // Refused while anyone has the file open for writing (the opener being
    // judged too, when it asks to write): such a file is judged at every
    // open.
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) {
        writers = errno == EAGAIN;
        return std::nullopt;
    }
    const f_owner_ex owner{.type = F_OWNER_TID, .pid = leaseThread_};
    // A writer that came before the lease thread was named has already
    // broken the lease.
    if (::fcntl(fd.get(), F_SETOWN_EX, &owner) != 0 || ::fcntl(fd.get(), F_GETLEASE) != F_RDLCK) {
        (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return std::nullopt;
    }
    if (leases_.size() >= leaseCapacity_ && !leaseOrder_.empty())
        releaseLeaseLocked(leaseOrder_.begin()->second);
    const std::uint64_t order = ++nextLeaseOrder_;
    const int held = fd.release();
    leases_[held] = Leased{.order = order, .marked = false};
    leaseOrder_[order] = held;
    return order;
}

bool FanotifyAuthSource::leaseHolds(std::uint64_t lease) const {
    std::lock_guard lock(markMutex_);
    const auto found = leaseOrder_.find(lease);
    // Let go (a writer broke it, and the lease thread released it) or
    // breaking now.
    return found != leaseOrder_.end() && ::fcntl(found->second, F_GETLEASE) == F_RDLCK;
}

void FanotifyAuthSource::dropUnmarkedLease(std::uint64_t lease) {
    std::lock_guard lock(markMutex_);
    const auto found = leaseOrder_.find(lease);
    if (found == leaseOrder_.end()) return;
    if (!leases_.at(found->second).marked) releaseLeaseLocked(found->second);
}

void FanotifyAuthSource::releaseLeaseLocked(int fd) {
    const auto found = leases_.find(fd);
    if (found == leases_.end()) return;
    // The mark goes first: the writer the kernel holds back proceeds only
    // once the lease is let go, and every open after it is judged again.
    if (found->second.marked && group_ >= 0 &&
        ::fanotify_mark(group_, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, fd, nullptr) != 0 &&
        errno != ENOENT)
        logger().error("dropping an ignore mark failed: " + errorText(errno));
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    leaseOrder_.erase(found->second.order);
    leases_.erase(found);
}

void FanotifyAuthSource::releaseAllLeasesLocked() {
    while (!leases_.empty()) releaseLeaseLocked(leases_.begin()->first);
}

void FanotifyAuthSource::watchLeases(int signals) {
    while (!stopping_.load()) {
        pollfd fds[2] = {{.fd = signals, .events = POLLIN, .revents = 0},
                         {.fd = wake_[0], .events = POLLIN, .revents = 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            logger().error("waiting for lease signals failed: " + errorText(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(kWatchdogTickMs));
        }
        if (stopping_.load()) return;
        signalfd_siginfo infos[32];
        const ssize_t n = ::read(signals, infos, sizeof(infos));
        if (n <= 0) continue;
        std::lock_guard lock(markMutex_);
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(infos[0]); ++i) {
            if (static_cast<int>(infos[i].ssi_signo) == leaseSignal()) {
                releaseLeaseLocked(infos[i].ssi_fd);
                continue;
            }
            // The signal queue was full: which lease broke is not said, so
            // every lease no longer held whole is let go.
            std::vector<int> broken;
            for (const auto& [fd, leased] : leases_)
                if (::fcntl(fd, F_GETLEASE) != F_RDLCK) broken.push_back(fd);
            for (const int fd : broken) releaseLeaseLocked(fd);
        }
    }
}

void FanotifyAuthSource::leaveToKernel(Event& event, std::uint64_t generation, std::optional<std::uint64_t> lease) {
    if (!mayLeaveToKernel(event.fd)) return;
    std::lock_guard lock(markMutex_);
    if (generation != cacheGeneration_ || group_ < 0) return;
    if (onlyRootCanChange(event.fd)) {
        // Without FAN_MARK_IGNORED_SURV_MODIFY: the first write to the file
        // drops the mark. Evictable: the mark goes when the kernel lets the
        // inode go.
        if (::fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_EVICTABLE, FAN_OPEN_PERM,
                            event.fd, nullptr) != 0)
            logger().error("fanotify ignore mark failed: " + errorText(errno));
        return;
    }
    // Someone else can change it: only while the lease taken before it was
    // judged still holds (no open for writing since), and as long as it does.
    if (!lease) return;
    const auto found = leaseOrder_.find(*lease);
    if (found == leaseOrder_.end()) return;
    const int fd = found->second;
    if (::fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, fd, nullptr) != 0) {
        logger().error("fanotify ignore mark failed: " + errorText(errno));
        return;
    }
    leases_.at(fd).marked = true;
    // A writer that came while the mark was placed: its signal may still be
    // on its way.
    if (::fcntl(fd, F_GETLEASE) != F_RDLCK) releaseLeaseLocked(fd);
}

}  // namespace mirelane
