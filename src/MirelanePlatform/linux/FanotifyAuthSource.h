#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "MirelanePlatform/AuthSource.h"

namespace mirelane {

class CodeSigning;

// Authorisation events from the Linux kernel through fanotify permission
// events: launches (FAN_OPEN_EXEC_PERM) and opens (FAN_OPEN_PERM). Rename,
// unlink and signal have no permission event on Linux and are not
// subscribed. The kernel cannot grant an open part of its flags: an answer
// that grants fewer flags than were asked for denies the open (EPERM).
//
// Threads. One reading thread only reads events: those of this process's own
// threads are allowed at once (so the program's own opens in watched folders
// never wait on itself), the rest go in arrival order to one delivery thread,
// which builds each message and runs the handler. Every event is answered
// exactly once (an atomic flag per event); its descriptor is closed when the
// last user lets go of it. The reading thread also keeps the watchdog: an
// event still unanswered after `answerDeadline` is allowed and logged, so a
// stuck decision never holds a program for long. stop() allows every pending
// event before the group is closed (closing it allows whatever the kernel
// still holds).
class FanotifyAuthSource final : public AuthSource {
public:
    struct Options {
        // Single folders, each with its direct children; none: the
        // filesystems that hold the root (see Paths).
        std::vector<std::filesystem::path> folders;
        std::chrono::milliseconds answerDeadline{3000};
    };

    // `signing` gives the identity of each event's file (read through the
    // event's descriptor) and of the instigating process (through
    // /proc/<tid>/exe); it must outlive the source.
    FanotifyAuthSource(const CodeSigning& signing, Options options);
    ~FanotifyAuthSource() override;

    std::expected<void, AuthSourceError> start(const std::vector<AuthKind>& kinds, Handler handler) override;
    void stop() override;

    // --- Reading a waiting opener's request (exposed for tests) -------------
    // A thread's pending system call as /proc/<tid>/syscall shows it: the
    // number and its six arguments; none when the thread is not in one.
    struct SyscallState {
        long number = -1;
        std::array<std::uint64_t, 6> args{};
    };
    static std::optional<SyscallState> parseSyscall(std::string_view text);
    // The Linux open flags of a pending open, openat, creat or openat2 (whose
    // how structure is read from the caller's memory), read-only for the
    // program file a launch opens; none for any other call or when they
    // cannot be read.
    static std::optional<std::uint64_t> openFlagsOf(pid_t tid, const SyscallState& state);
    static std::optional<std::uint64_t> pendingOpenFlags(pid_t tid);
    // Linux open flags in the authorisation values (read, write, append,
    // truncate).
    static std::uint32_t authFlagsOf(std::uint64_t linuxFlags);
    // The flags an open counts with when its own cannot be read: a write.
    static constexpr std::uint32_t kUnknownOpenFlags = authopen::kRead | authopen::kWrite;

private:
    struct Event;
    void readEvents();
    void deliverEvents();
    void deliver(const std::shared_ptr<Event>& event, const Handler& handler);
    bool answer(Event& event, bool allow);
    void allowOverdue(bool everything);
    bool isOwnThread(pid_t tid) const;
    std::expected<void, AuthSourceError> addMarks(std::uint64_t mask);

    const CodeSigning& signing_;
    Options options_;
    int group_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    std::shared_ptr<const Handler> handler_;
    std::thread reader_;
    std::thread deliverer_;

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<Event>> queue_;      // guarded by mutex_: to be decided, in order
    std::vector<std::shared_ptr<Event>> pending_;   // guarded by mutex_: read and not yet answered
};

}  // namespace mirelane
