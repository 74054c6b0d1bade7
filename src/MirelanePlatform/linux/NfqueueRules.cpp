// The NFQUEUE flow source's ruleset and the one-filter lock on it.

#include "MirelanePlatform/linux/NfqueueFlowSource.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/base/SysError.h"
#include "MirelanePlatform/linux/NfqueueShared.h"

namespace mirelane {

namespace {

using nfqueue::logger;

bool isIPv6(const std::string& host) { return host.find(':') != std::string::npos; }

std::string protocolArgument(FilterRule::Protocol protocol) {
    return protocol == FilterRule::Protocol::udp ? "udp" : "tcp";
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

// The u32 match of a UDP packet whose payload starts with a QUIC long
// header (the first byte's top bit): after IPv4's header of its own length,
// after IPv6's fixed header (with an extension header in between, the
// packet's count decides, as for any other).
constexpr const char* kLongHeaderIPv4 = "0>>22&0x3C@8>>24&0x80=0x80";
constexpr const char* kLongHeaderIPv6 = "48>>24&0x80=0x80";

// The identity of this process's network namespace: its inode.
std::string networkNamespaceId() {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0) return "0";
    return std::to_string(static_cast<unsigned long long>(st.st_ino));
}


}  // namespace

// --- Rules --------------------------------------------------------------------

unsigned NfqueueFlowSource::queueOfUser(uid_t uid) {
    if (uid == 0) return 0;
    if (uid < 1000) return 1;
    if (uid - 1000 < kAccountQueues) return 2 + (uid - 1000);
    if (uid == 65534) return 2 + kAccountQueues;
    return 3 + kAccountQueues;
}

namespace {

// The rules of the chain that hands each packet to its user's queue (the
// socket's owner's: the owner match finds none for the kernel's own
// packets, which go to root's). While no filter reads the queues, root's
// packets and loopback's pass (--queue-bypass): local services, a resolver
// on loopback and root's own connections (the daemon's link among them) go
// on; users' other packets wait.
std::vector<std::vector<std::string>> queueChainCommands(const NfqueueFlowSource::Options& options,
                                                         const std::string& chain) {
    using Source = NfqueueFlowSource;
    const std::string queueChain = Source::queueChain(chain);
    const auto queue = [&](unsigned index) { return std::to_string(options.queueNumber + index); };
    std::vector<std::vector<std::string>> out;
    out.push_back({"-w", "-A", queueChain, "-m", "owner", "--uid-owner", "0", "-j", "NFQUEUE", "--queue-num",
                   queue(0), "--queue-bypass"});
    // Each group of users: (uids, queue).
    std::vector<std::pair<std::string, unsigned>> users{{"1-999", Source::queueOfUser(1)}};
    for (unsigned i = 0; i < Source::kAccountQueues; ++i)
        users.emplace_back(std::to_string(1000 + i), Source::queueOfUser(1000 + i));
    users.emplace_back("65534", Source::queueOfUser(65534));
    users.emplace_back("1-4294967294", Source::queueOfUser(70000));
    for (const bool loopback : {true, false}) {
        for (const auto& [uids, index] : users) {
            std::vector<std::string> rule{"-w", "-A", queueChain};
            if (loopback) rule.insert(rule.end(), {"-o", "lo"});
            rule.insert(rule.end(), {"-m", "owner", "--uid-owner", uids, "-j", "NFQUEUE", "--queue-num", queue(index)});
            if (loopback) rule.push_back("--queue-bypass");
            out.push_back(std::move(rule));
        }
    }
    out.push_back({"-w", "-A", queueChain, "-j", "NFQUEUE", "--queue-num", queue(0), "--queue-bypass"});
    return out;
}

}  // namespace

std::vector<std::vector<std::string>> NfqueueFlowSource::installCommands(const Options& options,
                                                                         const FilterSettings& settings,
                                                                         Family family) {
    const std::string& chain = options.chain;
    const std::string queueChain = NfqueueFlowSource::queueChain(chain);
    std::vector<std::vector<std::string>> out;
    out.push_back({"-w", "-N", chain});
    out.push_back({"-w", "-N", queueChain});
    for (auto& command : queueChainCommands(options, chain)) out.push_back(std::move(command));
    // A packet the filter decided comes back marked: its connection takes
    // the mark. Connections decided for good never reach the queue again: a
    // refused one's every packet is rejected (a TCP reset tells the app at
    // once), an allowed one's goes back to OUTPUT.
    const std::string refused = markText(options.refuseMark), allowed = markText(options.allowMark);
    char both[32], decided[32];
    // A decision also ends the connection's inspection.
    std::snprintf(both, sizeof(both), "/0x%x", options.allowMark | options.refuseMark | options.inspectMark);
    std::snprintf(decided, sizeof(decided), "0x0/0x%x", options.allowMark | options.refuseMark);
    // A QUIC long-header packet (a new connection's Initial, whatever the
    // ends carried before) is always shown, but for one coming back with
    // its decision.
    out.push_back({"-w", "-A", chain, "-p", "udp", "--dport", "443", "-m", "mark", "--mark", decided, "-m", "u32",
                   "--u32", family == Family::ipv4 ? kLongHeaderIPv4 : kLongHeaderIPv6, "-j", queueChain});
    // Most packets belong to connections allowed already: they leave first,
    // but for one bringing a new connection's verdict to the same entry.
    out.push_back({"-w", "-A", chain, "-m", "connmark", "--mark", allowed, "-m", "mark", "--mark", decided, "-j",
                   "RETURN"});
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
    // A refused connection that a peer opened: what the user's socket
    // sends back goes nowhere (over loopback both ends are this machine's,
    // and the opener's side is judged already). A TCP socket its holder
    // closed sends on with no owner (its data sent again, its FIN): only a
    // reset, which carries nothing and tells the peer the end, leaves.
    out.push_back({"-w", "-A", chain, "-p", "tcp", "!", "--tcp-flags", "RST", "RST", "-m", "connmark", "--mark",
                   refused, "-m", "conntrack", "--ctdir", "REPLY", "!", "-o", "lo", "-m", "owner", "!",
                   "--uid-owner", "0", "-j", "DROP"});
    out.push_back({"-w", "-A", chain, "-p", "udp", "-m", "connmark", "--mark", refused, "-m", "conntrack", "--ctdir",
                   "REPLY", "!", "-o", "lo", "-m", "owner", "--uid-owner", "1-4294967294", "-j", "DROP"});
    // A TCP packet that connection tracking cannot place (INVALID: a SYN
    // sent back on the ends of a connection a peer opened and that ended,
    // say, as the two SYNs of a simultaneous open cross) carries no entry,
    // so no decision and no rule below would ever see it: one sent by
    // anyone but root goes nowhere. A reset still leaves; a socket's next
    // try that the kernel can place is judged as any other.
    out.push_back({"-w", "-A", chain, "-p", "tcp", "!", "--tcp-flags", "RST", "RST", "-m", "conntrack", "--ctstate",
                   "INVALID", "-m", "owner", "!", "--uid-owner", "0", "-j", "DROP"});
    out.push_back({"-w", "-A", chain, "-m", "connmark", "--mark", allowed, "-j", "RETURN"});
    // A connection still waiting for what decides it past the packets the
    // queue shows: the packet that was to be its last shown never reached
    // the filter (a full queue dropped it), and what comes after must not
    // pass unread.
    out.push_back({"-w", "-A", chain, "-p", "tcp", "-m", "connmark", "--mark", markText(options.inspectMark), "-m",
                   "conntrack", "--ctdir", "ORIGINAL", "-m", "connbytes", "--connbytes",
                   std::to_string(options.firstPackets + 1) + ":", "--connbytes-dir", "original", "--connbytes-mode",
                   "packets", "-j", "REJECT", "--reject-with", "tcp-reset"});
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
            if (rule.ownerUid)
                args.insert(args.end(), {"-m", "owner", "--uid-owner", std::to_string(*rule.ownerUid)});
            args.insert(args.end(), {"-j", "ACCEPT"});
            out.push_back(std::move(args));
        }
    }
    // What a user's socket answers on a connection a peer opened, until the
    // connection is decided: every such packet is shown, marked as an
    // answer (a connection decided left the chain above). A server's
    // SYN-ACK is the first: nothing of the connection reaches the peer's
    // application before it. Its first bytes are judged again (the socket
    // may have been handed to another program since it was accepted), so
    // until then a TCP answer is shown also when its socket has no owner
    // any more (closed by its holder, it still sends what it was given);
    // only root's go unseen. A pure acknowledgement and a reset carry
    // nothing to judge and leave unqueued (the kernel's own resets, to a
    // peer knocking at a closed port, among them).
    const std::string answer = markText(options.replyMark);
    out.push_back({"-w", "-A", chain, "-p", "tcp", "--tcp-flags", "ALL", "ACK", "-m", "conntrack", "--ctdir", "REPLY",
                   "-m", "bpf", "--bytecode", family == Family::ipv4 ? kNoTcpPayloadIPv4 : kNoTcpPayloadIPv6, "-j",
                   "RETURN"});
    out.push_back({"-w", "-A", chain, "-p", "tcp", "!", "--tcp-flags", "RST", "RST", "-m", "conntrack", "--ctdir",
                   "REPLY", "!", "-o", "lo", "-m", "owner", "!", "--uid-owner", "0", "-j", "MARK", "--set-xmark",
                   answer});
    out.push_back({"-w", "-A", chain, "-p", "udp", "-m", "conntrack", "--ctdir", "REPLY", "!", "-o", "lo", "-m",
                   "owner", "--uid-owner", "1-4294967294", "-j", "MARK", "--set-xmark", answer});
    out.push_back({"-w", "-A", chain, "-m", "mark", "--mark", answer, "-j", queueChain});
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
                       "--connbytes-mode", "packets", "-j", queueChain});
    }
    // Any other protocol (UDP-Lite, SCTP, ICMP...) of a user's socket is
    // shown until its connection is decided: the filter refuses it while
    // the policy blocks anything, so that a blocked app cannot reach the
    // network through it. Root's, and the kernel's own, go on unseen.
    for (const char* protocol : {"tcp", "udp"}) out.push_back({"-w", "-A", chain, "-p", protocol, "-j", "RETURN"});
    out.push_back({"-w", "-A", chain, "-m", "owner", "--uid-owner", "1-4294967294", "-j", queueChain});
    out.push_back({"-w", "-I", "OUTPUT", "1", "-j", chain});
    return out;
}

