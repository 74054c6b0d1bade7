#include "MirelanePlatform/linux/NfqueueFlowSource.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

extern "C" {
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include "MirelanePlatform/base/SysError.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/linux/KernelFileTables.h"
#include "MirelanePlatform/linux/SocketConnects.h"
#include "MirelanePlatform/linux/SocketDiag.h"
#include "MirelanePlatform/linux/SocketOwners.h"
#include "MirelanePlatform/linux/NfqueueShared.h"

namespace mirelane {

namespace {

using nfqueue::logger;

// Packet ids the kernel gave out while their messages were lost (a full
// socket buffer): at most this many are dropped at once.
constexpr std::uint32_t kMaxLostIds = 1 << 16;
// A queued packet's message: its payload (at most 64 KiB, as asked for) and
// the attributes around it.
constexpr std::size_t kMessageRoom = 72 * 1024;
// Messages read per call, and calls before the verdicts so far are sent.
constexpr std::size_t kMessagesAtOnce = 16;
constexpr int kBatchesAtOnce = 4;
// A user's queue gives this many a round, and is read within that user's
// share of the reader's time (up to kUserReadHeld saved): a user flooding
// theirs holds the reader a few packets' time before every other queue is
// read again, and keeps it busy a quarter of the time at most, so that it
// still wakes at once for everyone else's packets.
constexpr std::size_t kUserMessagesAtOnce = 4;
constexpr int kUserReadPerMille = 250;
constexpr std::chrono::milliseconds kUserReadHeld{50};
// Each user's queue holds this many packets at most (root's: Options').
constexpr std::uint32_t kUserQueueMaxLength = 4096;
// The socket buffer for root's queued packets: room for bursts; each user's
// queue has a smaller one (a user's burst overruns only that user's).
constexpr int kReceiveBufferBytes = 8 << 20;
constexpr int kUserReceiveBufferBytes = 2 << 20;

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

// Who holds a socket is looked for off the queue's reading thread, by one
// searcher per user (up to kMaxSearchers; past them users share one): the
// packets of a connection whose holder is being looked for wait (verdicts
// may be given in any order) while the queue is read on, and one user's
// searches, however long, never wait for another's. Within a user's share,
// its searches take turns, each at most a slice at a time, within the
// user's budget of processor time (SocketOwners' kUserTimePerSecond, up
// to kUserTimeHeld), so that no user keeps a core busy.
//
// A socket whose holder is not found (sent away inside a message, held in
// a descriptor table the budget did not let the search read whole) is
// looked for on until kGiveUpAfter, well inside its packets' hold limit;
// then its flow is shown without a process but with the programs its user
// runs, one token of each, and the filter judges it by them: an app the
// policy blocks cannot slip through by being slow to find. Those programs
// are listed at that moment (a listing serves every question that gave up
// before it), and, where every holder counts, already when the first look
// does not find it (the socket may be on its way inside a message): a
// refused program among them refuses the flow then, while the sender may
// still be running.
//
// A socket may have several holders (a child process that inherited it, a
// process it was passed to or that took it with pidfd_getfd), and a flow is
// refused when any of them is refused. While the provider refuses some
// holders (an app is blocked), a user's socket is not answered by the first
// holder found, nor by the reading thread's cheap looks: the searcher reads
// the whole tables of the user's processes that run a program the provider
// refuses, and answers with the one holding it, if any: one reading of them
// (a sweep) answers every socket of the user asked about before it began. Root's sockets keep
// the cheap looks: only root's processes make them, and what root holds is
// not a user's to hand around. The same search is made again for each
// packet with bytes while the flow is still read, so a holder that took the
// socket back meanwhile is seen when its bytes come.
//
// The identity of a program found (its signature, which on Linux means
// reading its whole content, up to 512 MB, when nobody has before) is read
// there too, on the searcher, counted in the user's budget, and handed with
// the flow: the reading thread never reads a program. What the reading
// thread finds itself (a socket at a recent place, where its cheap looks
// stand) goes on at once only when its program's identity was read lately;
// otherwise the searcher reads it and the packets wait.
struct NfqueueFlowSource::Lookups {
    using SteadyClock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxSearchers = 64;
    static constexpr std::chrono::milliseconds kGiveUpAfter{2000};
    // The same for a socket whose connector the kernel told, where only the
    // refused programs' tables are still to be read: nothing is in flight,
    // and its packets may wait up to their hold limit (5 seconds).
    static constexpr std::chrono::milliseconds kConnectedGiveUpAfter{4000};
    static constexpr std::chrono::milliseconds kNoWait{0};
    // Looks at whether a socket's known holder holds it alone, one at each
    // of the socket's turns with the searcher.
    static constexpr int kAloneLooks = 3;
    // What looking for an echo request's socket in the processes that the
    // kernel saw make the user's ping sockets may take (a ping's table is
    // a few descriptors).
    static constexpr std::chrono::milliseconds kMakersLook{5};
    // The latest makers of ping sockets kept for each user.
    static constexpr std::size_t kPingMakersKept = 64;
    // What a cheap look on the reading thread may take: a socket seen
    // before, or at a descriptor number where new ones turn up.
    static constexpr std::chrono::microseconds kReadyLook{300};
    // What a walk of a connector's table on the reading thread may take: a
    // browser's few hundred descriptors, not a game's heaps (the searcher
    // walks those, in its user's time).
    static constexpr std::chrono::microseconds kAloneLookHere{100};
    // The most threads a process may have for that walk.
    static constexpr nlink_t kAloneHereThreads = 128;
    // A user's programs are listed for the questions that gave up at most
    // this often.
    static constexpr std::chrono::milliseconds kListingEvery{100};
    // A program's identity read lately is used again this long (the signer
    // table read afresh within it), for this many processes at most.
    static constexpr std::chrono::seconds kIdentityKept{2};
    static constexpr std::size_t kMaxIdentities = 4096;
    using Signing = std::shared_ptr<const ProcessSigningInfo>;

    struct Request {
        Connections::Ends ends;
        std::uint64_t inode;
        uid_t uid;
        SteadyClock::time_point giveUp;
        // Every holder counts: the refused ones are looked for too.
        bool everyHolder = false;
        // The holder found, while the refused ones are looked for.
        std::optional<procfs::ProcessToken> holder;
        // The user's programs were looked at once it was not found.
        bool programsLooked = false;
        // The refused program its user ran then, kept for the give-up.
        std::optional<procfs::ProcessToken> refusedAtFirstLook;
        // The holder was found by the reading thread: only its program's
        // identity is to be read.
        bool foundHere = false;
        // The holder is the process the kernel saw connect the socket (or
        // send its datagram), or one found holding it: only the holders
        // running a refused program are looked for besides it.
        bool connected = false;
        SteadyClock::time_point asked = SteadyClock::now();
        // An echo request of another protocol, held under this id: its
        // socket is the ICMP datagram socket of this identifier and local
        // address (found, its inode is set).
        std::optional<std::uint64_t> otherId;
        std::uint16_t echoIdentifier = 0;
        procfs::SocketEnd echoLocal;
        // The socket's cookie (0: not known).
        std::uint64_t cookie = 0;
        // Its bytes are being read: whoever holds the socket now sends them,
        // and one its connector no longer holds must be held by someone.
        bool confirmHeld = false;
        // The user's other sockets a datagram from this local port may have
        // come from (a port shared with SO_REUSEPORT or SO_REUSEADDR), once
        // looked for: each one's holders count as this one's.
        bool sharingLooked = false;
        std::vector<std::uint64_t> sharing;
        // A datagram whose sending socket's user the kernel named with it
        // (`uid`): another user's socket on its port did not send it.
        bool senderUserTold = false;
        // More sockets on the port than one look tells: which one sent it
        // cannot be told.
        bool sharingUntold = false;
        // What a socket answers on a connection a peer opened: its socket
        // (a server's listening one, say) is no sender's on its way inside a
        // message, and is looked for until the give-up before its user's
        // programs judge it.
        bool answer = false;
        // How many times its holder was looked at for holding it alone.
        int aloneLooks = 0;
        // Nothing is left to look for (an answer's socket closed before the
        // look, where the kernel records nobody's sends or closes; a
        // datagram whose socket was gone at its first look): judged at once
        // by the programs its user runs.
        bool untold = false;
    };
    struct Answer {
        Connections::Ends ends;
        Connections::Owner owner;
        // Where the socket was found: its process, and its descriptor.
        std::optional<procfs::ProcessToken> holder;
        int descriptor = -1;
        bool everyHolder = false;
        std::optional<std::uint64_t> otherId;  // the held packet of another protocol it answers
    };

    class Searcher {
    public:
        Searcher(Lookups& lookups, const std::filesystem::path& proc)
            : lookups_(lookups), owners(proc), thread_([this] { run(); }) {}
        ~Searcher() {
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            wake_.notify_all();
            thread_.join();
        }
        void ask(Request request) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(request));
            }
            wake_.notify_all();
        }
        // The search's state: the searcher's, or the reading thread's for a
        // cheap look while the searcher does not need it.
        std::mutex ownersMutex;

    private:
        struct Credit {
            SteadyClock::duration left = SocketOwners::kUserTimeHeld;
            SteadyClock::time_point at = SteadyClock::now();
        };
        void run() {
            std::vector<Request>& pending = pending_;
            for (;;) {
                {
                    std::unique_lock lock(mutex_);
                    const auto asked = [&] { return stopping_ || !requests_.empty(); };
                    if (pending.empty()) {
                        wake_.wait(lock, asked);
                    } else if (starved_) {
                        // Every search waits for its user's budget: until some
                        // of it comes back, or another question comes.
                        wake_.wait_for(lock, std::chrono::milliseconds(10), asked);
                    }
                    if (stopping_) return;
                    for (auto& request : requests_) pending.push_back(std::move(request));
                    requests_.clear();
                }
                starved_ = true;
                // Every echo request's socket first, so that a sweep begun
                // in this round is asked about all of them at once.
                for (std::size_t i = 0; i < pending.size();) {
                    if (pending[i].otherId && !pending[i].answer && pending[i].inode == 0 && echoTurn(pending[i])) {
                        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                    } else {
                        ++i;
                    }
                }
                for (std::size_t i = 0; i < pending.size();) {
                    if (turn(pending[i])) {
                        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                    } else {
                        ++i;
                    }
                }
            }
        }
        void reply(const Request& request, Answer answer) {
            answer.otherId = request.otherId;
            lookups_.answer(std::move(answer));
        }
        // An echo request's first turn: its ICMP socket, and where the
        // kernel saw it made. Whether it is answered (no such socket).
        bool echoTurn(Request& request) {
            // Its time is the user's, as a search's is.
            Credit& credit = credit_[request.uid];
            auto now = SteadyClock::now();
            cpuMark_ = cpuTime();
            struct Charged {
                Searcher& searcher;
                Credit& credit;
                SteadyClock::time_point& now;
                ~Charged() { searcher.charge(credit, now); }
            } charged{*this, credit, now};
            // Its ICMP socket first: none, and its program cannot be told.
            request.inode = echoSocket(request);
            if (request.inode == 0) {
                reply(request, {request.ends, Connections::Owner(std::nullopt, request.uid)});
                return true;
            }
            request.everyHolder = lookups_.provider.refusesSomeHolder();
            // Where the kernel saw the user's ping sockets made: a
            // holder found there is known at once, as a connector is,
            // with no search of the user's processes and no judging by
            // them; only the holders running a refused program are
            // looked for besides it.
            if (request.everyHolder && credit.left > SteadyClock::duration::zero()) {
                const auto makers = lookups_.pingMakersOf(request.uid);
                if (!makers.empty()) {
                    std::lock_guard lock(ownersMutex);
                    request.holder = owners.holderAmong(request.inode, request.uid, makers, kMakersLook);
                }
                if (request.holder) {
                    request.connected = true;
                    request.giveUp = request.asked + kConnectedGiveUpAfter;
                }
            }
            return false;
        }
        // One turn of a search: whether it is answered.
        bool turn(Request& request) {
            auto now = SteadyClock::now();
            cpuMark_ = cpuTime();
            if (request.otherId && !request.answer && request.inode == 0 && echoTurn(request)) return true;
            Credit& credit = credit_[request.uid];
            if (request.untold) return giveUp(request, credit, now);
            credit.left = std::min<SteadyClock::duration>(
                SocketOwners::kUserTimeHeld,
                credit.left + std::chrono::duration_cast<SteadyClock::duration>(
                                  (now - credit.at) * SocketOwners::kUserTimePerSecond.count() / 1000));
            credit.at = now;
            std::optional<procfs::ProcessToken> refusedRunning;
            const bool searching = credit.left > SteadyClock::duration::zero();
            // A datagram, or a TCP server's answer (its listening socket may
            // share its port with others, SO_REUSEPORT).
            const bool sharable = request.everyHolder && request.inode != 0 && request.ends.source.port != 0 &&
                                  (request.ends.transport == procfs::Transport::udp || request.answer);
            if (sharable && !request.sharingLooked && !searching) {
                // No answer before the port's other sockets were looked at.
                if (now < request.giveUp) return false;
                return giveUp(request, credit, now);
            }
            if (sharable && !request.sharingLooked) {
                // Within the user's search time, as the rest of the search.
                starved_ = false;
                request.sharingLooked = true;
                const auto refusedSender = sharedPort(request);
                charge(credit, now);
                if (refusedSender) {
                    Connections::Owner owner(refusedSender->bytes(), request.uid);
                    owner.signing = lookups_.identify(*refusedSender);
                    reply(request, {request.ends, std::move(owner), std::nullopt, -1, true});
                    return true;
                }
            }
            // A port crowded past what one look tells (a blocked app's socket
            // among hundreds its user's allowed program bound after it): it
            // is judged by the programs its user runs.
            if (sharable && request.sharingUntold) return giveUp(request, credit, now);
            if (request.connected) {
                if (searching) starved_ = false;
                if (connectedTurn(request, credit, now, searching)) return true;
                charge(credit, now);
                if (now < request.giveUp) return false;
                return giveUp(request, credit, now);
            }
            {
                std::lock_guard lock(ownersMutex);
                const auto allowed = std::min<SteadyClock::duration>(credit.left, SocketOwners::kLookupTime);
                // Whether the look was cut short (or not made): a look that
                // ends within its time has searched everywhere.
                bool cutShort = !searching;
                if (searching) {
                    starved_ = false;
                    if (!request.holder) {
                        request.holder = owners.ownerOf(request.inode, request.uid, allowed);
                        cutShort = !request.holder && owners.lastLookCutShort();
                        // Let go for good, as the kernel saw it: nothing will
                        // hold it later (see connectedTurn).
                        if (!request.holder && !request.answer && lookups_.closedSeen(request.cookie))
                            request.giveUp = now;
                        // An answer's bytes from a socket closed since: its closer's.
                        if (!request.holder && request.answer && request.confirmHeld)
                            request.holder = lookups_.closerOf(request.cookie);
                        // Without the kernel's closer records nothing later
                        // will tell who let it go: judged now by the programs
                        // its user runs, as at the give-up (a child's server
                        // that answers and closes at once waited for it).
                        if (!request.holder && request.answer && request.confirmHeld && !cutShort &&
                            !lookups_.closersRecorded())
                            request.giveUp = now;
                    }
                } else if (!request.holder) {
                    // The user's search time is spent (a burst of a
                    // browser's connections beside a game's heaps of
                    // descriptors): a look where the user's new sockets
                    // turn up costs next to nothing, and a holder found
                    // there waits for the user's time like any other,
                    // instead of the socket being judged at once by every
                    // program its user runs.
                    request.holder = owners.readyOwnerOf(request.inode, request.uid, kReadyLook, true);
                }
                if (!request.holder && request.everyHolder && !request.programsLooked && !request.answer) {
                    // Not found at its first look, or not looked for yet (its
                    // user's search time is spent): it may be on its way
                    // inside a message, from a sender that ends before the
                    // give-up. Judged by the programs its user runs now,
                    // while that sender is still one of them, when one is
                    // refused; however long the search takes or waits, so
                    // that neither a heap of descriptors nor a spent search
                    // time buys the sender time. One listing serves every
                    // question asked before it.
                    request.programsLooked = true;
                    auto& [listed, running, refusedOne] = unfound_[request.uid];
                    if (listed < request.asked) {
                        running = owners.programsOf(request.uid);
                        listed = SteadyClock::now();
                        refusedOne.reset();
                        for (const auto& program : running) {
                            if (!lookups_.provider.refusesHolder(program.bytes())) continue;
                            refusedOne = program;
                            break;
                        }
                    }
                    // An echo request's socket is made and used by the
                    // process that sends it (ping): one whose look was cut
                    // short (a busy machine, the user's time spent on a
                    // blocked app's heap) is looked for on until the
                    // give-up, and the programs running now are kept for
                    // it: never found by then, it is judged by them too.
                    // Any other socket is judged at once: a blocked app
                    // that cuts its own socket's look short (fresh heaps
                    // of descriptors) and puts it in flight to an allowed
                    // keeper would otherwise have it found there, and
                    // allowed.
                    if (request.otherId && cutShort) {
                        request.refusedAtFirstLook = refusedOne;
                    } else {
                        refusedRunning = refusedOne;
                    }
                }
            }
            if (searching && request.holder && request.everyHolder && !request.foundHere) {
                // Found holding it: nothing is in flight. The holders
                // besides it whose flows are refused are looked for by the
                // user's sweep, as for a socket whose connector the kernel
                // told: one reading of a blocked app's table answers a
                // burst of the user's sockets (20 pings at once), where a
                // reading for each drained the user's search time and
                // left the sockets not yet looked for to be judged by the
                // programs the user runs.
                request.connected = true;
                request.giveUp = std::max(request.giveUp, request.asked + kConnectedGiveUpAfter);
                charge(credit, now);
                if (connectedTurn(request, credit, now, credit.left > SteadyClock::duration::zero())) return true;
                charge(credit, now);
                if (now < request.giveUp) return false;
                return giveUp(request, credit, now);
            }
            // The identity of the program of whatever token answers it is read
            // here too, in the same budget: a user who runs program after
            // program that nobody has read waits for each one, alone.
            if (refusedRunning) {
                Connections::Owner owner(std::nullopt, request.uid);
                owner.programs.emplace(1, refusedRunning->bytes());
                if (lookups_.signing) owner.programsSigning.push_back(lookups_.identify(*refusedRunning));
                charge(credit, now);
                reply(request, {request.ends, std::move(owner)});
                return true;
            }
            if (searching && request.holder && !request.everyHolder) {
                std::optional<int> descriptor;
                if (!request.foundHere) {
                    std::lock_guard lock(ownersMutex);
                    descriptor = owners.descriptorOf(request.inode);
                }
                Connections::Owner owner(request.holder->bytes(), request.uid);
                owner.signing = lookups_.identify(*request.holder);
                charge(credit, now);
                reply(request, {request.ends, std::move(owner),
                                 request.foundHere ? std::nullopt : request.holder, descriptor.value_or(-1),
                                 request.everyHolder});
                return true;
            }
            charge(credit, now);
            if (now < request.giveUp) return false;
            return giveUp(request, credit, now);
        }
        // A socket whose connector the kernel told: that process's, unless
        // a process running a refused program holds it too. Where the
        // connector holds the socket's only reference, nobody else does.
        // Else those processes are read whole for it by one sweep that
        // answers every such socket of the user asked about before the
        // sweep began (a blocked app holding thousands of descriptors is
        // read once for a burst of connections, not once for each).
        // Whether it is answered.
        bool connectedTurn(Request& request, Credit& credit, SteadyClock::time_point& now, bool searching) {
            // Answered as this process's, its program's identity read in
            // the user's time. A holder gone by then (a forked child that
            // sent, closed and ended) has no identity left to read, and an
            // empty one passes as an allowed program's: the socket is judged
            // at once by the programs its user runs instead, as at the
            // give-up. One already judged refused goes as that (the
            // judgment is kept with its token).
            const auto answerAs = [&](const procfs::ProcessToken& holder, bool refused = false) {
                Connections::Owner owner(holder.bytes(), request.uid);
                if (lookups_.signing) {
                    owner.signing = lookups_.identifyRunning(holder);
                    if (!owner.signing && !refused) {
                        request.giveUp = now;
                        return false;
                    }
                }
                charge(credit, now);
                reply(request, {request.ends, std::move(owner), std::nullopt, -1, true});
                return true;
            };
            if (lookups_.provider.refusesHolder(request.holder->bytes())) return answerAs(*request.holder, true);
            // Its bytes are read, and the kernel saw the socket let go for
            // good: nothing holds it, nor will (one in flight inside a
            // message is not let go), so whoever sent them is judged now,
            // as at the give-up, by the programs its user runs. Waiting
            // for the give-up told nothing more, and a program that closes
            // each socket right after its send (a logger, `socat -u`) had
            // every datagram held for it: past the hold limit on a busy
            // machine, and refused.
            if (request.confirmHeld && !request.answer && lookups_.closedSeen(request.cookie)) {
                request.giveUp = now;
                return false;
            }
            if (searching && request.sharing.empty() && request.aloneLooks < kAloneLooks) {
                // Its holder's table alone is walked (a browser's few
                // hundred descriptors, not a game's heaps): one descriptor
                // there that is the socket's only reference (besides the
                // polls and selects waiting on it, and its own threads
                // asleep in a call on it), and no other
                // table, message or io_uring holds it. So the user's every
                // new connection does not wait for a reading of the blocked
                // programs' tables begun after it was asked (two such waits
                // for a flow whose bytes are read: past the give-up on a
                // busy machine beside a game left open). A few times for
                // each question, one at each of its turns: a thread of the
                // holder at work on the socket in a syscall, not asleep in
                // it, holds a reference for that moment.
                ++request.aloneLooks;
                bool alone = false;
                {
                    std::lock_guard lock(ownersMutex);
                    alone = owners.holdsAlone(request.inode, *request.holder,
                                              std::clamp<SteadyClock::duration>(credit.left, SocketOwners::kLeastLookupTime,
                                                                                SocketOwners::kLookupTime));
                }
                if (alone) return answerAs(*request.holder);
            }
            const auto asked = request.asked;
            const auto covers = [&](const Swept& swept) {
                return swept.sweep.complete && swept.began >= asked && swept.sweep.wanted.contains(request.inode) &&
                       std::ranges::all_of(request.sharing,
                                           [&](std::uint64_t other) { return swept.sweep.wanted.contains(other); });
            };
            Swept& last = swept_[request.uid];
            if (!covers(last)) {
                if (!searching) return false;
                Swept& current = sweeping_[request.uid];
                if (!current.active) {
                    current = Swept{};
                    current.active = true;
                    current.began = SteadyClock::now();
                    // Every socket of the user whose refused holders are
                    // to be looked for, its own holder known yet or not,
                    // and the other sockets of its port that may be the
                    // one: a sweep that began after a question was asked
                    // answers it once its holder is known.
                    for (const auto& other : pending_) {
                        if (!other.everyHolder || other.inode == 0 || other.uid != request.uid) continue;
                        current.sweep.wanted.insert(other.inode);
                        current.sweep.wanted.insert(other.sharing.begin(), other.sharing.end());
                    }
                    current.sweep.wanted.insert(request.inode);
                    current.sweep.wanted.insert(request.sharing.begin(), request.sharing.end());
                }
                {
                    std::lock_guard lock(ownersMutex);
                    // Judged once for each program in a sweep: a user's
                    // hundreds of processes mostly run a few programs.
                    auto& judged = current.judged;
                    owners.sweep(
                        request.uid,
                        [&](const procfs::ProcessToken& token) {
                            const std::pair key{token.program.device, token.program.inode};
                            if (token.program == procfs::ExecutableId{})
                                return lookups_.provider.refusesHolder(token.bytes());
                            const auto [it, fresh] = judged.try_emplace(key, false);
                            if (fresh) it->second = lookups_.provider.refusesHolder(token.bytes());
                            return it->second;
                        },
                        current.sweep,
                        std::clamp<SteadyClock::duration>(credit.left, SocketOwners::kLeastLookupTime,
                                                          SocketOwners::kLookupTime));
                }
                if (current.sweep.complete) {
                    last = std::move(current);
                    current = Swept{};
                }
                if (!covers(last)) return false;
            }
            auto found = last.sweep.found.find(request.inode);
            for (const auto other : request.sharing)
                if (found == last.sweep.found.end()) found = last.sweep.found.find(other);
            if (found == last.sweep.found.end() && request.confirmHeld) {
                // Its bytes are being read and no refused program's table
                // holds it: someone must, now (its connector may have passed
                // it on and closed its copy). A socket nobody holds (kept
                // where no table shows it, in flight inside a message) is
                // looked for on, and judged at the give-up by the programs
                // its user runs.
                if (!searching) return false;
                std::optional<procfs::ProcessToken> holder;
                {
                    std::lock_guard lock(ownersMutex);
                    const auto allowed = std::clamp<SteadyClock::duration>(
                        credit.left, SocketOwners::kLeastLookupTime, SocketOwners::kLookupTime);
                    // Most often its connector still holds it: its table
                    // first, before a search of the user's processes
                    // (which may list a game's heaps of descriptors).
                    holder = owners.holderAmong(request.inode, request.uid, {request.holder->pid}, allowed);
                    if (!holder) holder = owners.ownerOf(request.inode, request.uid, allowed);
                }
                if (!holder && request.answer) holder = lookups_.closerOf(request.cookie);
                if (!holder) return false;
                if (lookups_.provider.refusesHolder(holder->bytes())) return answerAs(*holder, true);
            }
            // A holder the sweep found runs a refused program (judged there
            // by the first process of that program it met): judged as
            // itself now, while it most likely still runs, so that the
            // judgment is kept with its own token too.
            if (found != last.sweep.found.end()) {
                (void)lookups_.provider.refusesHolder(found->second.bytes());
                return answerAs(found->second, true);
            }
            return answerAs(*request.holder);
        }
        // A datagram's socket, found by its ends, may not be the one that
        // sent it: sockets sharing its local port (SO_REUSEPORT,
        // SO_REUSEADDR) unconnected, or connected to the same peer, answer
        // the same lookup; and any other socket on the port may have sent
        // it all the same (one connected elsewhere sends to any peer by
        // address; one bound to another address names each datagram's
        // source). Each one's sender counts: the first whose last connect
        // or addressed send a refused program made, if any. The user's
        // others that answer the lookup are kept with the request, so that
        // their holders are looked for too.
        std::optional<procfs::ProcessToken> sharedPort(Request& request) {
            bool cutShort = false;
            const bool tcp = request.ends.transport == procfs::Transport::tcp;
            for (const auto& other : diag_.sharingPort(request.ends.transport, request.ends.source,
                                                       request.ends.destination, tcp, &cutShort, !tcp)) {
                if (other.inode == request.inode || (request.senderUserTold && other.uid != request.uid)) continue;
                if (const auto sender = lookups_.connectorOf(other.cookie);
                    sender && lookups_.provider.refusesHolder(sender->bytes()))
                    return sender;
                if (other.uid != request.uid || !other.answersEnds) continue;
                if (request.sharing.size() < kMaxSharing)
                    request.sharing.push_back(other.inode);
                else
                    cutShort = true;
            }
            request.sharingUntold = cutShort;
            return std::nullopt;
        }
        static constexpr std::size_t kMaxSharing = 64;

        bool giveUp(Request& request, Credit& credit, SteadyClock::time_point& now) {
            // Judged by the programs its user runs at the decision, one
            // token of each (a holder found whose other holders could not
            // all be read is one of them): listed after it gave up, one
            // listing for every question that gave up before it, at most
            // every kListingEvery for a user (a flood of sockets nobody
            // holds costs a bounded share), its time charged to the user.
            auto& [listed, running] = programs_[request.uid];
            if (listed < request.giveUp) {
                if (listed != SteadyClock::time_point{} && now - listed < kListingEvery) return false;
                {
                    std::lock_guard lock(ownersMutex);
                    running = owners.programsOf(request.uid);
                }
                listed = SteadyClock::now();
            }
            Connections::Owner owner(std::nullopt, request.uid);
            owner.programs.emplace();
            std::vector<procfs::ProcessToken> programs = running;
            if (request.holder) programs.push_back(*request.holder);
            if (request.refusedAtFirstLook) programs.push_back(*request.refusedAtFirstLook);
            for (const auto& program : programs) {
                const auto bytes = program.bytes();
                if (std::ranges::find(*owner.programs, bytes) != owner.programs->end()) continue;
                owner.programs->push_back(bytes);
                if (lookups_.signing) owner.programsSigning.push_back(lookups_.identify(program));
            }
            charge(credit, now);
            reply(request, {request.ends, std::move(owner)});
            return true;
        }
        // The inode of the user's ICMP datagram socket that sends echo
        // requests of this identifier from this address (or from any), as
        // the network namespace's table of them lists it; 0 for none. The
        // listing is read at most kMaxEchoListing bytes far: a user holding
        // more such sockets than that hides only their own.
        static constexpr std::size_t kMaxEchoListing = 1 << 20;
        std::uint64_t echoSocket(const Request& request) const {
            const bool v4 = request.echoLocal.addressLength == 4;
            files::UniqueFd file(::open((lookups_.proc / "net" / (v4 ? "icmp" : "icmp6")).c_str(), O_RDONLY | O_CLOEXEC));
            if (!file) return 0;
            std::string text;
            char buffer[16384];
            while (text.size() < kMaxEchoListing) {
                const ssize_t n = ::read(file.get(), buffer, sizeof(buffer));
                if (n <= 0) break;
                text.append(buffer, static_cast<std::size_t>(n));
            }
            // "sl local_address rem_address st ... uid timeout inode": the
            // local address as the kernel's words in hex, then ":PORT".
            std::string wanted;
            char word[16];
            for (std::size_t i = 0; i < request.echoLocal.addressLength; i += 4) {
                std::uint32_t value;
                std::memcpy(&value, request.echoLocal.address.data() + i, 4);
                std::snprintf(word, sizeof(word), "%08X", value);
                wanted += word;
            }
            const std::string any(v4 ? 8 : 32, '0');
            std::snprintf(word, sizeof(word), ":%04X", request.echoIdentifier);
            std::size_t at = text.find('\n');
            while (at != std::string::npos && at + 1 < text.size()) {
                const std::size_t end = text.find('\n', at + 1);
                const std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
                at = end;
                char local[64] = {};
                unsigned long long inode = 0;
                unsigned uid = 0;
                if (std::sscanf(line.c_str(), " %*u: %63s %*s %*x %*x:%*x %*x:%*x %*x %u %*d %llu", local, &uid,
                                &inode) != 3)
                    continue;
                const std::string_view address(local);
                const auto colon = address.find(':');
                if (colon == std::string_view::npos || address.substr(colon) != word || uid != request.uid) continue;
                if (address.substr(0, colon) == wanted || address.substr(0, colon) == any) return inode;
            }
            return 0;
        }
        // Charges the user for the processor time this thread took since
        // the last charge (or the turn's start), and moves `now` on. A debt
        // is kept only as far as one budget's worth. What is charged is the
        // time the search ran, not the time it waited for a core: on a
        // loaded machine the wall clock runs on while the search is not
        // even scheduled, and charging it spent a user's share on nothing,
        // so that sockets were judged at the give-up by the programs the
        // user runs, not found.
        void charge(Credit& credit, SteadyClock::time_point& now) {
            const auto cpu = cpuTime();
            credit.left =
                std::max<SteadyClock::duration>(credit.left - (cpu - cpuMark_), -SocketOwners::kUserTimeHeld);
            cpuMark_ = cpu;
            now = SteadyClock::now();
        }
        static SteadyClock::duration cpuTime() {
            timespec spent{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
            return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(spent.tv_sec) +
                                                                     std::chrono::nanoseconds(spent.tv_nsec));
        }
        SteadyClock::duration cpuMark_{};  // the searcher's thread only

        Lookups& lookups_;
        SocketDiag diag_;  // the searcher's thread only

    public:
        SocketOwners owners;  // guarded by ownersMutex

    private:
        std::mutex mutex_;
        std::condition_variable wake_;
        std::vector<Request> requests_;  // guarded by mutex_
        bool stopping_ = false;          // guarded by mutex_
        bool starved_ = false;           // the searcher's thread only
        std::unordered_map<uid_t, Credit> credit_;  // the searcher's thread only
        std::vector<Request> pending_;              // the searcher's thread only
        // Each user's sweep under way, and the last one complete, of the
        // tables of processes running a refused program (the searcher's
        // thread only).
        struct Swept {
            SocketOwners::Sweep sweep;
            SteadyClock::time_point began;
            bool active = false;
            // Whether each program met in it (device, inode) is refused.
            std::map<std::pair<std::uint64_t, std::uint64_t>, bool> judged;
        };
        std::unordered_map<uid_t, Swept> sweeping_, swept_;
        // The latest listing of each user's programs for sockets not found
        // at their first look: when, what, and the first refused among them.
        struct Unfound {
            SteadyClock::time_point listed;
            std::vector<procfs::ProcessToken> running;
            std::optional<procfs::ProcessToken> refused;
        };
        std::unordered_map<uid_t, Unfound> unfound_;  // under ownersMutex
        std::unordered_map<uid_t, std::pair<SteadyClock::time_point, std::vector<procfs::ProcessToken>>> programs_;
        std::thread thread_;
    };

    Lookups(const std::filesystem::path& proc, FlowProvider& provider, const CodeSigning* signing,
            const std::optional<std::filesystem::path>& connectCgroup)
        : proc(proc), provider(provider), signing(signing), answersReady(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Loaded now, not at the first search that needs it.
        if (const auto& why = KernelFileTables::shared().unavailable())
            logger().error("descriptor tables are read from /proc, not walked by the kernel (" + *why + ")");
        if (!connectCgroup) return;
        connects = std::make_unique<SocketConnects>(*connectCgroup);
        if (connects->unavailable()) {
            logger().error("connects are not recorded (" + *connects->unavailable() +
                           "): sockets are found by their holders alone");
            connects.reset();
            return;
        }
        if (connects->closersUnavailable())
            logger().error("the senders of answers' first bytes and the closers of sockets are not recorded (" +
                           *connects->closersUnavailable() +
                           "): an answer's first bytes are judged by the socket's holders as they are looked at, "
                           "and by the programs its user runs when its socket was closed before");
        if (connects->releasesUnavailable())
            logger().error("sockets let go are not recorded (" + *connects->releasesUnavailable() +
                           "): bytes from a socket closed right after they were sent wait for the search's give-up");
        if (connects->pingMakersUnavailable())
            logger().error("the makers of ping sockets are not recorded (" + *connects->pingMakersUnavailable() +
                           "): echo requests' sockets are found by their holders alone");
    }
    ~Lookups() {
        // The searchers end before what they answer to.
        searchers.clear();
    }

    SocketDiag diag;
    ConntrackMarks marks;
    std::unique_ptr<SocketConnects> connects;  // none: not recorded
    std::mutex pingMakersMutex;
    std::unordered_map<uid_t, std::vector<pid_t>> pingMakers;  // guarded by pingMakersMutex
    std::filesystem::path proc;
    FlowProvider& provider;
    const CodeSigning* signing;
    // An eventfd: answers wait in `answers`.
    files::UniqueFd answersReady;

    static std::string endsKey(const Connections::Ends& ends) {
        std::string key(1, static_cast<char>(ends.transport == procfs::Transport::tcp ? 6 : 17));
        for (const auto* end : {&ends.source, &ends.destination}) {
            key.append(reinterpret_cast<const char*>(end->address.data()), end->addressLength);
            key.append(reinterpret_cast<const char*>(&end->port), sizeof(end->port));
        }
        return key;
    }

    // The reading thread's: the owner of a packet's socket, when it is
    // known at once; else the search begins and the packet waits.
    Connections::Owner ownerOf(const Packet& packet) {
        const Connections::Ends ends{packet.transport, packet.source, packet.destination};
        if (const auto it = answered.find(endsKey(ends)); it != answered.end()) return it->second;
        auto found = diag.find(packet.transport, packet.source, packet.destination);
        // A datagram's port may be shared (SO_REUSEADDR lets any user bind
        // one another's socket holds): a socket found by its ends that is
        // not the user's the kernel names with the packet did not send it.
        // The user's own on that port, if one is left, is looked at instead
        // (the lookup answers the more exact bind).
        if (found && packet.transport == procfs::Transport::udp && packet.user && found->uid != *packet.user) {
            found.reset();
            for (const auto& other : diag.sharingPort(packet.transport, packet.source, packet.destination))
                if (other.uid == *packet.user) {
                    found = other;
                    break;
                }
        }
        if (!found) {
            // A user's datagram whose socket is gone already (sent, then
            // closed at once): nothing tells who sent it. While some holder
            // is refused it is judged by the programs its user runs, as a
            // socket found nowhere is at the give-up, so that an app that
            // closes each socket right after its send is refused while it
            // runs; else it is nobody's that can be told.
            if (packet.transport == procfs::Transport::udp && packet.user && *packet.user != 0 &&
                provider.refusesSomeHolder()) {
                Request request{ends, 0, *packet.user, SteadyClock::now()};
                request.untold = true;
                searcherOf(*packet.user).ask(std::move(request));
                return Connections::Owner::lookingFor(*packet.user);
            }
            return {};
        }
        Searcher& searcher = searcherOf(found->uid);
        // A user's socket, while some holder would have its flow refused: no
        // cheap look tells its other holders, the searcher does.
        if (found->uid != 0 && provider.refusesSomeHolder()) {
            Request request{ends, found->inode, found->uid, SteadyClock::now() + kGiveUpAfter};
            request.everyHolder = true;
            request.senderUserTold =
                packet.transport == procfs::Transport::udp && packet.user && *packet.user == found->uid;
            // Its connector as the kernel saw it, taken now, while it runs:
            // no search of its user's processes, and no judging by them.
            request.cookie = found->cookie;
            bool unlooked = false;
            auto connector = connectorHere(found->cookie, &unlooked);
            if (connector) {
                if (auto alone = aloneHere(*found, *connector, searcher, packet)) return std::move(*alone);
                // The program it runs, looked at now for the searcher.
                if (unlooked) connector = connectorHere(found->cookie);
            }
            if (connector) {
                request.holder = connector;
                request.connected = true;
                request.confirmHeld = !packet.payload.empty();
                request.giveUp = request.asked + kConnectedGiveUpAfter;
            }
            searcher.ask(std::move(request));
            return Connections::Owner::lookingFor(found->uid);
        }
        // Found here, its program read lately: at once. Else its program is
        // read on the searcher while the packet waits.
        const auto foundHere = [&](const procfs::ProcessToken& owner) {
            Connections::Owner known(owner.bytes(), found->uid);
            if (!signing) return known;
            known.signing = identityReadLately(owner);
            if (known.signing) return known;
            Request request{ends, found->inode, found->uid, SteadyClock::now() + kGiveUpAfter};
            request.holder = owner;
            request.foundHere = true;
            searcher.ask(std::move(request));
            return Connections::Owner::lookingFor(found->uid);
        };
        if (const auto owner = atRecentPlace(found->inode, found->uid)) return foundHere(*owner);
        {
            // Not while the searcher searches: the packet does not wait
            // for it here.
            std::unique_lock lock(searcher.ownersMutex, std::try_to_lock);
            if (lock) {
                if (const auto owner = searcher.owners.readyOwnerOf(found->inode, found->uid, kReadyLook)) {
                    if (const auto descriptor = searcher.owners.descriptorOf(found->inode))
                        rememberPlace(found->uid, *owner, *descriptor);
                    lock.unlock();
                    return foundHere(*owner);
                }
            }
        }
        Request request{ends, found->inode, found->uid, SteadyClock::now() + kGiveUpAfter};
        request.cookie = found->cookie;
        searcher.ask(std::move(request));
        return Connections::Owner::lookingFor(found->uid);
    }

    // The reading thread's: a socket its connector holds alone, looked at
    // here as a socket at a recent place is: within a cheap look's time,
    // only while the searcher does not need the search's state, and only
    // when the connector's program's identity was read lately. Its flow is
    // then judged by that program at once (refused there if it is a
    // blocked app's), with no hand-over to the searcher and back: two
    // wake-ups that made every new connection of a user wait several times
    // as long while an app was blocked. None otherwise: the searcher looks.
    // A datagram allowed so comes from a port no other socket of its user
    // holds: the socket the lookup answers need not be the one that sent it
    // (the searcher looks at the others' senders).
    std::optional<Connections::Owner> aloneHere(const SocketDiag::Found& found, const procfs::ProcessToken& connector,
                                                Searcher& searcher, const Packet& packet) {
        // An identity is taken only where its program's stamp is the one it
        // had before that identity was read: a process that executed
        // another program, which rewrote the first, and then the first
        // again, is the same process running the same file, with another
        // content.
        Signing identity;
        std::optional<SignerTable::FileStamp> stamp;
        if (signing) {
            const auto* read = readLately(connector);
            if (!read || !read->stamp) return std::nullopt;
            identity = read->signing;
            stamp = read->stamp;
        }
        const int folder = folderOf(connector);
        if (folder < 0) return std::nullopt;
        // The kernel's walk passes each of the process's threads within one
        // read, which the look's time cannot cut short: a process of
        // thousands of threads is left to the searcher (its "task" folder
        // counts its threads in its links).
        if (struct stat task {}; ::fstatat(folder, "task", &task, 0) != 0 || task.st_nlink > kAloneHereThreads + 2)
            return std::nullopt;
        struct stat program {};
        {
            // The walk's link is kept with the folder: made once for a
            // process, not at each of its connections.
            files::UniqueFd& link = folders.find(connector.pid)->second.link;
            std::unique_lock lock(searcher.ownersMutex, std::try_to_lock);
            if (!lock ||
                !searcher.owners.holdsAlone(found.inode, connector, kAloneLookHere, folder, &program, &link))
                return std::nullopt;
        }
        // After the walk: the program it runs is still that content (while
        // it runs, nobody can write to it).
        if (stamp && SignerTable::stampOfStat(program) != *stamp) return std::nullopt;
        const auto bytes = connector.bytes();
        if (packet.transport == procfs::Transport::udp && !provider.refusesHolder(bytes)) {
            bool crowded = false;
            for (const auto& other : diag.sharingPort(packet.transport, packet.source, packet.destination, false,
                                                      &crowded, true))
                if (other.inode != found.inode && (!packet.user || other.uid == found.uid)) return std::nullopt;
            if (crowded) return std::nullopt;
        }
        foundAmongEveryHolder(bytes);
        Connections::Owner owner(bytes, found.uid);
        owner.signing = std::move(identity);
        return owner;
    }

    // A searcher's: the stamp of the program a process runs, where it tells
    // the content.
    std::optional<SignerTable::FileStamp> programStampOf(const procfs::ProcessToken& process) const {
        files::UniqueFd exe(::open((proc / std::to_string(process.pid) / "exe").c_str(), O_RDONLY | O_CLOEXEC));
        if (!exe) return std::nullopt;
        const auto stamp = SignerTable::contentStampOf(exe.get());
        if (!stamp || stamp->device != process.program.device || stamp->inode != process.program.inode)
            return std::nullopt;
        return stamp;
    }
    // A searcher's: the stamp for the identity just read (learnIdentity
    // takes it), or none.
    void keepProgramStamp(const std::array<std::uint8_t, 32>& bytes,
                          const std::optional<SignerTable::FileStamp>& stamp) const {
        const std::string key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::lock_guard lock(stampsMutex);
        if (!stamp) {
            stamps.erase(key);
            return;
        }
        if (stamps.size() >= kMaxIdentities) stamps.clear();
        stamps[key] = *stamp;
    }

    // A searcher's: the processes of `uid` that the kernel saw make ping
    // sockets, the latest first (the kernel's records are taken here for
    // every user).
    std::vector<pid_t> pingMakersOf(uid_t uid) {
        if (!connects) return {};
        std::lock_guard lock(pingMakersMutex);
        for (const auto& maker : connects->takePingSocketMakers()) {
            if (pingMakers.size() >= kMaxSearchers * 16 && !pingMakers.contains(maker.uid)) pingMakers.clear();
            auto& latest = pingMakers[maker.uid];
            latest.erase(std::remove(latest.begin(), latest.end(), maker.pid), latest.end());
            latest.insert(latest.begin(), maker.pid);
            if (latest.size() > kPingMakersKept) latest.pop_back();
        }
        const auto it = pingMakers.find(uid);
        return it == pingMakers.end() ? std::vector<pid_t>{} : it->second;
    }

    // The process that connected the socket of `cookie` (or sent its
    // datagram), while it is still the process that did: none when the
    // hooks are not in place, saw no connect of it, or that process has
    // ended (a later one with its pid started after the connect).
    std::optional<procfs::ProcessToken> connectorOf(std::uint64_t cookie) const {
        if (!connects) return std::nullopt;
        return liveSince(connects->connectorOf(cookie));
    }
    // The reading thread's connectorOf: through the connector's folder
    // when it is held open (its start time read once for a process, not at
    // each of its connections: a read of its stat costs tens of
    // microseconds, a look at its program through the folder a few), and
    // the folder held for its next ones. With `unlooked`, a held folder's
    // program as last seen through it stands for the one it runs now, not
    // looked at (*unlooked tells so): for a caller that looks through the
    // folder afterwards, and looks again if it differs.
    std::optional<procfs::ProcessToken> connectorHere(std::uint64_t cookie, bool* unlooked = nullptr) {
        if (!connects) return std::nullopt;
        const auto connector = connects->connectorOf(cookie);
        if (!connector || connector->pid <= 0) return std::nullopt;
        if (const auto it = folders.find(connector->pid); it != folders.end()) {
            Folder& folder = it->second;
            if (bootNanosecondsOf(folder.startTime) > connector->bootNanoseconds) return std::nullopt;
            if (unlooked && folder.program) {
                *unlooked = true;
                return procfs::ProcessToken{connector->pid, folder.startTime, *folder.program};
            }
            // The folder answers only while its process lives: the pid is
            // that process's still.
            struct stat st {};
            if (::fstatat(folder.fd.get(), "exe", &st, 0) == 0) {
                folder.program = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
                return procfs::ProcessToken{connector->pid, folder.startTime, *folder.program};
            }
            folders.erase(it);
        }
        auto token = liveSince(connector);
        if (token) {
            (void)folderOf(*token);
            if (const auto it = folders.find(token->pid); it != folders.end()) it->second.program = token->program;
        }
        return token;
    }
    // A process's start time (clock ticks since boot) in nanoseconds.
    static std::uint64_t bootNanosecondsOf(std::uint64_t startTicks) {
        static const long ticks = ::sysconf(_SC_CLK_TCK);
        if (ticks <= 0) return std::numeric_limits<std::uint64_t>::max();
        return startTicks / static_cast<std::uint64_t>(ticks) * 1'000'000'000ull +
               startTicks % static_cast<std::uint64_t>(ticks) * (1'000'000'000ull / static_cast<std::uint64_t>(ticks));
    }
    // The recorded process, while it is still the one that did it.
    std::optional<procfs::ProcessToken> liveSince(const std::optional<SocketConnects::Connector>& connector) const {
        if (!connector || connector->pid <= 0) return std::nullopt;
        const auto start = procfs::processStartTime(connector->pid, proc);
        if (!start || bootNanosecondsOf(*start) > connector->bootNanoseconds) return std::nullopt;
        const auto program = procfs::executableOf(connector->pid, proc);
        if (!program) return std::nullopt;
        return procfs::ProcessToken{connector->pid, *start, *program};
    }

    // Whether the kernel records who sends an answer's first bytes and who
    // closes a socket.
    bool closersRecorded() const { return connects && !connects->closersUnavailable(); }
    // Whether the kernel saw the socket of `cookie` let go (its last
    // reference, whoever held it): false where releases are not recorded.
    bool closedSeen(std::uint64_t cookie) const { return connects && connects->releasedSeen(cookie); }
    // The process that closed the socket of `cookie`, while it still runs
    // (as connectorOf's).
    std::optional<procfs::ProcessToken> closerOf(std::uint64_t cookie) const {
        if (!connects) return std::nullopt;
        return liveSince(connects->closerOf(cookie));
    }

    // The reading thread's: the holder of the ICMP socket behind a user's
    // echo request, looked for by the user's searcher; the answer comes
    // with `id`.
    //
    // It is looked for until kConnectedGiveUpAfter, not kGiveUpAfter: its
    // socket is made and used by the process that sends it, nothing of it
    // is in flight, and its packet may wait up to the hold limit. A burst
    // of a user's pings waits in line for the user's search time, which a
    // blocked app's heap of descriptors takes (read whole for them); on a
    // loaded machine the last ones of the burst were not even looked at
    // before a 2-second give-up judged them by the user's programs, the
    // blocked one among them.
    void askEcho(uid_t uid, const OtherPacket& packet, std::uint64_t id) {
        Request request{{procfs::Transport::udp, packet.source, packet.destination}, 0, uid,
                        SteadyClock::now() + kConnectedGiveUpAfter};
        request.otherId = id;
        request.echoIdentifier = *packet.echoIdentifier;
        request.echoLocal = packet.source;
        searcherOf(uid).ask(std::move(request));
    }

    // The reading thread's: the holder of the socket that answers a
    // connection a peer opened (a TCP server's SYN-ACK comes from a
    // connection still being accepted: its listening socket's), looked for
    // by its user's searcher as any user's socket is; the answer comes with
    // `id`. Root's needs none (root's go on unseen). An answer that carries
    // bytes comes from the accepted socket itself (never the listener's
    // holders'), sent by whoever held it then (an acceptor may have handed
    // it on): the process the kernel saw send them, and every holder; a
    // socket closed before this look is its sender's, else its closer's.
    enum class Asked { looking, roots, none };
    Asked askAnswer(const Packet& packet, std::uint64_t id, bool withBytes) {
        auto found = diag.find(packet.transport, packet.source, packet.destination, withBytes);
        // Who sent the first bytes, as the kernel saw it (none from an
        // interrupt's task, nor another user's).
        std::optional<procfs::ProcessToken> writer;
        if (found && withBytes && packet.transport == procfs::Transport::tcp) {
            if (const auto seen = connects ? connects->firstWriterOf(found->cookie) : std::nullopt;
                seen && seen->uid == found->uid)
                writer = liveSince(seen);
        }
        if (found && found->inode == 0) {
            // Closed by its holder before this look: the process the kernel
            // saw send them is judged, else the one it saw close it, which
            // held it last (its program read on the searcher). Recorded,
            // but that process ended too (a blocked program started for
            // this one connection, which answers and exits): its program
            // cannot be told. Without the records nothing tells who sent
            // them: judged by the programs its user runs, so refused while
            // one of them is a blocked app, and a server's short answer and
            // close (a child's own web server) is not refused merely because
            // some app is blocked.
            if (found->uid == 0) return Asked::roots;
            const auto last = writer ? writer : closerOf(found->cookie);
            if (!last && closersRecorded()) return Asked::none;
            const Connections::Ends ends{packet.transport, packet.source, packet.destination};
            Request request{ends, 0, found->uid, SteadyClock::now() + (last ? kConnectedGiveUpAfter : kNoWait)};
            request.holder = last;
            request.untold = !last;
            request.foundHere = true;
            request.answer = true;
            request.otherId = id;
            searcherOf(found->uid).ask(std::move(request));
            return Asked::looking;
        }
        if (!found && packet.transport == procfs::Transport::tcp && !withBytes) {
            procfs::SocketEnd anyone;
            anyone.addressLength = packet.destination.addressLength;
            found = diag.find(packet.transport, packet.source, anyone);
        }
        if (!found) return Asked::none;
        if (found->uid == 0) return Asked::roots;
        const Connections::Ends ends{packet.transport, packet.source, packet.destination};
        Request request{ends, found->inode, found->uid, SteadyClock::now() + kConnectedGiveUpAfter};
        request.everyHolder = true;
        request.answer = true;
        request.confirmHeld = withBytes;
        request.otherId = id;
        request.cookie = found->cookie;
        // The first bytes' sender, where the kernel saw it, as a recorded
        // connector is taken: the refused programs' holders are looked for
        // besides it.
        if (const auto connector = writer ? writer : connectorOf(found->cookie)) {
            request.holder = connector;
            request.connected = true;
            request.giveUp = request.asked + kConnectedGiveUpAfter;
        }
        searcherOf(found->uid).ask(std::move(request));
        return Asked::looking;
    }

    // A searcher's: the identity of a process's program, read now (an
    // empty one when the process is gone); null without a signing backend.
    Signing identify(const procfs::ProcessToken& process) const {
        if (!signing) return nullptr;
        auto read = identifyRunning(process);
        return read ? read : std::make_shared<const ProcessSigningInfo>();
    }
    // The same, but null when none could be read (the process is gone, or
    // runs another program since): an empty identity is never taken for
    // its program's. The program's stamp is taken first, where it tells
    // the content: an identity is then known to be the content's of that
    // stamp, whatever was written to the file after.
    Signing identifyRunning(const procfs::ProcessToken& process) const {
        if (!signing) return nullptr;
        const auto bytes = process.bytes();
        // Only the reading thread's decisions while an app is blocked take
        // a stamp: none is read for them otherwise.
        const auto stamp = provider.refusesSomeHolder() ? programStampOf(process) : std::nullopt;
        auto info = signing->infoForAuditToken(bytes);
        // Kept only with an identity read of that very program: none read
        // (the process ended, or executed another program between the
        // stamp and the reading) tells nothing of it, and an empty identity
        // taken again later for the same process would pass as an allowed
        // program's.
        keepProgramStamp(bytes, info ? stamp : std::nullopt);
        if (!info) return nullptr;
        return std::make_shared<const ProcessSigningInfo>(std::move(*info));
    }
    // The reading thread's: an identity an answer brought, for the next
    // connections of the same process.
    void learnIdentity(const Connections::Owner& owner) {
        if (!owner.token || !owner.signing) return;
        if (identities.size() >= kMaxIdentities) identities.clear();
        std::string key(reinterpret_cast<const char*>(owner.token->data()), owner.token->size());
        std::optional<SignerTable::FileStamp> stamp;
        {
            std::lock_guard lock(stampsMutex);
            if (const auto it = stamps.find(key); it != stamps.end()) {
                stamp = it->second;
                stamps.erase(it);
            }
        }
        identities[std::move(key)] = {owner.signing, SteadyClock::now(), stamp};
    }
    // An identity learned within kIdentityKept, and the stamp its program
    // had before it was read (none where the stamp tells nothing).
    struct IdentityRead {
        Signing signing;
        SteadyClock::time_point at;
        std::optional<SignerTable::FileStamp> stamp;
    };
    const IdentityRead* readLately(const procfs::ProcessToken& process) {
        const auto bytes = process.bytes();
        const auto it = identities.find(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (it == identities.end()) return nullptr;
        if (SteadyClock::now() - it->second.at >= kIdentityKept) {
            identities.erase(it);
            return nullptr;
        }
        return &it->second;
    }
    Signing identityReadLately(const procfs::ProcessToken& process) {
        const auto* read = readLately(process);
        return read ? read->signing : nullptr;
    }

    // From a searcher's thread.
    void answer(Answer a) {
        {
            std::lock_guard lock(answersMutex);
            answers.push_back(std::move(a));
        }
        const std::uint64_t one = 1;
        (void)!::write(answersReady.get(), &one, sizeof(one));
    }
    std::vector<Answer> takeAnswers() {
        std::uint64_t count = 0;
        (void)!::read(answersReady.get(), &count, sizeof(count));
        std::vector<Answer> out;
        std::lock_guard lock(answersMutex);
        out.swap(answers);
        return out;
    }

    // Whether the token's process still runs the program it ran when the
    // token was made (and is still the process it was).
    bool stillRuns(const std::array<std::uint8_t, 32>& bytes) {
        const auto token = procfs::ProcessToken::fromBytes(bytes);
        if (!token) return true;  // no process was known: nothing to compare
        // Found among several possible holders: they are looked at again
        // when the flow's bytes come.
        if (everyHolderFound.contains(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())) &&
            provider.refusesSomeHolder())
            return false;
        if (procfs::executableOf(token->pid, proc) != token->program) return false;
        // Still the same process: a pidfd held on it says so at once (its
        // start time costs a read of its stat, tens of microseconds for a
        // process with threads at work).
        return stillTheProcess(token->pid, token->startTime);
    }
    bool stillTheProcess(pid_t pid, std::uint64_t startTime) {
        if (const auto it = watched.find(pid); it != watched.end() && it->second.first == startTime)
            return !ended(it->second.second.get());
        files::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        const bool same = procfs::processStartTime(pid, proc) == startTime;
        if (same && pidfd && !ended(pidfd.get())) {
            if (watched.size() >= SocketOwners::kMaxProcesses) watched.clear();
            watched[pid] = {startTime, std::move(pidfd)};
        }
        return same;
    }

    // The reading thread's: answers being given back to the connections.
    std::unordered_map<std::string, Connections::Owner> answered;
    // Tokens answered where every holder counts (the reading thread's).
    static constexpr std::size_t kMaxEveryHolderFound = 4096;
    std::unordered_set<std::string> everyHolderFound;
    void foundAmongEveryHolder(const std::array<std::uint8_t, 32>& token) {
        if (everyHolderFound.size() >= kMaxEveryHolderFound) everyHolderFound.clear();
        everyHolderFound.emplace(reinterpret_cast<const char*>(token.data()), token.size());
    }

    // Where a user's sockets turned up lately (the reading thread's): a
    // program that opens and closes connections gets the same descriptor
    // number again and again, and one readlink there finds its next socket
    // with no search and no wait.
    static constexpr std::size_t kRecentPlaces = 8;
    struct Place {
        procfs::ProcessToken process;
        int descriptor;
    };
    void rememberPlace(uid_t uid, const procfs::ProcessToken& process, int descriptor) {
        if (folderOf(process) < 0) return;  // gone already
        if (places.size() >= SocketOwners::kMaxProcesses && !places.contains(uid)) places.clear();
        auto& mine = places[uid];
        std::erase_if(mine, [&](const Place& p) {
            return p.process.pid == process.pid && p.descriptor == descriptor;
        });
        mine.insert(mine.begin(), Place{process, descriptor});
        if (mine.size() > kRecentPlaces) mine.pop_back();
    }
    std::optional<procfs::ProcessToken> atRecentPlace(std::uint64_t inode, uid_t uid) {
        const auto it = places.find(uid);
        if (it == places.end()) return std::nullopt;
        auto& mine = it->second;
        char socketName[48];
        std::snprintf(socketName, sizeof(socketName), "socket:[%llu]", static_cast<unsigned long long>(inode));
        const std::string_view wanted(socketName);
        for (std::size_t i = 0; i < mine.size(); ++i) {
            const Place place = mine[i];
            // Read through the process's own folder: an answer there is that
            // process's, still alive, whatever has taken its pid since.
            const int folder = folderOf(place.process);
            if (folder < 0) continue;
            char name[32], target[64];
            std::snprintf(name, sizeof(name), "fd/%d", place.descriptor);
            const ssize_t n = ::readlinkat(folder, name, target, sizeof(target));
            if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != wanted) continue;
            mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
            mine.insert(mine.begin(), place);
            // Whatever program it runs now.
            procfs::ExecutableId program;
            if (struct stat st {}; ::fstatat(folder, "exe", &st, 0) == 0)
                program = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
            return procfs::ProcessToken{place.process.pid, place.process.startTime, program};
        }
        return std::nullopt;
    }

private:
    // A process's folder under /proc, held open (O_PATH) for the recent
    // places: what is read through it is that process's, never that of
    // another that took its pid later (the folder of a process that has
    // ended answers nothing). -1 when the process is gone.
    static constexpr std::size_t kMaxFolders = 256;
    struct Folder {
        std::uint64_t startTime;
        files::UniqueFd fd;
        files::UniqueFd link;  // the kernel walk's of its table, once made
        std::optional<procfs::ExecutableId> program;  // as last seen through it
    };
    int folderOf(const procfs::ProcessToken& process) {
        if (const auto it = folders.find(process.pid); it != folders.end()) {
            if (it->second.startTime == process.startTime) return it->second.fd.get();
            folders.erase(it);
        }
        files::UniqueFd folder(
            ::open((proc / std::to_string(process.pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return -1;
        // The process the folder is: its start time, read through it.
        files::UniqueFd statFile(::openat(folder.get(), "stat", O_RDONLY | O_CLOEXEC));
        if (!statFile) return -1;
        char text[4096];
        const ssize_t n = ::read(statFile.get(), text, sizeof(text));
        if (n <= 0 || procfs::startTimeOfStat(std::string_view(text, static_cast<std::size_t>(n))) != process.startTime)
            return -1;
        if (folders.size() >= kMaxFolders) folders.clear();
        const int fd = folder.get();
        folders[process.pid] = Folder{process.startTime, std::move(folder), {}, std::nullopt};
        return fd;
    }

    static bool ended(int pidfd) {
        pollfd p{pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    Searcher& searcherOf(uid_t uid) {
        auto it = searchers.find(uid);
        if (it == searchers.end()) {
            if (searchers.size() >= kMaxSearchers) return *searchers.begin()->second;  // shared past the bound
            it = searchers.emplace(uid, std::make_unique<Searcher>(*this, proc)).first;
        }
        return *it->second;
    }

    std::mutex answersMutex;
    std::vector<Answer> answers;  // guarded by answersMutex
    std::unordered_map<pid_t, std::pair<std::uint64_t, files::UniqueFd>> watched;  // the reading thread's
    std::unordered_map<uid_t, std::unique_ptr<Searcher>> searchers;               // the reading thread's
    std::unordered_map<uid_t, std::vector<Place>> places;                         // the reading thread's
    // Programs' identities answers brought, by token, and when.
    std::unordered_map<std::string, IdentityRead> identities;  // the reading thread's
    // Programs' stamps taken before their identities were read, by token.
    mutable std::mutex stampsMutex;
    mutable std::unordered_map<std::string, SignerTable::FileStamp> stamps;  // guarded by stampsMutex
    std::unordered_map<pid_t, Folder> folders;                                    // the reading thread's
};

// --- The queue -------------------------------------------------------------------------

struct NfqueueFlowSource::Queue {
    mnl_socket* socket = nullptr;
    unsigned portid = 0;
    std::uint16_t number = 0;
    std::vector<char> verdicts;  // verdict messages waiting to be sent, back to back
    std::uint32_t lastPacketId = 0;  // reading thread only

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

std::expected<void, std::string> NfqueueFlowSource::bindQueues(bool roots) {
    if (!queues_.empty()) return {};
    // One socket per queue: a user whose packets overrun theirs loses none
    // of anyone else's.
    if (bound_.empty()) bound_.resize(queueCount());
    for (unsigned index = roots ? 0 : 1; index < queueCount(); ++index) {
        if (bound_[index]) continue;
        auto queue = std::make_unique<Queue>();
        queue->number = static_cast<std::uint16_t>(options_.queueNumber + index);
        queue->socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
        if (!queue->socket) return std::unexpected(SysError::fromErrno("open the netfilter queue").message());
        if (mnl_socket_bind(queue->socket, 0, MNL_SOCKET_AUTOPID) < 0)
            return std::unexpected(SysError::fromErrno("bind the netfilter queue's socket").message());
        queue->portid = mnl_socket_get_portid(queue->socket);
        const int fd = mnl_socket_get_fd(queue->socket);
        int size = index == 0 ? kReceiveBufferBytes : kUserReceiveBufferBytes;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));

        alignas(nlmsghdr) char buffer[8192];
        const std::string number = std::to_string(queue->number);
        nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, queue->number);
        nfq_nlmsg_cfg_put_cmd(message, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
        message->nlmsg_seq = 1;
        if (auto done = queue->configure(message, "bind netfilter queue " + number); !done)
            return std::unexpected(done.error());
        message = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, queue->number);
        nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, 0xFFFF);
        nfq_nlmsg_cfg_put_qmaxlen(message, index == 0 ? options_.queueMaxLength
                                                       : std::min(options_.queueMaxLength, kUserQueueMaxLength));
        // A full queue drops what does not fit (fail-open would let it pass
        // unseen). While no filter reads the queues, only the rules'
        // --queue-bypass lets root's and loopback's packets by.
        // Each packet comes with its socket's user (other protocols have no
        // socket diagnostics to ask).
        mnl_attr_put_u32(message, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_UID_GID));
        mnl_attr_put_u32(message, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID));
        message->nlmsg_seq = 2;
        if (auto done = queue->configure(message, "configure netfilter queue " + number); !done)
            return std::unexpected(done.error());
        bound_[index] = std::move(queue);
    }
    return {};
}

std::expected<void, std::string> NfqueueFlowSource::startDelivering(FlowProvider& provider,
                                                                    std::function<void()> ended) {
    if (!queues_.empty()) return std::unexpected("flows are already being delivered");
    if (sodium_init() < 0) return std::unexpected("libsodium could not start");
    lookups_ = std::make_unique<Lookups>(options_.proc, provider, options_.codeSigning, options_.connectCgroup);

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
    // Root's queue last, as the reading begins: until then its rule lets
    // root's packets by (the daemon's link, a resolver on loopback), while
    // users' wait in theirs.
    if (auto bound = bindQueues(true); !bound) return std::unexpected(bound.error());
    queues_.swap(bound_);
    bound_.clear();
    {
        std::lock_guard lock(endsMutex_);
        wake_ = std::move(wake);
    }
    ended_ = std::move(ended);
    stopping_ = false;
    reader_ = std::thread([this] { readLoop(); });
    logger().info("reading netfilter queue " + std::to_string(options_.queueNumber) + " (users' " +
                  std::to_string(options_.queueNumber + 1) + " to " +
                  std::to_string(options_.queueNumber + queueCount() - 1) + ")");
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
    // Each verdict goes to the queue its packet came from, on that queue's socket.
    const auto flush = [](Queue& queue) {
        if (!queue.verdicts.empty() && mnl_socket_sendto(queue.socket, queue.verdicts.data(), queue.verdicts.size()) < 0)
            logger().error(SysError::fromErrno("send verdicts").message());
        queue.verdicts.clear();
    };
    constexpr std::size_t kRoom = 128;  // one verdict message with its conntrack mark fits
    constexpr std::size_t kBatchBytes = 32 * 1024;
    for (const auto& [id, verdict] : verdicts) {
        const std::size_t index = static_cast<std::size_t>(id >> 32);
        if (index >= queues_.size()) continue;
        Queue& queue = *queues_[index];
        auto& batch = queue.verdicts;
        if (batch.size() + kRoom > kBatchBytes) flush(queue);
        const std::size_t at = batch.size();
        batch.resize(at + kRoom);
        nlmsghdr* message = nfq_nlmsg_put(batch.data() + at, NFQNL_MSG_VERDICT, queue.number);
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
        nfq_nlmsg_verdict_put(message, static_cast<int>(static_cast<std::uint32_t>(id)), nfVerdict);
        // The packet's own mark keeps its other bits; the one the chain gave
        // the last packet it queues was for the filter only.
        std::uint32_t original = 0;
        if (const auto it = packetMarks_.find(id); it != packetMarks_.end()) {
            original = it->second;
            packetMarks_.erase(it);
        }
        const std::uint32_t forTheFilter = options_.lastShownMark | options_.replyMark;
        if ((original & forTheFilter) != 0 && !mark) mark = 0u;
        if (mark) nfq_nlmsg_verdict_put_mark(message, (original & ~forTheFilter) | *mark);
        batch.resize(at + MNL_ALIGN(message->nlmsg_len));
    }
    for (auto& queue : queues_) flush(*queue);
    verdicts.clear();
}

void NfqueueFlowSource::readLoop() {
    // Every message the socket holds is taken in one call, up to a batch: a
    // lone packet costs no second call to learn that nothing follows it.
    std::vector<char> buffer(kMessagesAtOnce * kMessageRoom);
    std::array<iovec, kMessagesAtOnce> slots{};
    std::array<mmsghdr, kMessagesAtOnce> received{};
    for (std::size_t i = 0; i < kMessagesAtOnce; ++i) {
        slots[i] = {buffer.data() + i * kMessageRoom, kMessageRoom};
        received[i].msg_hdr.msg_iov = &slots[i];
        received[i].msg_hdr.msg_iovlen = 1;
    }
    std::vector<PacketVerdict> verdicts;
    // The packets of one message from a queue: each decided, or held.
    const auto takeMessages = [&](Queue& queue, std::uint64_t index, char* data, int remaining) {
        for (auto* message = reinterpret_cast<nlmsghdr*>(data); mnl_nlmsg_ok(message, remaining);
             message = mnl_nlmsg_next(message, &remaining)) {
            if (message->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
            nlattr* attributes[NFQA_MAX + 1] = {};
            if (nfq_nlmsg_parse(message, attributes) < 0 || !attributes[NFQA_PACKET_HDR]) continue;
            const auto* header =
                static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
            const std::uint32_t kernelId = ntohl(header->packet_id);
            std::uint32_t& last = queue.lastPacketId;
            if (last != 0 && kernelId > last + 1) {
                for (std::uint32_t lost = std::max(last + 1, kernelId - std::min(kernelId, kMaxLostIds));
                     lost < kernelId; ++lost)
                    verdicts.push_back({index << 32 | lost, Verdict::drop});
            }
            last = std::max(last, kernelId);
            const std::uint64_t id = index << 32 | kernelId;
            if (attributes[NFQA_MARK]) {
                if (const std::uint32_t mark = ntohl(mnl_attr_get_u32(attributes[NFQA_MARK])))
                    packetMarks_[id] = mark;
            }
            std::optional<Packet> packet;
            std::span<const std::uint8_t> bytes;
            if (attributes[NFQA_PAYLOAD]) {
                bytes = std::span<const std::uint8_t>(
                    static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD])),
                    mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD]));
                packet = parsePacket(bytes);
            }
            const auto marked = packetMarks_.find(id);
            if (packet && marked != packetMarks_.end() && (marked->second & options_.replyMark) != 0) {
                // What a user's socket answers on a connection a peer opened:
                // its holder's program decides it, as a packet of another
                // protocol is. With no app blocked, nothing to look for.
                const OtherPacket answer{static_cast<std::uint8_t>(packet->transport == procfs::Transport::tcp
                                                                       ? IPPROTO_TCP
                                                                       : IPPROTO_UDP),
                                         packet->source, packet->destination, std::nullopt};
                // While an app is blocked, a TCP connection's answers are
                // judged twice: its SYN-ACK by the listener's holders, and
                // its first bytes by whoever holds the accepted socket when
                // they leave (an allowed acceptor may have handed it to the
                // blocked app); what carries neither (a FIN; pure
                // acknowledgements and resets are not queued) goes on, the
                // connection still undecided.
                const bool tcp = packet->transport == procfs::Transport::tcp;
                const bool withBytes = !packet->payload.empty();
                const bool judgeable = !tcp || withBytes || packet->syn;
                const bool blocking = judgeable && lookups_->provider.refusesSomeHolder();
                std::string judged;
                if (blocking)
                    judged = Lookups::endsKey({packet->transport, packet->source, packet->destination}) +
                             (withBytes ? 'b' : 's');
                const auto behind = judged.empty() ? answersJudged_.end() : answersJudged_.find(judged);
                if (!judgeable) {
                    verdicts.push_back({id, Verdict::accept});
                } else if (!blocking) {
                    verdicts.push_back({id, Verdict::acceptDecided});
                } else if (heldOthers_.size() >= kMaxHeldOthers) {
                    connections_->decideOther(answer, id, verdicts);
                } else if (behind != answersJudged_.end()) {
                    // The same answer again (sent anew), or more of its
                    // bytes: its verdict is the one being looked for.
                    behind->second.push_back(id);
                } else {
                    switch (lookups_->askAnswer(*packet, id, withBytes)) {
                        case Lookups::Asked::looking:
                            heldOthers_[id] = HeldOther{answer, clock_.monotonicNow(), tcp && !withBytes, judged};
                            answersJudged_[judged];
                            break;
                        case Lookups::Asked::roots: verdicts.push_back({id, Verdict::acceptDecided}); break;
                        case Lookups::Asked::none: connections_->decideOther(answer, id, verdicts); break;
                    }
                }
            } else if (packet) {
                if (marked != packetMarks_.end()) packet->lastShown = (marked->second & options_.lastShownMark) != 0;
                if (attributes[NFQA_UID]) packet->user = ntohl(mnl_attr_get_u32(attributes[NFQA_UID]));
                connections_->decide(*packet, id, verdicts);
            } else if (const auto other = parseOtherPacket(bytes)) {
                // A user's, of another protocol: an echo request is its ICMP
                // socket's program's, held while that is looked for; others
                // are no program's that can be told.
                std::optional<uid_t> user;
                if (attributes[NFQA_UID]) user = ntohl(mnl_attr_get_u32(attributes[NFQA_UID]));
                if (other->echoIdentifier && user && *user != 0 && heldOthers_.size() < kMaxHeldOthers) {
                    heldOthers_[id] = HeldOther{*other, clock_.monotonicNow()};
                    lookups_->askEcho(*user, *other, id);
                } else {
                    Connections::Owner owner;
                    owner.user = user;
                    connections_->decideOther(*other, id, verdicts, owner);
                }
            } else {
                verdicts.push_back({id, Verdict::accept});  // not ours to judge (a later fragment)
            }
        }
    };
    int wakeFd = -1;
    {
        std::lock_guard lock(endsMutex_);
        wakeFd = wake_.get();
    }
    std::vector<bool> overran(queues_.size(), false);
    std::vector<pollfd> pollFds;
    // Each user's queue's share of the reader's time.
    using SteadyClock = std::chrono::steady_clock;
    struct Share {
        SteadyClock::duration left = kUserReadHeld;
        SteadyClock::time_point at = SteadyClock::now();
    };
    std::vector<Share> shares(queues_.size());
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
        // The wake-up, the searchers' answers, then each queue, root's first;
        // a user's whose share is spent is not listened to until it comes back.
        std::vector<pollfd>& fds = pollFds;
        fds.resize(2 + queues_.size());
        fds[0] = {wakeFd, POLLIN, 0};
        fds[1] = {lookups_->answersReady.get(), POLLIN, 0};
        const auto now = SteadyClock::now();
        for (std::size_t i = 0; i < queues_.size(); ++i) {
            fds[2 + i] = {mnl_socket_get_fd(queues_[i]->socket), POLLIN, 0};
            if (i == 0) continue;
            Share& share = shares[i];
            share.left = std::min<SteadyClock::duration>(kUserReadHeld,
                                                         share.left + (now - share.at) * kUserReadPerMille / 1000);
            share.at = now;
            if (share.left > SteadyClock::duration::zero()) continue;
            fds[2 + i].fd = -1;  // poll leaves it out
            const auto back = std::chrono::ceil<std::chrono::milliseconds>(-share.left * 1000 / kUserReadPerMille);
            const int until = static_cast<int>(std::max<std::int64_t>(back.count(), 1));
            timeout = timeout < 0 ? until : std::min(timeout, until);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(fds[0].fd, &count, sizeof(count));
            if (stopping_) return;
            endRequested(verdicts);
        }
        // Connections whose socket's holder was being looked for: decided
        // now, with what the search found.
        if (fds[1].revents & POLLIN) {
            for (auto& [ends, owner, holder, descriptor, everyHolder, otherId] : lookups_->takeAnswers()) {
                if (otherId) {
                    // A held packet of another protocol: decided now, as its
                    // program's (none found: its program cannot be told).
                    if (const auto it = heldOthers_.find(*otherId); it != heldOthers_.end())
                        decideHeld(it, &owner, verdicts);
                    continue;
                }
                if (holder && descriptor >= 0 && owner.user) lookups_->rememberPlace(*owner.user, *holder, descriptor);
                if (everyHolder && owner.token) lookups_->foundAmongEveryHolder(*owner.token);
                lookups_->learnIdentity(owner);
                const std::string key = Lookups::endsKey(ends);
                lookups_->answered[key] = std::move(owner);
                connections_->resume(ends, verdicts);
                lookups_->answered.erase(key);
            }
        }
        bool failed = false;
        // What each queue holds now, its verdicts sent together: root's up to
        // a few batches, each user's a few packets a round, so that a user
        // whose queue is full keeps the reader no longer than any other.
        for (std::size_t index = 0; index < queues_.size() && !failed; ++index) {
            Queue& queue = *queues_[index];
            const int fd = fds[2 + index].fd;
            if (fd < 0) continue;
            const auto began = SteadyClock::now();
            const int batchesHere = index == 0 ? kBatchesAtOnce : 1;
            const std::size_t atOnce = index == 0 ? kMessagesAtOnce : kUserMessagesAtOnce;
            for (int batches = 0; batches < batchesHere && (fds[2 + index].revents & POLLIN); ++batches) {
                const int got = ::recvmmsg(fd, received.data(), atOnce, MSG_DONTWAIT, nullptr);
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
                // Some packets' messages were lost to a full socket buffer:
                // their ids are dropped when the next id shows the gap.
                if (got < 0 && errno == ENOBUFS) {
                    if (!overran[index])
                        logger().error("netfilter queue " + std::to_string(queue.number) +
                                       " overran; the packets beyond it are dropped");
                    overran[index] = true;
                    continue;
                }
                if (got <= 0) {
                    logger().error(SysError::fromErrno("read the netfilter queue").message());
                    failed = true;
                    break;
                }
                for (std::size_t slot = 0; slot < static_cast<std::size_t>(got); ++slot)
                    takeMessages(queue, index, static_cast<char*>(slots[slot].iov_base),
                                 static_cast<int>(received[slot].msg_len));
                if (got < static_cast<int>(atOnce)) break;  // nothing more waits
            }
            if (index != 0) shares[index].left -= SteadyClock::now() - began;
        }
        connections_->expire(verdicts);
        if (!heldOthers_.empty()) {
            // Not answered within the hold limit: its program cannot be told.
            const auto now = clock_.monotonicNow();
            std::vector<std::uint64_t> late;
            for (const auto& [id, held] : heldOthers_)
                if (now - held.since >= options_.holdLimit) late.push_back(id);
            for (const auto id : late) decideHeld(heldOthers_.find(id), nullptr, verdicts);
        }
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

