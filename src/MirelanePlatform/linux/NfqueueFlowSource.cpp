#include "MirelanePlatform/linux/NfqueueFlowSource.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/base/SysError.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/linux/SocketDiag.h"
#include "MirelanePlatform/linux/SocketOwners.h"

namespace mirelane {

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
// Attempts at removing a jump: one per run that may have left one behind.
constexpr int kMaxStaleJumps = 8;
// Packet ids the kernel gave out while their messages were lost (a full
// socket buffer): at most this many are dropped at once.
constexpr std::uint32_t kMaxLostIds = 1 << 16;
// The socket buffer for queued packets: room for bursts.
constexpr int kReceiveBufferBytes = 8 << 20;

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

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
           (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

std::string markText(std::uint32_t mark) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%x/0x%x", mark, mark);
    return text;
}

// Classic BPF over a TCP packet from its IP header on, true when the TCP
// header ends where the packet does: IPv4's total length is its header's
// and TCP's; IPv6's payload length is TCP's header when TCP follows the
// fixed header (with an extension header in between, false: it is queued).
// A packet too short for a load is false too.
constexpr const char* kNoTcpPayloadIPv4 =
    "10,"
    "177 0 0 0,"    // X = 4 * (IHL)
    "80 0 0 12,"    // A = the byte at X + 12: TCP's data offset
    "84 0 0 240,"   // A &= 0xf0
    "116 0 0 2,"    // A >>= 2: the TCP header's length
    "12 0 0 0,"     // A += X
    "7 0 0 0,"      // X = A
    "40 0 0 2,"     // A = total length
    "29 0 1 0,"     // A == X ?
    "6 0 0 1,"      // yes
    "6 0 0 0";      // no
constexpr const char* kNoTcpPayloadIPv6 =
    "10,"
    "48 0 0 6,"     // A = next header
    "21 0 7 6,"     // TCP ? else no
    "48 0 0 52,"    // A = TCP's data offset byte
    "84 0 0 240,"   // A &= 0xf0
    "116 0 0 2,"    // A >>= 2: the TCP header's length
    "7 0 0 0,"      // X = A
    "40 0 0 4,"     // A = payload length
    "29 0 1 0,"     // A == X ?
    "6 0 0 1,"      // yes
    "6 0 0 0";      // no

// The identity of this process's network namespace: its inode.
std::string networkNamespaceId() {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0) return "0";
    return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

// --- Rules --------------------------------------------------------------------

std::vector<std::vector<std::string>> NfqueueFlowSource::installCommands(const Options& options,
                                                                         const FilterSettings& settings,
                                                                         Family family) {
    const std::string& chain = options.chain;
    std::vector<std::vector<std::string>> out;
    out.push_back({"-w", "-N", chain});
    // A packet the filter decided comes back marked: its connection takes
    // the mark. Connections decided for good never reach the queue again: a
    // refused one's every packet is rejected (a TCP reset tells the app at
    // once), an allowed one's goes back to OUTPUT.
    const std::string refused = markText(options.refuseMark), allowed = markText(options.allowMark);
    char both[32];
    std::snprintf(both, sizeof(both), "/0x%x", options.allowMark | options.refuseMark);
    // Most packets belong to connections allowed already: they leave first.
    out.push_back({"-w", "-A", chain, "-m", "connmark", "--mark", allowed, "-j", "RETURN"});
    for (const auto& [mark, text] : {std::pair{options.refuseMark, refused}, std::pair{options.allowMark, allowed}}) {
        char value[16];
        std::snprintf(value, sizeof(value), "0x%x", mark);
        out.push_back({"-w", "-A", chain, "-m", "mark", "--mark", text, "-j", "CONNMARK", "--set-xmark",
                       std::string(value) + both});
    }
    // Only what the app sends is rejected: the reset (or ICMP error) the
    // rejection sends the app belongs to the connection too, the other way.
    out.push_back({"-w", "-A", chain, "-p", "tcp", "-m", "connmark", "--mark", refused, "-m", "conntrack",
                   "--ctdir", "ORIGINAL", "-j", "REJECT", "--reject-with", "tcp-reset"});
    out.push_back({"-w", "-A", chain, "-m", "connmark", "--mark", refused, "-m", "conntrack", "--ctdir",
                   "ORIGINAL", "-j", "REJECT"});
    out.push_back({"-w", "-A", chain, "-m", "connmark", "--mark", allowed, "-j", "RETURN"});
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
    // The kernel counts every packet of the connection, queued or not: the
    // last one counted in is always queued, and marked as such, so that a
    // flow still undecided there is refused even when the filter was shown
    // fewer (a pure acknowledgement before it stays out of the queue: it
    // carries no byte and no flag to judge, and a connection's every
    // handshake has one). Retransmitted data, urgent data, FIN and RST all
    // still come.
    const std::string last = std::to_string(options.firstPackets);
    if (options.firstPackets > 1) {
        out.push_back({"-w", "-A", chain, "-p", "tcp", "--tcp-flags", "ALL", "ACK", "-m", "connbytes", "--connbytes",
                       "0:" + std::to_string(options.firstPackets - 1), "--connbytes-dir", "original",
                       "--connbytes-mode", "packets", "-m", "bpf", "--bytecode",
                       family == Family::ipv4 ? kNoTcpPayloadIPv4 : kNoTcpPayloadIPv6, "-j", "RETURN"});
    }
    out.push_back({"-w", "-A", chain, "-p", "tcp", "-m", "conntrack", "--ctdir", "ORIGINAL", "-m", "connbytes",
                   "--connbytes", last + ":" + last, "--connbytes-dir", "original", "--connbytes-mode", "packets",
                   "-j", "MARK", "--set-xmark", markText(options.lastShownMark)});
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

std::filesystem::path NfqueueFlowSource::lockPath(const Options& options) {
    const auto folder = options.lockFolder.empty() ? Paths::machineRunDir() : options.lockFolder;
    return folder / ("siftwall-" + networkNamespaceId() + "-" + options.chain + ".lock");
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

std::expected<void, std::string> NfqueueFlowSource::takeLock() {
    if (lock_) return {};
    // The chain belongs to the network namespace, not to a root: the hold on
    // it lives in the machine's run folder, so that a filter started on
    // another root (or on none) finds it too. Only root may create it there,
    // and only its owner may open it: nobody else can hold it.
    const auto path = lockPath(options_);
    // A holder removes the file as it lets go: a descriptor of a file no
    // longer at the path holds nothing, and the file there is tried instead.
    for (int attempt = 0; attempt < 8; ++attempt) {
        files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return std::unexpected(SysError::fromErrno("open the filter's lock " + path.string()).message());
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0) return std::unexpected(SysError::fromErrno("stat " + path.string()).message());
        // A file others could open (left by an older filter, or put there):
        // whoever holds it is no filter. It is replaced.
        if (held.st_uid != ::geteuid() || (held.st_mode & 077) != 0) {
            replaceLockFile(path, held);
            continue;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return std::unexpected(SysError::fromErrno("lock " + path.string()).message());
            // Held by a process of another user: it opened the file before
            // it was ours alone, and holds no filter's lock.
            if (lockHeldByOthersOnly(held)) {
                replaceLockFile(path, held);
                continue;
            }
            char text[32] = {};
            const ssize_t n = ::pread(fd.get(), text, sizeof(text) - 1, 0);
            std::string holder = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
            while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
            return std::unexpected("another Siftwall" + (holder.empty() ? std::string() : " (pid " + holder + ")") +
                                   " is filtering this network namespace with chain " + options_.chain);
        }
        struct stat named {};
        if (::stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
            // The lock holds all the same; only the holder's pid is not shown.
        }
        lock_ = std::move(fd);
        return {};
    }
    return std::unexpected("the filter's lock " + path.string() + " keeps being replaced");
}

void NfqueueFlowSource::replaceLockFile(const std::filesystem::path& path, const struct stat& file) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == file.st_dev && named.st_ino == file.st_ino) {
        logger().error("the filter's lock " + path.string() + " was open to others; it is replaced");
        (void)::unlink(path.c_str());
    }
}

