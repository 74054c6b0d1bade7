#include "MirelanePlatform/linux/NfqueueFlowSource.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/base/SysError.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
// Attempts at removing a jump: one per run that may have left one behind.
constexpr int kMaxStaleJumps = 8;

const SystemLogger& logger() {
    static const SystemLogger* l = new SystemLogger("local.mirelane.platform", "nfqueue");
    return *l;
}

bool isIPv6(const std::string& host) { return host.find(':') != std::string::npos; }

std::string protocolArgument(FilterRule::Protocol protocol) {
    return protocol == FilterRule::Protocol::udp ? "udp" : "tcp";
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

// --- Rules --------------------------------------------------------------------

std::vector<std::vector<std::string>> NfqueueFlowSource::installCommands(const Options& options,
                                                                         const FilterSettings& settings,
                                                                         Family family) {
    const std::string& chain = options.chain;
    std::vector<std::vector<std::string>> out;
    out.push_back({"-w", "-N", chain});
    for (const auto& rule : settings.rules) {
        if (isIPv6(rule.remoteHost) != (family == Family::ipv6)) continue;
        const std::string destination = rule.remoteHost + "/" + std::to_string(rule.remotePrefix);
        std::vector<FilterRule::Protocol> protocols{rule.protocol};
        // A port needs a protocol: "any" with a port is both.
        if (rule.protocol == FilterRule::Protocol::any && rule.remotePort != "0")
            protocols = {FilterRule::Protocol::tcp, FilterRule::Protocol::udp};
        for (const auto protocol : protocols) {
            std::vector<std::string> args{"-w", "-A", chain, "-d", destination};
            if (protocol != FilterRule::Protocol::any) {
                args.insert(args.end(), {"-p", protocolArgument(protocol)});
                if (rule.remotePort != "0") args.insert(args.end(), {"--dport", rule.remotePort});
            }
            args.insert(args.end(), {"-j", "ACCEPT"});
            out.push_back(std::move(args));
        }
    }
    for (const char* protocol : {"tcp", "udp"}) {
        out.push_back({"-w", "-A", chain, "-p", protocol, "-m", "conntrack", "--ctdir", "ORIGINAL", "-m", "connbytes",
                       "--connbytes", "0:" + std::to_string(options.firstPackets), "--connbytes-dir", "original",
                       "--connbytes-mode", "packets", "-j", "NFQUEUE", "--queue-num",
                       std::to_string(options.queueNumber), "--queue-bypass"});
    }
    out.push_back({"-w", "-I", "OUTPUT", "1", "-j", chain});
    return out;
}

std::vector<std::vector<std::string>> NfqueueFlowSource::removeCommands(const Options& options) {
    return {{"-w", "-D", "OUTPUT", "-j", options.chain}, {"-w", "-F", options.chain}, {"-w", "-X", options.chain}};
}

NfqueueFlowSource::NfqueueFlowSource(ProcessRunner& runner, Options options)
    : NfqueueFlowSource(runner, std::move(options), Tools{}, Clock::system()) {}

NfqueueFlowSource::NfqueueFlowSource(ProcessRunner& runner, Options options, Tools tools, const Clock& clock)
    : runner_(runner), options_(std::move(options)), tools_(std::move(tools)), clock_(clock) {}

NfqueueFlowSource::~NfqueueFlowSource() { stopDelivering(); }

const std::string& NfqueueFlowSource::tool(Family family) const {
    return family == Family::ipv4 ? tools_.iptables : tools_.ip6tables;
}

std::expected<void, std::string> NfqueueFlowSource::run(Family family, const std::vector<std::string>& arguments) {
    ProcessRequest request;
    request.argv.push_back(tool(family));
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.timeout = std::chrono::seconds(30);
    auto result = runner_.run(request);
    std::string command;
    for (const auto& arg : request.argv) command += (command.empty() ? "" : " ") + arg;
    if (!result) return std::unexpected(command + ": " + result.error().message());
    if (!result->succeeded()) {
        std::string why = result->standardError;
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        return std::unexpected(command + ": " + (why.empty() ? "exit status " + std::to_string(result->exitStatus) : why));
    }
    return {};
}

void NfqueueFlowSource::removeRules() {
    for (const auto family : {Family::ipv4, Family::ipv6}) {
        const auto commands = removeCommands(options_);
        for (int i = 0; i < kMaxStaleJumps && run(family, commands[0]); ++i) {
        }
        for (std::size_t i = 1; i < commands.size(); ++i) (void)run(family, commands[i]);
    }
    rulesInstalled_ = false;
}

void NfqueueFlowSource::applySettings(const FilterSettings& settings, ApplyCompletion completion) {
    // A run that crashed left its chain: it goes before the new one comes.
    removeRules();
    std::optional<std::string> failure;
    rulesInstalled_ = true;  // from the first command on, something may need removing
    for (const auto family : {Family::ipv4, Family::ipv6}) {
        for (const auto& command : installCommands(options_, settings, family)) {
            if (auto done = run(family, command); !done) {
                failure = done.error();
                break;
            }
        }
        if (failure) break;
    }
    if (failure) {
        logger().error("installing the queue rules failed: " + *failure);
        removeRules();
        if (completion) completion(failure);
        return;
    }
    logger().info("queue rules installed: chain " + options_.chain + ", queue " +
                  std::to_string(options_.queueNumber));
    if (completion) completion(std::nullopt);
}

// --- Packets -------------------------------------------------------------------

std::optional<NfqueueFlowSource::Packet> NfqueueFlowSource::parsePacket(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    Packet packet;
    std::uint8_t protocol = 0;
    std::span<const std::uint8_t> rest;
    const int version = bytes[0] >> 4;
    if (version == 4) {
        if (bytes.size() < 20) return std::nullopt;
        const std::size_t headerLength = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
        const std::size_t totalLength = be16(bytes, 2);
        if (headerLength < 20 || totalLength < headerLength || totalLength > bytes.size()) return std::nullopt;
        // A fragment past the first carries no ports.
        if ((be16(bytes, 6) & 0x1FFF) != 0) return std::nullopt;
        protocol = bytes[9];
        packet.source.addressLength = packet.destination.addressLength = 4;
        std::memcpy(packet.source.address.data(), &bytes[12], 4);
        std::memcpy(packet.destination.address.data(), &bytes[16], 4);
        rest = bytes.subspan(headerLength, totalLength - headerLength);
    } else if (version == 6) {
        if (bytes.size() < 40) return std::nullopt;
        const std::size_t payloadLength = be16(bytes, 4);
        if (40 + payloadLength > bytes.size()) return std::nullopt;
        packet.source.addressLength = packet.destination.addressLength = 16;
        std::memcpy(packet.source.address.data(), &bytes[8], 16);
        std::memcpy(packet.destination.address.data(), &bytes[24], 16);
        protocol = bytes[6];
        rest = bytes.subspan(40, payloadLength);
        // Hop-by-hop, routing and destination options come before the transport.
        while (protocol == 0 || protocol == 43 || protocol == 60) {
            if (rest.size() < 8) return std::nullopt;
            const std::size_t length = (static_cast<std::size_t>(rest[1]) + 1) * 8;
            if (length > rest.size()) return std::nullopt;
            protocol = rest[0];
            rest = rest.subspan(length);
        }
        if (protocol == 44) {  // a fragment header: only the first fragment has ports
            if (rest.size() < 8 || (be16(rest, 2) & 0xFFF8) != 0) return std::nullopt;
            protocol = rest[0];
            rest = rest.subspan(8);
        }
    } else {
        return std::nullopt;
    }
    if (protocol == kTcp) {
        if (rest.size() < 20) return std::nullopt;
        const std::size_t dataOffset = static_cast<std::size_t>(rest[12] >> 4) * 4;
        if (dataOffset < 20 || dataOffset > rest.size()) return std::nullopt;
        packet.transport = procfs::Transport::tcp;
        packet.source.port = be16(rest, 0);
        packet.destination.port = be16(rest, 2);
        packet.finOrReset = (rest[13] & 0x05) != 0;
        packet.payload = rest.subspan(dataOffset);
    } else if (protocol == kUdp) {
        if (rest.size() < 8) return std::nullopt;
        const std::size_t length = be16(rest, 4);
        if (length < 8 || length > rest.size()) return std::nullopt;
        packet.transport = procfs::Transport::udp;
        packet.source.port = be16(rest, 0);
        packet.destination.port = be16(rest, 2);
        packet.payload = rest.subspan(8, length - 8);
    } else {
        return std::nullopt;
    }
    return packet;
}

std::string NfqueueFlowSource::addressText(const procfs::SocketEnd& end) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(end.addressLength == 4 ? AF_INET : AF_INET6, end.address.data(), text, sizeof(text))) return {};
    return text;
}

