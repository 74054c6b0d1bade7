#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/FlowSource.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/linux/ProcFs.h"

namespace mirelane {

class ProcessRunner;

// The flows of a Linux machine's own outbound TCP and UDP traffic, through
// NFQUEUE. applySettings installs one iptables and one ip6tables chain,
// jumped to from OUTPUT: a QUIC long-header packet to UDP port 443 goes to
// the queue whatever its connection's mark (a new QUIC connection may open
// on the ends of a decided one); connections already decided are dealt with
// next
// (a refused one's every packet is rejected, with a TCP reset or an ICMP
// port-unreachable; an allowed one's packets leave the chain; a decision
// reaches the connection's conntrack mark from the packet mark the verdict
// gives the packet that is seen again from the chain's start; a TCP
// connection the filter marked as still waiting for what decides it is
// rejected past the packets the queue shows), then the settings'
// local-traffic rules accept, then the first packets of each
// connection in its original direction go to the queue, except the pure TCP
// acknowledgements (no data, no other flag) before the last of them: they
// carry nothing to judge. That last one always goes, marked, so the filter
// knows where its view of the connection ends. What a user's socket answers
// on a connection a peer opened (not over loopback) goes to the queue too,
// marked as an answer, until that connection is decided (over TCP also
// from a socket its holder closed, which has no owner; pure
// acknowledgements and resets stay out): it is judged by the socket's holders, and
// refused, the answers are dropped. While an app is blocked an allowed
// SYN-ACK leaves the connection undecided, and its first answer with bytes
// is judged again by whoever holds the socket then (or closed it). A TCP
// packet connection tracking cannot place (INVALID) carries no decision:
// unless root's or a reset, it is dropped. No queue rule lets a packet
// by when nobody reads the queue: while a filter restarts (or after one was
// killed, until the next starts) the packets the queue would show are
// dropped and their senders send them again; while a filter reads, a full
// queue drops new packets rather than passing them unseen. A decision is
// kept in the connection's conntrack mark.
//
// One filter at a time per network namespace: applySettings takes a lock
// (a file in the run folder named after the namespace and the chain), and
// only then puts its rules in place. The rules live in one of two chains,
// Options' chain and alternateChain's, and a new set goes into the one not
// in use. Each family's rules go in with one iptables-restore --noflush
// (after one listing of the table): the new chain, its jump from OUTPUT and
// the removal of the chain already there (a run's that ended without taking
// it out) are one transaction, so no packet meets half a chain or passes
// between two filters, and a failure leaves the table as it was. A second
// filter is refused while the first holds the lock. stopDelivering removes
// both chains (unless Options' keepRulesOnStop), again one restore per
// family, and lets the lock go.
//
// The sending process is found by its socket (netlink socket diagnostics,
// by the packet's two ends) and the socket's holder (SocketOwners), looked
// for off the reading thread, one searcher per user: a new connection's
// packets wait for the answer while the queue is read on. A holder never
// found (the socket sent away in a message, say) is answered with the
// programs its user runs, which the provider judges the flow by.
//
// The queue is read on one thread, which plays the provider's queue: every
// call to the provider comes from it, one at a time, and every queued packet
// gets a verdict, at once or, while the provider waits for more of a flow's
// bytes or the socket's holder is looked for, once they have come (at most
// holdLimit later: a flow whose bytes never complete is refused). A TCP flow whose provider still asks for more
// than the next byte when its last queued packet comes is refused too: what
// it sends after that would pass unseen.
//
// A connection is kept by its two ends, but the verdict is that connection's
// only: a new SYN on the same ends, or a datagram that opened a new conntrack
// entry, or one that opens a connection of its own (Options'
// datagramKind), is a new connection, decided afresh (a refused
// connection's entry is removed once its rejection is sent, so that the next
// one on its ends comes to the queue). A flow is never let go undecided: one
// that sends urgent data before it is decided, that waits idle too long, that
// holds more packets than a flow or its user may, or that would be one too
// many waiting for its user (the socket's owner) is refused; one forgotten
// undecided leaves its ends refused until a new connection opens on them.
class NfqueueFlowSource final : public FlowSource {
public:
    enum class DatagramKind { ofItsEnds, opensConnection, unreadVersion };
    struct Options {
        // Root's queue (and that of what no user's socket sends); the users'
        // follow it (queueCount in all).
        std::uint16_t queueNumber = 0;
        std::string chain = "MIRELANE-SIFTWALL";
        // The packets of a connection's original direction, as the kernel
        // counts them, that are queued (established bulk traffic never is);
        // the pure acknowledgements among them, but the last, are not.
        unsigned firstPackets = 16;
        std::size_t maxConnections = 16384;
        std::chrono::seconds idleConnection{120};
        // Packets the kernel keeps for the filter at most; beyond them new
        // packets are dropped (their senders try again). Room for a burst:
        // the datagrams that follow a held one before it is decided each
        // come in an entry of their own, all queued, and only the senders'
        // socket buffers bound them.
        std::uint32_t queueMaxLength = 32768;
        // Conntrack mark bits of a connection decided for good.
        std::uint32_t allowMark = 0x00100000;
        std::uint32_t refuseMark = 0x00200000;
        // Packet mark bit the kernel gives the last of those first packets:
        // pure acknowledgements before it skip the queue, so the filter's
        // own count of what it was shown falls behind the kernel's.
        std::uint32_t lastShownMark = 0x00400000;
        // Packet mark bit the kernel gives what a user's socket sends back on
        // a connection a peer opened (a server's SYN-ACK, a reply datagram),
        // shown until that connection is decided: a server's answers are its
        // program's traffic, judged by who holds the socket, never read for
        // a name.
        std::uint32_t replyMark = 0x01000000;
        // How long a flow's packets wait for the bytes that decide it, and
        // how many bytes of it are held at most.
        std::chrono::milliseconds holdLimit{5000};
        std::size_t maxHeldBytes = 64 * 1024;
        // Packets held at most for one datagram flow, and for one user's
        // flows together: a user's held packets never fill the kernel's queue.
        std::size_t maxHeldDatagrams = 32;
        std::size_t maxHeldPerUser = 512;
        // Conntrack mark bit of a TCP connection still waiting for the bytes
        // that decide it: past the packets the queue shows, the ruleset
        // rejects its packets itself (a last shown packet that a full queue
        // dropped comes again as one the queue no longer shows).
        std::uint32_t inspectMark = 0x00800000;
        // What a datagram is to the connection of its ends: one that opens
        // a connection of its own whatever its ends carried before (a QUIC
        // Initial a server reads as a new connection's), or one whose
        // version is not read (a QUIC long header of another version: a
        // server of that version may take it for a new connection's, whose
        // name is unknown), which is dropped on a connection that opened
        // with one that opens and whose provider read it. Long-header
        // datagrams to UDP port 443 are always queued. None: a datagram
        // belongs to the connection of its ends.
        std::function<DatagramKind(std::span<const std::uint8_t>)> datagramKind;
        std::filesystem::path proc = "/proc";
        // Where the one-filter lock lives (the machine's run folder, /run,
        // when empty: never under the root, which only moves files).
        std::filesystem::path lockFolder;
        // Called on the reading thread at least this often while it reads
        // (between two batches of packets, never in the middle of one): a
        // service manager's watchdog, which ends a filter whose reading
        // stalls. None when empty.
        std::function<void()> alive;
        std::chrono::milliseconds aliveEvery{0};
        // The rules outlive the filter: stopDelivering leaves them, so that
        // what the queue would show waits for the next filter (a service
        // manager restarting it takes them out itself when the stop is
        // meant to last).
        bool keepRulesOnStop = false;
        // Where the identity of the program behind a flow is read, off the
        // reading thread (by the searcher of the socket's user, within its
        // budget), and handed with the flow: nothing a user runs, however
        // large or however often changed, is read while the queue waits.
        // None: flows carry their tokens alone.
        const CodeSigning* codeSigning = nullptr;
        // The cgroup (v2) whose processes' connects the kernel records for
        // the filter (SocketConnects): a user's connection is then that of
        // the process that connected it, found with no search, while an
        // app is blocked. The machine's whole hierarchy as the unit runs
        // it; none: holders are searched for alone.
        std::optional<std::filesystem::path> connectCgroup;
    };