bool NfqueueFlowSource::lockHeldByOthersOnly(const struct stat& file) const {
    // /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the
    // device's numbers in hex, the inode in decimal.
    const auto text = files::readFile(options_.proc / "locks", 4 << 20);
    if (!text) return false;
    bool any = false;
    std::size_t at = 0;
    while (at < text->size()) {
        std::size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(at, end - at);
        at = end + 1;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        int pid = 0;
        char kind[16] = {};
        if (std::sscanf(line.c_str(), "%*s %15s %*s %*s %d %x:%x:%llu", kind, &pid, &major, &minor, &inode) != 5) {
            // A waiter's line ("1: -> FLOCK ...") waits; it holds nothing.
            continue;
        }
        if (std::string_view(kind) != "FLOCK" || inode != file.st_ino || major != ::major(file.st_dev) ||
            minor != ::minor(file.st_dev))
            continue;
        // The holder's effective user, from its status (its /proc folder is
        // root's once it changed users).
        if (pid <= 0) return false;
        const auto status = files::readFile(options_.proc / std::to_string(pid) / "status", 1 << 16);
        if (!status) return false;
        const auto at = status->find("\nUid:");
        unsigned long real = 0, effective = 0;
        if (at == std::string::npos || std::sscanf(status->c_str() + at, "\nUid: %lu %lu", &real, &effective) != 2)
            return false;
        if (effective == ::geteuid()) return false;
        any = true;
    }
    return any;
}

