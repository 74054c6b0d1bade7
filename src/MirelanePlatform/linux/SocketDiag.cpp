#include "MirelanePlatform/linux/SocketDiag.h"

#include <net/if.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libmnl/libmnl.h>
}

#include "MirelanePlatform/base/SysError.h"

namespace mirelane {

namespace {

// A reply that does not come within this is taken as none: the kernel
// answers these requests at once.
constexpr int kReplyMilliseconds = 1000;

files::UniqueFd netlinkSocket(int protocol, std::optional<std::string>& unavailable) {
    files::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
    if (!fd) {
        unavailable = SysError::fromErrno("open a netlink socket").message();
        return fd;
    }
    timeval limit{kReplyMilliseconds / 1000, (kReplyMilliseconds % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        unavailable = SysError::fromErrno("bind a netlink socket").message();
        fd.reset();
    }
    return fd;
}

procfs::SocketEnd mapped(const procfs::SocketEnd& v4) {
    procfs::SocketEnd out;
    out.addressLength = 16;
    out.port = v4.port;
    out.address[10] = 0xFF;
    out.address[11] = 0xFF;
    std::memcpy(out.address.data() + 12, v4.address.data(), 4);
    return out;
}

std::uint8_t protocolNumber(procfs::Transport transport) {
    return transport == procfs::Transport::tcp ? IPPROTO_TCP : IPPROTO_UDP;
}

// Sends one request and reads the replies to it: the first message of `type`
// goes to `onReply`; the result is 0, or the error the kernel answered
// (positive errno), or ETIMEDOUT.
template <class OnReply>
int exchange(int fd, nlmsghdr* request, std::uint16_t type, OnReply onReply) {
    if (::send(fd, request, request->nlmsg_len, 0) < 0) return errno;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        int remaining = static_cast<int>(n);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); mnl_nlmsg_ok(message, remaining);
             message = mnl_nlmsg_next(message, &remaining)) {
            // Replies to an earlier request that timed out are skipped.
            if (message->nlmsg_seq != request->nlmsg_seq) continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
                return -error->error;
            }
            if (message->nlmsg_type == type) {
                onReply(message);
                return 0;
            }
        }
    }
}

}  // namespace

// --- SocketDiag -------------------------------------------------------------------

SocketDiag::SocketDiag() : socket_(netlinkSocket(NETLINK_SOCK_DIAG, unavailable_)) {}

int SocketDiag::request(std::uint16_t type, std::uint8_t family, procfs::Transport transport,
                        const procfs::SocketEnd& local, const procfs::SocketEnd& remote, Found* found,
                        std::uint32_t interface) {
    alignas(nlmsghdr) char buffer[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(inet_diag_req_v2))] = {};
    nlmsghdr* message = mnl_nlmsg_put_header(buffer);
    message->nlmsg_type = type;
    message->nlmsg_flags = NLM_F_REQUEST | (type == SOCK_DESTROY ? NLM_F_ACK : 0);
    message->nlmsg_seq = ++sequence_;
    auto* request = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(message, sizeof(inet_diag_req_v2)));
    request->sdiag_family = family;
    request->sdiag_protocol = protocolNumber(transport);
    request->idiag_states = ~0u;
    // TCP is looked up from the socket's side; UDP as a packet arriving at
    // it would be, from the remote end to the local one.
    const bool fromRemote = transport == procfs::Transport::udp;
    const procfs::SocketEnd& source = fromRemote ? remote : local;
    const procfs::SocketEnd& destination = fromRemote ? local : remote;
    request->id.idiag_sport = htons(source.port);
    request->id.idiag_dport = htons(destination.port);
    std::memcpy(request->id.idiag_src, source.address.data(), source.addressLength);
    std::memcpy(request->id.idiag_dst, destination.address.data(), destination.addressLength);
    request->id.idiag_if = interface;
    request->id.idiag_cookie[0] = request->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return exchange(socket_.get(), message, SOCK_DIAG_BY_FAMILY, [found](const nlmsghdr* reply) {
        if (!found || mnl_nlmsg_get_payload_len(reply) < sizeof(inet_diag_msg)) return;
        const auto* diag = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(reply));
        found->inode = diag->idiag_inode;
        found->uid = diag->idiag_uid;
        found->cookie = static_cast<std::uint64_t>(diag->id.idiag_cookie[1]) << 32 | diag->id.idiag_cookie[0];
    });
}