    // The tool invocations, as data: which program for which address family.
    struct Tools {
        std::string iptables = "iptables";
        std::string ip6tables = "ip6tables";
        // Empty: the family's tool's own name with "-restore" (so that tools
        // given as stand-ins never reach the real restore by default).
        std::string iptablesRestore;
        std::string ip6tablesRestore;
    };

    NfqueueFlowSource(ProcessRunner& runner, Options options);
    NfqueueFlowSource(ProcessRunner& runner, Options options, Tools tools, const Clock& clock);
    ~NfqueueFlowSource() override;
    NfqueueFlowSource(const NfqueueFlowSource&) = delete;
    NfqueueFlowSource& operator=(const NfqueueFlowSource&) = delete;

    void applySettings(const FilterSettings& settings, ApplyCompletion completion) override;
    std::expected<void, std::string> startDelivering(FlowProvider& provider, std::function<void()> ended) override;
    // Removes the rules (also when no flow was ever delivered; not when they
    // are to outlive the filter), then stops reading the queue and lets the
    // lock go.
    void stopDelivering() override;
    bool endsFlows() const override { return true; }
    void endFlow(std::string_view flowId) override;

    enum class Family { ipv4, ipv6 };
    // The tool's arguments that install the chain for one family, in order
    // (the jump from OUTPUT last). They reach the kernel as the lines of one
    // restore (restoreLine), never one by one.
    static std::vector<std::vector<std::string>> installCommands(const Options& options, const FilterSettings& settings,
                                                                 Family family);
    // One of installCommands' as a line of iptables-restore's input ("-N X"
    // as the declaration ":X - [0:0]", which in --noflush mode makes the
    // chain or empties it); an argument with a space is quoted.
    static std::string restoreLine(const std::vector<std::string>& command);
    // What the filter table holds of the chains, as `-S` lists it: each
    // chain, and each jump from OUTPUT (one entry per jump).
    struct ChainState {
        std::vector<std::string> chains;
        std::vector<std::string> jumps;
        static ChainState parse(std::string_view listing);
        bool has(const std::string& chain) const;
        std::size_t jumpsTo(const std::string& chain) const;
    };
    // The restore lines that take `chains` out (each with its queue chain):
    // every jump from OUTPUT to it, then its rules, then the chains; only
    // what `state` holds, so that none fails. None when nothing is there.
    static std::vector<std::string> removeLines(const ChainState& state, const std::vector<std::string>& chains);
    // The line a restore's error names (both iptables' back ends' words),
    // from 1; 0 when it names none.
    static std::size_t failedLine(std::string_view error);
    // Each user's packets wait in a queue of their own, read in turn with
    // the others, so that one user's flood fills only that user's queue:
    // root's (and what no user's socket sends: the kernel's own) in
    // Options' queueNumber, then one for the system's accounts (1 to 999),
    // one each for the accounts from 1000 to 1000 + kAccountQueues - 1, one
    // for nobody (65534) and one for every other user. While nobody reads
    // them, root's packets and every packet to loopback go on (the queue
    // rules let them by), and users' others wait.
    static constexpr unsigned kAccountQueues = 16;
    static constexpr unsigned queueCount() { return kAccountQueues + 4; }
    // The queue of a user's packets, from 0 (Options' queueNumber) on.
    static unsigned queueOfUser(uid_t uid);
    // The chain that sends each packet to its user's queue.
    static std::string queueChain(const std::string& chain) { return chain + "-Q"; }
    // The second chain the rules may live in, the first being Options' chain.
    static std::string alternateChain(const Options& options);
    // The lock file of `options`' chain in this network namespace, the same
    // whatever root the filter runs on.
    static std::filesystem::path lockPath(const Options& options);