std::optional<std::array<std::uint8_t, 32>> NfqueueFlowSource::tokenOfPacket(const Packet& packet,
                                                                            const std::filesystem::path& proc) {
    const auto inode = procfs::socketInode(packet.transport, packet.source, packet.destination, proc);
    const auto pid = procfs::processHoldingSocket(inode, proc);
    if (!pid) return std::nullopt;
    const auto start = procfs::processStartTime(*pid, proc);
    if (!start) return std::nullopt;
    return procfs::ProcessToken{*pid, *start}.bytes();
}

// --- Connections ---------------------------------------------------------------------

std::size_t NfqueueFlowSource::Connections::KeyHash::operator()(const Key& k) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.source.data()), k.source.size()));
    h ^= std::hash<std::string_view>{}(
             std::string_view(reinterpret_cast<const char*>(k.destination.data()), k.destination.size())) +
         0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= (static_cast<std::size_t>(k.sourcePort) << 24) ^ (static_cast<std::size_t>(k.destinationPort) << 8) ^
         (static_cast<std::size_t>(k.transport) << 4) ^ k.family;
    return h;
}

NfqueueFlowSource::Connections::Connections(FlowProvider& provider, TokenLookup lookup, const Clock& clock,
                                            std::size_t maxConnections, std::chrono::seconds idle)
    : provider_(provider), lookup_(std::move(lookup)), clock_(clock), maxConnections_(maxConnections), idle_(idle) {}

