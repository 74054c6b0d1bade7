#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MirelanePlatform/base/Files.h"

namespace mirelane {

// A process's descriptor table as the kernel walks it: a BPF iterator over
// the process's open files (task_file, one process by its pid) writes out
// the socket inode at each descriptor holding a socket, and each io_uring's
// descriptor (whose registered files are read from its fdinfo). Nothing is
// read from /proc for the descriptors that hold anything else: a game's
// hundreds of thousands of eventfds cost tens of nanoseconds each, not the
// microseconds a readlink of each takes.
//
// The program is written as raw instructions (no compiler at run time);
// the offsets of the kernel's structures it reads come from the running
// kernel's own type information (/sys/kernel/btf/vmlinux). Where the
// kernel has none, refuses the program, or cannot walk one process alone
// (before 6.1), unavailable() says why, and callers read /proc instead.
//
// Once loaded it is only read: walks may be begun from any thread, each
// walk read by one thread at a time.
class KernelFileTables {
public:
    KernelFileTables();
    ~KernelFileTables();
    KernelFileTables(const KernelFileTables&) = delete;
    KernelFileTables& operator=(const KernelFileTables&) = delete;

    const std::optional<std::string>& unavailable() const { return unavailable_; }
    // Whether a walk's first call tells the process's threads as it
    // begins; if not, they are listed from /proc before and after, which
    // misses a thread where one ends while they are listed.
    bool listsThreads() const { return threadsInKernel_; }

    struct Entry {
        int descriptor;
        // The socket's inode; 0 for an io_uring.
        std::uint64_t socket;
        // The thread whose table holds it (one of the process's threads
        // may have a table of its own).
        pid_t thread;
        // A socket's references as the walk met it: every descriptor of it
        // in any table, each in flight inside a message, each io_uring
        // that registered it, each poll or select waiting on it, a syscall
        // at work on it in a process with threads, and so on. 1 when this
        // descriptor is the one way to the socket; -1 when not known.
        std::int64_t references = -1;
        // How many of them are polls or selects waiting on it, as the
        // kernel's wait queue of the socket shows them (each poll's entry
        // there names the file it holds); -1 when not counted.
        int waiters = -1;
        // How many of them are tasks waiting inside a call on it (a
        // connect, a send, a receive) in this table's process, each
        // holding the reference it took for the call: a thread of a
        // browser or a game that blocks in its connect or its receive.
        // 0 when not counted.
        int calls = 0;
        // The function of the first waiter on a socket's queue (0: none).
        std::uint64_t firstWaiter = 0;
    };
    // One walk of a process's table (its threads' own tables too), read
    // over as many calls as the time each is given needs.
    class Walk {
    public:
        Walk() = default;
        // Reads on until the end or `until`: whether the end was reached.
        // A process gone reads as ended, with what was read before.
        bool readOn(std::chrono::steady_clock::time_point until);
        // The same until `spent` says so.
        bool readOn(const std::function<bool()>& spent);
        bool failed() const { return failed_; }
        bool ended() const { return ended_; }
        // Ended, but a thread there at its start has ended since: the
        // kernel's walk of a process's threads stops at a thread that
        // ends while it is walked, so the threads after it may not have
        // been walked. Walk again. Not when every thread shared the first
        // thread's table as the walk began (or, with the threads listed
        // from /proc, shares it now): that table was walked whole. Also
        // when the threads at its start could not all be told.
        bool lostThread() const { return lostThread_; }
        std::vector<Entry> entries;

    private:
        friend class KernelFileTables;
        bool onlyTheFirstThreadsTable(const std::vector<pid_t>& threads) const;
        bool nextOwnTable();
        // The process's threads as it began: listed from /proc before it,
        // or told by the walk's first call (a listing of /proc ends early
        // where a thread ends while it is listed).
        std::vector<pid_t> threads_;
        bool threadsInKernel_ = false;
        // Where tables of threads' own are walked one by one after the
        // process's walk: the program to walk them with (-1: not), the
        // threads with one as the walk began, and how many of them were
        // begun (none while the process's walk goes on).
        int program_ = -1;
        std::vector<pid_t> ownTables_;
        std::size_t ownTablesWalked_ = 0;
        enum class StartThreads { none, firstTableOnly, listed, unlisted };
        StartThreads startThreads_ = StartThreads::none;
        bool listsThreads_ = true;
        pid_t pid_ = 0;
        bool lostThread_ = false;
        files::UniqueFd link_, iterator_;
        std::vector<std::uint8_t> partial_;
        bool ended_ = false;
        bool failed_ = false;
        bool countsFromZero_ = false;
    };
    // A walk of the process `pid`'s table; none when it cannot be begun
    // (the process is gone, or the kernel refused).
    std::optional<Walk> walk(pid_t pid) const;
    // What begins walks of the process `pid` (it names the pid, not the
    // process: the caller knows it is still that process's, as the one
    // who holds it). Empty when the kernel refused.
    files::UniqueFd linkFor(pid_t pid) const;
    // A walk begun from such a link, that does not list the process's
    // threads before and after (two listings cost more than the walk of a
    // small table): its lostThread() is never told. For a caller to whom a
    // table missed changes nothing, as one that counts references.
    std::optional<Walk> walkBy(int link, pid_t pid) const;
    // The process's one instance, loaded at its first use (its
    // unavailable() tells whether it walks).
    static const KernelFileTables& shared();

    // Whether the kernel's walk of a process's threads passes over some
    // tables of threads' own (told at the start by a walk of threads of
    // our own), which walk() then walks one by one after.
    bool walksOwnTablesByThread() const { return ownTablesByThread_; }
    // The same, but such tables walked one by one whatever the kernel does.
    enum class OwnTables { asTheKernelWalks, eachByItsThread };
    explicit KernelFileTables(OwnTables ownTables);

private:
    files::UniqueFd linkFor(pid_t pid, int program) const;
    bool passesOverOwnTables() const;

    std::optional<std::string> unavailable_;
    // The program of the walks that list the process's threads (walk()),
    // and the one of those that do not.
    files::UniqueFd listing_, program_, config_;
    // The kernel keeps a file's count one below its references (6.13 on).
    bool countsFromZero_ = false;
    // The walk's first call tells the process's threads.
    bool threadsInKernel_ = false;
    bool ownTablesByThread_ = false;
};

}  // namespace mirelane
