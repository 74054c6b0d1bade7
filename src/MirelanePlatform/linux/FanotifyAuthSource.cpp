#include "MirelanePlatform/linux/FanotifyAuthSource.h"

// The rule of this file: nothing this process opens, writes or creates on a
// filesystem it has marked may wait for its own answer. An open there waits
// until a thread of this process reads the event and answers it, so:
//   - start() does all of its own file work (the kernel settings, the record
//     of the values to put back, reading that record) before the first mark,
//     and between the first mark and the readers' start it touches only
//     /proc (never marked: a kernel filesystem) and opens nothing else but
//     with O_PATH (which no permission event reports);
//   - once the readers run, each of them allows this process's own events as
//     soon as it reads them (readAvailable()), whoever is busy; a thread that
//     reads the group never opens a file itself, and where the kernel opens
//     one for it (the file beneath an overlay's, as it opens an event's
//     file) and that open waits on the group, another thread reads meanwhile
//     (relieveStuckReader());
//   - stop() closes the group before it waits for any thread or puts a
//     setting back, and never reads the group itself (a read can be held).
// A start that broke it would hang in the kernel for ever, with every
// other opener on the machine behind it.

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/linux/FanotifyShared.h"

namespace mirelane {

namespace fanotify {

const SystemLogger& logger() {
    static const SystemLogger* l = new SystemLogger("local.mirelane.platform", "fanotify");
    return *l;
}

std::string errorText(int error) { return std::strerror(error); }

std::optional<std::string> readProcFile(const std::string& path) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > (1u << 16)) return std::nullopt;
    }
    return out;
}

std::optional<std::uint64_t> parseNumber(std::string_view text, int base) {
    if (base == 16) {
        if (!text.starts_with("0x")) return std::nullopt;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace fanotify

namespace {

using namespace std::chrono_literals;
using fanotify::errorText;
using fanotify::kStarvedTickMs;
using fanotify::kWatchdogTickMs;
using fanotify::logger;
using fanotify::parseNumber;
using fanotify::readProcFile;

// How often a waiting opener's call is looked for (200 µs apart) before its
// flags count as unknown.
constexpr int kSyscallAttempts = 250;

// How often the processes are looked through for mount namespaces not seen
// yet (a look costs a stat of each process's namespace).
constexpr auto kNamespaceLook = std::chrono::milliseconds(500);

// How long a read of the group may last before another thread reads too.
constexpr auto kStuckRead = std::chrono::milliseconds(20);

// The deciders the pool keeps when nothing comes (one reading, one ready to
// read next, as at the start), and how long one more stays idle before it
// ends: a burst of slow decisions grows the pool, and it shrinks back after.
constexpr std::size_t kIdleDeciders = 2;
constexpr auto kIdleDeciderLife = std::chrono::seconds(1);

// The target of a symbolic link in /proc; none when it cannot be read.
std::optional<std::string> readLink(const std::string& link) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(buffer)) return std::nullopt;
    std::string text(buffer, static_cast<std::size_t>(n));
    // The kernel's mark of a file that was removed after it was opened.
    if (constexpr std::string_view kDeleted = " (deleted)"; text.ends_with(kDeleted))
        text.erase(text.size() - kDeleted.size());
    return text;
}

// The first number after "<key>:" in a /proc/<pid>/status text.
std::optional<std::uint64_t> statusField(std::string_view status, std::string_view key) {
    std::size_t at = 0;
    while (at < status.size()) {
        const auto end = std::min(status.find('\n', at), status.size());
        const std::string_view line = status.substr(at, end - at);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
            std::string_view rest = line.substr(key.size() + 1);
            const auto first = rest.find_first_not_of(" \t");
            if (first == std::string_view::npos) return std::nullopt;
            rest.remove_prefix(first);
            std::uint64_t value = 0;
            const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
            if (ec != std::errc() || ptr == rest.data()) return std::nullopt;
            return value;
        }
        at = end + 1;
    }
    return std::nullopt;
}

