#include "MirelanePlatform/linux/SocketOwners.h"

#include "MirelanePlatform/linux/ProcessEvents.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace mirelane {

namespace {

// Known processes whose hot descriptors are tried before anything is listed.
constexpr std::size_t kHotCandidates = 16;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A pidfd of one thread (PIDFD_THREAD, Linux 6.9): readable when that
// thread ends. Before it, the process's: an entry of a thread that ended
// early is then checked by its start time when used.
int threadPidfdOpen(pid_t tid, pid_t tgid) {
    constexpr unsigned kPidfdThread = O_EXCL;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, tid, kPidfdThread));
    return fd >= 0 ? fd : pidfdOpen(tgid);
}

bool ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

template <class N>
std::optional<N> number(std::string_view text) {
    N value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::chrono::nanoseconds threadProcessorTime() {
    timespec spent{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

}  // namespace

bool SocketOwners::Budget::spent() const {
    // The wall clock first (cheap): within it, the thread cannot have had
    // more processor time than it.
    const auto now = Clock::now();
    if (now < until) return false;
    if (processorUntil.count() == 0 || now >= latest) return true;
    return threadProcessorTime() >= processorUntil;
}

SocketOwners::Budget SocketOwners::processorBudget(std::chrono::nanoseconds allowed) {
    const auto now = Clock::now();
    const auto wall = std::chrono::duration_cast<Clock::duration>(allowed);
    return Budget{now + wall, now + wall * kLoadAllowance, threadProcessorTime() + allowed};
}

SocketOwners::Budget SocketOwners::wallBudget(std::chrono::nanoseconds allowed) {
    return Budget{Clock::now() + std::chrono::duration_cast<Clock::duration>(allowed)};
}

SocketOwners::SocketOwners(std::filesystem::path proc, bool processEvents, bool kernelWalks)
    : proc_(std::move(proc)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    // The kernel's walks and events name the machine's processes: of use
    // only with its /proc.
    if (kernelWalks && proc_ == "/proc" && !KernelFileTables::shared().unavailable())
        tables_ = &KernelFileTables::shared();
    if (!processEvents || proc_ != "/proc" || !epoll_) return;
    events_ = std::make_unique<ProcessEvents>();
    if (!events_->live()) events_.reset();
}

bool SocketOwners::followsProcessEvents() const { return events_ != nullptr; }

std::uint64_t SocketOwners::processEventsLost() const { return events_ ? events_->lostSoFar() : 0; }

void SocketOwners::loseProcessEventsForTest() {
    if (events_) events_->loseEventsForTest();
}

void SocketOwners::catchUp() {
    if (!events_) return;
    const auto changes = events_->drain();
    if (changes.lost) {
        // Anything may have started or executed unseen: every user is
        // listed again, every program read again.
        followed_.clear();
        for (auto& [pid, process] : processes_) process.program.reset();
        return;
    }
    std::unordered_set<pid_t> met;
    for (const pid_t pid : changes.changed) {
        if (!met.insert(pid).second) continue;
        // Met afresh: its entry and its threads' tables' go (a new program,
        // a new user, or a pid taken by another process).
        if (processes_.contains(pid)) {
            std::vector<pid_t> gone{pid};
            for (const auto& [other, process] : processes_)
                if (process.tgid == pid && other != pid) gone.push_back(other);
            for (const pid_t entry : gone) forgetProcess(entry);
        }
        if (followed_.empty()) continue;
        struct stat st {};
        const std::string folder = (proc_ / std::to_string(pid)).string();
        if (::stat(folder.c_str(), &st) != 0 || !followed_.contains(st.st_uid)) continue;
        if (addProcess(pid)) (void)addThreadTables(pid);
    }
}

SocketOwners::~SocketOwners() = default;

void SocketOwners::reapEnded() {
    if (!epoll_) return;
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epoll_.get(), events, 64, 0);
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) forgetProcess(static_cast<pid_t>(events[i].data.u32));
        if (n < 64) return;
    }
}

SocketOwners::Process* SocketOwners::knownProcess(pid_t pid) {
    const auto it = processes_.find(pid);
    return it == processes_.end() ? nullptr : &it->second;
}

SocketOwners::Process* SocketOwners::addProcess(pid_t pid, pid_t tgid) {
    files::UniqueFd pidfd(tgid == 0 || tgid == pid ? pidfdOpen(pid) : threadPidfdOpen(pid, tgid));
    if (!pidfd) return nullptr;
    // The start time read after the pidfd was opened is that process's, unless
    // it ended in between (and its pid went to another): checked after.
    const auto start = procfs::processStartTime(pid, proc_);
    if (!start || ended(pidfd.get())) return nullptr;
    struct stat st {};
    const std::string folder = (proc_ / std::to_string(pid)).string();
    if (::stat(folder.c_str(), &st) != 0) return nullptr;
    if (processes_.size() >= kMaxProcesses && !byAge_.empty()) {
        forgetProcess(byAge_.back());
        listedAtForks_.clear();  // a user's known processes may no longer be all
        followed_.clear();
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<std::uint32_t>(pid);
    if (epoll_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &event) != 0) return nullptr;
    byAge_.push_back(pid);
    Process& process = processes_[pid];
    process.startTime = *start;
    process.uid = st.st_uid;
    process.pidfd = std::move(pidfd);
    process.tgid = tgid == 0 ? pid : tgid;
    process.age = std::prev(byAge_.end());
    return &process;
}