std::optional<SocketDiag::Found> SocketDiag::find(procfs::Transport transport, const procfs::SocketEnd& local,
                                                  const procfs::SocketEnd& remote, bool closed) {
    if (!socket_) return std::nullopt;
    if (closed) {
        // Any socket of those ends, held or not: an exact lookup answers
        // one socket, and its cookie names it. Found held, it is answered
        // as found: a second lookup could find it closed in between (a
        // server that answers and closes at once), and then nothing.
        for (const bool v4 : {local.addressLength == 4, false}) {
            Found any;
            if (v4 ? request(SOCK_DIAG_BY_FAMILY, AF_INET, transport, local, remote, &any) == 0
                   : request(SOCK_DIAG_BY_FAMILY, AF_INET6, transport,
                             local.addressLength == 4 ? mapped(local) : local,
                             local.addressLength == 4 ? mapped(remote) : remote, &any) == 0) {
                if (any.inode || any.cookie) return any;
            }
        }
    }
    Found found;
    if (local.addressLength == 4) {
        if (request(SOCK_DIAG_BY_FAMILY, AF_INET, transport, local, remote, &found) == 0 && found.inode)
            return found;
        // A dual-stack IPv6 socket talking IPv4.
        if (request(SOCK_DIAG_BY_FAMILY, AF_INET6, transport, mapped(local), mapped(remote), &found) == 0 &&
            found.inode)
            return found;
        if (struct if_nameindex* interfaces = ::if_nameindex()) {
            for (const auto* each = interfaces; each->if_index != 0 && !found.inode; ++each)
                if (request(SOCK_DIAG_BY_FAMILY, AF_INET, transport, local, remote, &found, each->if_index) != 0)
                    found = {};
            ::if_freenameindex(interfaces);
            if (found.inode) return found;
        }
        return std::nullopt;
    }
    if (request(SOCK_DIAG_BY_FAMILY, AF_INET6, transport, local, remote, &found) == 0 && found.inode) return found;
    // A socket tied to an interface (a link-local address's scope, or
    // SO_BINDTODEVICE) is found only by that interface's index.
    if (struct if_nameindex* interfaces = ::if_nameindex()) {
        for (const auto* each = interfaces; each->if_index != 0 && !found.inode; ++each)
            if (request(SOCK_DIAG_BY_FAMILY, AF_INET6, transport, local, remote, &found, each->if_index) != 0)
                found = {};
        ::if_freenameindex(interfaces);
        if (found.inode) return found;
    }
    return std::nullopt;
}