void NfqueueFlowSource::decideHeld(std::unordered_map<std::uint64_t, HeldOther>::iterator held,
                                   const Connections::Owner* owner, std::vector<PacketVerdict>& out) {
    const std::uint64_t id = held->first;
    if (owner) {
        connections_->decideOther(held->second.packet, id, out, *owner);
    } else {
        connections_->decideOther(held->second.packet, id, out);
    }
    Verdict verdict = out.back().verdict;
    // An allowed SYN-ACK leaves its connection undecided: its first bytes
    // are judged in their turn.
    if (verdict == Verdict::acceptDecided && held->second.keepsUndecided) out.back().verdict = verdict = Verdict::accept;
    if (!held->second.judged.empty()) {
        if (const auto behind = answersJudged_.find(held->second.judged); behind != answersJudged_.end()) {
            for (const auto next : behind->second)
                out.push_back({next, verdict == Verdict::refuse ? Verdict::refuse : Verdict::accept});
            answersJudged_.erase(behind);
        }
    }
    heldOthers_.erase(held);
}

void NfqueueFlowSource::stopDelivering() {
    // The rules go while the queues are still read: what they sent until
    // then is decided, not dropped by a queue nobody reads. Rules meant to
    // outlive the filter stay for the next one, which takes them over.
    if (rulesInstalled_ && !options_.keepRulesOnStop) removeRules();
    if (!queues_.empty()) {
        stopping_ = true;
        {
            std::lock_guard lock(endsMutex_);
            const std::uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof(one));
        }
        if (reader_.joinable()) reader_.join();
        queues_.clear();
        connections_.reset();
        lookups_.reset();
        heldOthers_.clear();
        answersJudged_.clear();
        std::lock_guard lock(endsMutex_);
        wake_.reset();
        endsAsked_.clear();
    }
    bound_.clear();
    releaseLock();
}

}  // namespace mirelane