    // One queued packet, parsed. `payload` views the bytes given to
    // parsePacket, so it is valid only while they are.
    struct Packet {
        procfs::Transport transport = procfs::Transport::tcp;
        procfs::SocketEnd source, destination;
        std::span<const std::uint8_t> payload;
        bool finOrReset = false;
        bool reset = false;  // TCP: RST
        bool syn = false;
        bool ack = false;
        // TCP: the segment carries urgent data (the receiver takes the byte
        // the urgent pointer marks out of the stream).
        bool urgent = false;
        std::uint32_t sequence = 0;  // TCP only
        // The last packet of its connection the queue shows (from the mark
        // the kernel gave it; parsePacket never sets it).
        bool lastShown = false;
        // The user owning its socket as the kernel queued it (the queue's
        // word, taken while the sender still held the socket; parsePacket
        // never sets it).
        std::optional<uid_t> user;
    };
    // None for a packet that is not TCP or UDP over IPv4 or IPv6, or a
    // fragment past the first, or one whose lengths do not hold.
    static std::optional<Packet> parsePacket(std::span<const std::uint8_t> bytes);
    // A packet of another protocol than TCP and UDP over IPv4 or IPv6 (the
    // first fragment or a whole one): its protocol and its two ends (their
    // ports 0). None for TCP, UDP or what does not hold.
    struct OtherPacket {
        std::uint8_t protocol = 0;
        procfs::SocketEnd source, destination;
        // An ICMP (or ICMPv6) echo request: its identifier, which on an ICMP
        // datagram socket (ping's) is that socket's own, as its local port.
        std::optional<std::uint16_t> echoIdentifier;
    };
    static std::optional<OtherPacket> parseOtherPacket(std::span<const std::uint8_t> bytes);
    static std::string addressText(const procfs::SocketEnd& end);