std::string NfqueueFlowSource::restoreLine(const std::vector<std::string>& command) {
    std::size_t from = !command.empty() && command[0] == "-w" ? 1 : 0;
    if (command.size() == from + 2 && command[from] == "-N") return ":" + command[from + 1] + " - [0:0]";
    std::string line;
    for (std::size_t i = from; i < command.size(); ++i) {
        if (!line.empty()) line += ' ';
        const std::string& arg = command[i];
        if (arg.find_first_of(" \t") != std::string::npos) {
            line += '"' + arg + '"';
        } else {
            line += arg;
        }
    }
    return line;
}

NfqueueFlowSource::ChainState NfqueueFlowSource::ChainState::parse(std::string_view listing) {
    ChainState state;
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t end = listing.find('\n', at);
        if (end == std::string_view::npos) end = listing.size();
        std::string_view line = listing.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("-N ")) {
            state.chains.emplace_back(line.substr(3));
        } else if (line.starts_with("-A OUTPUT -j ")) {
            const std::string_view target = line.substr(13);
            if (target.find(' ') == std::string_view::npos) state.jumps.emplace_back(target);
        }
    }
    return state;
}

bool NfqueueFlowSource::ChainState::has(const std::string& chain) const {
    return std::ranges::find(chains, chain) != chains.end();
}

