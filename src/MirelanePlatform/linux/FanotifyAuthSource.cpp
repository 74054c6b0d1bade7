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
//     setting back.
// A start that broke it would hang in the kernel for ever, with every
// other opener on the machine behind it.

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <future>
#include <set>

#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/base/Files.h"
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

// How often the watchdog looks for overdue events, and how often it looks
// for unread ones while every decider is busy.
constexpr int kWatchdogTickMs = 100;
constexpr int kStarvedTickMs = 10;

// How long a stop lets the decisions under way end with their own answers
// (reading meanwhile) before it allows what is left and closes the group.
constexpr auto kStopGrace = std::chrono::milliseconds(300);

// How often the processes are looked through for mount namespaces not seen
// yet (a look costs a stat of each process's namespace).
constexpr auto kNamespaceLook = std::chrono::milliseconds(500);

// How long a read of the group may last before another thread reads too.
constexpr auto kStuckRead = std::chrono::milliseconds(20);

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

// The kernel's own filesystems: nothing a user runs or opens lies there, and
// some of them (proc) refuse permission events outright.
constexpr std::string_view kKernelFilesystems[] = {
    "proc",     "sysfs",     "cgroup",    "cgroup2",   "devpts",      "devtmpfs",   "debugfs", "tracefs",
    "securityfs", "bpf",     "mqueue",    "pstore",    "configfs",    "fusectl",    "binfmt_misc",
    "efivarfs", "autofs",    "nsfs",      "rpc_pipefs", "hugetlbfs",  "selinuxfs",  "nfsd",    "rootfs",
};

// Local filesystems whose every change goes through the kernel here, so a
// write clears an ignore mark. Network and user-space (FUSE) filesystems can
// change under us without a word.
constexpr unsigned long kLocalFilesystems[] = {
    EXT4_SUPER_MAGIC,  // also ext2 and ext3
    XFS_SUPER_MAGIC,   BTRFS_SUPER_MAGIC, TMPFS_MAGIC,     F2FS_SUPER_MAGIC,
    SQUASHFS_MAGIC,    ISOFS_SUPER_MAGIC, MSDOS_SUPER_MAGIC, EXFAT_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC,
};

// Whether `path` is `folder` or lies below it.
bool isAtOrBelow(std::string_view path, const std::filesystem::path& folder) {
    std::string_view base = folder.native();
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (base == "/") return !path.empty() && path.front() == '/';
    return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

// mountinfo writes a space, tab, newline and backslash of a path as a
// backslash and three octal digits.
std::string unescapeMountPath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto digits = text.substr(i + 1, 3);
            if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// A whole small file read through a descriptor kept open (from its start).
std::optional<std::string> readWhole(int fd) {
    std::string out;
    char buffer[8192];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof(buffer), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
        if (out.size() > (16u << 20)) return std::nullopt;
    }
}

std::optional<std::string> readSetting(const std::filesystem::path& path) {
    auto text = readProcFile(path);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return text;
}