    // What becomes of one queued packet.
    enum class Verdict {
        accept,          // it goes on
        acceptDecided,   // it goes on, and so does the rest of its connection, unqueued
        drop,            // it is dropped silently
        refuse,          // it is rejected, and so is the rest of its connection
    };
    struct PacketVerdict {
        // The kernel's packet id, its queue's number (from 0) above 32 bits.
        std::uint64_t id;
        Verdict verdict;
        bool operator==(const PacketVerdict&) const = default;
    };

    // The per-connection decisions, apart from the kernel (tests drive it).
    class Connections {
    public:
        // The process behind a packet and the user owning its socket.
        struct Owner {
            Owner() = default;
            Owner(std::optional<std::array<std::uint8_t, 32>> t, std::optional<uid_t> u = std::nullopt)
                : token(t), user(u) {}
            std::optional<std::array<std::uint8_t, 32>> token;
            std::optional<uid_t> user;
            // Its holder was not found: the programs its user runs.
            std::optional<std::vector<std::array<std::uint8_t, 32>>> programs;
            // What was read of the token's program, and of each of
            // `programs` (Flow's sourceAppSigningInfo and
            // possibleSourceAppSigningInfos).
            std::shared_ptr<const ProcessSigningInfo> signing;
            std::vector<std::shared_ptr<const ProcessSigningInfo>> programsSigning;
            // Still being looked for: the packet waits, and `resume` brings
            // it back once the answer is there.
            bool pending = false;
            static Owner lookingFor(uid_t user) {
                Owner owner(std::nullopt, user);
                owner.pending = true;
                return owner;
            }
        };
        using TokenLookup = std::function<Owner(const Packet&)>;
        // Whether the process of a token still runs the program it ran when
        // the token was made (none: never asked).
        using TokenCheck = std::function<bool(const std::array<std::uint8_t, 32>&)>;
        struct Ends;
        // Whether the kernel still tracks the connection of these ends under
        // the entry its packets went through: one carrying a decision, for
        // a connection decided for good (none: never asked).
        using EntryCheck = std::function<bool(const Ends&, bool decided)>;
        // What a datagram is to the connection of its ends (Options'
        // datagramKind).
        using DatagramCheck = std::function<DatagramKind(std::span<const std::uint8_t>)>;
        struct Limits {
            // The packets of a connection the queue shows (firstPackets).
            unsigned shownPackets = 16;
            std::size_t maxConnections = 16384;
            std::chrono::seconds idle{120};
            std::chrono::milliseconds holdLimit{5000};
            std::size_t maxHeldBytes = 64 * 1024;
            std::size_t maxHeldDatagrams = 32;
            std::size_t maxHeldPerUser = 512;
            // Connections whose filter still waits for the bytes that decide
            // them: how long one may sit idle, and how many one user may have.
            std::chrono::seconds undecidedIdle{30};
            std::size_t maxUndecidedPerUser = 256;
        };
        Connections(FlowProvider& provider, TokenLookup lookup, const Clock& clock, Limits limits,
                    TokenCheck check = nullptr, EntryCheck entries = nullptr, DatagramCheck kinds = nullptr);
        // Decides the queued packet `id`: its verdict, and those of packets
        // held before it that this one settles, go to `out` (none for a
        // packet held in its turn).
        void decide(const Packet& packet, std::uint64_t id, std::vector<PacketVerdict>& out);
        // Decides a packet of another protocol than TCP and UDP (only
        // users' come): the provider judges it as a flow of its own, kept
        // nowhere here (its verdict goes to its kernel entry).
        void decideOther(const OtherPacket& packet, std::uint64_t id, std::vector<PacketVerdict>& out);
        // The same, as the program `owner` tells (its socket's holder, or
        // the programs its user runs).
        void decideOther(const OtherPacket& packet, std::uint64_t id, std::vector<PacketVerdict>& out,
                         const Owner& owner);
        // The two ends and transport of a connection to end.
        struct Ends {
            procfs::Transport transport;
            procfs::SocketEnd source, destination;
        };
        // Ends the connection of a flow (its held packets refused); its ends,
        // or none when the flow is not (or no longer) known.
        std::optional<Ends> end(std::string_view flowId, std::vector<PacketVerdict>& out);
        // Decides again the packets that waited for the holder of their
        // connection's socket (the lookup, asked again, now answers).
        void resume(const Ends& ends, std::vector<PacketVerdict>& out);
        // Packets waiting for their socket's holder.
        std::size_t waitingForOwner() const;
        // Refuses the flows whose held packets have waited past the limit.
        void expire(std::vector<PacketVerdict>& out);
        // When the oldest held packet's wait runs out; none when none is held.
        std::optional<MonoTime> nextDeadline() const;
        std::size_t size() const { return table_.size(); }
        std::size_t heldPackets() const;
        std::size_t undecided() const { return undecidedAge_.size(); }
        // The connections refused while no packet of theirs was held: the
        // kernel's entry of each is to be marked refused (taken once).
        std::vector<Ends> takeRefusedUnheld();
        // The connections a verdict refused (its rejection done once the
        // verdicts are sent): their kernel entries are to go, so that the
        // next connection on the same ends is seen afresh (taken once).
        std::vector<Ends> takeRefused();
        // TCP connections that began or ended waiting for the bytes that
        // decide them, in order: their kernel entries' inspection mark is to
        // be set (true) or cleared (taken once).
        std::vector<std::pair<Ends, bool>> takeInspecting();

