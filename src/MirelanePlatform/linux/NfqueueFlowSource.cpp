#include "MirelanePlatform/linux/NfqueueFlowSource.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include "MirelanePlatform/base/SysError.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/linux/SocketDiag.h"
#include "MirelanePlatform/linux/SocketOwners.h"
#include "MirelanePlatform/linux/NfqueueShared.h"

namespace mirelane {

namespace {

using nfqueue::logger;

// Packet ids the kernel gave out while their messages were lost (a full
// socket buffer): at most this many are dropped at once.
constexpr std::uint32_t kMaxLostIds = 1 << 16;
// The socket buffer for queued packets: room for bursts.
constexpr int kReceiveBufferBytes = 8 << 20;

}  // namespace

namespace nfqueue {

const SystemLogger& logger() {
    static const SystemLogger* l = new SystemLogger("local.mirelane.platform", "nfqueue");
    return *l;
}

}  // namespace nfqueue

NfqueueFlowSource::NfqueueFlowSource(ProcessRunner& runner, Options options)
    : NfqueueFlowSource(runner, std::move(options), Tools{}, Clock::system()) {}

NfqueueFlowSource::NfqueueFlowSource(ProcessRunner& runner, Options options, Tools tools, const Clock& clock)
    : runner_(runner), options_(std::move(options)), tools_(std::move(tools)), clock_(clock) {}

NfqueueFlowSource::~NfqueueFlowSource() { stopDelivering(); }

// --- The process behind a packet -------------------------------------------------

struct NfqueueFlowSource::Lookups {
    explicit Lookups(const std::filesystem::path& proc) : owners(proc), proc(proc) {}
    SocketDiag diag;
    SocketOwners owners;
    ConntrackMarks marks;

    Connections::Owner ownerOf(const Packet& packet) {
        const auto found = diag.find(packet.transport, packet.source, packet.destination);
        if (!found) return {};
        const auto owner = owners.ownerOf(found->inode, found->uid);
        if (!owner) return {std::nullopt, found->uid};
        return {owner->bytes(), found->uid};
    }

    // Whether the token's process still runs the program it ran when the
    // token was made (and is still the process it was).
    bool stillRuns(const std::array<std::uint8_t, 32>& bytes) const {
        const auto token = procfs::ProcessToken::fromBytes(bytes);
        if (!token) return true;  // no process was known: nothing to compare
        if (procfs::executableOf(token->pid, proc) != token->program) return false;
        // Still the same process: a pidfd held on it says so at once (its
        // start time costs a read of its stat, tens of microseconds for a
        // process with threads at work).
        return owners.stillRuns(token->pid, token->startTime) ||
               procfs::processStartTime(token->pid, proc) == token->startTime;
    }
    std::filesystem::path proc;
};

// --- The queue -------------------------------------------------------------------------

struct NfqueueFlowSource::Queue {
    mnl_socket* socket = nullptr;
    unsigned portid = 0;
    std::vector<char> verdicts;  // verdict messages waiting to be sent, back to back

    ~Queue() {
        if (socket) mnl_socket_close(socket);
    }

    // Sends one configuration message and waits for its acknowledgement.
    std::expected<void, std::string> configure(nlmsghdr* message, const std::string& what) {
        message->nlmsg_flags |= NLM_F_ACK;
        if (mnl_socket_sendto(socket, message, message->nlmsg_len) < 0)
            return std::unexpected(SysError::fromErrno(what).message());
        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            const ssize_t n = mnl_socket_recvfrom(socket, buffer, sizeof(buffer));
            if (n < 0) return std::unexpected(SysError::fromErrno(what).message());
            int remaining = static_cast<int>(n);
            for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); mnl_nlmsg_ok(reply, remaining);
                 reply = mnl_nlmsg_next(reply, &remaining)) {
                if (reply->nlmsg_type != NLMSG_ERROR || reply->nlmsg_seq != message->nlmsg_seq) continue;
                const int error = -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(reply))->error;
                if (error == 0) return {};
                errno = error;
                return std::unexpected(SysError::fromErrno(what).message());
            }
        }
    }
};