// The real user of thread `tid`, as /proc shows it; nobody's (-1) when it
// cannot be read (the thread is gone).
uid_t realUidOf(pid_t tid) {
    if (const auto status = readProcFile("/proc/" + std::to_string(tid) + "/status"))
        if (const auto uid = statusField(*status, "Uid"); uid && *uid <= UINT_MAX) return static_cast<uid_t>(*uid);
    return static_cast<uid_t>(-1);
}

// The instigating thread's process, as /proc shows it while it waits;
// `mayBeUsersFile` tells whether its program may lie on a user's own
// filesystem, where it is not read.
template <typename UsersFile>
AuthProcess processOf(pid_t tid, const CodeSigning& signing, const UsersFile& mayBeUsersFile) {
    AuthProcess process;
    process.pid = tid;
    process.realUid = static_cast<uid_t>(-1);  // unknown: nobody's
    const std::string folder = "/proc/" + std::to_string(tid);
    if (const auto status = readProcFile(folder + "/status")) {
        if (const auto tgid = statusField(*status, "Tgid"); tgid && *tgid > 0 && *tgid <= INT_MAX)
            process.pid = static_cast<pid_t>(*tgid);
        if (const auto uid = statusField(*status, "Uid"); uid && *uid <= UINT_MAX)
            process.realUid = static_cast<uid_t>(*uid);
    }
    process.executable = readLink(folder + "/exe");
    // The running program's content, not whatever now sits at its path;
    // found without opening it (no request to its filesystem), and opened
    // only where no user's server answers.
    files::UniqueFd at(::open((folder + "/exe").c_str(), O_PATH | O_CLOEXEC));
    files::UniqueFd exe(at && !mayBeUsersFile(at.get(), tid)
                            ? ::open(("/proc/self/fd/" + std::to_string(at.get())).c_str(), O_RDONLY | O_CLOEXEC)
                            : -1);
    if (exe) {
        if (const auto identity = signing.identityOfOpenFile(exe.get())) {
            process.teamId = identity->teamId;
            process.platformBinary = identity->platformBinary;
        }
    }
    return process;
}

}  // namespace

FanotifyAuthSource::FanotifyAuthSource(const CodeSigning& signing, Options options)
    : signing_(signing), options_(std::move(options)) {
    if (options_.maxDeciders == 0) options_.maxDeciders = 1;
}

FanotifyAuthSource::~FanotifyAuthSource() {
    stop();
    joinLeftBehind();
}

std::optional<FanotifyAuthSource::SyscallState> FanotifyAuthSource::parseSyscall(std::string_view text) {
    // "<nr> 0x<a1> ... 0x<a6> 0x<sp> 0x<pc>"; "-1 0x<sp> 0x<pc>" when
    // blocked outside a call, "running" when not blocked.
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < text.size() && fields.size() < 10) {
        const auto start = text.find_first_not_of(" \n", at);
        if (start == std::string_view::npos) break;
        const auto end = std::min(text.find_first_of(" \n", start), text.size());
        fields.push_back(text.substr(start, end - start));
        at = end;
    }
    if (fields.size() < 7) return std::nullopt;
    const auto number = parseNumber(fields[0], 10);
    if (!number || *number > 100000) return std::nullopt;
    SyscallState state;
    state.number = static_cast<long>(*number);
    for (std::size_t i = 0; i < 6; ++i) {
        const auto arg = parseNumber(fields[i + 1], 16);
        if (!arg) return std::nullopt;
        state.args[i] = *arg;
    }
    return state;
}

std::optional<std::uint64_t> FanotifyAuthSource::openFlagsOf([[maybe_unused]] pid_t tid, const SyscallState& state) {
    switch (state.number) {
#ifdef SYS_open
        case SYS_open: return state.args[1];
#endif
#ifdef SYS_creat
        case SYS_creat: return O_CREAT | O_WRONLY | O_TRUNC;
#endif
        case SYS_openat: return state.args[2];
        // A launch opens its program (and the program's interpreter) to
        // read and run it.
        case SYS_execve:
        case SYS_execveat: return O_RDONLY;
#ifdef SYS_openat2
        // Its flags lie in the opener's memory, where another of its threads
        // can change them once the kernel has taken its copy: what is read
        // there says nothing of the open. Unknown, so counted as a write.
        case SYS_openat2: return std::nullopt;
#endif
        default: return std::nullopt;
    }
}