    private:
        enum class State { inspecting, allowed, refused };
        struct Key {
            std::uint8_t transport;
            std::array<std::uint8_t, 16> source, destination;
            std::uint16_t sourcePort, destinationPort;
            std::uint8_t family;
            bool operator==(const Key&) const = default;
        };
        struct KeyHash {
            std::size_t operator()(const Key& k) const noexcept;
        };
        struct Held {
            std::uint64_t id;
            std::uint64_t begin, end;  // its bytes' place in the flow
            MonoTime since;
        };
        struct Connection {
            Flow flow;
            Ends ends;
            State state = State::inspecting;
            std::optional<uid_t> user;
            // TCP: the sequence number of the SYN that opened it.
            std::optional<std::uint32_t> synSequence;
            // UDP: the version and connection ID of its first long-header
            // datagram.
            std::string datagramId;
            // UDP: it opened with a datagram that opens a connection, and its
            // provider read it.
            bool readOpening = false;
            std::size_t countedHeld = 0;  // its held packets counted for its user
            bool waiting = false;       // counted among the undecided
            bool datagrams = false;
            // TCP: the sequence number of the flow's byte 0, once known.
            std::optional<std::uint32_t> base;
            std::uint64_t passed = 0;   // bytes passed on
            std::uint64_t wanted = 1;   // bytes past `passed` to have before the next call
            std::uint64_t seen = 0;     // UDP: bytes of the datagrams delivered
            std::uint64_t peek = 0;     // bytes the provider last asked to see
            unsigned packets = 0;       // queued packets seen
            std::map<std::uint64_t, std::string> segments;  // TCP: held bytes by offset
            std::vector<Held> held;     // awaiting a verdict, in arrival order
            MonoTime lastSeen;
            std::list<Key>::iterator age;  // in undecidedAge_ while waiting, else in decidedAge_
        };
        static Key keyOf(const Packet& packet);
        static Key keyOf(const Ends& ends);
        // A packet whose connection waits for its socket's holder.
        struct Parked {
            Packet packet;
            std::vector<std::uint8_t> payload;
            std::uint64_t id;
            MonoTime since;
            std::optional<uid_t> user;
        };
        void park(const Key& key, const Packet& packet, std::uint64_t id, std::optional<uid_t> user,
                  std::vector<PacketVerdict>& out);
        // Refuses every packet waiting for that connection's holder.
        void refuseParked(const Key& key, std::string_view why, std::vector<PacketVerdict>& out);
        // The version and destination connection ID of a long-header datagram.
        static std::optional<std::string_view> longHeaderId(std::span<const std::uint8_t> payload);
        DatagramKind kindOf(const Packet& packet) const;
        // Counts its held packets for its user again.
        void recount(Connection& connection);
        // Refuses it when it holds more packets than it or its user may.
        bool heldTooMany(Connection& connection, std::vector<PacketVerdict>& out);
        // A connection forgotten undecided: its ends stay refused until
        // another connection opens on them.
        bool buried(const Key& key, const Packet& packet, MonoTime now);
        // Whether the packet belongs to another connection than the one
        // kept under its ends: a new SYN, a new conntrack entry.
        bool startsAnother(const Connection& connection, const Packet& packet, MonoTime now) const;
        // The connection is decided for good: its kernel entry carries it.
        static bool decidedForGood(const Connection& connection);
        // Still waiting for the bytes that decide it.
        static bool isUndecided(const Connection& connection);
        // Moves it between the decided and the undecided, counting it for its
        // user; false when it would be one too many waiting for that user.
        bool classify(Connection& connection);
        void refuseHere(Connection& connection, std::string_view why, std::vector<PacketVerdict>& out);
        std::list<Key>& ageList(const Connection& connection) {
            return connection.waiting ? undecidedAge_ : decidedAge_;
        }
        void stream(Connection& connection, const Packet& packet, std::uint64_t id, std::vector<PacketVerdict>& out);
        void datagram(Connection& connection, const Packet& packet, std::uint64_t id, std::vector<PacketVerdict>& out);
        // Hands the provider the held bytes once enough have come.
        void offer(Connection& connection, std::vector<PacketVerdict>& out);
        void complete(Connection& connection, std::vector<PacketVerdict>& out);
        void release(Connection& connection, std::uint64_t upTo, std::vector<PacketVerdict>& out);
        void settle(Connection& connection, State state, std::vector<PacketVerdict>& out);
        // Removes it; one still undecided is refused (and, unless another
        // connection took its ends, its kernel entry marked so).
        void forget(const Key& key, std::vector<PacketVerdict>& out, bool endsReused = false);
        void evict(MonoTime now, std::vector<PacketVerdict>& out);

