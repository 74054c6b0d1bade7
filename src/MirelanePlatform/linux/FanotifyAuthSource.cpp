#include "MirelanePlatform/linux/FanotifyAuthSource.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <set>

#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

namespace {

using namespace std::chrono_literals;

const SystemLogger& logger() {
    static const SystemLogger* l = new SystemLogger("local.mirelane.platform", "fanotify");
    return *l;
}

// How often a waiting opener's call is looked for (200 µs apart) before its
// flags count as unknown.
constexpr int kSyscallAttempts = 250;

// How often the reading thread looks for overdue events when none arrive.
constexpr int kWatchdogTickMs = 100;

std::string errorText(int error) { return std::strerror(error); }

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

// A small /proc file in full (they are never longer than a page or two).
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

// The instigating thread's process, as /proc shows it while it waits.
AuthProcess processOf(pid_t tid, const CodeSigning& signing) {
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
    // The running program's content, not whatever now sits at its path.
    files::UniqueFd exe(::open((folder + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    if (exe) {
        if (const auto identity = signing.identityOfOpenFile(exe.get())) {
            process.teamId = identity->teamId;
            process.platformBinary = identity->platformBinary;
        }
    }
    return process;
}

}  // namespace

struct FanotifyAuthSource::Event {
    Event(int descriptor, std::uint64_t eventMask, pid_t thread)
        : fd(descriptor), mask(eventMask), tid(thread), arrived(std::chrono::steady_clock::now()) {}
    ~Event() {
        if (fd >= 0) ::close(fd);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    const int fd;
    const std::uint64_t mask;
    const pid_t tid;
    const std::chrono::steady_clock::time_point arrived;
    std::atomic<bool> answered{false};
};

FanotifyAuthSource::FanotifyAuthSource(const CodeSigning& signing, Options options)
    : signing_(signing), options_(std::move(options)) {}

FanotifyAuthSource::~FanotifyAuthSource() { stop(); }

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

std::optional<std::uint64_t> FanotifyAuthSource::openFlagsOf(pid_t tid, const SyscallState& state) {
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
        case SYS_openat2: {
            // struct open_how begins with its 64-bit flags.
            std::uint64_t flags = 0;
            if (state.args[3] < sizeof(flags)) return std::nullopt;
            iovec local{&flags, sizeof(flags)};
            iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(state.args[2])), sizeof(flags)};
            if (::process_vm_readv(tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof(flags)))
                return std::nullopt;
            return flags;
        }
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
    return out;
}

std::expected<void, AuthSourceError> FanotifyAuthSource::addMarks(std::uint64_t mask) {
    auto fail = [](const std::string& what, int error) {
        logger().error("fanotify mark on " + what + " failed: " + errorText(error));
        return std::unexpected(AuthSourceError{.stage = AuthSourceError::Stage::subscribe,
                                               .description = errorText(error)});
    };
    if (!options_.folders.empty()) {
        for (const auto& folder : options_.folders) {
            if (::fanotify_mark(group_, FAN_MARK_ADD, mask | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0)
                return fail(folder.string(), errno);
        }
        return {};
    }
    // Every filesystem the root or one of the folders the rules name lies
    // on, each marked once.
    std::set<dev_t> marked;
    for (const char* place : {"/", "/Applications", "/System", "/Users", "/Library", "/private", "/home", "/tmp",
                              "/var", "/usr", "/opt"}) {
        const auto path = Paths::under(place);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !marked.insert(st.st_dev).second) continue;
        if (::fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, path.c_str()) != 0)
            return fail(path.string(), errno);
    }
    return {};
}

std::expected<void, AuthSourceError> FanotifyAuthSource::start(const std::vector<AuthKind>& kinds, Handler handler) {
    stop();
    const int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID,
                                      O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (group < 0) {
        return std::unexpected(
            AuthSourceError{.stage = AuthSourceError::Stage::createClient, .description = errorText(errno)});
    }
    group_ = group;
    std::uint64_t mask = 0;
    for (const AuthKind kind : kinds) {
        if (kind == AuthKind::exec) mask |= FAN_OPEN_EXEC_PERM;
        if (kind == AuthKind::open) mask |= FAN_OPEN_PERM;
    }
    if (mask != 0) {
        if (auto marked = addMarks(mask); !marked) {
            ::close(group_);
            group_ = -1;
            return marked;
        }
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(group_);
        group_ = -1;
        return std::unexpected(
            AuthSourceError{.stage = AuthSourceError::Stage::createClient, .description = errorText(error)});
    }
    handler_ = std::make_shared<const Handler>(std::move(handler));
    stopping_ = false;
    started_ = true;
    deliverer_ = std::thread([this] { deliverEvents(); });
    reader_ = std::thread([this] { readEvents(); });
    return {};
}

void FanotifyAuthSource::stop() {
    if (!started_) return;
    started_ = false;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
    // Whatever waits is let through now; a decision still running finds its
    // answer already given.
    allowOverdue(true);
    if (deliverer_.joinable()) deliverer_.join();
    if (reader_.joinable()) reader_.join();
    allowOverdue(true);
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
    }
    // Closing the group lets through every event the kernel still holds.
    ::close(group_);
    group_ = -1;
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    handler_.reset();
}