std::expected<void, std::string> NfqueueFlowSource::startDelivering(FlowProvider& provider,
                                                                    std::function<void()> ended) {
    if (queue_) return std::unexpected("flows are already being delivered");
    if (sodium_init() < 0) return std::unexpected("libsodium could not start");
    auto queue = std::make_unique<Queue>();
    queue->socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!queue->socket) return std::unexpected(SysError::fromErrno("open the netfilter queue").message());
    if (mnl_socket_bind(queue->socket, 0, MNL_SOCKET_AUTOPID) < 0)
        return std::unexpected(SysError::fromErrno("bind the netfilter queue's socket").message());
    queue->portid = mnl_socket_get_portid(queue->socket);
    const int fd = mnl_socket_get_fd(queue->socket);
    int size = kReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));

    alignas(nlmsghdr) char buffer[8192];
    const std::string number = std::to_string(options_.queueNumber);
    nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, options_.queueNumber);
    nfq_nlmsg_cfg_put_cmd(message, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    message->nlmsg_seq = 1;
    if (auto done = queue->configure(message, "bind netfilter queue " + number); !done)
        return std::unexpected(done.error());
    message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, options_.queueNumber);
    nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, 0xFFFF);
    nfq_nlmsg_cfg_put_qmaxlen(message, options_.queueMaxLength);
    // A full queue drops what does not fit (fail-open would let it pass
    // unseen); --queue-bypass still lets traffic through when no filter runs.
    mnl_attr_put_u32(message, NFQA_CFG_FLAGS, htonl(0));
    mnl_attr_put_u32(message, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN));
    message->nlmsg_seq = 2;
    if (auto done = queue->configure(message, "configure netfilter queue " + number); !done)
        return std::unexpected(done.error());
    lookups_ = std::make_unique<Lookups>(options_.proc);

    files::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return std::unexpected(SysError::fromErrno("eventfd").message());
    if (lookups_->diag.unavailable())
        logger().error("socket diagnostics unavailable: " + *lookups_->diag.unavailable());
    Lookups* lookups = lookups_.get();
    connections_ = std::make_unique<Connections>(
        provider, [lookups](const Packet& packet) { return lookups->ownerOf(packet); }, clock_,
        Connections::Limits{.shownPackets = options_.firstPackets,
                            .maxConnections = options_.maxConnections,
                            .idle = options_.idleConnection,
                            .holdLimit = options_.holdLimit,
                            .maxHeldBytes = options_.maxHeldBytes,
                            .maxHeldDatagrams = options_.maxHeldDatagrams,
                            .maxHeldPerUser = options_.maxHeldPerUser},
        [lookups](const std::array<std::uint8_t, 32>& token) { return lookups->stillRuns(token); },
        [lookups, decided = options_.allowMark | options_.refuseMark](const Connections::Ends& ends, bool withDecision) {
            const auto mark = lookups->marks.markOf(ends.transport, ends.source, ends.destination);
            return mark && (!withDecision || (*mark & decided) != 0);
        },
        options_.datagramKind);
    queue_ = std::move(queue);
    {
        std::lock_guard lock(endsMutex_);
        wake_ = std::move(wake);
    }
    ended_ = std::move(ended);
    stopping_ = false;
    lastPacketId_ = 0;
    reader_ = std::thread([this] { readLoop(); });
    logger().info("reading netfilter queue " + number);
    return {};
}

void NfqueueFlowSource::endFlow(std::string_view flowId) {
    std::lock_guard lock(endsMutex_);
    if (!wake_) return;  // not delivering: nothing to end
    endsAsked_.emplace_back(flowId);
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
}

void NfqueueFlowSource::endRequested(std::vector<PacketVerdict>& out) {
    std::vector<std::string> asked;
    {
        std::lock_guard lock(endsMutex_);
        asked.swap(endsAsked_);
    }
    for (const auto& flowId : asked) {
        const auto ends = connections_->end(flowId, out);
        if (!ends) continue;
        refuseInKernel(*ends, "ended flow " + flowId);
    }
}