void NfqueueFlowSource::releaseLock() {
    if (!lock_) return;
    // Removed while still held: whoever opened it meanwhile finds it gone
    // from the path once it gets it, and tries the path again.
    (void)::unlink(lockPath(options_).c_str());
    lock_.reset();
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
    // Only the holder of the lock may touch the chain: another filter's
    // chain is not left over while that filter lives.
    if (auto locked = takeLock(); !locked) {
        logger().error("not filtering: " + locked.error());
        if (completion) completion(locked.error());
        return;
    }
    // A run that ended without cleaning up left its chain: it goes before the
    // new one comes.
    removeRules();
    std::optional<std::string> failure;
    rulesInstalled_ = true;  // from the first command on, something may need removing
    for (const auto family : {Family::ipv4, Family::ipv6}) {
        for (const auto& command : installCommands(options_, settings, family)) {
            if (auto done = run(family, command); !done) {
                // Without the kernel's BPF match, pure acknowledgements are
                // queued like the rest: slower, but nothing goes unseen.
                if (std::ranges::find(command, "--bytecode") != command.end()) {
                    logger().error("queueing pure acknowledgements too: " + done.error());
                    continue;
                }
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
        packet.sequence = be32(rest, 4);
        packet.finOrReset = (rest[13] & 0x05) != 0;
        packet.reset = (rest[13] & 0x04) != 0;
        packet.syn = (rest[13] & 0x02) != 0;
        packet.ack = (rest[13] & 0x10) != 0;
        packet.urgent = (rest[13] & 0x20) != 0;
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

// --- Connections ---------------------------------------------------------------------

namespace {

// A kernel entry lives at least this long after its last packet (only root
// may make its time-outs shorter): a datagram sooner than that after the
// last one seen is of the same entry.
constexpr std::chrono::seconds kShortestEntryLife{1};

std::string endText(const procfs::SocketEnd& end) {
    return NfqueueFlowSource::addressText(end) + " port " + std::to_string(end.port);
}

}  // namespace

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
                                            Limits limits, TokenCheck check, EntryCheck entries)
    : provider_(provider),
      lookup_(std::move(lookup)),
      check_(std::move(check)),
      entries_(std::move(entries)),
      clock_(clock),
      limits_(limits) {}

NfqueueFlowSource::Connections::Key NfqueueFlowSource::Connections::keyOf(const Packet& packet) {
    Key key{};
    key.transport = packet.transport == procfs::Transport::tcp ? kTcp : kUdp;
    key.family = static_cast<std::uint8_t>(packet.source.addressLength);
    key.source = packet.source.address;
    key.destination = packet.destination.address;
    key.sourcePort = packet.source.port;
    key.destinationPort = packet.destination.port;
    return key;
}

std::size_t NfqueueFlowSource::Connections::heldPackets() const {
    std::size_t n = 0;
    for (const auto& key : holding_) n += table_.at(key).held.size();
    return n;
}

std::vector<NfqueueFlowSource::Connections::Ends> NfqueueFlowSource::Connections::takeRefusedUnheld() {
    std::vector<Ends> out;
    out.swap(refusedUnheld_);
    return out;
}

std::vector<NfqueueFlowSource::Connections::Ends> NfqueueFlowSource::Connections::takeRefused() {
    std::vector<Ends> out;
    out.swap(refused_);
    return out;
}

bool NfqueueFlowSource::Connections::isUndecided(const Connection& connection) {
    // It sent part of what decides it (a name, say): more than the next byte
    // is wanted, or bytes are held back. One that sent nothing yet waits for
    // nothing of its own.
    if (connection.state != State::inspecting) return false;
    if (!connection.held.empty()) return true;
    return connection.peek > 1 && (connection.passed > 0 || connection.seen > 0 || !connection.segments.empty());
}

bool NfqueueFlowSource::Connections::classify(Connection& connection) {
    const bool undecided = isUndecided(connection);
    if (undecided == connection.waiting) return true;
    const uid_t user = connection.user.value_or(static_cast<uid_t>(-1));
    if (undecided) {
        std::size_t& count = undecidedByUser_[user];
        if (count >= limits_.maxUndecidedPerUser) return false;
        ++count;
    } else if (const auto it = undecidedByUser_.find(user); it != undecidedByUser_.end() && --it->second == 0) {
        undecidedByUser_.erase(it);
    }
    std::list<Key>& from = ageList(connection);
    connection.waiting = undecided;
    // The newest of its new list: it was seen just now.
    ageList(connection).splice(ageList(connection).end(), from, connection.age);
    return true;
}

void NfqueueFlowSource::Connections::refuseHere(Connection& connection, std::string_view why,
                                                std::vector<PacketVerdict>& out) {
    provider_.flowRefusedBySource(connection.flow, std::string(why) + ": " + endText(connection.ends.destination));
    settle(connection, State::refused, out);
}

void NfqueueFlowSource::Connections::settle(Connection& connection, State state, std::vector<PacketVerdict>& out) {
    connection.state = state;
    // Every held packet of a refused connection is rejected: each brings the
    // app a reset, and the first marks the connection.
    const Verdict verdict = state == State::allowed ? Verdict::acceptDecided : Verdict::refuse;
    for (const auto& held : connection.held) out.push_back({held.id, verdict});
    if (state == State::refused) refused_.push_back(connection.ends);
    connection.held.clear();
    connection.segments.clear();
    byFlowId_.erase(connection.flow.identifierText());
}

void NfqueueFlowSource::Connections::release(Connection& connection, std::uint64_t upTo,
                                             std::vector<PacketVerdict>& out) {
    connection.passed = std::max(connection.passed, upTo);
    const std::uint64_t passed = connection.passed;
    auto& segments = connection.segments;
    while (!segments.empty() && segments.begin()->first < passed) {
        auto node = segments.extract(segments.begin());
        const std::uint64_t end = node.key() + node.mapped().size();
        if (end > passed) {
            std::string rest = node.mapped().substr(passed - node.key());
            auto& slot = segments[passed];
            if (rest.size() > slot.size()) slot = std::move(rest);
        }
    }
    std::erase_if(connection.held, [&](const Held& held) {
        if (held.end > passed) return false;
        out.push_back({held.id, Verdict::accept});
        return true;
    });
}

void NfqueueFlowSource::Connections::complete(Connection& connection, std::vector<PacketVerdict>& out) {
    // The app sends no more: what it sent goes as it would with nothing
    // held, and the watch ends; unless the provider refuses what it could
    // not read whole (held bytes never go on unread).
    if (provider_.handleOutboundDataComplete(connection.flow).kind == DataVerdict::Kind::drop) {
        settle(connection, State::refused, out);
        return;
    }
    for (const auto& held : connection.held) out.push_back({held.id, Verdict::accept});
    connection.held.clear();
    connection.segments.clear();
    connection.state = State::allowed;
    byFlowId_.erase(connection.flow.identifierText());
}

void NfqueueFlowSource::Connections::offer(Connection& connection, std::vector<PacketVerdict>& out) {
    while (connection.state == State::inspecting) {
        // The bytes that follow those passed without a gap.
        std::string bytes;
        std::uint64_t at = connection.passed;
        for (const auto& [offset, data] : connection.segments) {
            if (offset > at) break;
            if (offset + data.size() <= at) continue;
            bytes.append(data, static_cast<std::size_t>(at - offset));
            at = offset + data.size();
        }
        if (bytes.empty() || bytes.size() < connection.wanted) return;
        const auto view = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const DataVerdict verdict = provider_.handleOutboundData(connection.flow, connection.passed, view);
        switch (verdict.kind) {
            case DataVerdict::Kind::allow: settle(connection, State::allowed, out); return;
            case DataVerdict::Kind::drop: settle(connection, State::refused, out); return;
            case DataVerdict::Kind::passAndPeek: break;
        }
        connection.peek = verdict.peekBytes;
        const std::uint64_t pass = std::min<std::uint64_t>(verdict.passBytes, bytes.size());
        const std::uint64_t remaining = bytes.size() - pass;
        release(connection, connection.passed + pass, out);
        if (remaining == 0) {
            // Everything passed: what comes next is shown as it comes.
            connection.wanted = 1;
            return;
        }
        // Bytes held back: shown again once the provider's peek is there
        // (more than it has now, when it passed nothing).
        connection.wanted = pass == 0 ? std::max<std::uint64_t>(verdict.peekBytes, remaining + 1)
                                      : std::max<std::uint64_t>(verdict.peekBytes, 1);
    }
}

void NfqueueFlowSource::Connections::stream(Connection& connection, const Packet& packet, std::uint32_t id,
                                            std::vector<PacketVerdict>& out) {
    // Urgent data is taken out of the stream by the receiver: the bytes the
    // server reads are not those in the segments. A flow not yet decided
    // that sends any is refused rather than read wrongly.
    if (packet.urgent && connection.state == State::inspecting &&
        (connection.peek > 1 || !connection.held.empty())) {
        out.push_back({id, Verdict::refuse});
        refuseHere(connection, "refused a flow sending urgent data before it was decided", out);
        return;
    }
    // A SYN takes one sequence number; its data (a fast open) follows it.
    const std::uint32_t dataSequence = packet.syn ? packet.sequence + 1 : packet.sequence;
    if (packet.syn) connection.base = dataSequence;
    if (packet.payload.empty()) {
        out.push_back({id, Verdict::accept});
        if (packet.finOrReset) complete(connection, out);
        return;
    }
    // Joined in mid-stream (opened before the filter): its bytes count from here.
    if (!connection.base) connection.base = dataSequence;
    const std::uint32_t relative = dataSequence - *connection.base;
    // Before the first byte seen: an old retransmission.
    if (relative >= 0x80000000u) {
        out.push_back({id, Verdict::accept});
        return;
    }
    const std::uint64_t begin = relative, end = begin + packet.payload.size();
    if (end <= connection.passed) {
        out.push_back({id, Verdict::accept});  // a retransmission of bytes passed
        return;
    }
    const std::uint64_t from = std::max(begin, connection.passed);
    std::string bytes(reinterpret_cast<const char*>(packet.payload.data()) + (from - begin),
                      static_cast<std::size_t>(end - from));
    auto& slot = connection.segments[from];
    if (bytes.size() > slot.size()) slot = std::move(bytes);
    connection.held.push_back({id, begin, end, clock_.monotonicNow()});
    std::size_t heldBytes = 0;
    for (const auto& [offset, data] : connection.segments) heldBytes += data.size();
    if (heldBytes > limits_.maxHeldBytes) {
        refuseHere(connection, "refused a flow holding more than " + std::to_string(limits_.maxHeldBytes) +
                                   " bytes undecided", out);
        return;
    }
    offer(connection, out);
    if (packet.finOrReset && connection.state == State::inspecting) complete(connection, out);
}

void NfqueueFlowSource::Connections::datagram(Connection& connection, const Packet& packet, std::uint32_t id,
                                              std::vector<PacketVerdict>& out) {
    if (packet.payload.empty()) {
        out.push_back({id, Verdict::accept});
        return;
    }
    const std::uint64_t begin = connection.seen;
    connection.seen += packet.payload.size();
    connection.held.push_back({id, begin, connection.seen, clock_.monotonicNow()});
    if (connection.seen - connection.passed > limits_.maxHeldBytes) {
        refuseHere(connection, "refused a flow holding more than " + std::to_string(limits_.maxHeldBytes) +
                                   " bytes undecided", out);
        return;
    }
    const DataVerdict verdict = provider_.handleOutboundData(connection.flow, begin, packet.payload);
    connection.peek = verdict.peekBytes;
    switch (verdict.kind) {
        case DataVerdict::Kind::allow: settle(connection, State::allowed, out); return;
        case DataVerdict::Kind::drop: settle(connection, State::refused, out); return;
        case DataVerdict::Kind::passAndPeek: break;
    }
    // All of it passed: it goes, with every datagram held before it.
    if (verdict.passBytes >= packet.payload.size()) release(connection, connection.seen, out);
}

void NfqueueFlowSource::Connections::forget(const Key& key, std::vector<PacketVerdict>& out, bool endsReused) {
    const auto it = table_.find(key);
    if (it == table_.end()) return;
    Connection& connection = it->second;
    if (isUndecided(connection)) {
        // Never let go undecided: what it sends next would be read from its
        // middle, naming nothing. Its held packets are refused (the first
        // marks its entry); with none held, its entry is marked here.
        if (connection.held.empty() && !endsReused) refusedUnheld_.push_back(connection.ends);
        refuseHere(connection, "refused a flow forgotten before it was decided", out);
    } else if (connection.state == State::inspecting) {
        (void)provider_.handleOutboundDataComplete(connection.flow);
        // Held packets never go undecided: they are refused.
        settle(connection, State::refused, out);
    }
    (void)classify(connection);  // leaves the undecided: never refused
    holding_.erase(key);
    ageList(connection).erase(connection.age);
    table_.erase(it);
}

void NfqueueFlowSource::Connections::evict(MonoTime now, std::vector<PacketVerdict>& out) {
    // When the table is full, the least recently seen decided one goes; only
    // when every one waits is the oldest waiting one refused and forgotten.
    if (table_.size() >= limits_.maxConnections) {
        if (!decidedAge_.empty()) {
            forget(decidedAge_.front(), out);
        } else if (!undecidedAge_.empty()) {
            forget(undecidedAge_.front(), out);
        }
    }
    // Idle ones go too, except those merely watched (their packets may no
    // longer be queued, and a policy change may still end them); those that
    // wait for what decides them go sooner, refused.
    for (auto it = decidedAge_.begin(); it != decidedAge_.end();) {
        const Connection& oldest = table_.at(*it);
        if (now - oldest.lastSeen < limits_.idle) break;
        const Key key = *it++;
        if (oldest.state != State::inspecting) forget(key, out);
    }
    while (!undecidedAge_.empty() && now - table_.at(undecidedAge_.front()).lastSeen >= limits_.undecidedIdle)
        forget(undecidedAge_.front(), out);
}

bool NfqueueFlowSource::Connections::decidedForGood(const Connection& connection) {
    return connection.state != State::inspecting;
}

bool NfqueueFlowSource::Connections::startsAnother(const Connection& connection, const Packet& packet,
                                                   MonoTime now) const {
    if (packet.transport == procfs::Transport::tcp) {
        // A SYN other than a retransmission of the one that opened it.
        return packet.syn && !packet.ack && connection.synSequence != packet.sequence;
    }
    // A datagram: while one is held, or soon after the last, the kernel's
    // entry is the same (one that is held is not in its table yet). Later,
    // the entry its packets went through (marked with the decision, once
    // decided) is asked for: gone, this datagram opened a new one.
    if (!entries_ || !connection.held.empty() || now - connection.lastSeen < kShortestEntryLife) return false;
    return !entries_(connection.ends, decidedForGood(connection));
}

void NfqueueFlowSource::Connections::decide(const Packet& packet, std::uint32_t id, std::vector<PacketVerdict>& out) {
    const Key key = keyOf(packet);
    const MonoTime now = clock_.monotonicNow();
    auto track = [&](Connection& connection) {
        // The last packet of it the queue shows, and the provider still waits
        // for more than the next byte to decide: the rest would pass unseen.
        // The kernel marks that packet; the count here may fall short of the
        // kernel's, which counts the acknowledgements kept out of the queue.
        if (connection.state == State::inspecting && !connection.datagrams && connection.peek > 1 &&
            (packet.lastShown || connection.packets >= limits_.shownPackets)) {
            for (auto& v : out)
                if (v.id == id) v.verdict = Verdict::refuse;
            refuseHere(connection, "refused a flow still undecided at the last packet the queue shows", out);
        }
        if (!classify(connection)) {
            for (auto& v : out)
                if (v.id == id) v.verdict = Verdict::refuse;
            if (connection.held.empty() && std::ranges::none_of(out, [&](const PacketVerdict& v) { return v.id == id; }))
                out.push_back({id, Verdict::refuse});
            refuseHere(connection,
                       "refused a flow: its user already has " + std::to_string(limits_.maxUndecidedPerUser) +
                           " flows waiting to be decided",
                       out);
            (void)classify(connection);
        }
        if (connection.held.empty()) {
            holding_.erase(key);
        } else {
            holding_.insert(key);
        }
    };

    if (const auto it = table_.find(key); it != table_.end()) {
        Connection& connection = it->second;
        if (startsAnother(connection, packet, now)) {
            // Decided afresh: the earlier connection's verdict is not this one's.
            forget(key, out, true);
        } else {
            connection.lastSeen = now;
            ++connection.packets;
            auto& ages = ageList(connection);
            ages.splice(ages.end(), ages, connection.age);
            switch (connection.state) {
                case State::allowed: out.push_back({id, Verdict::accept}); return;
                case State::refused:
                    out.push_back({id, Verdict::refuse});
                    refused_.push_back(connection.ends);
                    return;
                case State::inspecting: break;
            }
            // A reset ends no inspection: a socket still opening answers a
            // stray acknowledgement with one (its server kept a connection on
            // the same ends, one that a refusal here reset on the app's side
            // only) and then sends its SYN again. Taken for the end, the
            // connection would go on unread. It is forgotten instead: its
            // held bytes never go on undecided, and whatever follows on its
            // ends is read afresh.
            if (packet.reset && !connection.datagrams) {
                out.push_back({id, Verdict::accept});
                forget(key, out, true);
                return;
            }
            // A process that executed another program since is another app:
            // the flow is shown with the identity of whoever holds it now.
            if (check_ && !packet.payload.empty() && connection.flow.sourceAppAuditToken &&
                !check_(*connection.flow.sourceAppAuditToken)) {
                const Owner owner = lookup_ ? lookup_(packet) : Owner{};
                connection.flow.sourceAppAuditToken = owner.token;
            }
            if (connection.datagrams) {
                datagram(connection, packet, id, out);
            } else {
                stream(connection, packet, id, out);
            }
            track(connection);
            return;
        }
    }

    // A reset first (of a connection opened before the filter): nothing to read.
    if (packet.transport == procfs::Transport::tcp && packet.reset) {
        out.push_back({id, Verdict::accept});
        return;
    }
    evict(now, out);
    Flow flow;
    if (randomUsed_ + flow.identifier.size() > randomPool_.size()) {
        randombytes_buf(randomPool_.data(), randomPool_.size());
        randomUsed_ = 0;
    }
    std::memcpy(flow.identifier.data(), randomPool_.data() + randomUsed_, flow.identifier.size());
    // Each identifier's bytes are handed out once.
    sodium_memzero(randomPool_.data() + randomUsed_, flow.identifier.size());
    randomUsed_ += flow.identifier.size();
    flow.isSocketFlow = true;
    flow.socketProtocol = packet.transport == procfs::Transport::tcp ? SocketProtocol::tcp : SocketProtocol::udp;
    flow.remoteEndpoint = FlowEndpoint{addressText(packet.destination), std::to_string(packet.destination.port)};
    const Owner owner = lookup_ ? lookup_(packet) : Owner{};
    flow.sourceAppAuditToken = owner.token;
    const NewFlowVerdict verdict = provider_.handleNewFlow(flow);
    decidedAge_.push_back(key);
    Connection& connection = table_[key];
    connection.flow = std::move(flow);
    connection.ends = Ends{packet.transport, packet.source, packet.destination};
    connection.user = owner.user;
    if (packet.transport == procfs::Transport::tcp && packet.syn && !packet.ack) connection.synSequence = packet.sequence;
    connection.datagrams = packet.transport == procfs::Transport::udp;
    connection.lastSeen = now;
    connection.age = std::prev(decidedAge_.end());
    switch (verdict.kind) {
        case NewFlowVerdict::Kind::allow:
            connection.state = State::allowed;
            out.push_back({id, Verdict::acceptDecided});
            return;
        case NewFlowVerdict::Kind::drop:
            connection.state = State::refused;
            out.push_back({id, Verdict::refuse});
            refused_.push_back(connection.ends);
            return;
        case NewFlowVerdict::Kind::filterData: break;
    }
    connection.state = State::inspecting;
    connection.packets = 1;
    connection.peek = verdict.peekOutboundBytes;
    byFlowId_[connection.flow.identifierText()] = key;
    if (connection.datagrams) {
        datagram(connection, packet, id, out);
    } else {
        stream(connection, packet, id, out);
    }
    track(connection);
}

std::optional<NfqueueFlowSource::Connections::Ends> NfqueueFlowSource::Connections::end(
    std::string_view flowId, std::vector<PacketVerdict>& out) {
    const auto it = byFlowId_.find(std::string(flowId));
    if (it == byFlowId_.end()) return std::nullopt;
    const Key key = it->second;
    Connection& connection = table_.at(key);
    settle(connection, State::refused, out);
    (void)classify(connection);
    holding_.erase(key);
    return connection.ends;
}

void NfqueueFlowSource::Connections::expire(std::vector<PacketVerdict>& out) {
    const MonoTime now = clock_.monotonicNow();
    std::vector<Key> late;
    for (const auto& key : holding_) {
        const Connection& connection = table_.at(key);
        if (!connection.held.empty() && now - connection.held.front().since >= limits_.holdLimit) late.push_back(key);
    }
    for (const auto& key : late) {
        Connection& connection = table_.at(key);
        // What would decide it never came whole: it does not go undecided.
        refuseHere(connection, "refused a flow whose deciding bytes did not come within the hold limit", out);
        (void)classify(connection);
        holding_.erase(key);
    }
}

std::optional<MonoTime> NfqueueFlowSource::Connections::nextDeadline() const {
    std::optional<MonoTime> first;
    for (const auto& key : holding_) {
        const Connection& connection = table_.at(key);
        if (connection.held.empty()) continue;
        const MonoTime due = connection.held.front().since + limits_.holdLimit;
        if (!first || due < *first) first = due;
    }
    return first;
}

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
                            .maxHeldBytes = options_.maxHeldBytes},
        [lookups](const std::array<std::uint8_t, 32>& token) { return lookups->stillRuns(token); },
        [lookups, decided = options_.allowMark | options_.refuseMark](const Connections::Ends& ends, bool withDecision) {
            const auto mark = lookups->marks.markOf(ends.transport, ends.source, ends.destination);
            return mark && (!withDecision || (*mark & decided) != 0);
        });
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
        // A refused connection's entry keeps its mark (the rejection's reset
        // closes the app's socket without the entry seeing it): it goes, and
        // what comes next on the same ends is seen afresh.
        for (const auto& ends : connections_->takeRefused())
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