std::vector<SocketDiag::Found> SocketDiag::sharingPort(procfs::Transport transport, const procfs::SocketEnd& local,
                                                       const procfs::SocketEnd& remote, bool listening,
                                                       bool* cutShort, bool everyOnPort) {
    std::vector<Found> out;
    if (cutShort) *cutShort = false;
    if (!socket_ || (transport == procfs::Transport::udp) == listening) return out;
    constexpr unsigned kListen = 10;  // TCP_LISTEN
    const bool v4 = local.addressLength == 4;
    const procfs::SocketEnd local6 = v4 ? mapped(local) : local, remote6 = v4 ? mapped(remote) : remote;
    for (const std::uint8_t family : {static_cast<std::uint8_t>(AF_INET), static_cast<std::uint8_t>(AF_INET6)}) {
        if (family == AF_INET && !v4) continue;
        const procfs::SocketEnd& mine = family == AF_INET ? local : local6;
        const procfs::SocketEnd& peer = family == AF_INET ? remote : remote6;
        const std::size_t length = family == AF_INET ? 4 : 16;
        // The dump's filter: the socket's local port equals ours.
        struct {
            inet_diag_bc_op test;
            inet_diag_bc_op port;
        } filter{{INET_DIAG_BC_S_EQ, sizeof(filter), sizeof(filter) + 4}, {0, 0, local.port}};
        alignas(nlmsghdr) char buffer[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(inet_diag_req_v2)) + MNL_ATTR_HDRLEN +
                                     MNL_ALIGN(sizeof(filter))] = {};
        nlmsghdr* message = mnl_nlmsg_put_header(buffer);
        message->nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message->nlmsg_seq = ++sequence_;
        auto* request = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(message, sizeof(inet_diag_req_v2)));
        request->sdiag_family = family;
        request->sdiag_protocol = protocolNumber(transport);
        request->idiag_states = listening ? 1u << kListen : ~0u;
        mnl_attr_put(message, INET_DIAG_REQ_BYTECODE, sizeof(filter), &filter);
        if (::send(socket_.get(), message, message->nlmsg_len, 0) < 0) continue;
        alignas(nlmsghdr) char replies[16384];
        for (bool done = false; !done;) {
            const ssize_t n = ::recv(socket_.get(), replies, sizeof(replies), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            int remaining = static_cast<int>(n);
            for (auto* reply = reinterpret_cast<nlmsghdr*>(replies); mnl_nlmsg_ok(reply, remaining);
                 reply = mnl_nlmsg_next(reply, &remaining)) {
                if (reply->nlmsg_seq != message->nlmsg_seq) continue;
                if (reply->nlmsg_type == NLMSG_DONE || reply->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || mnl_nlmsg_get_payload_len(reply) < sizeof(inet_diag_msg))
                    continue;
                const auto* diag = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(reply));
                if (ntohs(diag->id.idiag_sport) != local.port) continue;
                const auto* at = reinterpret_cast<const std::uint8_t*>(diag->id.idiag_src);
                const auto* to = reinterpret_cast<const std::uint8_t*>(diag->id.idiag_dst);
                const auto zero = [&](const std::uint8_t* a) {
                    return std::all_of(a, a + length, [](std::uint8_t b) { return b == 0; });
                };
                // An IPv6 socket's IPv4-mapped address (::ffff:a.b.c.d).
                const auto v4Mapped = [&](const std::uint8_t* a) {
                    return family == AF_INET6 && std::all_of(a, a + 10, [](std::uint8_t b) { return b == 0; }) &&
                           a[10] == 0xFF && a[11] == 0xFF;
                };
                // Any address: an IPv6 socket bound to ::ffff:0.0.0.0 is
                // bound to IPv4's any.
                const auto any = [&](const std::uint8_t* a) {
                    return zero(a) || (v4 && v4Mapped(a) && std::all_of(a + 12, a + 16, [](std::uint8_t b) {
                                           return b == 0;
                                       }));
                };
                const bool here = any(at) || std::memcmp(at, mine.address.data(), length) == 0;
                const bool toPeer = listening || (zero(to) && diag->id.idiag_dport == 0) ||
                                    (std::memcmp(to, peer.address.data(), length) == 0 &&
                                     ntohs(diag->id.idiag_dport) == peer.port);
                const bool answers = here && toPeer;
                // Only a socket that speaks its family can have sent it: for
                // an IPv4 datagram an IPv6 one at any or at an IPv4-mapped
                // address (one bound to an IPv6 address cannot send IPv4);
                // for an IPv6 datagram any IPv6 one, at an IPv4-mapped
                // address too, which sends IPv6 from the source it names.
                const bool speaks = !v4 || family == AF_INET || zero(at) || v4Mapped(at);
                if (diag->idiag_inode == 0 || !(answers || (everyOnPort && !listening && speaks))) continue;
                if (out.size() >= kMaxSharing) {
                    if (cutShort) *cutShort = true;
                    continue;
                }
                out.push_back(Found{diag->idiag_inode, diag->idiag_uid,
                                    static_cast<std::uint64_t>(diag->id.idiag_cookie[1]) << 32 |
                                        diag->id.idiag_cookie[0],
                                    answers});
            }
        }
    }
    return out;
}

bool SocketDiag::destroy(procfs::Transport transport, const procfs::SocketEnd& local,
                         const procfs::SocketEnd& remote) {
    if (!socket_) return false;
    if (local.addressLength == 4) {
        return request(SOCK_DESTROY, AF_INET, transport, local, remote, nullptr) == 0 ||
               request(SOCK_DESTROY, AF_INET6, transport, mapped(local), mapped(remote), nullptr) == 0;
    }
    return request(SOCK_DESTROY, AF_INET6, transport, local, remote, nullptr) == 0;
}

// --- ConntrackMarks ----------------------------------------------------------------

