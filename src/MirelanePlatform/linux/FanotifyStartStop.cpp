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

// How long a stop gives its reader to take what is queued once no event
// can come any more.
constexpr auto kStopDrain = std::chrono::milliseconds(100);

// How long a stop waits for its threads once the group is closed; one still
// held in the kernel then (a read whose file's open waits on a FUSE server)
// is left behind.
constexpr auto kStopThreads = std::chrono::milliseconds(200);

}  // namespace

std::expected<void, AuthSourceError> FanotifyAuthSource::start(const std::vector<AuthKind>& kinds, Handler handler) {
    stop();
    joinLeftBehind();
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
        auto named = std::make_shared<std::promise<pid_t>>();
        auto tid = named->get_future();
        {
            std::lock_guard lock(mutex_);
            leaseWatcher_ = startThreadLocked([this, signals, named] {
                pthread_sigmask(SIG_BLOCK, &signals, nullptr);
                const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
                if (fd < 0) logger().error("reading lease signals failed: " + errorText(errno) +
                                           "; files others can change are judged at every open");
                named->set_value(fd < 0 ? 0 : ::gettid());
                if (fd < 0) return;
                watchLeases(fd);
                ::close(fd);
            });
        }
        leaseThread_ = tid.get();
    }
    handler_ = std::make_shared<const Handler>(std::move(handler));
    stopping_ = false;
    started_ = true;
    {
        std::lock_guard lock(mutex_);
        reading_ = false;
        for (std::size_t i = 0; i < 2 && deciders_.size() < options_.maxDeciders; ++i) addDeciderLocked();
        watcher_ = startThreadLocked([this] { watch(); });
    }
    return {};
}

std::thread FanotifyAuthSource::startThreadLocked(std::function<void()> body) {
    // Counted before it can end: its end takes mutex_, held here.
    std::thread thread([this, body = std::move(body)] {
        body();
        std::lock_guard lock(mutex_);
        running_.erase(std::this_thread::get_id());
        threadEnded_.notify_all();
    });
    running_.insert(thread.get_id());
    return thread;
}

void FanotifyAuthSource::drain() {
    while (!drained_.load()) {
        const int group = group_.load();
        if (group < 0) return;
        pollfd fd{.fd = group, .events = POLLIN, .revents = 0};
        if (::poll(&fd, 1, 5) > 0 && (fd.revents & POLLIN)) (void)readAvailable();
    }
}

void FanotifyAuthSource::closeGroupLocked() {
    const int group = group_.exchange(-1);
    if (group < 0) return;
    // Its number now names the read end of a pipe with no writer: a read
    // finds nothing, an answer is refused, and nothing else gets the number
    // while a thread that loaded it may still use it. The group itself goes
    // as soon as no call is inside it any more: at once, unless a read is
    // held in the kernel.
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        ::close(ends[1]);
        if (::dup3(ends[0], group, O_CLOEXEC) >= 0) {
            ::close(ends[0]);
            heldGroup_ = group;
            return;
        }
        ::close(ends[0]);
    }
    logger().error("replacing the fanotify group's descriptor failed: " + errorText(errno) + "; it is closed");
    ::close(group);
}

void FanotifyAuthSource::releaseThreadResources() {
    if (mountTable_ >= 0) ::close(mountTable_);
    mountTable_ = -1;
    forgetNamespaces();
    for (int& end : wake_) {
        if (end >= 0) ::close(end);
        end = -1;
    }
    if (heldGroup_ >= 0) ::close(heldGroup_);
    heldGroup_ = -1;
}