bool writeSetting(const std::filesystem::path& path, const std::string& value) {
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return false;
    const std::string line = value + "\n";
    return ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// The record of settings to put back: one "<path>\t<value>" line each.
std::map<std::string, std::string> readSettingsRecord(const std::filesystem::path& record) {
    std::map<std::string, std::string> out;
    const auto text = readProcFile(record);
    if (!text) return out;
    std::size_t at = 0;
    while (at < text->size()) {
        const auto end = std::min(text->find('\n', at), text->size());
        const std::string_view line = std::string_view(*text).substr(at, end - at);
        at = end + 1;
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0) continue;
        out.emplace(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    }
    return out;
}

// The signal a broken lease sends its holder (the lease thread alone, which
// blocks it and reads it from a signalfd). Any other thread that gets one
// (sent to the whole process in the moment between taking a lease and naming
// its thread) does nothing with it: the lease is looked at again after. A
// handler rather than SIG_IGN, which programs started from here would
// inherit.
int leaseSignal() { return SIGRTMIN + 5; }

void leaseSignalElsewhere(int) {}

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

// How many files may hold a lease at once: each holds a descriptor, and the
// events need theirs (a permission event that cannot be given one is lost to
// the guard), so never more than a quarter of what the process may open.
std::size_t leaseCapacity(std::size_t wanted) {
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const auto quarter = limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(limit.rlim_cur / 4);
    return std::min(wanted, quarter);
}

bool isLocalFilesystem(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    return std::ranges::find(kLocalFilesystems, static_cast<unsigned long>(fs.f_type)) != std::end(kLocalFilesystems);
}

bool rootAloneCanChange(const struct stat& st) {
    // Root alone can write it, change its mode or hand it to someone else.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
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
    : signing_(signing), options_(std::move(options)) {
    if (options_.maxDeciders == 0) options_.maxDeciders = 1;
}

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
    if (linuxFlags & O_CREAT) out |= authopen::kCreate;
    return out;
}

std::vector<FanotifyAuthSource::Mount> FanotifyAuthSource::parseMountInfo(std::string_view text) {
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
    std::vector<Mount> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        std::vector<std::string_view> fields;
        std::size_t p = 0;
        while (p < line.size()) {
            const auto start = line.find_first_not_of(' ', p);
            if (start == std::string_view::npos) break;
            const auto stop = std::min(line.find(' ', start), line.size());
            fields.push_back(line.substr(start, stop - start));
            p = stop;
        }
        const auto separator = std::ranges::find(fields, std::string_view("-"));
        if (fields.size() < 5 || separator == fields.end() || separator - fields.begin() < 6 ||
            separator + 1 == fields.end())
            continue;
        const auto id = parseNumber(fields[0], 10);
        if (!id || *id > INT_MAX) continue;
        out.push_back(Mount{.id = static_cast<int>(*id),
                            .mountPoint = unescapeMountPath(fields[4]),
                            .type = std::string(*(separator + 1))});
    }
    return out;
}

bool FanotifyAuthSource::isKernelFilesystem(std::string_view type) {
    return std::ranges::find(kKernelFilesystems, type) != std::end(kKernelFilesystems);
}

bool FanotifyAuthSource::mayLeaveToKernel(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return isLocalFilesystem(fd);
}

bool FanotifyAuthSource::onlyRootCanChange(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && rootAloneCanChange(st);
}

std::size_t FanotifyAuthSource::leasedFiles() const {
    std::lock_guard lock(markMutex_);
    return static_cast<std::size_t>(std::ranges::count_if(leases_, [](const auto& entry) { return entry.second.marked; }));
}

std::vector<std::string> FanotifyAuthSource::markedMounts() const {
    std::lock_guard lock(markMutex_);
    std::vector<std::string> out;
    for (const auto& [id, point] : mounts_) out.push_back(point);
    for (const auto& [id, point] : elsewhere_) out.push_back(point);
    return out;
}

std::expected<void, AuthSourceError> FanotifyAuthSource::markFolders() {
    for (const auto& folder : options_.folders) {
        if (::fanotify_mark(group_, FAN_MARK_ADD, mask_ | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
            const int error = errno;
            logger().error("fanotify mark on " + folder.string() + " failed: " + errorText(error));
            return std::unexpected(
                AuthSourceError{.stage = AuthSourceError::Stage::subscribe, .description = errorText(error)});
        }
    }
    return {};
}

bool FanotifyAuthSource::markFilesystems() {
    if (mountTable_ < 0) return true;
    const auto text = readWhole(mountTable_);
    if (!text) {
        logger().error("reading the mount table failed: " + errorText(errno));
        return false;
    }
    std::size_t tried = 0, marked = 0;
    std::set<int> present;
    std::lock_guard lock(markMutex_);
    for (const auto& mount : parseMountInfo(*text)) {
        if (isKernelFilesystem(mount.type)) continue;
        if (!std::ranges::any_of(options_.filesystemsUnder,
                                 [&](const auto& folder) { return isAtOrBelow(mount.mountPoint, folder); }))
            continue;
        present.insert(mount.id);
        if (mounts_.contains(mount.id) || unmarkable_.contains(mount.id)) continue;
        ++tried;
        // Marked by superblock: every other mount of the same filesystem is
        // covered with it, and marking it again changes nothing. In a
        // container, mount by mount: the filesystem may be the host's.
        const unsigned int kind = markMounts_ ? FAN_MARK_MOUNT : FAN_MARK_FILESYSTEM;
        if (::fanotify_mark(group_, FAN_MARK_ADD | kind, mask_, AT_FDCWD, mount.mountPoint.c_str()) != 0) {
            // Said once: it is not tried again while it stays mounted.
            logger().error("fanotify mark on " + mount.mountPoint + " (" + mount.type + ") failed: " + errorText(errno));
            unmarkable_.insert(mount.id);
            continue;
        }
        ++marked;
        mounts_.emplace(mount.id, mount.mountPoint);
    }
    // A mount that is gone may come back with a new filesystem behind it.
    std::erase_if(mounts_, [&](const auto& entry) { return !present.contains(entry.first); });
    std::erase_if(unmarkable_, [&](int id) { return !present.contains(id); });
    return tried == 0 || marked > 0;
}

namespace {

// The mount namespace of process `pid` (its inode); none when the process is
// gone, `reached` false when it is there and cannot be looked at.
std::optional<std::uint64_t> mountNamespaceOf(pid_t pid, bool& reached) {
    reached = true;
    struct stat st {};
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/mnt";
    if (::stat(link.c_str(), &st) == 0) return st.st_ino;
    // Gone meanwhile, or a thread of the kernel with no namespace of its own.
    if (errno != ENOENT && errno != ESRCH) reached = false;
    return std::nullopt;
}

// Whether `fd` lies on the mount whose id is `id`.
bool onMount(int fd, int id) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &st) != 0) return false;
    return (st.stx_mask & STATX_MNT_ID) != 0 && st.stx_mnt_id == static_cast<std::uint64_t>(id);
}

}  // namespace