std::optional<std::uint64_t> FanotifyAuthSource::pendingOpenFlags(pid_t tid) {
    // The kernel shows a thread's call only once the thread sleeps; the event
    // can arrive just before the opener goes to sleep waiting for it, and
    // the file then says "running" for a moment.
    const std::string file = "/proc/" + std::to_string(tid) + "/syscall";
    for (int attempt = 0; attempt < kSyscallAttempts; ++attempt) {
        const auto text = readProcFile(file);
        if (!text) return std::nullopt;
        if (text->starts_with("running")) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        const auto state = parseSyscall(*text);
        if (!state) return std::nullopt;
        return openFlagsOf(tid, *state);
    }
    return std::nullopt;
}

std::uint32_t FanotifyAuthSource::authFlagsOf(std::uint64_t linuxFlags) {
    std::uint32_t out = 0;
    switch (linuxFlags & O_ACCMODE) {
        case O_RDONLY: out = authopen::kRead; break;
        case O_WRONLY: out = authopen::kWrite; break;
        default: out = authopen::kRead | authopen::kWrite; break;  // O_RDWR, and the odd 3
    }
    if (linuxFlags & O_APPEND) out |= authopen::kAppend;
    if (linuxFlags & O_TRUNC) out |= authopen::kTruncate;
    if (linuxFlags & O_CREAT) out |= authopen::kCreate;
    return out;
}

bool FanotifyAuthSource::answer(Event& event, bool allow) {
    if (event.answered.exchange(true)) return false;
    // Closed: the kernel let it through.
    const int group = group_.load();
    if (group < 0) return true;
    const fanotify_response response{.fd = event.fd, .response = static_cast<std::uint32_t>(allow ? FAN_ALLOW : FAN_DENY)};
    for (;;) {
        const ssize_t n = ::write(group, &response, sizeof(response));
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof(response)))
            logger().error("answering a permission event failed: " + errorText(errno));
        return true;
    }
}

bool FanotifyAuthSource::isOwnThread(pid_t tid) const {
    if (tid == ::gettid()) return true;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d", static_cast<int>(tid));
    if (::access(path, F_OK) == 0) return true;
    const pid_t peer = peer_.load();
    if (peer <= 0) return false;
    std::snprintf(path, sizeof(path), "/proc/%d/task/%d", static_cast<int>(peer), static_cast<int>(tid));
    return ::access(path, F_OK) == 0;
}

void FanotifyAuthSource::answerOverdue(bool stopping) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Event>> overdue;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(pending_, [&](const std::shared_ptr<Event>& event) {
            if (event->answered.load()) return true;
            if (!stopping && now - event->arrived < options_.answerDeadline) return false;
            overdue.push_back(event);
            return true;
        });
    }
    for (const auto& event : overdue) {
        if (stopping) {
            answer(*event, true);
            continue;
        }
        // Read here, in /proc (never marked): the instigator's real user.
        std::optional<std::uint64_t> uid;
        if (const auto status = readProcFile("/proc/" + std::to_string(event->tid) + "/status"))
            uid = statusField(*status, "Uid");
        const bool allow = uid == 0u;
        if (!answer(*event, allow)) continue;
        const auto path = readLink("/proc/self/fd/" + std::to_string(event->fd));
        if (!allow && ownRefused_)
            ownRefused_((event->mask & FAN_OPEN_EXEC_PERM) ? AuthKind::exec : AuthKind::open, path);
        logger().error("no decision on " + path.value_or("<unknown>") + " by thread " + std::to_string(event->tid) +
                       " within " + std::to_string(options_.answerDeadline.count()) + " ms: " +
                       (allow ? "allowed" : "refused"));
    }
}