std::vector<pid_t> SocketOwners::addThreadTables(pid_t tgid) {
    // The threads of a process share its descriptor table unless one was
    // made without it (clone without CLONE_FILES, unshare): each table
    // apart is an entry of its own, read through one of its threads. So is
    // the table of a process whose first thread has ended, whose own
    // folder then shows no descriptor while the others hold them.
    std::vector<pid_t> added;
    const std::string folder = (proc_ / std::to_string(tgid) / "task").string();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return added;
    std::vector<pid_t> tids;
    while (const dirent* entry = ::readdir(dir)) {
        const auto tid = number<pid_t>(entry->d_name);
        if (tid && *tid != tgid) tids.push_back(*tid);
        if (tids.size() >= kMaxThreadsLooked) break;
    }
    ::closedir(dir);
    if (tids.empty()) return added;
    // Its first thread's table is there while that thread lives: its folder
    // shows a descriptor (a process holds at least one, or none at all).
    bool leaderHasTable = false;
    if (DIR* fds = ::opendir((proc_ / std::to_string(tgid) / "fd").c_str())) {
        while (const dirent* entry = ::readdir(fds)) {
            if (!number<int>(entry->d_name)) continue;
            leaderHasTable = true;
            break;
        }
        ::closedir(fds);
    }
    std::vector<pid_t> tables;  // threads whose tables are entries
    for (const auto& [pid, process] : processes_)
        if (process.tgid == tgid && pid != tgid) tables.push_back(pid);
    for (const pid_t tid : tids) {
        if (processes_.contains(tid)) continue;
        const auto withLeader = procfs::sameTable(tgid, tid);
        if (!withLeader) {
            // The kernel cannot compare tables: a thread is read only when
            // the first thread's table is gone, one for the process.
            if (leaderHasTable || !tables.empty()) break;
        } else if (*withLeader && leaderHasTable) {
            continue;
        } else if (std::ranges::any_of(tables, [&](pid_t other) { return procfs::sameTable(other, tid).value_or(false); })) {
            continue;
        }
        if (addProcess(tid, tgid)) {
            tables.push_back(tid);
            added.push_back(tid);
        }
    }
    return added;
}

bool SocketOwners::stillRuns(pid_t pid, std::uint64_t startTime) const {
    const auto it = processes_.find(pid);
    return it != processes_.end() && it->second.startTime == startTime && !ended(it->second.pidfd.get());
}

void SocketOwners::forgetProcess(pid_t pid) {
    const auto it = processes_.find(pid);
    if (it == processes_.end()) return;
    // Its sockets' entries are dropped when next met (their pid is unknown).
    byAge_.erase(it->second.age);
    processes_.erase(it);
}

void SocketOwners::touch(Process& process) { byAge_.splice(byAge_.begin(), byAge_, process.age); }

procfs::ProcessToken SocketOwners::currentTokenOf(pid_t pid, Process& process) {
    // No event of it since its program was read: it runs that one still.
    if (events_ && process.program) return procfs::ProcessToken{pid, process.startTime, *process.program};
    ++programsRead_;
    auto token = tokenOf(pid, process);
    if (events_ && token.program != procfs::ExecutableId{}) process.program = token.program;
    return token;
}

procfs::ProcessToken SocketOwners::tokenOf(pid_t pid, const Process& process) const {
    // The program it runs now: a process that executes another keeps its
    // pid, start time and sockets, not its identity. An entry of a thread's
    // table is that thread's: its folder shows the program as the
    // process's does.
    return procfs::ProcessToken{pid, process.startTime,
                                procfs::executableOf(pid, proc_).value_or(procfs::ExecutableId{})};
}

std::uint64_t SocketOwners::socketAt(pid_t pid, int descriptor) {
    char path[128];
    std::snprintf(path, sizeof(path), "%s/%d/fd/%d", proc_.c_str(), static_cast<int>(pid), descriptor);
    char target[64];
    ++descriptorsRead_;
    lastWasRing_ = false;
    const ssize_t n = ::readlink(path, target, sizeof(target));
    if (n <= 0) return 0;
    const std::string_view text(target, static_cast<std::size_t>(n));
    lastWasRing_ = text == "anon_inode:[io_uring]";
    constexpr std::string_view kPrefix = "socket:[";
    if (!text.starts_with(kPrefix) || !text.ends_with(']')) return 0;
    return number<std::uint64_t>(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1)).value_or(0);
}