void NfqueueFlowSource::refuseInKernel(const Connections::Ends& ends, const std::string& what) {
    // Its later packets are rejected, and a TCP app learns of the end at
    // once rather than when it next sends.
    const bool marked = lookups_->marks.set(ends.transport, ends.source, ends.destination, options_.refuseMark,
                                            options_.allowMark | options_.refuseMark);
    const bool destroyed =
        ends.transport == procfs::Transport::tcp && lookups_->diag.destroy(ends.transport, ends.source, ends.destination);
    logger().info(what + " to " + addressText(ends.destination) + " port " + std::to_string(ends.destination.port) +
                  (marked ? "" : " (no conntrack entry)") + (destroyed ? ", socket closed" : ""));
}

void NfqueueFlowSource::sendVerdicts(std::vector<PacketVerdict>& verdicts) {
    if (verdicts.empty()) return;
    auto& batch = queue_->verdicts;
    const auto flush = [&] {
        if (!batch.empty() && mnl_socket_sendto(queue_->socket, batch.data(), batch.size()) < 0)
            logger().error(SysError::fromErrno("send verdicts").message());
        batch.clear();
    };
    constexpr std::size_t kRoom = 128;  // one verdict message with its conntrack mark fits
    constexpr std::size_t kBatchBytes = 32 * 1024;
    for (const auto& [id, verdict] : verdicts) {
        if (batch.size() + kRoom > kBatchBytes) flush();
        const std::size_t at = batch.size();
        batch.resize(at + kRoom);
        nlmsghdr* message = nfq_nlmsg_put(batch.data() + at, NFQNL_MSG_VERDICT, options_.queueNumber);
        int nfVerdict = NF_ACCEPT;
        std::optional<std::uint32_t> mark;
        switch (verdict) {
            case Verdict::accept: break;
            case Verdict::acceptDecided:
                // Seen again from the chain's start, the mark passes to the
                // connection, whose later packets then skip the queue.
                nfVerdict = NF_REPEAT;
                mark = options_.allowMark;
                break;
            case Verdict::drop: nfVerdict = NF_DROP; break;
            case Verdict::refuse:
                // The same, and the connection's mark has it rejected.
                nfVerdict = NF_REPEAT;
                mark = options_.refuseMark;
                break;
        }
        nfq_nlmsg_verdict_put(message, static_cast<int>(id), nfVerdict);
        // The packet's own mark keeps its other bits; the one the chain gave
        // the last packet it queues was for the filter only.
        std::uint32_t original = 0;
        if (const auto it = packetMarks_.find(id); it != packetMarks_.end()) {
            original = it->second;
            packetMarks_.erase(it);
        }
        if ((original & options_.lastShownMark) != 0 && !mark) mark = 0u;
        if (mark) nfq_nlmsg_verdict_put_mark(message, (original & ~options_.lastShownMark) | *mark);
        batch.resize(at + MNL_ALIGN(message->nlmsg_len));
    }
    flush();
    verdicts.clear();
}