bool FanotifyAuthSource::answer(Event& event, bool allow) {
    if (event.answered.exchange(true)) return false;
    const fanotify_response response{.fd = event.fd, .response = static_cast<std::uint32_t>(allow ? FAN_ALLOW : FAN_DENY)};
    for (;;) {
        const ssize_t n = ::write(group_, &response, sizeof(response));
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
    return ::access(path, F_OK) == 0;
}

void FanotifyAuthSource::allowOverdue(bool everything) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Event>> overdue;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(pending_, [&](const std::shared_ptr<Event>& event) {
            if (event->answered.load()) return true;
            if (!everything && now - event->arrived < options_.answerDeadline) return false;
            overdue.push_back(event);
            return true;
        });
    }
    for (const auto& event : overdue) {
        if (!answer(*event, true) || everything) continue;
        const auto path = readLink("/proc/self/fd/" + std::to_string(event->fd));
        logger().error("no decision on " + path.value_or("<unknown>") + " by thread " + std::to_string(event->tid) +
                       " within " + std::to_string(options_.answerDeadline.count()) + " ms: allowed");
    }
}

void FanotifyAuthSource::readEvents() {
    // Reads only: this thread must never open a file itself, since the
    // events of its own opens would wait for it.
    std::vector<std::uint64_t> storage(8192);  // 64 KiB, aligned for the records
    char* const buffer = reinterpret_cast<char*>(storage.data());
    const std::size_t bufferSize = storage.size() * sizeof(std::uint64_t);
    while (!stopping_.load()) {
        pollfd fds[2] = {{.fd = group_, .events = POLLIN, .revents = 0},
                         {.fd = wake_[0], .events = POLLIN, .revents = 0}};
        const int ready = ::poll(fds, 2, kWatchdogTickMs);
        if (ready < 0 && errno != EINTR) {
            logger().error("waiting for fanotify events failed: " + errorText(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(kWatchdogTickMs));
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            ssize_t length = ::read(group_, buffer, bufferSize);
            if (length < 0 && errno != EINTR && errno != EAGAIN)
                logger().error("reading fanotify events failed: " + errorText(errno));
            auto* meta = reinterpret_cast<const fanotify_event_metadata*>(buffer);
            for (; length > 0 && FAN_EVENT_OK(meta, length); meta = FAN_EVENT_NEXT(meta, length)) {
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
                if (stopping_.load() || isOwnThread(event->tid)) {
                    answer(*event, true);
                    continue;
                }
                {
                    std::lock_guard lock(mutex_);
                    queue_.push_back(event);
                    pending_.push_back(std::move(event));
                }
                queued_.notify_one();
            }
        }
        if (fds[1].revents & POLLIN) {
            char drain[16];
            while (::read(wake_[0], drain, sizeof(drain)) > 0) {
            }
        }
        allowOverdue(false);
    }
}

void FanotifyAuthSource::deliverEvents() {
    const auto handler = handler_;
    for (;;) {
        std::shared_ptr<Event> event;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
            if (stopping_.load()) return;
            event = std::move(queue_.front());
            queue_.pop_front();
        }
        // Let through by the watchdog while it waited its turn: the operation
        // has happened, and nothing about it is decided any more.
        if (event->answered.load()) continue;
        deliver(event, *handler);
    }
}

void FanotifyAuthSource::deliver(const std::shared_ptr<Event>& event, const Handler& handler) {
    AuthMessage message;
    const bool exec = (event->mask & FAN_OPEN_EXEC_PERM) != 0;
    message.kind = exec ? AuthKind::exec : AuthKind::open;
    message.path = readLink("/proc/self/fd/" + std::to_string(event->fd));
    message.fileDescriptor = event->fd;
    message.process = processOf(event->tid, signing_);
    std::uint32_t requested = 0;
    if (!exec) {
        const auto flags = pendingOpenFlags(event->tid);
        requested = flags ? authFlagsOf(*flags) : kUnknownOpenFlags;
        message.openFlags = requested;
    }
    AuthResponder responder(message.kind, [this, &event, requested](const AuthAnswer& reply) {
        // An open granted fewer flags than it asked for cannot be trimmed
        // here: it is refused.
        const bool allow = reply.flags ? (requested & ~*reply.flags) == 0 : reply.result == AuthResult::allow;
        answer(*event, allow);
    });
    handler(message, responder);
    if (!responder.answered()) answer(*event, true);
}

}  // namespace mirelane
