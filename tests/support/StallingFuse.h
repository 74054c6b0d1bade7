#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/types.h>

namespace mirelane::testing {

// A FUSE filesystem served by the test itself through /dev/fuse (no library),
// mounted by root: its root folder holds one file, "file". What its server
// does with an open of that file is the point:
//   - answered: at once;
//   - delayed: after `delay` (the opener, or the guard's reader for which the
//     kernel opens an event's file, waits that long);
//   - never: once the file has been looked up it reads no more requests, so
//     every open waits for ever (killably: a request the server never read
//     is dropped when its waiter is killed).
// `lookedUpEachTime`: the kernel keeps no lookup of the file, so every walk
// of a path through it asks the server again (and, with `never`, waits).
// The destructor ends the server (closing the device aborts whatever still
// waits) and unmounts. A process killed while one of its threads waits on
// its own server never closes the device (that thread keeps its descriptors,
// and waits for ever, unkillable): a watcher of the process's own, started
// with the server, aborts the connection (/sys/fs/fuse/connections/N/abort)
// as soon as the process is dying, however it ends. Needs root and the fuse
// module; mounted() says whether it could be mounted, error() why not.
class StallingFuse {
public:
    enum class Opens { answered, delayed, never };

    StallingFuse(std::filesystem::path mountPoint, Opens opens,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(0), bool lookedUpEachTime = false);
    ~StallingFuse();
    StallingFuse(const StallingFuse&) = delete;
    StallingFuse& operator=(const StallingFuse&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    std::filesystem::path file() const { return mountPoint_ / "file"; }
    // Opens of the file the server has read so far.
    int opensRead() const { return opens_.load(); }
    // Whether the server stopped reading (never: the file was looked up).
    bool stalled() const { return stalled_.load(); }
    // The connection's number under /sys/fs/fuse/connections (0 unmounted).
    unsigned connection() const { return connection_; }

private:
    void serve();
    void startWatcher();

    std::filesystem::path mountPoint_;
    Opens opensMode_;
    std::chrono::milliseconds delay_;
    bool lookedUpEachTime_;
    int device_ = -1;
    int stop_ = -1;  // an eventfd that ends the server
    bool mounted_ = false;
    std::string error_;
    std::atomic<int> opens_{0};
    std::atomic<bool> stalled_{false};
    unsigned connection_ = 0;
    pid_t watcher_ = -1;
    std::thread server_;
};

}  // namespace mirelane::testing