std::optional<std::vector<std::uint64_t>> SocketOwners::ringSockets(pid_t pid, int descriptor) {
    // "UserFiles:\t3", then one line per registered file ("    0: socket:[12]")
    // when the ring's lock could be taken; a ring in use lists none. Tried a
    // few times.
    constexpr std::size_t kMostText = 4 << 20;
    char path[128];
    std::snprintf(path, sizeof(path), "%s/%d/fdinfo/%d", proc_.c_str(), static_cast<int>(pid), descriptor);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto text = files::readFile(path, kMostText);
        if (!text) return std::vector<std::uint64_t>{};  // gone: it holds nothing
        const auto at = text->find("\nUserFiles:");
        if (at == std::string::npos) return std::vector<std::uint64_t>{};
        unsigned long count = 0;
        if (std::sscanf(text->c_str() + at, "\nUserFiles: %lu", &count) != 1 || count == 0)
            return std::vector<std::uint64_t>{};
        std::vector<std::uint64_t> out;
        bool listed = false;
        std::size_t line = text->find('\n', at + 1);
        while (line != std::string::npos && line + 1 < text->size()) {
            const std::size_t end = text->find('\n', line + 1);
            const std::string_view entry =
                std::string_view(*text).substr(line + 1, end == std::string::npos ? std::string::npos : end - line - 1);
            line = end;
            const auto colon = entry.find(": ");
            if (colon == std::string_view::npos ||
                !number<unsigned>(entry.substr(entry.find_first_not_of(' '), colon - entry.find_first_not_of(' '))))
                break;  // past the list
            listed = true;
            constexpr std::string_view kPrefix = "socket:[";
            const auto file = entry.substr(colon + 2);
            if (file.starts_with(kPrefix) && file.ends_with(']')) {
                if (const auto inode = number<std::uint64_t>(file.substr(kPrefix.size(), file.size() - kPrefix.size() - 1)))
                    out.push_back(*inode);
            } else if (!file.empty() && !file.starts_with('/') && file.find_first_of(":[") == std::string_view::npos) {
                // A name, not a path: an older kernel names a registered
                // socket by its protocol alone ("TCP", "UDPv6"), and which
                // socket it is cannot be told. It may be any.
                out.push_back(kAnySocket);
            }
        }
        if (listed) return out;
        ::sched_yield();
    }
    return std::nullopt;
}

void SocketOwners::remember(std::uint64_t inode, pid_t pid, int descriptor, Process& process) {
    process.highest = std::max(process.highest, descriptor);
    if (descriptor >= 0 && descriptor < kTrackedDescriptors) {
        if (static_cast<std::size_t>(descriptor) >= process.read.size())
            process.read.resize(static_cast<std::size_t>(descriptor) + 1);
        process.read[static_cast<std::size_t>(descriptor)] = true;
    }
    if (!inode) return;
    if (sockets_.size() >= kMaxSockets) sockets_.clear();
    sockets_[inode] = Seen{pid, descriptor};
}

bool SocketOwners::wasRead(const Process& process, int descriptor) {
    return descriptor >= 0 && static_cast<std::size_t>(descriptor) < process.read.size() &&
           process.read[static_cast<std::size_t>(descriptor)];
}

std::vector<int> SocketOwners::listDescriptors(pid_t pid, const Budget& budget) {
    std::vector<int> out;
    const std::string folder = (proc_ / std::to_string(pid) / "fd").string();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir)) {
        if (const auto fd = number<int>(entry->d_name)) out.push_back(*fd);
        // A table of many descriptors is listed only as far as time allows.
        if (out.size() % 256 == 0 && budget.spent()) break;
    }
    ::closedir(dir);
    return out;
}

bool SocketOwners::walksLarge(pid_t pid, Process& process) const {
    return tables_ && process.tgid == pid && largeTable(pid, process);
}

bool SocketOwners::largeTable(pid_t pid, Process& process) const {
    if (process.highest < 0 && !process.walked) {
        // Never listed: the size of its table as the kernel allocated it
        // ("FDSize", a power of two past its highest descriptor) tells a
        // large one without listing it.
        const auto status = files::readFile(proc_ / std::to_string(pid) / "status", 64 * 1024);
        if (status) {
            const auto at = status->find("\nFDSize:");
            int size = 0;
            if (at != std::string::npos && std::sscanf(status->c_str() + at, "\nFDSize: %d", &size) == 1 &&
                size > kWalkFrom)
                process.highest = size - 1;
        }
    }
    return process.highest >= kWalkFrom;
}