        FlowProvider& provider_;
        TokenLookup lookup_;
        TokenCheck check_;
        EntryCheck entries_;
        DatagramCheck kinds_;
        const Clock& clock_;
        Limits limits_;
        std::unordered_map<Key, Connection, KeyHash> table_;
        // The least recently seen first: those decided (or merely watched),
        // and those still waiting for what decides them.
        std::list<Key> decidedAge_, undecidedAge_;
        std::unordered_map<uid_t, std::size_t> undecidedByUser_;
        std::vector<Ends> refusedUnheld_, refused_;
        std::vector<std::pair<Ends, bool>> inspecting_;
        std::unordered_map<uid_t, std::size_t> heldByUser_;
        std::unordered_map<Key, std::vector<Parked>, KeyHash> parked_;
        std::unordered_map<uid_t, std::size_t> parkedByUser_;
        // Ends of connections forgotten undecided, when: the oldest first.
        std::unordered_map<Key, MonoTime, KeyHash> tombstones_;
        std::list<std::pair<Key, MonoTime>> tombstoneAge_;
        std::unordered_map<std::string, Key> byFlowId_;  // connections under inspection
        std::unordered_set<Key, KeyHash> holding_;       // connections with held packets
        // Random bytes for flow identifiers, drawn a few hundred flows' worth
        // at a time rather than with a system call for each.
        std::array<std::uint8_t, 4096> randomPool_{};
        std::size_t randomUsed_ = randomPool_.size();
    };

private:
    struct Queue;
    struct Lookups;
    const std::string& tool(Family family) const;
    std::expected<std::string, std::string> run(Family family, const std::vector<std::string>& arguments);
    // Feeds `lines` (between "*filter" and "COMMIT") to the family's
    // iptables-restore --noflush.
    std::expected<void, std::string> restore(Family family, const std::vector<std::string>& lines);
    // Installs this filter's rules for one family in one restore.
    std::expected<void, std::string> installFamily(Family family, const FilterSettings& settings);
    std::expected<void, std::string> takeLock();
    // Removes the lock file and lets the lock go.
    void releaseLock();
    // Removes the lock file at `path` if it is still `file`.
    static void replaceLockFile(const std::filesystem::path& path, const struct stat& file);
    // Whether the lock on `file` is held, and only by other users' processes.
    bool lockHeldByOthersOnly(const struct stat& file) const;
    // Removes both chains, or one chain, of one family.
    void removeRules();
    // Opens, binds and configures the users' queues, and root's with
    // `roots`, left unread in bound_ (those not bound yet; none while the
    // queues are read).
    std::expected<void, std::string> bindQueues(bool roots);
    void readLoop();
    void sendVerdicts(std::vector<PacketVerdict>& verdicts);
    void endRequested(std::vector<PacketVerdict>& out);
    // Marks a connection's kernel entry refused and closes its socket.
    void refuseInKernel(const Connections::Ends& ends, const std::string& what);

