#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/ProcFs.h"

namespace mirelane {

// What the kernel's socket diagnostics (netlink sock_diag) say of one socket,
// found by its two ends: one exact lookup in the kernel's socket tables, at
// the same cost however many sockets the machine holds. Each instance owns a
// netlink socket and is used by one thread at a time.
class SocketDiag {
public:
    SocketDiag();
    // Why the netlink socket could not be opened; none when it is ready.
    const std::optional<std::string>& unavailable() const { return unavailable_; }

    struct Found {
        std::uint64_t inode = 0;  // as /proc/<pid>/fd shows it: "socket:[inode]"
        uid_t uid = 0;            // the socket's owner (who created it)
        std::uint64_t cookie = 0;  // the kernel's lasting name of the socket (never reused)
        // Of sharingPort's: whether a lookup by the ends asked about may
        // answer it (or another of those it lists).
        bool answersEnds = true;
    };
    // The socket of this machine whose local end is `local` and whose
    // remote end is `remote` (a TCP socket connected between them; a UDP
    // socket bound to the local end, connected to the remote one or to
    // none). An IPv4 pair also finds a dual-stack IPv6 socket. None when no
    // socket has those ends.
    // With `closed`, also a TCP socket no descriptor holds any more (its
    // holder closed it with bytes still to send), whose inode is 0.
    std::optional<Found> find(procfs::Transport transport, const procfs::SocketEnd& local,
                              const procfs::SocketEnd& remote, bool closed = false);
    // Every UDP socket that a datagram from `local` to `remote` may have
    // left from, whichever one find answers: those bound to `local`'s port
    // at its address or at any (IPv4 ends: dual-stack IPv6 ones too),
    // unconnected or connected to `remote`. Sockets share a port with
    // SO_REUSEPORT or SO_REUSEADDR. With `listening`, every TCP socket
    // listening on that port there, one of which accepted a connection
    // from `remote`. One dump of the sockets on that port (the kernel
    // filters them by port); at most kMaxSharing, and `cutShort` (if given)
    // says whether more were left out.
    // With `everyOnPort` (datagrams only), also the port's other sockets
    // that can send from `local` all the same, with answersEnds false: one
    // bound to another address of the machine names the source of each
    // datagram (IP_PKTINFO), a connected one sends to any peer by address.
    // Only IPv6 sockets bound to an IPv6 address are left out of an IPv4
    // datagram's (they cannot send IPv4).
    std::vector<Found> sharingPort(procfs::Transport transport, const procfs::SocketEnd& local,
                                   const procfs::SocketEnd& remote, bool listening = false,
                                   bool* cutShort = nullptr, bool everyOnPort = false);
    static constexpr std::size_t kMaxSharing = 256;
    // Ends that socket as if the network had aborted it (the app's next call
    // on it fails with ECONNABORTED; a TCP peer gets a reset). Needs
    // CAP_NET_ADMIN; whether a socket was ended.
    bool destroy(procfs::Transport transport, const procfs::SocketEnd& local, const procfs::SocketEnd& remote);

private:
    int request(std::uint16_t type, std::uint8_t family, procfs::Transport transport, const procfs::SocketEnd& local,
                const procfs::SocketEnd& remote, Found* found, std::uint32_t interface = 0);

    files::UniqueFd socket_;
    std::uint32_t sequence_ = 0;
    std::optional<std::string> unavailable_;
};

// Marks of the kernel's connection tracking, set through ctnetlink: what lets
// an iptables rule (-m connmark) treat every later packet of a connection as
// one decision. Needs CAP_NET_ADMIN. Used by one thread at a time.
class ConntrackMarks {
public:
    ConntrackMarks();
    const std::optional<std::string>& unavailable() const { return unavailable_; }
    // Sets the bits `mask` of the mark of the connection that `local` opened
    // to `remote` to `value`; whether the kernel changed one.
    bool set(procfs::Transport transport, const procfs::SocketEnd& local, const procfs::SocketEnd& remote,
             std::uint32_t value, std::uint32_t mask);
    // The mark of the kernel's entry of that connection (0 for none); none
    // when the kernel has no entry for it in its table.
    std::optional<std::uint32_t> markOf(procfs::Transport transport, const procfs::SocketEnd& local,
                                        const procfs::SocketEnd& remote);
    // Removes the kernel's entry of that connection (its next packet opens
    // a new one); whether there was one.
    bool remove(procfs::Transport transport, const procfs::SocketEnd& local, const procfs::SocketEnd& remote);

private:
    files::UniqueFd socket_;
    std::uint32_t sequence_ = 0;
    std::optional<std::string> unavailable_;
};

}  // namespace mirelane