SocketOwners::Searched SocketOwners::search(pid_t pid, Process& process, std::uint64_t inode, bool everything,
                                            const Budget& budget) {
    // A large table (a game's heap of event descriptors) is walked by the
    // kernel, not listed and read here a readlink at a time: milliseconds
    // for tens of thousands of descriptors, not a user's whole search time.
    if (walksLarge(pid, process)) {
        if (!everything && process.walked) return Searched::notThere;
        ++tablesWalked_;
        if (auto walk = tables_->walk(pid)) {
            if (!walk->readOn([&] { return budget.spent(); })) {
                if (!walk->failed()) return Searched::unfinished;
            } else if (walk->lostThread()) {
                return Searched::unfinished;
            } else {
                process.walked = true;
                std::optional<pid_t> in;
                for (const auto& entry : walk->entries) {
                    if (entry.socket != 0) {
                        if (entry.thread == pid) remember(entry.socket, pid, entry.descriptor, process);
                        if (entry.socket == inode) in = entry.thread;
                        continue;
                    }
                    // A socket kept among an io_uring's registered files.
                    const auto inRing = ringSockets(entry.thread > 0 ? entry.thread : pid, entry.descriptor);
                    if (!inRing) return Searched::unfinished;
                    if (ringMayHold(*inRing, inode)) in = entry.thread;
                }
                if (!in) return Searched::notThere;
                // In one of its threads' own tables, or its own.
                foundIn_ = *in != pid && knownProcess(*in) ? *in : 0;
                return Searched::found;
            }
        } else if (errno == ENOENT || errno == ESRCH) {
            return Searched::notThere;
        }
        // The kernel refused the walk: its table is read here.
    }
    const auto listed = listDescriptors(pid, budget);
    if (listed.empty()) {
        if (budget.spent()) return Searched::unfinished;
        // Its first thread may have ended alone: its other threads' tables.
        if (process.tgid == pid) {
            for (const pid_t tid : addThreadTables(pid)) {
                Process* table = knownProcess(tid);
                if (!table) continue;
                const auto found = search(tid, *table, inode, true, budget);
                if (found != Searched::notThere) {
                    if (found == Searched::found) foundIn_ = tid;
                    return found;
                }
            }
        }
        return budget.spent() ? Searched::unfinished : Searched::notThere;
    }
    // Where its next new socket most likely turns up, once it was listed
    // whole: the kernel gives a new descriptor the lowest number free, so
    // the first gaps of its table, or just past its highest descriptor.
    if (!budget.spent()) {
        process.highest = *std::max_element(listed.begin(), listed.end());
        std::vector<int> sorted = listed;
        std::sort(sorted.begin(), sorted.end());
        process.gaps.clear();
        int next = 0;
        for (const int fd : sorted) {
            for (; next < fd && process.gaps.size() < kGapsTried; ++next) process.gaps.push_back(next);
            if (process.gaps.size() >= kGapsTried) break;
            next = fd + 1;
        }
    }
    // Every reading begins where the last one of this process stopped, so
    // that readings cut short cover it all in turn.
    const std::size_t from = everything ? process.cursor % listed.size() : 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (budget.spent()) {
            if (everything) process.cursor = from + i;
            return Searched::unfinished;
        }
        const int fd = listed[(from + i) % listed.size()];
        if (!everything && wasRead(process, fd)) continue;
        const std::uint64_t s = socketAt(pid, fd);
        remember(s, pid, fd, process);
        if (s != inode) {
            // A socket kept only among an io_uring's registered files is
            // held all the same (written and read through the ring).
            if (!lastWasRing_ || !everything) continue;
            const auto inRing = ringSockets(pid, fd);
            if (!inRing) {
                process.cursor = from + i;  // tried again from here
                return Searched::unfinished;
            }
            if (!ringMayHold(*inRing, inode)) continue;
            process.cursor = from + i + 1;
            return Searched::found;
        }
        auto& hot = process.hot;
        hot.erase(std::remove(hot.begin(), hot.end(), fd), hot.end());
        hot.insert(hot.begin(), fd);
        if (hot.size() > kHotDescriptors) hot.pop_back();
        if (everything) process.cursor = from + i + 1;
        return Searched::found;
    }
    if (everything) process.cursor = from;
    return Searched::notThere;
}

std::optional<pid_t> SocketOwners::searchEach(const std::vector<pid_t>& pids, std::uint64_t inode, bool everything,
                                              const Budget& budget) {
    for (const pid_t pid : pids) {
        if (budget.spent()) return std::nullopt;
        Process* process = knownProcess(pid);
        if (!process) continue;
        foundIn_ = 0;
        if (search(pid, *process, inode, everything, budget) != Searched::found) continue;
        // In one of its threads' tables, or its own.
        const pid_t in = foundIn_ ? foundIn_ : pid;
        if (knownProcess(in)) return in;
    }
    return std::nullopt;
}

std::optional<procfs::ProcessToken> SocketOwners::ownerOf(std::uint64_t inode, uid_t uid) {
    if (!inode) return std::nullopt;
    reapEnded();
    // The user's budget, refilled for the time since it was last used.
    const auto now = Clock::now();
    if (credit_.size() >= kMaxProcesses && !credit_.contains(uid)) credit_.clear();
    const auto [it, fresh] = credit_.try_emplace(uid, Credit{kUserTimeHeld, now});
    Credit& credit = it->second;
    if (!fresh) {
        const auto refill = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(now - credit.at) * (std::chrono::duration<double>(kUserTimePerSecond) /
                                                              std::chrono::duration<double>(std::chrono::seconds(1))));
        credit.left = std::min<Clock::duration>(kUserTimeHeld, credit.left + refill);
        credit.at = now;
    }
    const Clock::duration allowed = std::clamp<Clock::duration>(credit.left, kLeastLookupTime, kLookupTime);
    const auto answer = find(inode, uid, Budget{now + allowed});
    const auto spent = Clock::now() - now;
    // A debt is kept only as far as one budget's worth, so a user is never
    // shut out for long.
    credit.left = std::max<Clock::duration>(credit.left - spent, -Clock::duration(kUserTimeHeld));
    return answer;
}

std::optional<procfs::ProcessToken> SocketOwners::ownerOf(std::uint64_t inode, uid_t uid,
                                                          std::chrono::nanoseconds allowed) {
    if (!inode) return std::nullopt;
    reapEnded();
    const Budget budget = processorBudget(allowed);
    auto answer = find(inode, uid, budget);
    lastCutShort_ = !answer && budget.spent();
    return answer;
}

std::optional<procfs::ProcessToken> SocketOwners::readyOwnerOf(std::uint64_t inode, uid_t uid,
                                                               std::chrono::nanoseconds allowed, bool processorTime) {
    if (!inode) return std::nullopt;
    reapEnded();
    return find(inode, uid, processorTime ? processorBudget(allowed) : wallBudget(allowed), true);
}

std::optional<int> SocketOwners::descriptorOf(std::uint64_t inode) const {
    const auto it = sockets_.find(inode);
    if (it == sockets_.end()) return std::nullopt;
    return it->second.descriptor;
}

