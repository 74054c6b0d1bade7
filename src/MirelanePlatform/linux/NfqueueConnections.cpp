// The NFQUEUE flow source's connections: which flow a packet belongs to, the
// bytes held until the provider decides, and the table's bounds.

#include "MirelanePlatform/linux/NfqueueFlowSource.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "MirelanePlatform/linux/NfqueueShared.h"

namespace mirelane {

namespace {

using nfqueue::kTcp;
using nfqueue::kUdp;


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
                                            Limits limits, TokenCheck check, EntryCheck entries,
                                            DatagramCheck kinds)
    : provider_(provider),
      lookup_(std::move(lookup)),
      check_(std::move(check)),
      entries_(std::move(entries)),
      kinds_(std::move(kinds)),
      clock_(clock),
      limits_(limits) {}

NfqueueFlowSource::Connections::Key NfqueueFlowSource::Connections::keyOf(const Packet& packet) {
    return keyOf(Ends{packet.transport, packet.source, packet.destination});
}

NfqueueFlowSource::Connections::Key NfqueueFlowSource::Connections::keyOf(const Ends& ends) {
    Key key{};
    key.transport = ends.transport == procfs::Transport::tcp ? kTcp : kUdp;
    key.family = static_cast<std::uint8_t>(ends.source.addressLength);
    key.source = ends.source.address;
    key.destination = ends.destination.address;
    key.sourcePort = ends.source.port;
    key.destinationPort = ends.destination.port;
    return key;
}

void NfqueueFlowSource::Connections::park(const Key& key, const Packet& packet, std::uint64_t id,
                                          std::optional<uid_t> user, std::vector<PacketVerdict>& out) {
    auto& waiting = parked_[key];
    Parked parked{packet, std::vector<std::uint8_t>(packet.payload.begin(), packet.payload.end()), id,
                  clock_.monotonicNow(), user};
    waiting.push_back(std::move(parked));
    std::size_t& count = parkedByUser_[user.value_or(static_cast<uid_t>(-1))];
    ++count;
    // They wait in the kernel's queue as held packets do, within the same
    // shares of it.
    if (waiting.size() > limits_.maxHeldDatagrams) {
        refuseParked(key, "refused a connection holding more than " + std::to_string(limits_.maxHeldDatagrams) +
                              " packets while its process was looked for",
                     out);
    } else if (count > limits_.maxHeldPerUser) {
        refuseParked(key, "refused a connection: its user already has " + std::to_string(limits_.maxHeldPerUser) +
                              " packets waiting for their process to be found",
                     out);
    }
}

void NfqueueFlowSource::Connections::refuseParked(const Key& key, std::string_view why,
                                                  std::vector<PacketVerdict>& out) {
    const auto it = parked_.find(key);
    if (it == parked_.end()) return;
    const Parked& first = it->second.front();
    for (const auto& parked : it->second) {
        out.push_back({parked.id, Verdict::refuse});
        const uid_t user = parked.user.value_or(static_cast<uid_t>(-1));
        if (const auto count = parkedByUser_.find(user); count != parkedByUser_.end() && --count->second == 0)
            parkedByUser_.erase(count);
    }
    refused_.push_back(Ends{first.packet.transport, first.packet.source, first.packet.destination});
    nfqueue::logger().info(std::string(why) + ": " + endText(first.packet.destination));
    parked_.erase(it);
}

void NfqueueFlowSource::Connections::resume(const Ends& ends, std::vector<PacketVerdict>& out) {
    const auto it = parked_.find(keyOf(ends));
    if (it == parked_.end()) return;
    std::vector<Parked> waiting = std::move(it->second);
    parked_.erase(it);
    for (const auto& parked : waiting) {
        const uid_t user = parked.user.value_or(static_cast<uid_t>(-1));
        if (const auto count = parkedByUser_.find(user); count != parkedByUser_.end() && --count->second == 0)
            parkedByUser_.erase(count);
    }
    // In their order, as if they came now.
    for (auto& parked : waiting) {
        parked.packet.payload = std::span<const std::uint8_t>(parked.payload);
        decide(parked.packet, parked.id, out);
    }
}

std::size_t NfqueueFlowSource::Connections::waitingForOwner() const {
    std::size_t n = 0;
    for (const auto& [key, waiting] : parked_) n += waiting.size();
    return n;
}

std::optional<std::string_view> NfqueueFlowSource::Connections::longHeaderId(std::span<const std::uint8_t> payload) {
    // Flags, a version of four bytes, the ID's length and the ID (of at most
    // 20 bytes in every version so far): the version, length and ID together.
    if (payload.size() < 6 || !(payload[0] & 0x80)) return std::nullopt;
    const std::size_t length = payload[5];
    if (length > 20 || payload.size() < 6 + length) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(payload.data() + 1), 5 + length);
}

NfqueueFlowSource::DatagramKind NfqueueFlowSource::Connections::kindOf(const Packet& packet) const {
    if (packet.transport != procfs::Transport::udp || !kinds_ || !longHeaderId(packet.payload))
        return DatagramKind::ofItsEnds;
    return kinds_(packet.payload);
}

