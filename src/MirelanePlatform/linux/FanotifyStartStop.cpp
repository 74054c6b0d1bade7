// Starting the fanotify source (its settings, its group, its marks, its
// threads) and stopping it. The rule they keep is the readers' (see
// FanotifyAuthSource.cpp).

#include "MirelanePlatform/linux/FanotifyAuthSource.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "MirelanePlatform/linux/FanotifyShared.h"

namespace mirelane {

namespace {

using fanotify::disarmLeaseSignalInProcess;
using fanotify::errorText;
using fanotify::leaseCapacity;
using fanotify::leaseSignal;
using fanotify::logger;

// How long a stop lets the decisions under way end with their own answers
// (reading meanwhile) before it allows what is left and closes the group.
constexpr auto kStopGrace = std::chrono::milliseconds(300);

}  // namespace

std::expected<void, AuthSourceError> FanotifyAuthSource::start(const std::vector<AuthKind>& kinds, Handler handler) {
    stop();
    // Its own file work first: from the first mark on, an open of its own on
    // a marked filesystem would wait for readers that do not run yet.
    holdSettings();
    readRefusedPrograms();
    // Unlimited queue: a full queue would drop permission events, and the
    // kernel lets a dropped one through. Unlimited marks: every judged file
    // may carry one (evictable, so they pin no memory).
    const int group = ::fanotify_init(
        FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
        // Non-blocking: opening a file someone holds a lease on breaks the
        // lease and fails at once (the kernel refuses that event) instead of
        // holding the reader until the lease breaks.
        O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK);
    if (group < 0) {
        const int error = errno;
        restoreSettings();
        return std::unexpected(
            AuthSourceError{.stage = AuthSourceError::Stage::createClient, .description = errorText(error)});
    }
    std::uint64_t mask = 0;
    for (const AuthKind kind : kinds) {
        if (kind == AuthKind::exec) mask |= FAN_OPEN_EXEC_PERM;
        if (kind == AuthKind::open) mask |= FAN_OPEN_PERM;
    }
    {
        // clearCache() may run meanwhile (a policy loaded).
        std::lock_guard lock(markMutex_);
        group_ = group;
        mask_ = mask;
    }
    auto fail = [this](AuthSourceError error) {
        if (mountTable_ >= 0) ::close(mountTable_);
        mountTable_ = -1;
        forgetNamespaces();
        {
            std::lock_guard lock(markMutex_);
            ::close(group_);
            group_ = -1;
            mounts_.clear();
            elsewhere_.clear();
            unmarkable_.clear();
        }
        // Closed: nothing waits on the group any more.
        restoreSettings();
        return std::unexpected(std::move(error));
    };
    if (mask != 0) {
        std::expected<void, AuthSourceError> marked;
        {
            std::lock_guard lock(markMutex_);
            marked = markFolders();
        }
        if (!marked) return fail(marked.error());
        if (!options_.filesystemsUnder.empty()) {
            markMounts_ = options_.inContainer.value_or(runsInContainer());
            mountTable_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            if (mountTable_ < 0 || !markFilesystems()) {
                const int error = mountTable_ < 0 ? errno : EINVAL;
                return fail(AuthSourceError{.stage = AuthSourceError::Stage::subscribe, .description = errorText(error)});
            }
            struct stat own {};
            ownNamespace_ = ::stat("/proc/self/ns/mnt", &own) == 0 ? own.st_ino : 0;
            coverNamespaces();
        }
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(AuthSourceError{.stage = AuthSourceError::Stage::createClient, .description = errorText(errno)});
    // A mark, by a descriptor of memory: no file of a marked filesystem.
    if (!memfdHeld_ && (options_.memfdNoexecSetting || options_.markMemoryFiles)) markMemoryFilesystem();
    leaseThread_ = 0;
    leaseCapacity_ = leaseCapacity(options_.maxLeasedFiles);
    if (leaseCapacity_ > 0 && (mask & FAN_OPEN_PERM) != 0) {
        // The lease thread blocks its signals before it reads them; every
        // other thread leaves them to it.
        disarmLeaseSignalInProcess();
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, leaseSignal());
        sigaddset(&signals, SIGIO);  // what a lease sends when the signal queue is full
        std::promise<pid_t> named;
        auto tid = named.get_future();
        leaseWatcher_ = std::thread([this, signals, named = std::move(named)]() mutable {
            pthread_sigmask(SIG_BLOCK, &signals, nullptr);
            const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
            if (fd < 0) logger().error("reading lease signals failed: " + errorText(errno) +
                                       "; files others can change are judged at every open");
            named.set_value(fd < 0 ? 0 : ::gettid());
            if (fd < 0) return;
            watchLeases(fd);
            ::close(fd);
        });
        leaseThread_ = tid.get();
    }
    handler_ = std::make_shared<const Handler>(std::move(handler));
    stopping_ = false;
    started_ = true;
    {
        std::lock_guard lock(mutex_);
        reading_ = false;
        for (std::size_t i = 0; i < 2 && deciders_.size() < options_.maxDeciders; ++i) addDeciderLocked();
    }
    watcher_ = std::thread([this] { watch(); });
    return {};
}

void FanotifyAuthSource::stop() {
    if (!started_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    turn_.notify_all();
    // Never drained: every poll from now on sees it.
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
    // The decisions under way may open files where the group watches (the
    // instigator's program through /proc, the account database): read here
    // while they end, allowing whatever comes (only this thread reads now).
    const auto graceEnd = std::chrono::steady_clock::now() + kStopGrace;
    while (deciding_.load() > 0 && std::chrono::steady_clock::now() < graceEnd) {
        pollfd fd{.fd = group_, .events = POLLIN, .revents = 0};
        if (::poll(&fd, 1, 5) > 0 && (fd.revents & POLLIN)) (void)readAvailable();
    }
    // Whatever is still pending is allowed now; a decision still running
    // finds its answer already given.
    answerOverdue(true);
    // Closing the group lets through every event the kernel still holds, and
    // no open waits on it from now on: nothing below waits on an open.
    {
        std::lock_guard lock(markMutex_);
        releaseAllLeasesLocked();
        std::unique_lock group(groupMutex_);
        ::close(group_);
        group_ = -1;
        mounts_.clear();
        elsewhere_.clear();
        unmarkable_.clear();
    }
    if (watcher_.joinable()) watcher_.join();
    // Once stopping, no decider adds another.
    std::vector<std::thread> deciders;
    {
        std::lock_guard lock(mutex_);
        deciders.swap(deciders_);
    }
    for (auto& decider : deciders)
        if (decider.joinable()) decider.join();
    answerOverdue(true);
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        idleDeciders_ = 0;
        reading_ = false;
    }
    if (leaseWatcher_.joinable()) leaseWatcher_.join();
    leaseThread_ = 0;
    if (mountTable_ >= 0) ::close(mountTable_);
    mountTable_ = -1;
    forgetNamespaces();
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    handler_.reset();
    restoreSettings();
    started_ = false;
    memoryFilesJudged_ = true;
    std::lock_guard lock(degradedMutex_);
    unheld_.clear();
}

}  // namespace mirelane