std::vector<procfs::ProcessToken> SocketOwners::programsOf(uid_t uid) const {
    std::vector<procfs::ProcessToken> out;
    DIR* dir = ::opendir(proc_.c_str());
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir)) {
        const auto pid = number<pid_t>(entry->d_name);
        if (!pid) continue;
        struct stat st {};
        const std::string folder = (proc_ / entry->d_name).string();
        if (::stat(folder.c_str(), &st) != 0 || st.st_uid != uid) continue;
        // A process whose first thread has ended shows its program through
        // the threads that go on.
        pid_t through = *pid;
        auto program = procfs::executableOf(*pid, proc_);
        // A program not even root may look at (the user's own FUSE mount)
        // is one of them too: listed once, as the first process that runs
        // one; the signing lookup tells it apart.
        if (!program && (errno == EACCES || errno == EPERM)) {
            const auto unread = [](const procfs::ProcessToken& t) { return t.program == procfs::ExecutableId{}; };
            if (std::ranges::none_of(out, unread))
                if (const auto start = procfs::processStartTime(*pid, proc_))
                    out.push_back(procfs::ProcessToken{*pid, *start, procfs::ExecutableId{}});
            continue;
        }
        if (!program) {
            const std::string tasks = (proc_ / entry->d_name / "task").string();
            if (DIR* threads = ::opendir(tasks.c_str())) {
                std::size_t looked = 0;
                while (const dirent* task = ::readdir(threads)) {
                    const auto tid = number<pid_t>(task->d_name);
                    if (!tid || *tid == *pid) continue;
                    if (++looked > kMaxThreadsLooked) break;
                    if ((program = procfs::executableOf(*tid, proc_))) {
                        through = *tid;
                        break;
                    }
                }
                ::closedir(threads);
            }
        }
        if (!program) continue;
        if (std::ranges::any_of(out, [&](const procfs::ProcessToken& t) { return t.program == *program; })) continue;
        const auto start = procfs::processStartTime(through, proc_);
        if (start) out.push_back(procfs::ProcessToken{through, *start, *program});
    }
    ::closedir(dir);
    return out;
}

std::optional<procfs::ProcessToken> SocketOwners::find(std::uint64_t inode, uid_t uid, const Budget& budget,
                                                       bool onlyWhereReady) {
    auto answer = [&](pid_t pid, Process& process) {
        touch(process);
        return std::optional(tokenOf(pid, process));
    };

    // A socket seen before: confirmed where it was seen.
    if (const auto it = sockets_.find(inode); it != sockets_.end()) {
        const Seen seen = it->second;
        if (Process* process = knownProcess(seen.pid); process && socketAt(seen.pid, seen.descriptor) == inode)
            return answer(seen.pid, *process);
        sockets_.erase(inode);
    }

    // What the kernel's events told since the last look (not on the cheap
    // look, which must stay cheap whatever was started meanwhile).
    if (!onlyWhereReady) catchUp();
    // The owner's known processes, the most recently useful first.
    std::vector<pid_t> known;
    for (const pid_t pid : byAge_)
        if (processes_.at(pid).uid == uid) known.push_back(pid);

    // 1. Where their new sockets turned up before, and just past their
    //    highest descriptor.
    for (std::size_t i = 0; i < known.size() && i < kHotCandidates; ++i) {
        Process& process = processes_.at(known[i]);
        std::vector<int> tries = process.hot;
        tries.insert(tries.end(), process.gaps.begin(), process.gaps.end());
        if (process.highest >= 0) tries.insert(tries.end(), {process.highest + 1, process.highest + 2});
        for (const int fd : tries) {
            if (budget.spent()) return std::nullopt;
            const std::uint64_t s = socketAt(known[i], fd);
            if (!s) continue;
            remember(s, known[i], fd, process);
            if (s == inode) {
                auto& hot = process.hot;
                hot.erase(std::remove(hot.begin(), hot.end(), fd), hot.end());
                hot.insert(hot.begin(), fd);
                if (hot.size() > kHotDescriptors) hot.pop_back();
                return answer(known[i], process);
            }
        }
    }
    if (onlyWhereReady) return std::nullopt;
    // 2. The owner's processes not read yet, the newest first: a program's
    //    first connection (a ping's socket), before any large table is
    //    read. While the kernel's events keep the user's processes
    //    current, those are the known ones never read, and the machine's
    //    processes are not listed for them.
    std::vector<pid_t> added;
    const bool followed = events_ && followed_.contains(uid);
    if (followed) {
        for (const pid_t pid : known)
            if (processes_.at(pid).highest < 0) added.push_back(pid);
        std::ranges::sort(added, [&](pid_t a, pid_t b) {
            const auto& pa = processes_.at(a);
            const auto& pb = processes_.at(b);
            return pa.startTime != pb.startTime ? pa.startTime > pb.startTime : a > b;
        });
    }
    std::vector<pid_t> others;
    if (DIR* dir = followed ? nullptr : ::opendir(proc_.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (budget.spent()) break;
            const auto pid = number<pid_t>(entry->d_name);
            if (!pid || processes_.contains(*pid)) continue;
            struct stat st {};
            const std::string folder = (proc_ / entry->d_name).string();
            if (::stat(folder.c_str(), &st) == 0 && st.st_uid == uid) others.push_back(*pid);
        }
        ::closedir(dir);
    }
    std::sort(others.begin(), others.end(), std::greater<>());
    for (const pid_t pid : others) {
        if (budget.spent()) break;
        if (!addProcess(pid)) continue;
        added.push_back(pid);
        for (const pid_t tid : addThreadTables(pid)) added.push_back(tid);
    }
    // First the few highest descriptors of each (a new socket most often
    // has the highest number), then all of them, one process after the
    // other.
    for (const pid_t pid : added) {
        if (budget.spent()) return std::nullopt;
        Process* process = knownProcess(pid);
        if (!process) continue;
        // A large table is not listed here: the kernel walks it below.
        if (walksLarge(pid, *process)) continue;
        auto listed = listDescriptors(pid, budget);
        std::sort(listed.begin(), listed.end(), std::greater<>());
        if (listed.size() > kHotDescriptors) listed.resize(kHotDescriptors);
        for (const int fd : listed) {
            const std::uint64_t s = socketAt(pid, fd);
            remember(s, pid, fd, *process);
            if (s != inode) continue;
            process->hot.insert(process->hot.begin(), fd);
            if (process->hot.size() > kHotDescriptors) process->hot.pop_back();
            return answer(pid, *process);
        }
    }
    // 3. The small tables before the large ones, whatever was read of them
    //    before: a game's heaps, walked first, would take a burst's search
    //    time before its program's own table is read. First the
    //    descriptors not read before (the rest of the new processes'),
    //    then the known small tables whole again, since a number read
    //    before may hold a new socket (one a closed connection left): a
    //    browser's socket there is read in microseconds.
    std::vector<pid_t> small, large;
    std::size_t knownSmall = 0, knownLarge = 0;  // the known ones lead each
    for (const auto* pids : {&known, &added}) {
        for (const pid_t pid : *pids) {
            const auto it = processes_.find(pid);
            if (it == processes_.end()) continue;
            (largeTable(pid, it->second) ? large : small).push_back(pid);
        }
        if (pids == &known) knownSmall = small.size(), knownLarge = large.size();
    }
    if (const auto pid = searchEach(small, inode, false, budget)) return answer(*pid, processes_.at(*pid));
    if (budget.spent()) return std::nullopt;
    small.resize(knownSmall);
    if (const auto pid = searchEach(small, inode, true, budget)) return answer(*pid, processes_.at(*pid));
    if (budget.spent()) return std::nullopt;
    // 4. The large tables: those not walked yet, then the known ones
    //    walked again.
    if (const auto pid = searchEach(large, inode, false, budget)) return answer(*pid, processes_.at(*pid));
    if (budget.spent()) return std::nullopt;
    large.resize(knownLarge);
    if (const auto pid = searchEach(large, inode, true, budget)) return answer(*pid, processes_.at(*pid));
    return std::nullopt;
}