void NfqueueFlowSource::Connections::forget(const Key& key) {
    const auto it = table_.find(key);
    if (it == table_.end()) return;
    if (it->second.state == State::inspecting) (void)provider_.handleOutboundDataComplete(it->second.flow);
    byAge_.erase(it->second.age);
    table_.erase(it);
}

void NfqueueFlowSource::Connections::evict(MonoTime now) {
    while (!byAge_.empty()) {
        const auto& oldest = table_.at(byAge_.front());
        if (table_.size() < maxConnections_ && now - oldest.lastSeen < idle_) break;
        forget(byAge_.front());
    }
}

bool NfqueueFlowSource::Connections::inspect(Connection& connection, const Packet& packet) {
    if (packet.payload.empty()) {
        if (packet.finOrReset) {
            // Its outbound data ended without a verdict on it.
            (void)provider_.handleOutboundDataComplete(connection.flow);
            connection.state = State::allowed;
        }
        return true;
    }
    const DataVerdict verdict = provider_.handleOutboundData(connection.flow, connection.offset, packet.payload);
    connection.offset += packet.payload.size();
    switch (verdict.kind) {
        case DataVerdict::Kind::passAndPeek: return true;
        case DataVerdict::Kind::allow: connection.state = State::allowed; return true;
        case DataVerdict::Kind::drop: connection.state = State::dropped; return false;
    }
    return true;
}

bool NfqueueFlowSource::Connections::decide(const Packet& packet) {
    Key key{};
    key.transport = packet.transport == procfs::Transport::tcp ? kTcp : kUdp;
    key.family = static_cast<std::uint8_t>(packet.source.addressLength);
    key.source = packet.source.address;
    key.destination = packet.destination.address;
    key.sourcePort = packet.source.port;
    key.destinationPort = packet.destination.port;
    const MonoTime now = clock_.monotonicNow();

    if (const auto it = table_.find(key); it != table_.end()) {
        Connection& connection = it->second;
        connection.lastSeen = now;
        byAge_.splice(byAge_.end(), byAge_, connection.age);
        switch (connection.state) {
            case State::allowed: return true;
            case State::dropped: return false;
            case State::inspecting: return inspect(connection, packet);
        }
        return true;
    }

    evict(now);
    Flow flow;
    randombytes_buf(flow.identifier.data(), flow.identifier.size());
    flow.isSocketFlow = true;
    flow.remoteEndpoint = FlowEndpoint{addressText(packet.destination), std::to_string(packet.destination.port)};
    flow.sourceAppAuditToken = lookup_ ? lookup_(packet) : std::nullopt;
    const NewFlowVerdict verdict = provider_.handleNewFlow(flow);
    byAge_.push_back(key);
    Connection& connection = table_[key];
    connection.flow = std::move(flow);
    connection.lastSeen = now;
    connection.age = std::prev(byAge_.end());
    switch (verdict.kind) {
        case NewFlowVerdict::Kind::allow: connection.state = State::allowed; return true;
        case NewFlowVerdict::Kind::drop: connection.state = State::dropped; return false;
        case NewFlowVerdict::Kind::filterData: connection.state = State::inspecting; return inspect(connection, packet);
    }
    return true;
}

