#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/ProcFs.h"

namespace mirelane {

// Which process holds a socket, by the socket's inode: a cache of processes
// and of the sockets seen in their descriptor tables, kept current rather than
// rebuilt for each question.
//
// - A known socket is confirmed with one readlink of the descriptor it was
//   seen at.
// - A new socket is looked for in the processes that held sockets lately
//   (those of the socket's owner first), first at the descriptor numbers
//   where their new sockets turned up before (a program that opens and closes
//   connections reuses the same few), then at descriptors not seen before,
//   and only then among the rest; processes not yet known are read last,
//   newest first. Every socket seen on the way is remembered.
// - Each known process is held by a pidfd: its end is noticed at the next
//   question, and a recycled pid never inherits its entry.
//
// Not thread-safe: one thread asks (the queue's reader).
class SocketOwners {
public:
    explicit SocketOwners(std::filesystem::path proc = "/proc");
    ~SocketOwners();
    SocketOwners(const SocketOwners&) = delete;
    SocketOwners& operator=(const SocketOwners&) = delete;

    // The process holding the socket `inode`, whose owner is `uid` (the
    // processes of that user are searched first); none when no process can be
    // seen holding it.
    std::optional<procfs::ProcessToken> ownerOf(std::uint64_t inode, uid_t uid);

    // Whether the process `pid` that started at `startTime` is one of those
    // known, and has not ended: the pidfd held since its start time was read
    // tells, without reading that time again.
    bool stillRuns(pid_t pid, std::uint64_t startTime) const;

    // For tests and the benchmark.
    std::size_t knownProcesses() const { return processes_.size(); }
    std::size_t knownSockets() const { return sockets_.size(); }
    std::uint64_t descriptorsRead() const { return descriptorsRead_; }

    // At most this many processes and sockets are remembered; beyond them the
    // least recently useful go.
    static constexpr std::size_t kMaxProcesses = 1024;
    static constexpr std::size_t kMaxSockets = 1 << 16;
    static constexpr std::size_t kHotDescriptors = 8;

private:
    struct Process {
        std::uint64_t startTime = 0;
        uid_t uid = 0;
        files::UniqueFd pidfd;
        // Descriptor number → socket inode, as last read, and the highest.
        std::unordered_map<int, std::uint64_t> descriptors;
        int highest = -1;
        // Where its new sockets turned up, the latest first.
        std::vector<int> hot;
        std::list<pid_t>::iterator age;
    };
    struct Seen {
        pid_t pid;
        int descriptor;
    };

    void reapEnded();
    Process* knownProcess(pid_t pid);
    Process* addProcess(pid_t pid);
    void forgetProcess(pid_t pid);
    void touch(Process& process);
    // The inode of a descriptor's socket, 0 for anything else.
    std::uint64_t socketAt(pid_t pid, int descriptor);
    void remember(std::uint64_t inode, pid_t pid, int descriptor, Process& process);
    // Looks for `inode` in a process: its hot descriptors, those not seen
    // before, then (when `everything`) the rest.
    bool search(pid_t pid, Process& process, std::uint64_t inode, bool everything);
    std::vector<int> listDescriptors(pid_t pid);

    std::filesystem::path proc_;
    files::UniqueFd epoll_;
    std::unordered_map<pid_t, Process> processes_;
    std::list<pid_t> byAge_;  // the most recently useful first
    std::unordered_map<std::uint64_t, Seen> sockets_;
    std::uint64_t descriptorsRead_ = 0;
};

}  // namespace mirelane
