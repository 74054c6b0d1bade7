#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/KernelFileTables.h"
#include "MirelanePlatform/linux/ProcFs.h"

namespace mirelane {

class ProcessEvents;

// Which process holds a socket, by the socket's inode: a cache of processes
// and of the sockets seen in their descriptor tables, kept current rather than
// rebuilt for each question.
//
// - A known socket is confirmed with one readlink of the descriptor it was
//   seen at.
// - A new socket is looked for only in the processes of the socket's owner
//   (the user the kernel's socket diagnostics name), those that held
//   sockets lately first: at the descriptor numbers where their new sockets
//   turned up before (a program that opens and closes connections reuses the
//   same few) and where the kernel would put a new descriptor (the lowest
//   free numbers, or past the highest), then among those not yet known,
//   newest first, at their highest descriptors, then at descriptors not
//   read before, then at every descriptor again.
// - Each question has a budget of time (kLookupTime), and each user a budget
//   that refills over time (kUserTimePerSecond, at most kUserTimeHeld). So
//   one user's heap of processes and descriptors, or sockets no process
//   holds (in flight inside a message), cost a bounded share of time. The
//   filter asks again while the socket's packets may wait (NfqueueFlowSource).
// - Memory is bounded whatever the processes hold: at most kMaxProcesses
//   processes and kMaxSockets sockets, and per process one bit for each
//   descriptor number below kTrackedDescriptors, set once it was read.
// - Each known process is held by a pidfd: its end is noticed at the next
//   question, and a recycled pid never inherits its entry.
// - Where the kernel's process events come (ProcessEvents), a user's
//   processes once listed are kept current by them (a process started,
//   executing a program or changing its user is looked at again, alone),
//   and a sweep takes each known process's program as read since its last
//   event. Events lost send everything back to be listed and read again.
//
// Not thread-safe: one thread at a time asks.
class SocketOwners {
public:
    // `processEvents`: keep the processes current by the kernel's events
    // where they come (only for the machine's own /proc). `kernelWalks`:
    // a sweep has the kernel walk the tables where it can
    // (KernelFileTables; only for the machine's own /proc).
    explicit SocketOwners(std::filesystem::path proc = "/proc", bool processEvents = true, bool kernelWalks = true);
    ~SocketOwners();
    SocketOwners(const SocketOwners&) = delete;
    SocketOwners& operator=(const SocketOwners&) = delete;