std::optional<std::uint64_t> SocketOwners::forksSoFar() {
    // The kernel's count of the processes and threads made since it
    // started ("processes" in /proc/stat): it never goes back, whatever
    // pids are reused. (The interrupt counts before it may take tens of
    // kilobytes; past the buffer, no count is known.)
    constexpr std::size_t kStatRoom = 256 * 1024;
    if (statText_.size() < kStatRoom) statText_.resize(kStatRoom);
    const files::UniqueFd fd(::open((proc_ / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::size_t have = 0;
    for (ssize_t n; have < statText_.size() &&
                    (n = ::read(fd.get(), statText_.data() + have, statText_.size() - have)) > 0;)
        have += static_cast<std::size_t>(n);
    const std::string_view all(statText_.data(), have);
    constexpr std::string_view kLine = "\nprocesses ";
    const auto at = all.find(kLine);
    if (at == std::string_view::npos) return std::nullopt;
    const auto rest = all.substr(at + kLine.size());
    return number<std::uint64_t>(rest.substr(0, rest.find('\n')));
}

std::vector<pid_t> SocketOwners::processesOf(uid_t uid, const Budget& budget) {
    // Every process of the user, known or new (with its threads' tables).
    // Followed by the kernel's events since the last whole listing for this
    // user, or with no process made by the kernel since: the known ones are
    // all.
    catchUp();
    std::optional<std::uint64_t> forks;
    if (!events_) forks = forksSoFar();
    const auto listed = listedAtForks_.find(uid);
    const bool current = events_ ? followed_.contains(uid)
                                 : forks && listed != listedAtForks_.end() && listed->second == *forks;
    if (DIR* dir = current ? nullptr : ::opendir(proc_.c_str())) {
        bool whole = true;
        while (const dirent* entry = ::readdir(dir)) {
            if (budget.spent()) {
                whole = false;
                break;
            }
            const auto pid = number<pid_t>(entry->d_name);
            if (!pid || processes_.contains(*pid)) continue;
            struct stat st {};
            const std::string folder = (proc_ / entry->d_name).string();
            if (::stat(folder.c_str(), &st) != 0 || st.st_uid != uid) continue;
            if (addProcess(*pid)) (void)addThreadTables(*pid);
        }
        ::closedir(dir);
        if (listedAtForks_.size() >= kMaxProcesses) listedAtForks_.clear();
        if (followed_.size() >= kMaxProcesses) followed_.clear();
        if (whole && forks) listedAtForks_[uid] = *forks;
        if (whole && events_) followed_.insert(uid);
    }
    std::vector<pid_t> out;
    for (const pid_t pid : byAge_)
        if (processes_.at(pid).uid == uid) out.push_back(pid);
    return out;
}

std::optional<procfs::ProcessToken> SocketOwners::holderAmong(std::uint64_t inode, uid_t uid,
                                                              const std::vector<pid_t>& pids,
                                                              std::chrono::nanoseconds allowed) {
    if (!inode) return std::nullopt;
    reapEnded();
    const Budget budget = processorBudget(allowed);
    // A socket seen before: where it was seen, if that is one of them.
    if (const auto it = sockets_.find(inode); it != sockets_.end()) {
        const Seen seen = it->second;
        if (Process* process = knownProcess(seen.pid);
            process && process->uid == uid && socketAt(seen.pid, seen.descriptor) == inode) {
            touch(*process);
            return tokenOf(seen.pid, *process);
        }
    }
    for (const pid_t pid : pids) {
        if (budget.spent()) break;
        Process* process = knownProcess(pid);
        if (!process) {
            process = addProcess(pid);
            if (process && process->tgid == pid) (void)addThreadTables(pid);
            process = knownProcess(pid);
        }
        if (!process || process->uid != uid) continue;
        foundIn_ = 0;
        if (search(pid, *process, inode, true, budget) != Searched::found) continue;
        const pid_t in = foundIn_ ? foundIn_ : pid;
        Process* holder = knownProcess(in);
        if (!holder) continue;
        touch(*holder);
        return tokenOf(in, *holder);
    }
    return std::nullopt;
}

bool SocketOwners::holdsAlone(std::uint64_t inode, const procfs::ProcessToken& holder,
                              std::chrono::nanoseconds allowed, int folder, struct stat* program,
                              files::UniqueFd* link) {
    if (!tables_ || !inode || holder.pid <= 0) return false;
    // The walk lists no threads: a table it missed (a thread that ended
    // while walked, with a table of its own) cannot make the socket look
    // held alone, since any other way to it counts in its references,
    // which the walk reads at the one descriptor it meets. It can only
    // make the socket look not held here at all.
    files::UniqueFd own;
    files::UniqueFd& begins = link && folder >= 0 ? *link : own;
    if (!begins) begins = tables_->linkFor(holder.pid);
    auto walk = tables_->walkBy(begins.get(), holder.pid);
    const Budget budget = processorBudget(allowed);
    if (!walk || !walk->readOn([&] { return budget.spent(); })) return false;
    const KernelFileTables::Entry* held = nullptr;
    for (const auto& entry : walk->entries) {
        if (entry.socket != inode) continue;
        if (held) return false;  // a second descriptor of it
        held = &entry;
    }
    // Its one descriptor, and a poll or a select waiting on it, or one of
    // its own threads waiting inside a call on it, for each other
    // reference (a program waiting for its connect or its answer does so
    // while the filter decides; the kernel's walk counts only the polls'
    // entries on the socket's queue that hold this very file, and the
    // calls of tasks that use the walked table).
    if (!held || held->references < 1 || held->waiters < 0 || held->calls < 0 ||
        held->references != 1 + held->waiters + held->calls)
        return false;
    // Walked after the holder was judged: still that process, running that
    // program (one that executed another since keeps its descriptors).
    if (folder >= 0) {
        struct stat own {};
        struct stat& st = program ? *program : own;
        return ::fstatat(folder, "exe", &st, 0) == 0 &&
               procfs::ExecutableId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} ==
                   holder.program;
    }
    return procfs::processStartTime(holder.pid, proc_) == holder.startTime &&
           procfs::executableOf(holder.pid, proc_) == holder.program;
}

SocketOwners::Holders SocketOwners::holdersAmong(std::uint64_t inode, uid_t uid,
                                                  const std::function<bool(const procfs::ProcessToken&)>& which,
                                                  std::vector<pid_t>& done, std::chrono::nanoseconds allowed) {
    Holders out;
    if (!inode) return out;
    reapEnded();
    const Budget budget = processorBudget(allowed);
    // A table not read whole (an io_uring in use lists no files): not
    // complete, whatever time is left.
    bool cutShort = false;
    std::vector<pid_t> pids = processesOf(uid, budget);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const pid_t pid = pids[i];
        if (budget.spent()) break;
        if (std::ranges::find(done, pid) != done.end()) continue;
        Process* known = knownProcess(pid);
        if (!known) continue;
        Process& process = *known;
        const auto token = tokenOf(pid, process);
        // A process whose first thread has ended since it was met: its
        // table and program are its other threads'.
        if (token.program == procfs::ExecutableId{} && process.tgid == pid) {
            for (const pid_t tid : addThreadTables(pid)) pids.push_back(tid);
            if (!knownProcess(pid)) continue;  // made room for them
        }
        if (!which(token)) {
            done.push_back(pid);
            continue;
        }
        // A thread of it may have made a table of its own since it was met
        // (unshare starts no process): its threads are looked at again.
        if (process.tgid == pid) {
            for (const pid_t tid : addThreadTables(pid)) pids.push_back(tid);
            if (!knownProcess(pid)) continue;
        }
        // Its whole table, wherever its reading stopped last.
        foundIn_ = 0;
        switch (search(pid, process, inode, true, budget)) {
            case Searched::found: {
                const Process* in = foundIn_ ? knownProcess(foundIn_) : nullptr;
                out.found = in ? tokenOf(foundIn_, *in) : token;
                done.push_back(pid);
                return out;
            }
            case Searched::notThere: done.push_back(pid); break;
            case Searched::unfinished: cutShort = true; break;  // read on from there next time
        }
    }
    out.complete = !budget.spent() && !cutShort;
    return out;
}

void SocketOwners::sweep(uid_t uid, const std::function<bool(const procfs::ProcessToken&)>& which, Sweep& sweep,
                         std::chrono::nanoseconds allowed) {
    if (sweep.complete) return;
    reapEnded();
    catchUp();
    const Budget budget = processorBudget(allowed);
    // The user's processes are listed once, as the sweep begins (a listing
    // of the machine's processes may take more than a slice: it is given
    // a whole question's time, charged to the user all the same).
    if (!sweep.listed) {
        const Budget listing = processorBudget(std::max<std::chrono::nanoseconds>(allowed, kLookupTime));
        sweep.pids = processesOf(uid, listing);
        sweep.listed = true;
    }
    std::vector<pid_t> pids = sweep.pids;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (budget.spent()) return;
        const pid_t pid = pids[i];
        if (sweep.done.contains(pid)) continue;
        Process* known = knownProcess(pid);
        if (!known) continue;
        const auto token = currentTokenOf(pid, *known);
        // A process whose first thread has ended: its table and program are
        // its other threads'.
        if (token.program == procfs::ExecutableId{} && known->tgid == pid) {
            for (const pid_t tid : addThreadTables(pid)) pids.push_back(tid);
            known = knownProcess(pid);
            if (!known) continue;
        }
        if (!which(token)) {
            sweep.done.insert(pid);
            continue;
        }
        // The kernel walks the process's table, and its threads' own, in
        // one go (tens of nanoseconds a descriptor, against microseconds
        // for a readlink of each): a game's hundreds of thousands of
        // descriptors are read within a slice, not over seconds.
        if (tables_ && !sweep.listedFds.contains(pid)) {
            const pid_t tgid = known->tgid ? known->tgid : pid;
            if (!sweep.walked.contains(tgid)) {
                auto walk = sweep.walks.find(tgid);
                if (walk == sweep.walks.end()) {
                    auto begun = tables_->walk(tgid);
                    if (!begun && (errno == ENOENT || errno == ESRCH)) {
                        // Ended: it holds nothing.
                        sweep.done.insert(pid);
                        continue;
                    }
                    if (begun) walk = sweep.walks.emplace(tgid, std::move(*begun)).first;
                }
                if (walk != sweep.walks.end()) {
                    if (!walk->second.readOn([&] { return budget.spent(); })) {
                        if (!walk->second.failed()) return;  // on from there at the next call
                        sweep.walks.erase(walk);
                    } else if (walk->second.lostThread()) {
                        // Perhaps not walked whole: walked again (a process
                        // whose threads end faster than its table is
                        // walked is never swept whole, and its user's
                        // sockets are judged at the give-up).
                        for (const auto& entry : walk->second.entries)
                            if (entry.socket != 0 && sweep.wanted.contains(entry.socket))
                                sweep.found.emplace(entry.socket, token);
                        sweep.walks.erase(walk);
                        return;
                    } else {
                        auto& rings = sweep.rings[tgid];
                        for (const auto& entry : walk->second.entries) {
                            if (entry.socket == 0) {
                                rings.emplace_back(entry.thread > 0 ? entry.thread : tgid, entry.descriptor);
                            } else if (sweep.wanted.contains(entry.socket)) {
                                sweep.found.emplace(entry.socket, token);
                            }
                        }
                        sweep.walks.erase(walk);
                        sweep.walked.insert(tgid);
                    }
                }
            }
            if (sweep.walked.contains(tgid)) {
                // Its io_urings' registered files, as reading the table
                // does: a ring in use lists none, and is read again at the
                // next call.
                auto& rings = sweep.rings[tgid];
                while (!rings.empty()) {
                    if (budget.spent()) return;
                    const auto [thread, descriptor] = rings.back();
                    const auto inRing = ringSockets(thread, descriptor);
                    if (!inRing) return;
                    ringHolds(*inRing, sweep, token);
                    rings.pop_back();
                }
                sweep.done.insert(pid);
                continue;
            }
            // The kernel refused the walk: its table is read here.
        }
        // A thread of it may have made a table of its own since it was met.
        if (known->tgid == pid && !sweep.at.contains(pid)) {
            for (const pid_t tid : addThreadTables(pid)) pids.push_back(tid);
            known = knownProcess(pid);
            if (!known) continue;
        }
        Process& process = *known;
        // Its table is listed once (however long: charged to the user),
        // then read in as many slices as it takes.
        auto [place, fresh] = sweep.listedFds.try_emplace(pid);
        std::vector<int>& listed = place->second;
        if (fresh) {
            const Budget listing = processorBudget(kLookupTime);
            listed = listDescriptors(pid, listing);
            if (listing.spent()) {
                // Perhaps not whole: listed again at the next call.
                sweep.listedFds.erase(place);
                return;
            }
            std::sort(listed.begin(), listed.end());
        }
        // The next descriptor number to read: a reading cut short goes on
        // from there.
        std::size_t& next = sweep.at[pid];
        for (const int fd : listed) {
            if (static_cast<std::size_t>(fd) < next) continue;
            if (budget.spent()) return;
            const std::uint64_t s = socketAt(pid, fd);
            if (!s && lastWasRing_) {
                // Its registered files are held as its descriptors are; a
                // ring in use does not list them: read again at the next
                // call (judged at the give-up if it never lets them be read).
                const auto inRing = ringSockets(pid, fd);
                if (!inRing) return;
                ringHolds(*inRing, sweep, token);
            }
            next = static_cast<std::size_t>(fd) + 1;
            remember(s, pid, fd, process);
            if (s && sweep.wanted.contains(s)) sweep.found.emplace(s, token);
        }
        sweep.done.insert(pid);
        sweep.listedFds.erase(pid);
    }
    sweep.complete = !budget.spent();
}

}  // namespace mirelane