std::vector<std::shared_ptr<FanotifyAuthSource::Event>> FanotifyAuthSource::readAvailable() {
    // Never opens a file: the reader's own opens would wait for an answer
    // only a reader can give.
    alignas(fanotify_event_metadata) char buffer[4096];
    std::vector<std::shared_ptr<Event>> out;
    const int group = group_.load();
    if (group < 0) return out;
    // The kernel opens each event's file for the reader, and opening a file
    // of an overlay opens the file beneath it too, which some kernels report
    // as an open by the reader itself: the watcher sees a read that lasts
    // and lets another thread read meanwhile (and allow that open).
    std::int64_t none = 0;
    const std::int64_t began = std::chrono::steady_clock::now().time_since_epoch().count();
    const bool timed = readBegan_.compare_exchange_strong(none, began);
    ssize_t length = ::read(group, buffer, sizeof(buffer));
    if (timed) {
        std::int64_t mine = began;
        readBegan_.compare_exchange_strong(mine, 0);
    }
    if (length < 0) {
        // Another reader took them, or a signal came in between.
        if (errno != EAGAIN && errno != EINTR) logger().error("reading fanotify events failed: " + errorText(errno));
        return out;
    }
    auto* meta = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(meta, length); meta = FAN_EVENT_NEXT(meta, length)) {
        if (meta->fd == FAN_NOFD) {
            logger().error("fanotify queue overflowed");
            continue;
        }
        auto event = std::make_shared<Event>(meta->fd, meta->mask, static_cast<pid_t>(meta->pid));
        if (meta->vers != FANOTIFY_METADATA_VERSION) {
            logger().error("fanotify event of an unknown version " + std::to_string(meta->vers) + ": allowed");
            if (meta->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) answer(*event, true);
            continue;
        }
        if (!(meta->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM))) continue;
        // This process's own opens pass at once: they must never wait for a
        // decider that is itself waiting on one of them.
        if (stopping_.load() || isOwnThread(event->tid)) {
            answer(*event, true);
            continue;
        }
        out.push_back(std::move(event));
    }
    std::lock_guard lock(mutex_);
    for (const auto& event : out) pending_.push_back(event);
    return out;
}

void FanotifyAuthSource::addDeciderLocked() {
    deciders_.push_back(startThreadLocked([this] { decide(); }));
}

bool FanotifyAuthSource::poolFullLocked() const {
    // A decider waiting for a reading another one does lends its place.
    return deciders_.size() >= options_.maxDeciders + parked_;
}

void FanotifyAuthSource::parkDecider(bool parked) {
    std::lock_guard lock(mutex_);
    if (!parked) {
        --parked_;
        return;
    }
    ++parked_;
    // Its place lent: events waiting, or nobody left to read, get a decider.
    if (!stopping_.load() && idleDeciders_ == 0 && (!queue_.empty() || !reading_) && !poolFullLocked())
        addDeciderLocked();
}

void FanotifyAuthSource::watch() {
    auto nextLook = std::chrono::steady_clock::now() + kNamespaceLook;
    std::vector<pollfd> fds;
    std::vector<MountNamespace*> spaces;
    while (!stopping_.load()) {
        // While every decider is busy and the pool may not grow, events are
        // read here (and left to the deadline when none frees up), so none
        // waits unread.
        bool starved = false;
        {
            std::lock_guard lock(mutex_);
            starved = !reading_ && idleDeciders_ == 0 && poolFullLocked();
        }
        fds = {{.fd = wake_[0], .events = POLLIN, .revents = 0},
               {.fd = mountTable_, .events = POLLPRI, .revents = 0},
               {.fd = starved ? group_.load() : -1, .events = POLLIN, .revents = 0}};
        // Each other namespace's mount table tells of its changes too.
        spaces.clear();
        for (auto& [inode, space] : namespaces_) {
            if (space.mountTable < 0) continue;
            fds.push_back({.fd = space.mountTable, .events = POLLPRI, .revents = 0});
            spaces.push_back(&space);
        }
        const int ready = ::poll(fds.data(), fds.size(), starved ? kStarvedTickMs : kWatchdogTickMs);
        if (ready < 0 && errno != EINTR) {
            logger().error("waiting for the watchdog's tick failed: " + errorText(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(kWatchdogTickMs));
        }
        if (stopping_.load()) return;
        if (mountTable_ >= 0 && (fds[1].revents & (POLLPRI | POLLERR))) (void)markFilesystems();
        for (std::size_t i = 0; i < spaces.size(); ++i)
            if ((fds[3 + i].revents & (POLLPRI | POLLERR)) && !markNamespace(*spaces[i])) namespacesUnreached_ = true;
        // New namespaces (and processes that left theirs) are looked for
        // now and then: no event tells of them.
        if (mountTable_ >= 0 && std::chrono::steady_clock::now() >= nextLook) {
            coverNamespaces();
            nextLook = std::chrono::steady_clock::now() + kNamespaceLook;
        }
        if (fds[2].revents & POLLIN) {
            // One reader at a time: a decider may have turned to reading
            // since the pool looked starved, and the events read here would
            // not wake it from its wait; with every other decider busy,
            // nobody would take them off the queue before the deadline.
            bool reader = false;
            std::uint64_t turn = 0;
            {
                std::lock_guard lock(mutex_);
                if (!reading_ && idleDeciders_ == 0 && poolFullLocked()) {
                    reading_ = reader = true;
                    turn = ++readerTurn_;
                }
            }
            if (reader) {
                auto events = readAvailable();
                {
                    std::lock_guard lock(mutex_);
                    if (readerTurn_ == turn) reading_ = false;
                    for (auto& event : events) queue_.push_back(std::move(event));
                }
                turn_.notify_all();
            }
        }
        relieveStuckReader();
        answerOverdue(false);
        joinRetired();
    }
}

void FanotifyAuthSource::joinRetired() {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = retired_.begin(); it != retired_.end();) {
            if (running_.contains(it->get_id())) {
                ++it;
                continue;
            }
            ended.push_back(std::move(*it));
            it = retired_.erase(it);
        }
    }
    for (auto& thread : ended) thread.join();
}

