#include "MirelanePlatform/linux/ProcessEvents.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace mirelane {

namespace {

// Room for the events of a busy machine between two drains (the kernel
// takes several hundred bytes of it for each).
constexpr int kProcessEventRoom = 8 << 20;

int makeProcessEventSocket() {
    const auto make = [] {
        return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    };
    // The kernel sends process events only to sockets of the first network
    // namespace: one is made there by a thread of its own, which ends with
    // its namespace (the caller's stays as it was). That namespace is PID
    // 1's, or where PID 1 may not be looked at, most likely the parent's
    // (a filter run in a namespace of its own by a test); otherwise the
    // caller's own. Whether the events come is checked after.
    int fd = -1;
    std::thread([&] {
        for (const std::string& from : {std::string("/proc/1/ns/net"), "/proc/" + std::to_string(::getppid()) + "/ns/net"}) {
            const files::UniqueFd space(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
            if (!space || ::setns(space.get(), CLONE_NEWNET) != 0) continue;
            fd = make();
            return;
        }
    }).join();
    return fd >= 0 ? fd : make();
}

}  // namespace

ProcessEvents::ProcessEvents() : socket_(makeProcessEventSocket()) {
    if (!socket_) return;
    const int room = kProcessEventRoom;
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) != 0)
        (void)::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return;
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = 0;
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op listen = PROC_CN_MCAST_LISTEN;
    std::memcpy(message->data, &listen, sizeof(listen));
    if (::send(socket_.get(), request, header->nlmsg_len, 0) < 0) return;
    // Whether the events come, and name processes as this PID namespace
    // does: a thread started now must be told.
    std::atomic<pid_t> tid{0};
    std::thread([&] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }).join();
    Changes ignored;
    bool probed = false;
    pid_t probe = tid.load();
    (void)read(ignored, &probe, &probed);
    live_ = probed;
}

ProcessEvents::~ProcessEvents() {
    if (!live_) return;
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    header->nlmsg_type = NLMSG_DONE;
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op ignore = PROC_CN_MCAST_IGNORE;
    std::memcpy(message->data, &ignore, sizeof(ignore));
    (void)::send(socket_.get(), request, header->nlmsg_len, 0);
}

bool ProcessEvents::read(Changes& out, pid_t* probe, bool* probed) {
    alignas(nlmsghdr) static thread_local char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(socket_.get(), buffer, sizeof(buffer), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            // ENOBUFS: the kernel dropped events for want of room; anything
            // else: none can be trusted.
            out.lost = true;
            if (errno == ENOBUFS) continue;
            return false;
        }
        if (n == 0) return true;
        auto left = static_cast<unsigned>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_NOOP) continue;
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
            const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
            if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
            proc_event event;
            std::memcpy(&event, message->data, sizeof(event));
            if (event.what == proc_event::PROC_EVENT_NONE) continue;  // the answer to listening
            // Each processor numbers its messages: a gap is a message the
            // kernel could not make.
            const auto [last, first] = seq_.try_emplace(event.cpu, message->seq);
            if (!first) {
                if (message->seq != last->second + 1) out.lost = true;
                last->second = message->seq;
            }
            switch (event.what) {
                case proc_event::PROC_EVENT_FORK: {
                    const auto& fork = event.event_data.fork;
                    if (probe && fork.child_pid == *probe && fork.child_tgid == ::getpid()) *probed = true;
                    if (fork.child_pid == fork.child_tgid) out.changed.push_back(fork.child_tgid);
                    break;
                }
                case proc_event::PROC_EVENT_EXEC: out.changed.push_back(event.event_data.exec.process_tgid); break;
                case proc_event::PROC_EVENT_UID: out.changed.push_back(event.event_data.id.process_tgid); break;
                default: break;
            }
        }
    }
}

ProcessEvents::Changes ProcessEvents::drain() {
    Changes out;
    if (!live_) {
        out.lost = true;
        return out;
    }
    if (!read(out, nullptr, nullptr)) out.lost = true;
    if (lostForTest_) {
        lostForTest_ = false;
        out.changed.clear();
        out.lost = true;
    }
    if (out.lost) ++lostSoFar_;
    return out;
}

}  // namespace mirelane