void FanotifyAuthSource::coverNamespaces() {
    if (options_.filesystemsUnder.empty() || group_ < 0) return;
    // One process in each namespace; the first found.
    std::map<std::uint64_t, pid_t> found;
    bool unreached = false;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            int pid = 0;
            const std::string_view name = entry->d_name;
            const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
            bool reached = true;
            const auto space = mountNamespaceOf(pid, reached);
            if (!reached) unreached = true;
            if (!space || *space == ownNamespace_) continue;
            found.emplace(*space, pid);
        }
        ::closedir(proc);
    } else {
        unreached = true;
    }
    // Namespaces gone: their mounts are forgotten (a filesystem's mark stays
    // while another mount of it is in use).
    for (auto it = namespaces_.begin(); it != namespaces_.end();) {
        if (found.contains(it->first)) {
            ++it;
            continue;
        }
        ::close(it->second.mountTable);
        {
            std::lock_guard lock(markMutex_);
            for (const int id : it->second.mounts) elsewhere_.erase(id);
        }
        it = namespaces_.erase(it);
    }
    for (const auto& [inode, pid] : found) {
        auto& space = namespaces_[inode];
        // Reached through a process still in it (the one it had may be
        // gone); a change of its mounts since is heard of in watch().
        bool reached = true;
        if (space.mountTable >= 0 && mountNamespaceOf(space.pid, reached) == inode) {
            if (space.unreached) unreached = true;
            continue;
        }
        if (space.mountTable >= 0) ::close(space.mountTable);
        space.pid = pid;
        space.mountTable = ::open(("/proc/" + std::to_string(pid) + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
        const int error = errno;
        // The process may have left the namespace or ended meanwhile: the
        // next look finds another.
        if (space.mountTable < 0 || mountNamespaceOf(pid, reached) != inode) {
            if (space.mountTable < 0 && error != ENOENT && error != ESRCH) unreached = true;
            if (space.mountTable >= 0) ::close(space.mountTable);
            space.mountTable = -1;
            continue;
        }
        if (!markNamespace(space)) unreached = true;
    }
    if (unreached && !namespacesUnreached_.load())
        logger().error("some mount namespaces cannot be reached: launches and opens there are not judged");
    namespacesUnreached_ = unreached;
}

bool FanotifyAuthSource::markNamespace(MountNamespace& space) {
    const auto text = readWhole(space.mountTable);
    const std::string root = "/proc/" + std::to_string(space.pid) + "/root";
    files::UniqueFd rootFd(text ? ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!rootFd) {
        // Gone meanwhile: the next look reaches it through another process.
        space.unreached = errno != ESRCH && errno != ENOENT;
        return !space.unreached;
    }
    space.unreached = false;
    std::set<int> present;
    std::lock_guard lock(markMutex_);
    for (const auto& mount : parseMountInfo(*text)) {
        if (isKernelFilesystem(mount.type)) continue;
        if (!std::ranges::any_of(options_.filesystemsUnder,
                                 [&](const auto& folder) { return isAtOrBelow(mount.mountPoint, folder); }))
            continue;
        present.insert(mount.id);
        if (elsewhere_.contains(mount.id) || mounts_.contains(mount.id) || space.unmarkable.contains(mount.id)) continue;
        // Found from the process's root, by a path that opens nothing (no
        // permission event), and marked only when it is the very mount the
        // table names: a mount covered by another since, or a path changed
        // under it, is looked for again at the next change.
        std::string_view relative = mount.mountPoint;
        while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
        files::UniqueFd at(::openat(rootFd.get(), relative.empty() ? "." : std::string(relative).c_str(),
                                    O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!at || !onMount(at.get(), mount.id)) continue;
        const std::string byDescriptor = "/proc/self/fd/" + std::to_string(at.get());
        const unsigned int kind = markMounts_ ? FAN_MARK_MOUNT : FAN_MARK_FILESYSTEM;
        if (::fanotify_mark(group_, FAN_MARK_ADD | kind, mask_, AT_FDCWD, byDescriptor.c_str()) != 0) {
            logger().error("fanotify mark on " + mount.mountPoint + " (" + mount.type + ") of process " +
                           std::to_string(space.pid) + "'s namespace failed: " + errorText(errno));
            space.unmarkable.insert(mount.id);
            continue;
        }
        elsewhere_.emplace(mount.id, root + mount.mountPoint);
        space.mounts.insert(mount.id);
    }
    // Unmounted there since: forgotten, as in the source's own.
    for (auto it = space.mounts.begin(); it != space.mounts.end();) {
        if (present.contains(*it)) {
            ++it;
            continue;
        }
        elsewhere_.erase(*it);
        it = space.mounts.erase(it);
    }
    std::erase_if(space.unmarkable, [&](int id) { return !present.contains(id); });
    return true;
}

void FanotifyAuthSource::forgetNamespaces() {
    for (auto& [inode, space] : namespaces_)
        if (space.mountTable >= 0) ::close(space.mountTable);
    namespaces_.clear();
    namespacesUnreached_ = false;
}

std::vector<FanotifyAuthSource::Options::Setting> FanotifyAuthSource::closedUserNamespaces(
    const std::filesystem::path& procSys) {
    const auto unprivileged = procSys / "kernel/unprivileged_userns_clone";
    if (::access(unprivileged.c_str(), F_OK) == 0) return {{unprivileged, "0", "user namespaces"}};
    return {{procSys / "user/max_user_namespaces", "0", "user namespaces"}};
}

bool FanotifyAuthSource::runsInContainer(const std::filesystem::path& root) {
    std::error_code error;
    for (const char* marker : {"run/systemd/container", ".dockerenv", "run/.containerenv"})
        if (std::filesystem::exists(root / marker, error)) return true;
    // The first process's environment: NUL-separated "name=value" entries.
    if (const auto environment = readProcFile(root / "proc/1/environ")) {
        std::size_t at = 0;
        while (at < environment->size()) {
            const auto end = std::min(environment->find('\0', at), environment->size());
            const std::string_view entry = std::string_view(*environment).substr(at, end - at);
            if (entry.starts_with("container=") && entry.size() > std::string_view("container=").size()) return true;
            at = end + 1;
        }
    }
    return false;
}

std::vector<std::string> FanotifyAuthSource::degraded() const {
    std::vector<std::string> out;
    if (!memoryFilesJudged_.load()) out.push_back("memory files");
    if (namespacesUnreached_.load()) out.push_back("other mount namespaces");
    std::lock_guard lock(degradedMutex_);
    for (const auto& name : unheld_)
        if (std::ranges::find(out, name) == out.end()) out.push_back(name);
    return out;
}

void FanotifyAuthSource::holdSettings() {
    settingsBefore_.clear();
    std::vector<Options::Setting> wanted;
    if (options_.memfdNoexecSetting) wanted.push_back({*options_.memfdNoexecSetting, "2", "memory files"});
    std::vector<std::string> unheld;
    for (const auto& setting : options_.heldSettings) wanted.push_back(setting);
    // A start after a crash finds the settings as the last run left them:
    // what it puts back is what was there before that run.
    std::map<std::string, std::string> recorded;
    if (options_.settingsRecord) recorded = readSettingsRecord(*options_.settingsRecord);
    bool memfdHeld = false;
    std::string record;
    for (const auto& [path, value, protection] : wanted) {
        const bool memfd = options_.memfdNoexecSetting && path == *options_.memfdNoexecSetting;
        const auto current = readSetting(path);
        if (!current) {
            logger().error("reading " + path.string() + " failed: " + errorText(errno) + "; it is left alone");
            // Memory files may still be judged through a mark.
            if (!memfd) unheld.push_back(protection);
            continue;
        }
        // A record whose setting no longer holds this run's value is older
        // than a change made since (by hand, or by a stop that put it back).
        const auto earlier = recorded.find(path.string());
        const std::string before = earlier != recorded.end() && *current == value ? earlier->second : *current;
        if (*current != value && !writeSetting(path, value)) {
            logger().error("setting " + path.string() + " to " + value + " failed: " + errorText(errno) +
                           (protection.empty() ? "" : "; not guarded: " + protection));
            if (!memfd) unheld.push_back(protection);
            continue;
        }
        if (memfd) memfdHeld = true;
        if (before == value) continue;
        settingsBefore_.push_back({path, before, protection});
        record += path.string() + "\t" + before + "\n";
    }
    if (options_.settingsRecord) {
        std::error_code ignored;
        if (record.empty()) {
            std::filesystem::remove(*options_.settingsRecord, ignored);
        } else {
            // The run folder may not exist yet when the guard starts before
            // anything else of the product (outside its unit, say).
            std::filesystem::create_directories(options_.settingsRecord->parent_path(), ignored);
            if (!files::writeFileAtomically(*options_.settingsRecord, record, 0600))
                logger().error("recording the settings to put back in " + options_.settingsRecord->string() +
                               " failed");
        }
    }
    {
        std::lock_guard lock(degradedMutex_);
        unheld_ = std::move(unheld);
    }
    memoryFilesJudged_ = memfdHeld || !options_.memfdNoexecSetting;
    memfdHeld_ = memfdHeld;
}

void FanotifyAuthSource::markMemoryFilesystem() {
    memoryFilesJudged_ = false;
    if (!options_.markMemoryFiles || (mask_ & FAN_OPEN_EXEC_PERM) == 0) {
        if (options_.memfdNoexecSetting) logger().error("memory files can be executed unjudged");
        return;
    }
    // A memory file of its own leads to the filesystem behind every memory
    // file; launches from any of them are then judged like any other.
    files::UniqueFd memory(::memfd_create("mirelane-guard", MFD_CLOEXEC));
    if (!memory) {
        logger().error("creating a memory file failed: " + errorText(errno) + "; memory files can be executed unjudged");
        return;
    }
    std::lock_guard lock(markMutex_);
    if (::fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, memory.get(), nullptr) != 0) {
        logger().error("this kernel neither has vm.memfd_noexec nor lets the filesystem of memory files be marked (" +
                       errorText(errno) + "): memory files can be executed unjudged");
        return;
    }
    memoryFilesJudged_ = true;
}

void FanotifyAuthSource::restoreSettings() {
    if (keepSettings_) {
        settingsBefore_.clear();
        return;
    }
    // The last held first, as they were taken.
    for (auto it = settingsBefore_.rbegin(); it != settingsBefore_.rend(); ++it)
        if (!writeSetting(it->path, it->value))
            logger().error("putting " + it->path.string() + " back to " + it->value + " failed: " + errorText(errno));
    const bool allBack = std::ranges::all_of(settingsBefore_, [](const Options::Setting& setting) {
        return readSetting(setting.path) == setting.value;
    });
    settingsBefore_.clear();
    std::error_code ignored;
    if (options_.settingsRecord && allBack) std::filesystem::remove(*options_.settingsRecord, ignored);
}

std::expected<void, AuthSourceError> FanotifyAuthSource::start(const std::vector<AuthKind>& kinds, Handler handler) {
    stop();
    // Its own file work first: from the first mark on, an open of its own on
    // a marked filesystem would wait for readers that do not run yet.
    holdSettings();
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

void FanotifyAuthSource::clearCache() {
    std::lock_guard lock(markMutex_);
    ++cacheGeneration_;
    if (group_ < 0) return;
    // Drops every mark on single files and folders (ignore marks and the
    // folders watched); filesystem marks stay. The folders are marked again
    // at once.
    if (::fanotify_mark(group_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) != 0)
        logger().error("dropping the ignore marks failed: " + errorText(errno));
    // The leases of files being judged go too: their answers follow the
    // policy that was.
    releaseAllLeasesLocked();
    if (mask_ != 0) (void)markFolders();
}

std::optional<std::uint64_t> FanotifyAuthSource::leaseForJudging(int eventFd) {
    if (leaseThread_ == 0) return std::nullopt;
    struct stat st {};
    if (::fstat(eventFd, &st) != 0 || !S_ISREG(st.st_mode) || rootAloneCanChange(st) || !isLocalFilesystem(eventFd))
        return std::nullopt;
    // A descriptor of its own: the event's is closed once it is answered.
    files::UniqueFd fd(::fcntl(eventFd, F_DUPFD_CLOEXEC, 0));
    if (!fd || ::fcntl(fd.get(), F_SETSIG, leaseSignal()) != 0) return std::nullopt;
    std::lock_guard lock(markMutex_);
    if (group_ < 0) return std::nullopt;
    // Refused while anyone has the file open for writing (the opener being
    // judged too, when it asks to write): such a file is judged at every
    // open.
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) return std::nullopt;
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

bool FanotifyAuthSource::answer(Event& event, bool allow) {
    std::shared_lock lock(groupMutex_);
    return answerLocked(event, allow);
}

bool FanotifyAuthSource::answerLocked(Event& event, bool allow) {
    if (event.answered.exchange(true)) return false;
    // Closed: the kernel let it through.
    if (group_ < 0) return true;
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
    std::shared_lock group(groupMutex_);
    if (group_ < 0) return out;
    // The kernel opens each event's file for the reader, and opening a file
    // of an overlay opens the file beneath it too, which some kernels report
    // as an open by the reader itself: the watcher sees a read that lasts
    // and lets another thread read meanwhile (and allow that open).
    std::int64_t none = 0;
    const std::int64_t began = std::chrono::steady_clock::now().time_since_epoch().count();
    const bool timed = readBegan_.compare_exchange_strong(none, began);
    ssize_t length = ::read(group_, buffer, sizeof(buffer));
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
            if (meta->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) answerLocked(*event, true);
            continue;
        }
        if (!(meta->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM))) continue;
        // This process's own opens pass at once: they must never wait for a
        // decider that is itself waiting on one of them.
        if (stopping_.load() || isOwnThread(event->tid)) {
            answerLocked(*event, true);
            continue;
        }
        out.push_back(std::move(event));
    }
    std::lock_guard lock(mutex_);
    for (const auto& event : out) pending_.push_back(event);
    return out;
}