ConntrackMarks::ConntrackMarks() : socket_(netlinkSocket(NETLINK_NETFILTER, unavailable_)) {}

namespace {

// A conntrack request naming the connection `local` opened to `remote`.
nlmsghdr* conntrackRequest(char* buffer, std::uint16_t type, std::uint32_t sequence, procfs::Transport transport,
                           const procfs::SocketEnd& local, const procfs::SocketEnd& remote) {
    nlmsghdr* message = mnl_nlmsg_put_header(buffer);
    message->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | type);
    // An update or removal of a connection the kernel tracks; none is created.
    message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    message->nlmsg_seq = sequence;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
    const bool v4 = local.addressLength == 4;
    header->nfgen_family = v4 ? AF_INET : AF_INET6;
    header->version = NFNETLINK_V0;
    header->res_id = 0;
    nlattr* tuple = mnl_attr_nest_start(message, CTA_TUPLE_ORIG);
    nlattr* ip = mnl_attr_nest_start(message, CTA_TUPLE_IP);
    mnl_attr_put(message, v4 ? CTA_IP_V4_SRC : CTA_IP_V6_SRC, local.addressLength, local.address.data());
    mnl_attr_put(message, v4 ? CTA_IP_V4_DST : CTA_IP_V6_DST, remote.addressLength, remote.address.data());
    mnl_attr_nest_end(message, ip);
    nlattr* proto = mnl_attr_nest_start(message, CTA_TUPLE_PROTO);
    mnl_attr_put_u8(message, CTA_PROTO_NUM, protocolNumber(transport));
    mnl_attr_put_u16(message, CTA_PROTO_SRC_PORT, htons(local.port));
    mnl_attr_put_u16(message, CTA_PROTO_DST_PORT, htons(remote.port));
    mnl_attr_nest_end(message, proto);
    mnl_attr_nest_end(message, tuple);
    return message;
}

}  // namespace

bool ConntrackMarks::set(procfs::Transport transport, const procfs::SocketEnd& local,
                         const procfs::SocketEnd& remote, std::uint32_t value, std::uint32_t mask) {
    if (!socket_) return false;
    alignas(nlmsghdr) char buffer[512] = {};
    nlmsghdr* message = conntrackRequest(buffer, IPCTNL_MSG_CT_NEW, ++sequence_, transport, local, remote);
    mnl_attr_put_u32(message, CTA_MARK, htonl(value));
    mnl_attr_put_u32(message, CTA_MARK_MASK, htonl(mask));
    return exchange(socket_.get(), message, NLMSG_ERROR, [](const nlmsghdr*) {}) == 0;
}

std::optional<std::uint32_t> ConntrackMarks::markOf(procfs::Transport transport, const procfs::SocketEnd& local,
                                                    const procfs::SocketEnd& remote) {
    if (!socket_) return std::nullopt;
    alignas(nlmsghdr) char buffer[512] = {};
    nlmsghdr* message = conntrackRequest(buffer, IPCTNL_MSG_CT_GET, ++sequence_, transport, local, remote);
    message->nlmsg_flags = NLM_F_REQUEST;
    std::optional<std::uint32_t> mark;
    const int error = exchange(socket_.get(), message, (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW,
                               [&](const nlmsghdr* reply) {
                                   mark = 0;
                                   mnl_attr_parse(
                                       reply, sizeof(nfgenmsg),
                                       [](const nlattr* attribute, void* data) {
                                           if (mnl_attr_get_type(attribute) == CTA_MARK &&
                                               mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0)
                                               *static_cast<std::optional<std::uint32_t>*>(data) =
                                                   ntohl(mnl_attr_get_u32(attribute));
                                           return MNL_CB_OK;
                                       },
                                       &mark);
                               });
    return error == 0 ? mark : std::nullopt;
}

bool ConntrackMarks::remove(procfs::Transport transport, const procfs::SocketEnd& local,
                            const procfs::SocketEnd& remote) {
    if (!socket_) return false;
    alignas(nlmsghdr) char buffer[512] = {};
    nlmsghdr* message = conntrackRequest(buffer, IPCTNL_MSG_CT_DELETE, ++sequence_, transport, local, remote);
    return exchange(socket_.get(), message, NLMSG_ERROR, [](const nlmsghdr*) {}) == 0;
}

}  // namespace mirelane