std::size_t NfqueueFlowSource::Connections::heldPackets() const {
    std::size_t n = waitingForOwner();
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

std::vector<std::pair<NfqueueFlowSource::Connections::Ends, bool>> NfqueueFlowSource::Connections::takeInspecting() {
    std::vector<std::pair<Ends, bool>> out;
    out.swap(inspecting_);
    return out;
}

void NfqueueFlowSource::Connections::recount(Connection& connection) {
    if (connection.held.size() == connection.countedHeld) return;
    const uid_t user = connection.user.value_or(static_cast<uid_t>(-1));
    std::size_t& count = heldByUser_[user];
    count = count + connection.held.size() - connection.countedHeld;
    connection.countedHeld = connection.held.size();
    if (count == 0) heldByUser_.erase(user);
}

bool NfqueueFlowSource::Connections::heldTooMany(Connection& connection, std::vector<PacketVerdict>& out) {
    recount(connection);
    // Packets held wait in the kernel's queue, which drops what does not
    // fit: no flow and no user may take more than a share of it.
    if (connection.datagrams && connection.held.size() > limits_.maxHeldDatagrams) {
        refuseHere(connection,
                   "refused a flow holding more than " + std::to_string(limits_.maxHeldDatagrams) +
                       " datagrams undecided",
                   out);
        return true;
    }
    const auto it = heldByUser_.find(connection.user.value_or(static_cast<uid_t>(-1)));
    if (it != heldByUser_.end() && it->second > limits_.maxHeldPerUser) {
        refuseHere(connection,
                   "refused a flow: its user already has " + std::to_string(limits_.maxHeldPerUser) +
                       " packets held undecided",
                   out);
        return true;
    }
    return false;
}

bool NfqueueFlowSource::Connections::buried(const Key& key, const Packet& packet, MonoTime now) {
    while (!tombstoneAge_.empty() && now - tombstoneAge_.front().second >= limits_.idle) {
        const auto it = tombstones_.find(tombstoneAge_.front().first);
        if (it != tombstones_.end() && it->second == tombstoneAge_.front().second) tombstones_.erase(it);
        tombstoneAge_.pop_front();
    }
    const auto it = tombstones_.find(key);
    if (it == tombstones_.end()) return false;
    // Another connection on the same ends is read afresh: a new SYN, or a
    // datagram that opens one of its own.
    const bool another = packet.transport == procfs::Transport::tcp
                             ? packet.syn && !packet.ack
                             : kindOf(packet) == DatagramKind::opensConnection;
    if (!another) return true;
    tombstones_.erase(it);
    return false;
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
    // The kernel's entry says so too; a decision's own mark ends that, so
    // only a connection still watched is cleared here.
    if (connection.ends.transport == procfs::Transport::tcp && (undecided || connection.state == State::inspecting))
        inspecting_.emplace_back(connection.ends, undecided);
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
    recount(connection);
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
    recount(connection);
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
    recount(connection);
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

void NfqueueFlowSource::Connections::stream(Connection& connection, const Packet& packet, std::uint64_t id,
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
    if (heldTooMany(connection, out)) return;
    offer(connection, out);
    if (packet.finOrReset && connection.state == State::inspecting) complete(connection, out);
}

void NfqueueFlowSource::Connections::datagram(Connection& connection, const Packet& packet, std::uint64_t id,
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
    if (heldTooMany(connection, out)) return;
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
        // Its ends stay refused: with its entry gone (and its socket still
        // open where the kernel cannot close it), its next packet would
        // otherwise be read from the middle as a new flow, naming nothing.
        if (!endsReused) {
            const MonoTime now = clock_.monotonicNow();
            tombstones_[key] = now;
            tombstoneAge_.emplace_back(key, now);
            if (tombstoneAge_.size() > limits_.maxConnections) {
                const auto oldest = tombstones_.find(tombstoneAge_.front().first);
                if (oldest != tombstones_.end() && oldest->second == tombstoneAge_.front().second)
                    tombstones_.erase(oldest);
                tombstoneAge_.pop_front();
            }
        }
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
    // A datagram that opens a connection of its own under another version
    // or ID (a QUIC Initial a server reads as a new connection's) is one,
    // whatever its ends carried.
    if (const auto id = longHeaderId(packet.payload);
        id && *id != connection.datagramId && kindOf(packet) == DatagramKind::opensConnection)
        return true;
    // A datagram: while one is held, or soon after the last, the kernel's
    // entry is the same (one that is held is not in its table yet). Later,
    // the entry its packets went through (marked with the decision, once
    // decided) is asked for: gone, this datagram opened a new one.
    if (!entries_ || !connection.held.empty() || now - connection.lastSeen < kShortestEntryLife) return false;
    return !entries_(connection.ends, decidedForGood(connection));
}

void NfqueueFlowSource::Connections::decide(const Packet& packet, std::uint64_t id, std::vector<PacketVerdict>& out) {
    const Key key = keyOf(packet);
    const MonoTime now = clock_.monotonicNow();
    // Its connection waits for its socket's holder: so does it, behind the
    // packets before it.
    if (const auto it = parked_.find(key); it != parked_.end()) {
        park(key, packet, id, it->second.front().user, out);
        return;
    }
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
        } else if (connection.readOpening && connection.state != State::refused &&
                   kindOf(packet) == DatagramKind::unreadVersion) {
            // Of a version whose opening is not read: its server may take it
            // for a new connection's, of a name never seen. It goes nowhere;
            // the connection it came with stays as it was.
            out.push_back({id, Verdict::drop});
            return;
        } else {
            // A process that executed another program since is another app:
            // the flow is shown with the identity of whoever holds it now
            // (a flow still read, past a reset that is no end of it).
            if (connection.state == State::inspecting && !(packet.reset && !connection.datagrams) && check_ &&
                !packet.payload.empty() && connection.flow.sourceAppAuditToken &&
                !check_(*connection.flow.sourceAppAuditToken)) {
                const Owner owner = lookup_ ? lookup_(packet) : Owner{};
                if (owner.pending) {
                    park(key, packet, id, owner.user, out);
                    return;
                }
                connection.flow.sourceAppAuditToken = owner.token;
                connection.flow.possibleSourceAppAuditTokens = owner.programs;
                connection.flow.sourceAppSigningInfo = owner.signing;
                connection.flow.possibleSourceAppSigningInfos = owner.programsSigning;
            }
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
    if (buried(key, packet, now)) {
        out.push_back({id, Verdict::refuse});
        refused_.push_back(Ends{packet.transport, packet.source, packet.destination});
        return;
    }
    // Who sent it decides it: while that is being looked for, it waits.
    const Owner owner = lookup_ ? lookup_(packet) : Owner{};
    if (owner.pending) {
        park(key, packet, id, owner.user, out);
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
    flow.sourceAppAuditToken = owner.token;
    flow.possibleSourceAppAuditTokens = owner.programs;
    flow.sourceAppSigningInfo = owner.signing;
    flow.possibleSourceAppSigningInfos = owner.programsSigning;
    flow.sourceUser = owner.user;
    const NewFlowVerdict verdict = provider_.handleNewFlow(flow);
    decidedAge_.push_back(key);
    Connection& connection = table_[key];
    connection.flow = std::move(flow);
    connection.ends = Ends{packet.transport, packet.source, packet.destination};
    connection.user = owner.user;
    if (packet.transport == procfs::Transport::tcp && packet.syn && !packet.ack) connection.synSequence = packet.sequence;
    connection.datagrams = packet.transport == procfs::Transport::udp;
    if (const auto dcid = connection.datagrams ? longHeaderId(packet.payload) : std::nullopt) connection.datagramId = *dcid;
    connection.readOpening = verdict.kind == NewFlowVerdict::Kind::filterData &&
                             kindOf(packet) == DatagramKind::opensConnection;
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

void NfqueueFlowSource::Connections::decideOther(const OtherPacket& packet, std::uint64_t id,
                                                  std::vector<PacketVerdict>& out) {
    Flow flow;
    if (randomUsed_ + flow.identifier.size() > randomPool_.size()) {
        randombytes_buf(randomPool_.data(), randomPool_.size());
        randomUsed_ = 0;
    }
    std::memcpy(flow.identifier.data(), randomPool_.data() + randomUsed_, flow.identifier.size());
    sodium_memzero(randomPool_.data() + randomUsed_, flow.identifier.size());
    randomUsed_ += flow.identifier.size();
    flow.isSocketFlow = true;
    flow.socketProtocol = SocketProtocol::other;
    flow.remoteEndpoint = FlowEndpoint{addressText(packet.destination), "0"};
    // No byte of it is read: allowed, or refused, for good.
    switch (provider_.handleNewFlow(flow).kind) {
        case NewFlowVerdict::Kind::allow: out.push_back({id, Verdict::acceptDecided}); return;
        case NewFlowVerdict::Kind::drop:
        case NewFlowVerdict::Kind::filterData: out.push_back({id, Verdict::refuse}); return;
    }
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
    // Never let go unjudged: the search answers well before this.
    late.clear();
    for (const auto& [key, waiting] : parked_)
        if (now - waiting.front().since >= limits_.holdLimit) late.push_back(key);
    for (const auto& key : late)
        refuseParked(key, "refused a connection whose process was not found within the hold limit", out);
}

std::optional<MonoTime> NfqueueFlowSource::Connections::nextDeadline() const {
    std::optional<MonoTime> first;
    for (const auto& key : holding_) {
        const Connection& connection = table_.at(key);
        if (connection.held.empty()) continue;
        const MonoTime due = connection.held.front().since + limits_.holdLimit;
        if (!first || due < *first) first = due;
    }
    for (const auto& [key, waiting] : parked_) {
        const MonoTime due = waiting.front().since + limits_.holdLimit;
        if (!first || due < *first) first = due;
    }
    return first;
}

}  // namespace mirelane