    // The process holding the socket `inode`, whose owner is `uid` (only the
    // processes of that user are searched); none when none of them can be
    // seen holding it within the budget.
    std::optional<procfs::ProcessToken> ownerOf(std::uint64_t inode, uid_t uid);
    // The same within `allowed` of the asking thread's processor time,
    // whatever the user's budget (the caller keeps that budget). The
    // questions below given a time are given processor time too.
    std::optional<procfs::ProcessToken> ownerOf(std::uint64_t inode, uid_t uid, std::chrono::nanoseconds allowed);
    // The same where it is cheap to find: a socket seen before, or one at
    // the descriptor numbers where the user's known processes' new sockets
    // turn up (at most `allowed`).
    // `processorTime`: `allowed` is the asking thread's processor time, as
    // for the other questions given a time (not on a thread whose every
    // moment others wait for).
    std::optional<procfs::ProcessToken> readyOwnerOf(std::uint64_t inode, uid_t uid, std::chrono::nanoseconds allowed,
                                                     bool processorTime = false);
    // Whether the last ownerOf given a time ended for want of it, not
    // having searched everywhere.
    bool lastLookCutShort() const { return lastCutShort_; }
    // The holder of the socket `inode` among the processes `pids` (those of
    // the user `uid`, and their threads' tables), the first first: where
    // the kernel says such sockets were made. Their whole tables are read,
    // within `allowed`.
    std::optional<procfs::ProcessToken> holderAmong(std::uint64_t inode, uid_t uid, const std::vector<pid_t>& pids,
                                                    std::chrono::nanoseconds allowed);
    // Whether the process `holder` (still the one its token names, running
    // the same program) is the only way to the socket `inode`: the kernel's
    // walk of its table meets the socket at one descriptor, and that
    // descriptor is the socket's only reference besides the polls and
    // selects waiting on it (each entry of theirs on the socket's queue
    // holds that file). No other table holds it, no message carries it, no
    // io_uring registered it: no other process can send on it. False when
    // that cannot be told within `allowed` (no kernel walk, a table too
    // large for the time, a syscall at work on the socket in a thread).
    // With `folder` (the holder's folder under /proc, held open since its
    // start time was read), the holder is known to be the same process
    // after the walk through it, and `program` (where given) is the stat
    // of the program it runs then. With `link`, the walk begins from the
    // link held there for that process (made there at its first use): the
    // caller holds it only while it holds the folder, as the link names a
    // pid, and only the look at the folder after the walk tells that the
    // pid was still that process's.
    bool holdsAlone(std::uint64_t inode, const procfs::ProcessToken& holder, std::chrono::nanoseconds allowed,
                    int folder = -1, struct stat* program = nullptr, files::UniqueFd* link = nullptr);
    // Among the processes of the user `uid` (and their threads' tables) for
    // which `which` says yes, the one holding the socket `inode`: all of its
    // descriptors are read, over as many calls as the time `allowed` each
    // needs (`done` keeps those read whole or left out between them).
    // Complete once every such process was read whole.
    struct Holders {
        std::optional<procfs::ProcessToken> found;
        bool complete = false;
    };
    Holders holdersAmong(std::uint64_t inode, uid_t uid, const std::function<bool(const procfs::ProcessToken&)>& which,
                         std::vector<pid_t>& done, std::chrono::nanoseconds allowed);
    // One reading of the whole tables of the user's processes for which
    // `which` says yes, over as many calls as the time `allowed` each needs:
    // which of the sockets `wanted` each holds. Every socket asked about
    // when the sweep began is answered by it at once, however many: a
    // process holding thousands of descriptors is read once for all the
    // connections waiting, not once for each.
    struct Sweep {
        std::unordered_set<std::uint64_t> wanted;
        std::unordered_map<std::uint64_t, procfs::ProcessToken> found;
        // Processes read whole or left out, and where the reading of the
        // others stopped.
        std::unordered_set<pid_t> done;
        std::unordered_map<pid_t, std::size_t> at;  // the next descriptor number to read
        std::vector<pid_t> pids;  // the user's processes as the sweep began
        std::unordered_map<pid_t, std::vector<int>> listedFds;  // tables being read
        // Where the kernel walks the tables: each process's walk under
        // way, the processes walked whole, and their io_urings (thread,
        // descriptor) whose registered files are still to be read.
        std::unordered_map<pid_t, KernelFileTables::Walk> walks;
        std::unordered_set<pid_t> walked;
        std::unordered_map<pid_t, std::vector<std::pair<pid_t, int>>> rings;
        bool listed = false;
        bool complete = false;
    };
    void sweep(uid_t uid, const std::function<bool(const procfs::ProcessToken&)>& which, Sweep& sweep,
               std::chrono::nanoseconds allowed);
    // The descriptor number a known socket was last seen at.
    std::optional<int> descriptorOf(std::uint64_t inode) const;
    // One process of each program the user `uid` runs (its pid, start time
    // and executable): whoever holds a socket of that user that cannot be
    // found runs one of them.
    std::vector<procfs::ProcessToken> programsOf(uid_t uid) const;

    // Whether the process `pid` that started at `startTime` is one of those
    // known, and has not ended: the pidfd held since its start time was read
    // tells, without reading that time again.
    bool stillRuns(pid_t pid, std::uint64_t startTime) const;

    // For tests and the benchmark.
    std::size_t knownProcesses() const { return processes_.size(); }
    std::size_t knownSockets() const { return sockets_.size(); }
    std::uint64_t descriptorsRead() const { return descriptorsRead_; }
    // The tables the kernel was asked to walk for the questions.
    std::uint64_t tablesWalked() const { return tablesWalked_; }
    // Whether the kernel's process events keep the known processes current.
    bool followsProcessEvents() const;
    // Whether sweeps have the kernel walk the tables.
    bool walksInKernel() const { return tables_ != nullptr; }
    // How many programs were read (not taken as known since the last event).
    std::uint64_t programsRead() const { return programsRead_; }
    // How many times the kernel's events were lost.
    std::uint64_t processEventsLost() const;
    // As when the kernel's events overran: those of the next look are lost.
    void loseProcessEventsForTest();