void FanotifyAuthSource::addDeciderLocked() {
    deciders_.emplace_back([this] { decide(); });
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
            starved = !reading_ && idleDeciders_ == 0 && deciders_.size() >= options_.maxDeciders;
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
                if (!reading_ && idleDeciders_ == 0 && deciders_.size() >= options_.maxDeciders) {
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
    }
}

void FanotifyAuthSource::relieveStuckReader() {
    const std::int64_t began = readBegan_.load();
    if (began == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(began)) < kStuckRead) return;
    // Counted from now again: one more reader per stuck read at most.
    std::int64_t seen = began;
    if (!readBegan_.compare_exchange_strong(seen, now.time_since_epoch().count())) return;
    {
        std::lock_guard lock(mutex_);
        if (stopping_.load() || !reading_) return;
        // The stuck one no longer counts as the reader: an idle decider (or
        // a new one, or this watcher once the pool is full) reads next.
        reading_ = false;
        ++readerTurn_;
        if (idleDeciders_ == 0 && deciders_.size() < options_.maxDeciders) addDeciderLocked();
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
            turn_.wait(lock, [&] { return stopping_.load() || !queue_.empty() || !reading_; });
            --idleDeciders_;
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
                       deciders_.size() < options_.maxDeciders) {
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
        m.process = processOf(tid, signing_);
        m.openFlags = readFlags();
    };
    // Taken before the file is read, so that any change made while it is
    // judged is heard of.
    const std::optional<std::uint64_t> lease = exec ? std::nullopt : leaseForJudging(event->fd);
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
