#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MirelanePlatform/CodeSigning.h"

namespace mirelane {

// The network flows a content filter decides. The system hands the filter
// every new flow that its settings do not exclude and, for the flows the
// filter asks to watch, their outbound bytes; the filter answers each call
// with a verdict.

// A flow's remote endpoint as the system reports it: host and port as texts.
struct FlowEndpoint {
    std::string hostname;
    std::string port;
};

// The transport of a socket flow: TCP, UDP, or another IP protocol
// (UDP-Lite, SCTP, ICMP...), whose remote port is "0".
enum class SocketProtocol { tcp, udp, other };

struct Flow {
    // The host of the flow's URL, when the flow has a URL with a host.
    std::optional<std::string> urlHost;
    // The flow's identifier (a UUID's bytes).
    std::array<std::uint8_t, 16> identifier{};
    // The source process's audit token.
    std::optional<std::array<std::uint8_t, 32>> sourceAppAuditToken;
    // A socket flow whose process the system could not find: one audit token
    // of each program the socket's user runs, any of which may be the
    // source (none when the source is known, or the user is not).
    std::optional<std::vector<std::array<std::uint8_t, 32>>> possibleSourceAppAuditTokens;
    // The user whose socket it is, where the system knows it (a Linux uid):
    // a line about the flow is charged to that user's share of the daemon's log.
    std::optional<std::uint32_t> sourceUser;
    // What the system read of the source's program when it found the
    // process, away from the calls for flows: the filter reads no program
    // for this flow then (an empty one: the process was gone). Null where
    // the system read none; the filter then asks for the token's itself.
    std::shared_ptr<const ProcessSigningInfo> sourceAppSigningInfo;
    // The same for each of possibleSourceAppAuditTokens, in its order
    // (empty where the system read none).
    std::vector<std::shared_ptr<const ProcessSigningInfo>> possibleSourceAppSigningInfos;
    // A socket flow (as opposed to a browser flow the system saw as a URL).
    bool isSocketFlow = true;
    // Socket flows only: the host name the app connected by, and the remote end.
    std::optional<std::string> remoteHostname;
    std::optional<FlowEndpoint> remoteEndpoint;
    SocketProtocol socketProtocol = SocketProtocol::tcp;

    // The identifier in its upper-case 36-character UUID text form.
    std::string identifierText() const;
};

// The answer to a new flow: let it go, refuse it, or watch its outbound bytes,
// asking for the first `peekBytes` of them.
struct NewFlowVerdict {
    enum class Kind { allow, drop, filterData };
    Kind kind = Kind::allow;
    std::uint32_t peekOutboundBytes = 0;

    static NewFlowVerdict allow() { return {Kind::allow, 0}; }
    static NewFlowVerdict drop() { return {Kind::drop, 0}; }
    static NewFlowVerdict filterData(std::uint32_t peekBytes) { return {Kind::filterData, peekBytes}; }
    bool operator==(const NewFlowVerdict&) const = default;
};

// The answer to a flow's outbound bytes: let the rest go, refuse the flow, or
// pass `passBytes` and show the filter the next `peekBytes`.
//
// A stream (TCP) flow's bytes are delivered from the first byte not yet
// passed: passing fewer than were delivered holds the rest back (they are not
// sent), and they come again, with what follows them, once `peekBytes` are
// there. A datagram (UDP) flow's bytes come one datagram per call (`offset`
// counts the earlier ones): passing all of a datagram passes it and every
// datagram held before it, passing fewer holds them all, and a held datagram
// is not delivered again.
struct DataVerdict {
    enum class Kind { allow, drop, passAndPeek };
    Kind kind = Kind::allow;
    std::uint64_t passBytes = 0;
    std::uint64_t peekBytes = 0;