    // At most this many processes and sockets are remembered; beyond them the
    // least recently useful go.
    static constexpr std::size_t kMaxProcesses = 1024;
    static constexpr std::size_t kMaxSockets = 1 << 16;
    static constexpr int kTrackedDescriptors = 1 << 16;
    static constexpr std::size_t kHotDescriptors = 8;
    static constexpr std::size_t kGapsTried = 4;
    // Threads of one process looked at for tables of their own.
    static constexpr std::size_t kMaxThreadsLooked = 4096;
    static constexpr std::chrono::milliseconds kLookupTime{50};
    static constexpr std::chrono::milliseconds kUserTimePerSecond{200};
    static constexpr std::chrono::milliseconds kUserTimeHeld{500};
    // What a question may take when its user's budget is spent: enough for
    // a known socket, the hot descriptors and some progress through one
    // large descriptor table.
    static constexpr std::chrono::milliseconds kLeastLookupTime{2};
    // How much longer than its processor time a look given processor
    // time may take by the wall clock.
    static constexpr int kLoadAllowance = 8;
    // A process whose highest descriptor is this or more has its table
    // walked by the kernel, where it can, when it is searched.
    static constexpr int kWalkFrom = 512;

private:
    using Clock = std::chrono::steady_clock;
    struct Process {
        std::uint64_t startTime = 0;
        uid_t uid = 0;
        files::UniqueFd pidfd;
        // Descriptor numbers read before (below kTrackedDescriptors).
        std::vector<bool> read;
        int highest = -1;
        // The lowest free descriptor numbers when it was last listed.
        std::vector<int> gaps;
        // Where its new sockets turned up, the latest first.
        std::vector<int> hot;
        // Where the next reading of every descriptor begins.
        std::size_t cursor = 0;
        // The process the entry's table is of: itself, or for a thread's
        // table read apart, the thread's process.
        pid_t tgid = 0;
        std::list<pid_t>::iterator age;
        // The program it ran when last read, kept while no event of it came
        // since (only while the kernel's events are followed).
        std::optional<procfs::ExecutableId> program;
        // Its large table was walked whole by the kernel once: a look at
        // the descriptors not read before passes it by (a look at every
        // descriptor walks it again).
        bool walked = false;
    };
    struct Seen {
        pid_t pid;
        int descriptor;
    };
    // The time one question may still take. Given as processor time, it is
    // the asking thread's own, not the wall clock's: on a loaded machine a
    // look given 50 ms is mostly waiting for a core, and cut short by the
    // wall clock it read a fraction of what it reads on a quiet one (a
    // child's socket then not found, and judged by the programs its user
    // runs). It ends by the wall clock all the same at kLoadAllowance
    // times its time, so that a look never holds its user's other questions
    // long however loaded the machine, nor waits on in a syscall that
    // takes no processor time.
    struct Budget {
        Clock::time_point until;
        Clock::time_point latest{};
        // The asking thread's processor time at which it is spent (zero:
        // the wall clock alone).
        std::chrono::nanoseconds processorUntil{0};
        bool spent() const;
    };
    static Budget processorBudget(std::chrono::nanoseconds allowed);
    static Budget wallBudget(std::chrono::nanoseconds allowed);
    // A user's budget: what is left, as of when.
    struct Credit {
        Clock::duration left;
        Clock::time_point at;
    };

