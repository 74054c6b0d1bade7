#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "MirelanePlatform/FlowSource.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/linux/ProcFs.h"

namespace mirelane {

class ProcessRunner;

// The flows of a Linux machine's own outbound TCP and UDP traffic, through
// NFQUEUE. applySettings installs one iptables and one ip6tables chain,
// jumped to from OUTPUT: the settings' local-traffic rules accept first, then
// the first packets of each connection in its original direction go to the
// queue. Every queue rule carries --queue-bypass, so traffic flows when no
// Siftwall reads the queue. stopDelivering removes the chain and the jump;
// applySettings first removes any a crashed run left.
//
// The queue is read on one thread, which plays the provider's queue: every
// call to the provider comes from it, one at a time, and every queued packet
// gets a verdict.
class NfqueueFlowSource final : public FlowSource {
public:
    struct Options {
        std::uint16_t queueNumber = 0;
        std::string chain = "MIRELANE-SIFTWALL";
        // The packets of a connection's original direction that are queued
        // (established bulk traffic never is).
        unsigned firstPackets = 16;
        std::size_t maxConnections = 16384;
        std::chrono::seconds idleConnection{120};
        std::filesystem::path proc = "/proc";
    };

    // The tool invocations, as data: which program for which address family.
    struct Tools {
        std::string iptables = "iptables";
        std::string ip6tables = "ip6tables";
    };

    NfqueueFlowSource(ProcessRunner& runner, Options options);
    NfqueueFlowSource(ProcessRunner& runner, Options options, Tools tools, const Clock& clock);
    ~NfqueueFlowSource() override;
    NfqueueFlowSource(const NfqueueFlowSource&) = delete;
    NfqueueFlowSource& operator=(const NfqueueFlowSource&) = delete;

    void applySettings(const FilterSettings& settings, ApplyCompletion completion) override;
    std::expected<void, std::string> startDelivering(FlowProvider& provider, std::function<void()> ended) override;
    // Stops reading the queue and removes the rules (also when no flow was
    // ever delivered).
    void stopDelivering() override;

    enum class Family { ipv4, ipv6 };
    // The tool's arguments that install the chain for one family, in order
    // (the jump from OUTPUT last, so no packet meets half a chain).
    static std::vector<std::vector<std::string>> installCommands(const Options& options, const FilterSettings& settings,
                                                                 Family family);
    // Those that remove the jump, then the chain; each fails harmlessly when
    // there is nothing to remove.
    static std::vector<std::vector<std::string>> removeCommands(const Options& options);

    // One queued packet, parsed. `payload` views the bytes given to
    // parsePacket, so it is valid only while they are.
    struct Packet {
        procfs::Transport transport = procfs::Transport::tcp;
        procfs::SocketEnd source, destination;
        std::span<const std::uint8_t> payload;
        bool finOrReset = false;
    };
    // None for a packet that is not TCP or UDP over IPv4 or IPv6, or a
    // fragment past the first, or one whose lengths do not hold.
    static std::optional<Packet> parsePacket(std::span<const std::uint8_t> bytes);
    static std::string addressText(const procfs::SocketEnd& end);

    // The per-connection decisions, apart from the kernel (tests drive it).
    class Connections {
    public:
        using TokenLookup = std::function<std::optional<std::array<std::uint8_t, 32>>(const Packet&)>;
        Connections(FlowProvider& provider, TokenLookup lookup, const Clock& clock, std::size_t maxConnections,
                    std::chrono::seconds idle);
        // The packet's verdict: true to accept it, false to drop it.
        bool decide(const Packet& packet);
        std::size_t size() const { return table_.size(); }

    private:
        enum class State { inspecting, allowed, dropped };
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
        struct Connection {
            Flow flow;
            State state = State::inspecting;
            std::uint64_t offset = 0;
            MonoTime lastSeen;
            std::list<Key>::iterator age;
        };
        bool inspect(Connection& connection, const Packet& packet);
        void forget(const Key& key);
        void evict(MonoTime now);

        FlowProvider& provider_;
        TokenLookup lookup_;
        const Clock& clock_;
        std::size_t maxConnections_;
        std::chrono::seconds idle_;
        std::unordered_map<Key, Connection, KeyHash> table_;
        std::list<Key> byAge_;  // the least recently seen first
    };

    // The token of the process that owns the packet's local socket, from /proc.
    static std::optional<std::array<std::uint8_t, 32>> tokenOfPacket(const Packet& packet,
                                                                     const std::filesystem::path& proc);

private:
    struct Queue;
    const std::string& tool(Family family) const;
    std::expected<void, std::string> run(Family family, const std::vector<std::string>& arguments);
    void removeRules();
    void readLoop();

    ProcessRunner& runner_;
    Options options_;
    Tools tools_;
    const Clock& clock_;
    // applySettings and stopDelivering come from the program's loop, one at a
    // time; the flag is atomic only so the destructor may read it anywhere.
    std::atomic<bool> rulesInstalled_{false};
    std::unique_ptr<Queue> queue_;
    std::unique_ptr<Connections> connections_;  // used on the reading thread only
    std::function<void()> ended_;
    int stopPipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace mirelane