    static DataVerdict allow() { return {Kind::allow, 0, 0}; }
    static DataVerdict drop() { return {Kind::drop, 0, 0}; }
    static DataVerdict passAndPeek(std::uint64_t pass, std::uint64_t peek) { return {Kind::passAndPeek, pass, peek}; }
    bool operator==(const DataVerdict&) const = default;
};

// Why the system stops a filter.
enum class FilterStopReason {
    terminated,   // the process was asked to end (SIGTERM)
    inputClosed,  // the source of flows ended
};
std::string_view stopReasonName(FilterStopReason reason);

// One traffic rule of the filter settings: flows matching it never reach the
// filter (the settings' rules all carry the allow action).
struct FilterRule {
    enum class Protocol { any = 0, tcp = 1, udp = 2 };
    std::string remoteHost;
    std::string remotePort;  // "0" = any port
    std::uint8_t remotePrefix = 0;
    Protocol protocol = Protocol::any;
    // Only the flows of this user's sockets (none: everyone's).
    std::optional<std::uint32_t> ownerUid;
    bool operator==(const FilterRule&) const = default;
};

struct FilterSettings {
    std::vector<FilterRule> rules;
    // What happens to every other flow: it comes to the filter.
    enum class DefaultAction { filterData } defaultAction = DefaultAction::filterData;
};

// The filter's side: what the system calls. The calls for flows arrive one
// at a time (the provider's queue); startFilter and stopFilter come from the
// program's own loop.
class FlowProvider {
public:
    using StartCompletion = std::function<void(std::optional<std::string> error)>;
    virtual ~FlowProvider() = default;

    virtual void startFilter(StartCompletion completion) = 0;
    virtual void stopFilter(FilterStopReason reason, std::function<void()> completion) = 0;

    virtual NewFlowVerdict handleNewFlow(const Flow& flow) = 0;
    // `bytes` are the flow's outbound bytes from `offset` on.
    virtual DataVerdict handleOutboundData(const Flow& flow, std::uint64_t offset,
                                           std::span<const std::uint8_t> bytes) = 0;
    virtual DataVerdict handleOutboundDataComplete(const Flow& flow) = 0;
    // The source refused a flow on its own (what would decide it came too
    // late, too big, or not as the receiver will read it): why, for the
    // filter's log. The flow's watch ends as with handleOutboundDataComplete.
    virtual void flowRefusedBySource(const Flow& flow, std::string_view why) {
        (void)handleOutboundDataComplete(flow);
        (void)why;
    }
    // A socket may be held by several processes at once (inherited, passed
    // in a message, taken with pidfd_getfd), and a flow is refused when any
    // of them is refused. These two tell the source which holders to look
    // for besides the one it finds; unlike the calls above they may come
    // from any thread, at any time, and a provider that cannot tell says
    // true. Whether any process at all would have its flows refused
    // whatever else holds the socket (cheap: asked for each new flow):
    virtual bool refusesSomeHolder() { return true; }
    // Whether the process of this audit token is such a holder (an app the
    // policy blocks):
    virtual bool refusesHolder(std::span<const std::uint8_t> auditToken) {
        (void)auditToken;
        return true;
    }
};

// The system's side: applies the filter's settings and delivers flows.
class FlowSource {
public:
    using ApplyCompletion = std::function<void(std::optional<std::string> error)>;
    virtual ~FlowSource() = default;

    // Applies the settings; `completion` runs once, with the error's text on
    // failure, possibly on another thread and possibly before this returns.
    virtual void applySettings(const FilterSettings& settings, ApplyCompletion completion) = 0;

    // Starts handing flows to `provider` (which must outlive the delivery).
    // `ended` runs once when the source of flows ends for good (a source that
    // never ends never calls it). Fails when the source cannot be opened.
    virtual std::expected<void, std::string> startDelivering(FlowProvider& provider,
                                                             std::function<void()> ended) = 0;
    // Stops handing flows; returns once no call to the provider is running.
    virtual void stopDelivering() = 0;

    // Whether this source can end a flow it let through (endFlow). One that
    // cannot shows the filter a watched flow's next outbound bytes instead.
    virtual bool endsFlows() const { return false; }
    // Ends a flow given a verdict earlier (by its identifier's text): the app
    // sees the connection end, and none of its later packets pass. Safe from
    // any thread; the end may come a moment later.
    virtual void endFlow(std::string_view flowId) { (void)flowId; }
};

}  // namespace mirelane