void FanotifyAuthSource::relieveStuckReader() {
    const std::int64_t began = readBegan_.load();
    if (began == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(began)) < kStuckRead) return;
    // One more reader per stuck read at most. The stuck read is no longer
    // watched (its own reset then finds nothing to reset): the next read is
    // timed in its turn.
    std::int64_t seen = began;
    if (!readBegan_.compare_exchange_strong(seen, 0)) return;
    {
        std::lock_guard lock(mutex_);
        if (stopping_.load() || !reading_) return;
        // The stuck one no longer counts as the reader: an idle decider (or
        // a new one, or this watcher once the pool is full) reads next.
        reading_ = false;
        ++readerTurn_;
        if (idleDeciders_ == 0 && !poolFullLocked()) addDeciderLocked();
    }
    turn_.notify_one();
}

void FanotifyAuthSource::decide() {
    const auto handler = handler_;
    for (;;) {
        std::shared_ptr<Event> event;
        bool lead = false;
        std::uint64_t turn = 0;
        {
            std::unique_lock lock(mutex_);
            ++idleDeciders_;
            const auto hasTurn = [&] { return stopping_.load() || !queue_.empty() || !reading_; };
            bool retire = false;
            while (!hasTurn()) {
                if (turn_.wait_for(lock, kIdleDeciderLife) == std::cv_status::timeout && !hasTurn() &&
                    deciders_.size() > kIdleDeciders) {
                    retire = true;
                    break;
                }
            }
            --idleDeciders_;
            if (retire) {
                // Joined by the watcher (or the stop) once it has ended.
                const auto self = std::ranges::find(deciders_, std::this_thread::get_id(), &std::thread::get_id);
                if (self != deciders_.end()) {
                    retired_.push_back(std::move(*self));
                    deciders_.erase(self);
                }
                return;
            }
            if (stopping_.load()) return;
            if (!queue_.empty()) {
                event = std::move(queue_.front());
                queue_.pop_front();
            } else {
                reading_ = true;
                lead = true;
                turn = ++readerTurn_;
            }
        }
        if (lead) {
            // The reader: waits for events, then hands the reading to a
            // follower and decides the first one itself, so an event is
            // decided by the very thread the kernel woke.
            pollfd fds[2] = {{.fd = group_, .events = POLLIN, .revents = 0},
                             {.fd = wake_[0], .events = POLLIN, .revents = 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                logger().error("waiting for fanotify events failed: " + errorText(errno));
            std::vector<std::shared_ptr<Event>> events;
            if (!stopping_.load() && (fds[0].revents & POLLIN)) events = readAvailable();
            std::size_t added = 0;
            {
                std::lock_guard lock(mutex_);
                if (readerTurn_ == turn) reading_ = false;
                for (std::size_t i = 1; i < events.size(); ++i) queue_.push_back(std::move(events[i]));
                // Someone must be ready to read next while this one decides,
                // and each event left over needs a decider of its own.
                const std::size_t wanted = queue_.size() + 1;
                while (!stopping_.load() && idleDeciders_ + added < wanted &&
                       !poolFullLocked()) {
                    addDeciderLocked();
                    ++added;
                }
            }
            if (events.size() > 1) turn_.notify_all();
            else turn_.notify_one();
            if (events.empty()) continue;
            event = std::move(events.front());
        }
        // Answered by the watchdog while it waited its turn: the operation
        // has happened or been refused, and nothing is left to decide.
        if (event->answered.load()) continue;
        ++deciding_;
        deliver(event, *handler);
        --deciding_;
    }
}

void FanotifyAuthSource::deliver(const std::shared_ptr<Event>& event, const Handler& handler) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(markMutex_);
        generation = cacheGeneration_;
    }
    // Every file read to judge the event is read for its instigator's user
    // (the real one: a setuid program a user runs reads for that user), and
    // counts against that user's share, whoever owns the file; looked up
    // only when a file must be read. A stop ends the reading: whatever is
    // pending then is allowed anyway.
    // A wait for another decider's reading of the same file (many launches
    // at once of one program), or for the user's turn to have one more file
    // read, lends this decider's place in the pool; the wait for a turn ends
    // once the watchdog has answered the event.
    const CodeSigning::ReadingFor readingFor([tid = event->tid] { return realUidOf(tid); }, &stopping_,
                                             [this](bool waits) { parkDecider(waits); }, &event->answered);
    // What lets a user mount a filesystem of their own is refused before
    // any judging, whatever the policy.
    if (refusedToUser(*event)) {
        if (answer(*event, false) && ownRefused_)
            ownRefused_(AuthKind::exec, readLink("/proc/self/fd/" + std::to_string(event->fd)));
        return;
    }
    AuthMessage message;
    const bool exec = (event->mask & FAN_OPEN_EXEC_PERM) != 0;
    message.kind = exec ? AuthKind::exec : AuthKind::open;
    message.path = readLink("/proc/self/fd/" + std::to_string(event->fd));
    message.fileDescriptor = event->fd;
    // The opener's flags, once read (by the handler or for the answer).
    auto requested = std::make_shared<std::optional<std::uint32_t>>();
    auto readFlags = [tid = event->tid, exec, requested]() -> std::uint32_t {
        if (exec) return 0;
        if (!*requested) {
            const auto flags = pendingOpenFlags(tid);
            *requested = flags ? authFlagsOf(*flags) : kUnknownOpenFlags;
        }
        return **requested;
    };
    message.readDetails = [this, tid = event->tid, readFlags](AuthMessage& m) {
        m.process = processOf(tid, signing_, [this](int fd, pid_t thread) { return mayBeUsersFile(fd, thread); });
        m.openFlags = readFlags();
    };
    // Taken before the file is read, so that any change made while it is
    // judged is heard of: for a launch too, whose program a writer could
    // change while it is read and close before the answer (the kernel
    // refuses a launch only while a writer stays).
    bool writers = false;
    const std::optional<std::uint64_t> lease = leaseForJudging(event->fd, writers);
    message.contentMayHaveChanged = [this, writers, lease] { return writers || (lease && !leaseHolds(*lease)); };
    AuthResponder responder(message.kind, [&](const AuthAnswer& reply) {
        bool allow = reply.result == AuthResult::allow;
        if (reply.flags) {
            // An open granted fewer flags than it asked for cannot be trimmed
            // here: it is refused.
            allow = *reply.flags == authopen::kAllFlags || (readFlags() & ~*reply.flags) == 0;
            if (allow && reply.cache) leaveToKernel(*event, generation, lease);
        }
        answer(*event, allow);
    });
    handler(message, responder);
    if (!responder.answered()) answer(*event, true);
    if (lease) dropUnmarkedLease(*lease);
}

}  // namespace mirelane