// --- The queue -------------------------------------------------------------------------

struct NfqueueFlowSource::Queue {
    nfq_handle* handle = nullptr;
    nfq_q_handle* queue = nullptr;
    int fd = -1;

    ~Queue() {
        if (queue) nfq_destroy_queue(queue);
        if (handle) nfq_close(handle);
    }
};

namespace {

int onPacket(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* context) {
    auto* connections = static_cast<NfqueueFlowSource::Connections*>(context);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (!header) return 0;
    const std::uint32_t id = ntohl(header->packet_id);
    unsigned char* payload = nullptr;
    const int length = nfq_get_payload(data, &payload);
    bool accept = true;
    if (length > 0 && payload) {
        const auto packet = NfqueueFlowSource::parsePacket(
            std::span<const std::uint8_t>(payload, static_cast<std::size_t>(length)));
        if (packet) accept = connections->decide(*packet);
    }
    return nfq_set_verdict(queue, id, accept ? NF_ACCEPT : NF_DROP, 0, nullptr);
}

}  // namespace

std::expected<void, std::string> NfqueueFlowSource::startDelivering(FlowProvider& provider,
                                                                    std::function<void()> ended) {
    if (queue_) return std::unexpected("flows are already being delivered");
    if (sodium_init() < 0) return std::unexpected("libsodium could not start");
    const std::filesystem::path proc = options_.proc;
    connections_ = std::make_unique<Connections>(
        provider, [proc](const Packet& packet) { return tokenOfPacket(packet, proc); }, clock_,
        options_.maxConnections, options_.idleConnection);
    auto queue = std::make_unique<Queue>();
    queue->handle = nfq_open();
    if (!queue->handle) return std::unexpected(SysError::fromErrno("open the netfilter queue").message());
    queue->queue = nfq_create_queue(queue->handle, options_.queueNumber, &onPacket, connections_.get());
    if (!queue->queue)
        return std::unexpected(SysError::fromErrno("bind netfilter queue " + std::to_string(options_.queueNumber))
                                   .message());
    if (nfq_set_mode(queue->queue, NFQNL_COPY_PACKET, 0xFFFF) < 0)
        return std::unexpected(SysError::fromErrno("set the netfilter queue's copy mode").message());
    // Packets beyond a full queue pass rather than wait.
    (void)nfq_set_queue_flags(queue->queue, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN);
    queue->fd = nfq_fd(queue->handle);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return std::unexpected(SysError::fromErrno("pipe").message());
    queue_ = std::move(queue);
    ended_ = std::move(ended);
    stopping_ = false;
    reader_ = std::thread([this] { readLoop(); });
    logger().info("reading netfilter queue " + std::to_string(options_.queueNumber));
    return {};
}

void NfqueueFlowSource::readLoop() {
    alignas(8) char buffer[65536 + 4096];
    while (!stopping_) {
        pollfd fds[2] = {{queue_->fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const ssize_t n = ::recv(queue_->fd, buffer, sizeof(buffer), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The kernel could not hand over some packets: with fail-open they
        // passed, and the queue goes on.
        if (n < 0 && errno == ENOBUFS) {
            logger().error("netfilter queue overran; the packets beyond it passed unseen");
            continue;
        }
        if (n <= 0) {
            logger().error(SysError::fromErrno("read the netfilter queue").message());
            break;
        }
        nfq_handle_packet(queue_->handle, buffer, static_cast<int>(n));
    }
    if (!stopping_ && ended_) ended_();
}

void NfqueueFlowSource::stopDelivering() {
    if (queue_) {
        stopping_ = true;
        const char byte = 1;
        (void)!::write(stopPipe_[1], &byte, 1);
        if (reader_.joinable()) reader_.join();
        queue_.reset();
        connections_.reset();
        ::close(stopPipe_[0]);
        ::close(stopPipe_[1]);
        stopPipe_[0] = stopPipe_[1] = -1;
    }
    if (rulesInstalled_) removeRules();
}

}  // namespace mirelane