void FanotifyAuthSource::joinLeftBehind() {
    for (auto& thread : leftBehind_)
        if (thread.joinable()) thread.join();
    leftBehind_.clear();
    if (marksLeftBehind_) {
        std::lock_guard lock(markMutex_);
        releaseAllLeasesLocked();
        mounts_.clear();
        elsewhere_.clear();
        unmarkable_.clear();
        marksLeftBehind_ = false;
    }
    releaseThreadResources();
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
    // instigator's program through /proc, the account database): a thread
    // of its own reads while they end, allowing whatever comes (the only
    // reader now). Never this one: the kernel opens each event's file for
    // the thread that reads it, and that open may never end.
    drained_ = false;
    {
        std::lock_guard lock(mutex_);
        drainer_ = startThreadLocked([this] { drain(); });
    }
    const auto graceEnd = std::chrono::steady_clock::now() + kStopGrace;
    while (deciding_.load() > 0 && std::chrono::steady_clock::now() < graceEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Whatever is still pending is allowed now; a decision still running
    // finds its answer already given.
    answerOverdue(true);
    // A thread held in a read keeps the group alive once it is closed, and
    // the kernel lets nothing through it until that read ends: so first no
    // event may come any more (every mark goes), and what is queued is read
    // (the drainer reads other events while one read is held).
    if (const int group = group_.load(); group >= 0) {
        for (const unsigned int kind : {0u, static_cast<unsigned int>(FAN_MARK_MOUNT),
                                        static_cast<unsigned int>(FAN_MARK_FILESYSTEM)})
            if (::fanotify_mark(group, FAN_MARK_FLUSH | kind, 0, AT_FDCWD, nullptr) != 0)
                logger().error("dropping the marks at stop failed: " + errorText(errno));
        const auto drainEnd = std::chrono::steady_clock::now() + kStopDrain;
        for (pollfd queued{.fd = group, .events = POLLIN, .revents = 0};
             ::poll(&queued, 1, 0) > 0 && (queued.revents & POLLIN) && std::chrono::steady_clock::now() < drainEnd;
             queued.revents = 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Closing the group lets through every event the kernel still holds, and
    // no open waits on it from now on: nothing below waits on an open. The
    // marks' lock is waited for only a moment: the watcher may be held in
    // the kernel while it holds it (a path it marks by walks through a FUSE
    // filesystem whose server does not answer). The group is then closed
    // without it, and the rest waits for the thread left behind.
    {
        // Tried in a loop rather than with a timed lock: the timed lock goes
        // through pthread_mutex_clocklock, which thread sanitizers of some
        // toolchains do not follow, and would lose track of the mutex.
        std::unique_lock lock(markMutex_, std::defer_lock);
        const auto deadline = std::chrono::steady_clock::now() + kStopThreads;
        while (!lock.try_lock() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (lock.owns_lock()) {
            releaseAllLeasesLocked();
            mounts_.clear();
            elsewhere_.clear();
            unmarkable_.clear();
        } else {
            marksLeftBehind_ = true;
        }
        closeGroupLocked();
    }
    drained_ = true;
    // Every thread ends now, but for one held in the kernel: it is left
    // behind, and what it may still use with it.
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        // Once stopping, no decider adds another.
        threads.swap(deciders_);
        for (auto& thread : retired_) threads.push_back(std::move(thread));
        retired_.clear();
        for (auto* thread : {&watcher_, &leaseWatcher_, &drainer_})
            if (thread->joinable()) threads.push_back(std::move(*thread));
        threadEnded_.wait_for(lock, kStopThreads, [&] { return running_.empty(); });
        for (auto& thread : threads)
            if (running_.contains(thread.get_id())) leftBehind_.push_back(std::move(thread));
    }
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
    answerOverdue(true);
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        idleDeciders_ = 0;
        reading_ = false;
    }
    leaseThread_ = 0;
    if (leftBehind_.empty()) {
        joinLeftBehind();
    } else {
        logger().error(std::to_string(leftBehind_.size()) +
                       " of its threads are held in the kernel (a file's open waits for its filesystem); the stop "
                       "leaves them behind");
    }
    handler_.reset();
    restoreSettings();
    started_ = false;
    memoryFilesJudged_ = true;
    std::lock_guard lock(degradedMutex_);
    unheld_.clear();
}

}  // namespace mirelane