    ProcessRunner& runner_;
    Options options_;
    Tools tools_;
    const Clock& clock_;
    // applySettings and stopDelivering come from the program's loop, one at a
    // time; the flag is atomic only so the destructor may read it anywhere.
    std::atomic<bool> rulesInstalled_{false};
    files::UniqueFd lock_;
    std::vector<std::unique_ptr<Queue>> queues_;  // queueCount(), root's first, while delivering
    // The users' queues, bound before the first rule goes in and held
    // until delivering starts: what the rules send meanwhile waits in
    // them. Root's (index 0) is bound as the reading begins.
    std::vector<std::unique_ptr<Queue>> bound_;
    std::unique_ptr<Lookups> lookups_;          // used on the reading thread only
    std::unique_ptr<Connections> connections_;  // used on the reading thread only
    std::function<void()> ended_;
    std::atomic<bool> stopping_{false};
    std::mutex endsMutex_;
    files::UniqueFd wake_;                // an eventfd: a stop or an end was asked for; guarded by endsMutex_
    std::vector<std::string> endsAsked_;  // guarded by endsMutex_
    // The marks queued packets came with, when not zero: a verdict that marks
    // a packet keeps them (reading thread only).
    std::unordered_map<std::uint64_t, std::uint32_t> packetMarks_;
    // Users' echo requests of other protocols whose socket's holder is
    // being looked for: held until the answer, at most holdLimit (reading
    // thread only).
    struct HeldOther {
        OtherPacket packet;
        MonoTime since;
        // An answer on a connection a peer opened that carries no bytes (a
        // SYN-ACK): allowed, its connection stays undecided, so that its
        // first bytes are judged by whoever holds the socket then.
        bool keepsUndecided = false;
        // The key of answersJudged_ it leads, if any.
        std::string judged;
    };
    std::unordered_map<std::uint64_t, HeldOther> heldOthers_;
    static constexpr std::size_t kMaxHeldOthers = 1024;
    // Answers of a connection held behind the one of it being judged (by
    // its ends, and whether it carries bytes): they take its verdict.
    std::unordered_map<std::string, std::vector<std::uint64_t>> answersJudged_;
    // Decides a held packet of another protocol (or an answer) as `owner`
    // tells, and the answers held behind it.
    void decideHeld(std::unordered_map<std::uint64_t, HeldOther>::iterator held, const Connections::Owner* owner,
                    std::vector<PacketVerdict>& out);
    std::thread reader_;
};

}  // namespace mirelane