    void reapEnded();
    Process* knownProcess(pid_t pid);
    // A process (`tgid` 0), or the table of one of its threads read apart.
    Process* addProcess(pid_t pid, pid_t tgid = 0);
    // The tables of a process's threads that are not its first thread's
    // (or all of them once that one has ended): the entries added.
    std::vector<pid_t> addThreadTables(pid_t tgid);
    procfs::ProcessToken tokenOf(pid_t pid, const Process& process) const;
    // The same, its program taken as last read while no event of it came.
    procfs::ProcessToken currentTokenOf(pid_t pid, Process& process);
    // What the kernel's events told since the last look: processes started,
    // executing or changing user are looked at again; events lost, every
    // user is listed again and every program read again.
    void catchUp();
    void forgetProcess(pid_t pid);
    void touch(Process& process);
    // The inode of a descriptor's socket, 0 for anything else (lastWasRing_
    // then says whether it is an io_uring).
    std::uint64_t socketAt(pid_t pid, int descriptor);
    // The sockets among the registered files of the io_uring at that
    // descriptor, as its fdinfo lists them; none when the kernel did not
    // list them (it does so only while the ring is not in use). A file the
    // kernel names without its inode (Debian 12's kernel lists a registered
    // file by its name alone: "TCP") may be any socket: kAnySocket.
    std::optional<std::vector<std::uint64_t>> ringSockets(pid_t pid, int descriptor);
    static constexpr std::uint64_t kAnySocket = ~std::uint64_t{0};
    // Whether a ring's sockets, as ringSockets told them, may hold `inode`.
    static bool ringMayHold(const std::vector<std::uint64_t>& held, std::uint64_t inode) {
        return std::ranges::find(held, inode) != held.end() || std::ranges::find(held, kAnySocket) != held.end();
    }
    // The sweep's wanted sockets a ring may hold, found with `holder`.
    static void ringHolds(const std::vector<std::uint64_t>& held, Sweep& sweep, const procfs::ProcessToken& holder) {
        for (const auto wanted : sweep.wanted)
            if (ringMayHold(held, wanted)) sweep.found.emplace(wanted, holder);
    }
    bool lastWasRing_ = false;
    void remember(std::uint64_t inode, pid_t pid, int descriptor, Process& process);
    static bool wasRead(const Process& process, int descriptor);
    // Looks for `inode` in a process: its descriptors not read before, or
    // (when `everything`) all of them, from where the last such reading
    // stopped.
    // Whether the process's table is large (its size read from its status
    // when it was never listed).
    bool largeTable(pid_t pid, Process& process) const;
    // Whether it is large and the kernel walks it.
    bool walksLarge(pid_t pid, Process& process) const;
    enum class Searched { found, notThere, unfinished };
    Searched search(pid_t pid, Process& process, std::uint64_t inode, bool everything, const Budget& budget);
    // Searches the processes one after the other until one holds the socket
    // or the budget is spent.
    std::optional<pid_t> searchEach(const std::vector<pid_t>& pids, std::uint64_t inode, bool everything,
                                    const Budget& budget);
    std::vector<int> listDescriptors(pid_t pid, const Budget& budget);
    std::optional<procfs::ProcessToken> find(std::uint64_t inode, uid_t uid, const Budget& budget,
                                             bool onlyWhereReady = false);
    std::optional<std::uint64_t> forksSoFar();
    // The known entries of the user, those new ones added first.
    std::vector<pid_t> processesOf(uid_t uid, const Budget& budget);

    std::filesystem::path proc_;
    files::UniqueFd epoll_;
    std::unordered_map<pid_t, Process> processes_;
    std::list<pid_t> byAge_;  // the most recently useful first
    std::unordered_map<std::uint64_t, Seen> sockets_;
    std::unordered_map<uid_t, Credit> credit_;
    std::uint64_t descriptorsRead_ = 0;
    std::uint64_t tablesWalked_ = 0;
    // The kernel's count of processes made when each user's processes were
    // last listed whole.
    std::unordered_map<uid_t, std::uint64_t> listedAtForks_;
    // While the kernel's events are followed: the users whose processes
    // were listed whole since they were last lost, kept current by them.
    std::unique_ptr<ProcessEvents> events_;
    const KernelFileTables* tables_ = nullptr;
    std::unordered_set<uid_t> followed_;
    std::uint64_t programsRead_ = 0;
    bool lastCutShort_ = false;
    std::vector<char> statText_;
    // The thread's table the last search of a process found the socket in
    // (0: the process's own).
    pid_t foundIn_ = 0;
};

}  // namespace mirelane