std::size_t NfqueueFlowSource::ChainState::jumpsTo(const std::string& chain) const {
    return static_cast<std::size_t>(std::ranges::count(jumps, chain));
}

std::vector<std::string> NfqueueFlowSource::removeLines(const ChainState& state,
                                                         const std::vector<std::string>& chains) {
    std::vector<std::string> out;
    for (const auto& chain : chains)
        for (std::size_t i = 0; i < state.jumpsTo(chain); ++i) out.push_back("-D OUTPUT -j " + chain);
    // A chain goes once it is empty and nothing jumps to it: the chain's
    // own rules jump to its queue chain.
    std::vector<std::string> present;
    for (const auto& chain : chains)
        for (const auto& name : {chain, queueChain(chain)})
            if (state.has(name)) present.push_back(name);
    for (const auto& name : present) out.push_back("-F " + name);
    for (const auto& name : present) out.push_back("-X " + name);
    return out;
}

std::size_t NfqueueFlowSource::failedLine(std::string_view error) {
    // nf_tables: "Error occurred at line: 12" or "line 12: CHAIN_DEL
    // failed ..."; legacy: "iptables-restore: line 12 failed".
    for (std::size_t at = error.find("line"); at != std::string_view::npos; at = error.find("line", at + 4)) {
        std::size_t i = at + 4;
        if (i < error.size() && error[i] == ':') ++i;
        while (i < error.size() && error[i] == ' ') ++i;
        std::size_t number = 0, digits = 0;
        for (; i < error.size() && error[i] >= '0' && error[i] <= '9' && digits < 9; ++i, ++digits)
            number = number * 10 + static_cast<std::size_t>(error[i] - '0');
        if (digits > 0) return number;
    }
    return 0;
}

