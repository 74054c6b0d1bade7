#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MirelanePlatform/base/Files.h"

namespace mirelane {

// Which process connected a socket, as the kernel saw it at the moment of the
// connect: a tiny BPF program on the cgroup's connect hooks (TCP and UDP
// connect, IPv4 and IPv6, and each datagram sent to an address on a socket
// that is not connected) writes the socket's cookie with the calling task's
// process, user and the time, into a map read here. Nothing is guessed from
// who holds the socket later, and no descriptor table is read.
//
// The programs only record: they let every connect and send go on. They
// are held by BPF links owned by this object, so they go with it, also when
// the process dies. The map keeps the latest 16,384 sockets' records (a
// socket is looked up when its first packet comes, at once).
class SocketConnects {
public:
    // Whether the first bytes' senders are recorded where the kernel takes
    // that program, or left out as where it does not.
    enum class FirstWriters { recorded, leftOut };
    // Attached to the cgroup v2 folder `cgroup` and every cgroup below it.
    explicit SocketConnects(const std::filesystem::path& cgroup, FirstWriters firstWriters = FirstWriters::recorded);
    ~SocketConnects();
    SocketConnects(const SocketConnects&) = delete;
    SocketConnects& operator=(const SocketConnects&) = delete;

    // Why the hooks are not in place (the kernel refused a program or an
    // attachment, no cgroup v2); none when they are.
    const std::optional<std::string>& unavailable() const { return unavailable_; }

    struct Connector {
        pid_t pid = 0;  // the process (thread group) that connected or sent
        uid_t uid = 0;
        // When, in nanoseconds since boot (suspend included), as a process's
        // start time counts.
        std::uint64_t bootNanoseconds = 0;
    };
    // The last connect (or addressed send) of the socket of `cookie` (sock_diag's
    // idiag_cookie); none when none was seen since the hooks were put in place.
    std::optional<Connector> connectorOf(std::uint64_t cookie) const;

    // The processes that made ICMP datagram sockets (ping's) since the last
    // call, the oldest first: a third program on the cgroup's socket
    // creation hook records each one's maker. An echo request's socket is
    // looked for in them first. At most kMakers are kept between two
    // calls (the oldest go first).
    std::vector<Connector> takePingSocketMakers();
    // Why the makers of ping sockets are not recorded (the kernel refused
    // that program); none when they are.
    const std::optional<std::string>& pingMakersUnavailable() const { return pingUnavailable_; }

    // The process that closed the socket of `cookie` (its last descriptor
    // let go, or its holder's exit), as a fourth program on the cgroup's
    // socket release hook records it: a TCP socket closed with bytes still
    // to send sends them with no holder, and whoever closed it is the last
    // that could have written them. None when not seen closed.
    std::optional<Connector> closerOf(std::uint64_t cookie) const;
    // The task that sent the first bytes of the TCP connection a peer
    // opened of `cookie`, as a fifth program, on the cgroup's socket
    // operations hook, records it as the first packet with bytes is built
    // (from the writer's own call as a rule; one the kernel sends later,
    // from an interrupt, is whichever task ran then, often none). None
    // when not seen.
    std::optional<Connector> firstWriterOf(std::uint64_t cookie) const;
    // Why closes and first writers are not recorded; none when they are.
    // closerOf() tells nothing then.
    const std::optional<std::string>& closersUnavailable() const { return closersUnavailable_; }
    // Whether the kernel saw the socket of `cookie` let go (its last
    // reference, whoever held it: one in flight inside a message is not):
    // told wherever the release hook is in place, with the first writers
    // or without them.
    bool releasedSeen(std::uint64_t cookie) const;
    // Why releases are not recorded; none when they are.
    const std::optional<std::string>& releasesUnavailable() const { return releasesUnavailable_; }

    // Why `path` cannot be given the hooks: none when it is a folder of a
    // cgroup v2 hierarchy.
    static std::optional<std::string> notACgroup(const std::filesystem::path& path);

    // The root of the machine's cgroup v2 hierarchy (where the hooks see
    // every process): where this mount namespace mounts it, else through
    // the root of the machine's first process; none without one.
    static std::optional<std::filesystem::path> cgroupRoot();

    static constexpr std::uint32_t kRecords = 16384;
    static constexpr std::uint32_t kMakers = 4096;

private:
    void attachPingMakers(int folder, const std::filesystem::path& cgroup);
    void attachClosers(int folder, const std::filesystem::path& cgroup, FirstWriters firstWriters);
    std::optional<Connector> releaserOf(std::uint64_t cookie) const;

    files::UniqueFd map_, makers_, closers_, writers_;
    std::optional<std::string> pingUnavailable_, closersUnavailable_, releasesUnavailable_;
    std::vector<files::UniqueFd> programs_, links_;
    std::optional<std::string> unavailable_;
};

}  // namespace mirelane
