#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirelane::procfs {

// What /proc tells of processes, read with bounds-checked
// parsing. Every answer may be stale by the time it is used: callers that act
// on a process check its start time again.

// The start time of a process (clock ticks after boot, field 22 of
// /proc/<pid>/stat); none when the process is gone.
std::optional<std::uint64_t> processStartTime(pid_t pid, const std::filesystem::path& proc = "/proc");
// The start time within the text of a /proc/<pid>/stat file.
std::optional<std::uint64_t> startTimeOfStat(std::string_view stat);

// The parent of a process (field 4 of /proc/<pid>/stat); none when the
// process is gone.
std::optional<pid_t> parentProcess(pid_t pid, const std::filesystem::path& proc = "/proc");
// The parent within the text of a /proc/<pid>/stat file.
std::optional<pid_t> parentOfStat(std::string_view stat);

// The program a process runs: the device and inode of its /proc/<pid>/exe.
struct ExecutableId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const ExecutableId&) const = default;
};
// None when the process is gone (or its program cannot be looked at).
std::optional<ExecutableId> executableOf(pid_t pid, const std::filesystem::path& proc = "/proc");

// Whether two tasks share one descriptor table (kcmp); none when the kernel
// cannot tell (a task gone, one that has let its table go, no kcmp).
std::optional<bool> sameTable(pid_t a, pid_t b);

// The audit token of a Linux process: its pid and start time, so a recycled
// pid gets another token, then the program it ran when the token was made
// (little-endian inode, then device; zeros when not known), so a process that
// has executed another program since gets another token too, then zeros.
struct ProcessToken {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
    ExecutableId program;
    bool operator==(const ProcessToken&) const = default;

    std::array<std::uint8_t, 32> bytes() const;
    // None unless 32 bytes of the form above (a positive pid, zero padding).
    static std::optional<ProcessToken> fromBytes(std::span<const std::uint8_t> bytes);
};

// A socket's end: the address in network byte order (4 bytes for IPv4, 16
// for IPv6) and the port.
struct SocketEnd {
    std::array<std::uint8_t, 16> address{};
    std::size_t addressLength = 4;
    std::uint16_t port = 0;
    bool operator==(const SocketEnd&) const = default;
};

enum class Transport { tcp, udp };

}  // namespace mirelane::procfs