void NfqueueFlowSource::readLoop() {
    std::vector<char> buffer(256 * 1024);
    std::vector<PacketVerdict> verdicts;
    const int fd = mnl_socket_get_fd(queue_->socket);
    int wakeFd = -1;
    {
        std::lock_guard lock(endsMutex_);
        wakeFd = wake_.get();
    }
    bool overran = false;
    const bool feedsWatchdog = options_.alive && options_.aliveEvery.count() > 0;
    auto nextAlive = clock_.monotonicNow();
    while (!stopping_) {
        int timeout = -1;
        if (const auto due = connections_->nextDeadline()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - clock_.monotonicNow());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 60'000));
        }
        if (feedsWatchdog) {
            // Here, between batches: a batch that never ends (a decision
            // stuck) starves the watchdog, and the filter is restarted.
            const auto now = clock_.monotonicNow();
            if (now >= nextAlive) {
                options_.alive();
                nextAlive = now + options_.aliveEvery;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextAlive - now);
            const int untilAlive = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            timeout = timeout < 0 ? untilAlive : std::min(timeout, untilAlive);
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(fds[1].fd, &count, sizeof(count));
            if (stopping_) return;
            endRequested(verdicts);
        }
        bool failed = false;
        // Everything the socket holds now, its verdicts sent together.
        for (int batches = 0; batches < 64 && (fds[0].revents & POLLIN); ++batches) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            // Some packets' messages were lost to a full socket buffer: their
            // ids are dropped when the next id shows the gap.
            if (n < 0 && errno == ENOBUFS) {
                if (!overran) logger().error("netfilter queue overran; the packets beyond it are dropped");
                overran = true;
                continue;
            }
            if (n <= 0) {
                logger().error(SysError::fromErrno("read the netfilter queue").message());
                failed = true;
                break;
            }
            int remaining = static_cast<int>(n);
            for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(message, remaining);
                 message = mnl_nlmsg_next(message, &remaining)) {
                if (message->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
                nlattr* attributes[NFQA_MAX + 1] = {};
                if (nfq_nlmsg_parse(message, attributes) < 0 || !attributes[NFQA_PACKET_HDR]) continue;
                const auto* header =
                    static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
                const std::uint32_t id = ntohl(header->packet_id);
                if (lastPacketId_ != 0 && id > lastPacketId_ + 1) {
                    for (std::uint32_t lost = std::max(lastPacketId_ + 1, id - std::min(id, kMaxLostIds)); lost < id;
                         ++lost)
                        verdicts.push_back({lost, Verdict::drop});
                }
                lastPacketId_ = std::max(lastPacketId_, id);
                if (attributes[NFQA_MARK]) {
                    if (const std::uint32_t mark = ntohl(mnl_attr_get_u32(attributes[NFQA_MARK])))
                        packetMarks_[id] = mark;
                }
                std::optional<Packet> packet;
                if (attributes[NFQA_PAYLOAD]) {
                    packet = parsePacket(std::span<const std::uint8_t>(
                        static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD])),
                        mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD])));
                }
                if (packet) {
                    if (const auto it = packetMarks_.find(id); it != packetMarks_.end())
                        packet->lastShown = (it->second & options_.lastShownMark) != 0;
                    connections_->decide(*packet, id, verdicts);
                } else {
                    verdicts.push_back({id, Verdict::accept});  // neither TCP nor UDP: not ours to judge
                }
            }
        }
        connections_->expire(verdicts);
        sendVerdicts(verdicts);
        for (const auto& ends : connections_->takeRefusedUnheld()) refuseInKernel(ends, "refused a flow undecided");
        // A connection waiting for what decides it carries that in its entry
        // (its packets past those the queue shows are rejected there).
        for (const auto& [ends, waiting] : connections_->takeInspecting())
            (void)lookups_->marks.set(ends.transport, ends.source, ends.destination,
                                      waiting ? options_.inspectMark : 0, options_.inspectMark);
        // A refused TCP connection's entry keeps its mark (the rejection's
        // reset closes the app's socket without the entry seeing it): it
        // goes, and what comes next on the same ends is seen afresh. A
        // refused datagram flow's stays, so that the kernel rejects the rest
        // of a flood itself; a new QUIC connection on its ends is queued all
        // the same.
        for (const auto& ends : connections_->takeRefused())
            if (ends.transport == procfs::Transport::tcp)
                (void)lookups_->marks.remove(ends.transport, ends.source, ends.destination);
        if (failed) break;
    }
    if (!stopping_ && ended_) ended_();
}

void NfqueueFlowSource::stopDelivering() {
    if (queue_) {
        stopping_ = true;
        {
            std::lock_guard lock(endsMutex_);
            const std::uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof(one));
        }
        if (reader_.joinable()) reader_.join();
        queue_.reset();
        connections_.reset();
        lookups_.reset();
        std::lock_guard lock(endsMutex_);
        wake_.reset();
        endsAsked_.clear();
    }
    if (rulesInstalled_) removeRules();
    releaseLock();
}

}  // namespace mirelane