std::string NfqueueFlowSource::alternateChain(const Options& options) { return options.chain + "-B"; }

std::filesystem::path NfqueueFlowSource::lockPath(const Options& options) {
    const auto folder = options.lockFolder.empty() ? Paths::machineRunDir() : options.lockFolder;
    return folder / ("siftwall-" + networkNamespaceId() + "-" + options.chain + ".lock");
}

const std::string& NfqueueFlowSource::tool(Family family) const {
    return family == Family::ipv4 ? tools_.iptables : tools_.ip6tables;
}

namespace {

// A tool's standard error as one line: the usage hint left out.
std::string errorText(const std::string& standardError) {
    std::string out;
    std::size_t at = 0;
    while (at < standardError.size()) {
        std::size_t end = standardError.find('\n', at);
        if (end == std::string::npos) end = standardError.size();
        std::string line = standardError.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.empty() || line.starts_with("Try `")) continue;
        out += (out.empty() ? "" : " ") + line;
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> NfqueueFlowSource::run(Family family,
                                                               const std::vector<std::string>& arguments) {
    ProcessRequest request;
    request.argv.push_back(tool(family));
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.timeout = std::chrono::seconds(30);
    auto result = runner_.run(request);
    std::string command;
    for (const auto& arg : request.argv) command += (command.empty() ? "" : " ") + arg;
    if (!result) return std::unexpected(command + ": " + result.error().message());
    if (!result->succeeded()) {
        const std::string why = errorText(result->standardError);
        return std::unexpected(command + ": " + (why.empty() ? "exit status " + std::to_string(result->exitStatus) : why));
    }
    return std::move(result->standardOutput);
}

std::expected<void, std::string> NfqueueFlowSource::restore(Family family, const std::vector<std::string>& lines) {
    ProcessRequest request;
    const std::string& named = family == Family::ipv4 ? tools_.iptablesRestore : tools_.ip6tablesRestore;
    request.argv = {named.empty() ? tool(family) + "-restore" : named, "-w", "--noflush"};
    std::string input = "*filter\n";
    for (const auto& line : lines) input += line + "\n";
    input += "COMMIT\n";
    request.stdinData = std::move(input);
    request.timeout = std::chrono::seconds(30);
    auto result = runner_.run(request);
    if (!result) return std::unexpected(request.argv[0] + ": " + result.error().message());
    if (!result->succeeded()) {
        std::string why = errorText(result->standardError);
        if (why.empty()) why = "exit status " + std::to_string(result->exitStatus);
        // The line the tool names, shown: its own words rarely say which rule.
        if (const auto line = failedLine(why); line >= 2 && line - 2 < lines.size())
            why += " (" + lines[line - 2] + ")";
        return std::unexpected(request.argv[0] + ": " + why);
    }
    return {};
}

std::expected<void, std::string> NfqueueFlowSource::installFamily(Family family, const FilterSettings& settings) {
    const auto listed = run(family, {"-w", "-S"});
    if (!listed) return std::unexpected(listed.error());
    const auto state = ChainState::parse(*listed);
    // The rules go into the chain not in use: a run that ended without
    // taking its rules out (a restart's, a killed filter's) left the other
    // one, which goes in the same transaction as the new one's jump comes.
    // (Both in use: a run of an older filter ended halfway; the first is
    // made anew.)
    const std::string primary = options_.chain, alternate = alternateChain(options_);
    Options target = options_;
    target.chain = state.jumpsTo(primary) > 0 && state.jumpsTo(alternate) == 0 ? alternate : primary;
    const std::string previous = target.chain == primary ? alternate : primary;
    const auto commands = installCommands(target, settings, family);
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<bool> leftOut(commands.size(), false);
    for (;;) {
        std::vector<std::string> lines;
        std::vector<std::size_t> origin;  // each line's command, or kNone
        for (std::size_t i = 0; i < commands.size(); ++i) {
            if (leftOut[i]) continue;
            if (commands[i].size() > 2 && commands[i][1] == "-I" && commands[i][2] == "OUTPUT") {
                // Jumps left to the chain by a run that ended halfway: one stays.
                for (std::size_t j = 0; j < state.jumpsTo(target.chain); ++j) {
                    lines.push_back("-D OUTPUT -j " + target.chain);
                    origin.push_back(kNone);
                }
            }
            lines.push_back(restoreLine(commands[i]));
            origin.push_back(i);
        }
        for (auto& line : removeLines(state, {previous})) {
            lines.push_back(std::move(line));
            origin.push_back(kNone);
        }
        auto done = restore(family, lines);
        if (done) return {};
        // The restore changed nothing. A rule whose match this kernel lacks
        // is left out where the rest still holds without it.
        const std::size_t line = failedLine(done.error());
        if (line >= 2 && line - 2 < origin.size() && origin[line - 2] != kNone) {
            const auto& command = commands[origin[line - 2]];
            // Without the kernel's BPF match, pure acknowledgements are
            // queued like the rest: slower, but nothing goes unseen.
            if (std::ranges::find(command, "--bytecode") != command.end()) {
                logger().error("queueing pure acknowledgements too: " + done.error());
                leftOut[origin[line - 2]] = true;
                continue;
            }
            // Without the kernel's u32 match, a QUIC connection's later
            // Initials on ends already decided are not shown again.
            if (std::ranges::find(command, "--u32") != command.end()) {
                logger().error("not showing every QUIC Initial: " + done.error());
                leftOut[origin[line - 2]] = true;
                continue;
            }
        }
        return std::unexpected(done.error());
    }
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
        const auto listed = run(family, {"-w", "-S"});
        if (!listed) {
            logger().error("the queue rules could not be listed to be removed: " + listed.error());
            continue;
        }
        const auto lines =
            removeLines(ChainState::parse(*listed), {options_.chain, alternateChain(options_)});
        if (lines.empty()) continue;
        if (auto done = restore(family, lines); !done)
            logger().error("removing the queue rules failed: " + done.error());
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
    // The users' queues are bound before the first rule sends anything to
    // them: their packets, which no rule lets by a queue nobody reads, wait
    // there for the filter to start reading instead of being dropped.
    // (Root's rule lets its packets by until its queue is bound.)
    if (auto bound = bindQueues(false); !bound) {
        logger().error("not filtering: " + bound.error());
        if (completion) completion(bound.error());
        return;
    }
    std::optional<std::string> failure;
    rulesInstalled_ = true;  // from the first family on, something may need removing
    for (const auto family : {Family::ipv4, Family::ipv6}) {
        if (auto done = installFamily(family, settings); !done) {
            failure = done.error();
            break;
        }
    }
    if (failure) {
        logger().error("installing the queue rules failed: " + *failure);
        if (!options_.keepRulesOnStop) removeRules();
        if (completion) completion(failure);
        return;
    }
    logger().info("queue rules installed: chain " + options_.chain + " or " + alternateChain(options_) + ", queue " +
                  std::to_string(options_.queueNumber));
    if (completion) completion(std::nullopt);
}

}  // namespace mirelane
