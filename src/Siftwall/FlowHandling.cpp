// The per-flow decisions: new flows, their outbound bytes and their end.

#include <algorithm>
#include <cstdio>

#include "MirelaneApple/policy/AppSigners.h"
#include "MirelanePlatform/CodeSigning.h"
#include "MirelaneSharedCore/EventLog.h"
#include "Siftwall/FilterDataProvider.h"
#include "Siftwall/HostNames.h"
#include "Siftwall/HostVerdict.h"
#include "Siftwall/ServerName.h"

namespace mirelane {

namespace {

constexpr std::uint32_t kWatchPeekBytes = 1;
constexpr std::uint32_t kServerNamePeekBytes = 4096;
constexpr std::size_t kBigChunkBytes = 1000;
constexpr std::int64_t kBulkChunkCount = 50;
constexpr double kBulkWindowSeconds = 1.0;
constexpr std::size_t kCodeInfoCacheLimit = 500;
// Flows whose server name is still being put together (each keeps up to about
// 17 KiB): past this many, another one is refused rather than kept.
constexpr std::size_t kMaxWaitingNames = 1024;

std::string tokenKey(const std::array<std::uint8_t, 32>& token) {
    return std::string(reinterpret_cast<const char*>(token.data()), token.size());
}

// What names the server of a flow that has no host: the ClientHello of TLS
// on port 443, that of a QUIC Initial on UDP port 443, the Host of plain HTTP
// on port 80.
enum class NamePeek { none, tls, quic, http };

NamePeek namePeekOf(const Flow& flow) {
    if (!flow.isSocketFlow || !flow.remoteEndpoint) return NamePeek::none;
    const std::string& port = flow.remoteEndpoint->port;
    if (flow.socketProtocol == SocketProtocol::udp) return port == "443" ? NamePeek::quic : NamePeek::none;
    if (port == "443") return NamePeek::tls;
    if (port == "80") return NamePeek::http;
    return NamePeek::none;
}

CodeInfo codeInfoOf(const ProcessSigningInfo& info) {
    CodeInfo out;
    // A program not even root can open (a user's own FUSE mount): no
    // identity. Root's processes are judged as before: an unknown app.
    if (info.programUnread) {
        if (info.userId != 0u) out.unreadProgram = info.mainExecutablePath.value_or("?");
        return out;
    }
    out.teamId = info.teamId;
    out.signingId = info.signingId;
    // The app is the one its signature names; its path proves nothing.
    out.displayName = appNameOfSigner(info.teamId, info.signingId, info.platformBinary);
    return out;
}

}  // namespace

CodeInfo FilterDataProvider::codeSigningInfo(const CodeSigning* signing, std::span<const std::uint8_t> auditToken) {
    if (auditToken.size() != 32 || !signing) return {};
    const auto info = signing->infoForAuditToken(auditToken);
    if (!info) return {};
    return codeInfoOf(*info);
}

CodeInfo FilterDataProvider::codeInfo(const Flow& flow) {
    if (!flow.sourceAppAuditToken) return {};
    // Read already by the source, off the calls for flows: a program's
    // content is never read here, where every flow waits for the answer.
    if (flow.sourceAppSigningInfo) return codeInfoOf(*flow.sourceAppSigningInfo);
    const std::string key = tokenKey(*flow.sourceAppAuditToken);
    {
        std::lock_guard lock(codeInfoMutex_);
        if (const auto it = codeInfoCache_.find(key); it != codeInfoCache_.end()) return it->second;
    }
    // Looked up outside the lock: a signing lookup reads files.
    const CodeInfo info = codeSigningInfo(env_.codeSigning, *flow.sourceAppAuditToken);
    std::lock_guard lock(codeInfoMutex_);
    codeInfoCache_.insert_or_assign(key, info);
    if (codeInfoCache_.size() > kCodeInfoCacheLimit) codeInfoCache_.clear();
    return info;
}

void FilterDataProvider::checkSignerTable() {
    if (!env_.codeSigning) return;
    const std::uint64_t generation = env_.codeSigning->identitiesGeneration();  // reads the table's file
    std::lock_guard lock(codeInfoMutex_);
    if (signerGeneration_ && *signerGeneration_ != generation) codeInfoCache_.clear();
    signerGeneration_ = generation;
}

bool FilterDataProvider::isBlockedApp(const CodeInfo& info, const FilterPolicySnapshot& policy) {
    if (!isBlockedTeam(info, policy)) return false;
    if (info.unreadProgram) {
        logInfo("Blocked traffic of a program that cannot be read (not even by root, while apps are blocked): " +
                *info.unreadProgram);
        MirelaneEvent event;
        event.t = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
        event.cat = "filter";
        event.kind = "block";
        event.target = *info.unreadProgram;
        event.detail = "traffic of a program that cannot be read blocked";
        MirelaneEventLog::append(event);
        return true;
    }
    logInfo("Blocked app traffic: teamId=" + *info.teamId);
    MirelaneEvent event;
    event.t = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
    event.cat = "filter";
    event.kind = "block";
    event.target = info.displayName ? *info.displayName : *info.teamId;
    event.app = info.teamId;
    event.detail = "app traffic blocked by Team ID";
    MirelaneEventLog::append(event);
    return true;
}

bool FilterDataProvider::mayBeBlockedApp(const Flow& flow, const FilterPolicySnapshot& policy) {
    // The rule for a socket whose holder was not found: the flow is not let
    // through as nobody's when its user runs a program the policy blocks;
    // otherwise it is judged as a flow of an unknown app.
    if (flow.sourceAppAuditToken || !flow.possibleSourceAppAuditTokens || policy.blockedAppTeamIds.empty())
        return false;
    const auto& tokens = *flow.possibleSourceAppAuditTokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        Flow one;
        one.sourceAppAuditToken = tokens[i];
        if (i < flow.possibleSourceAppSigningInfos.size()) one.sourceAppSigningInfo = flow.possibleSourceAppSigningInfos[i];
        const CodeInfo running = codeInfo(one);
        if (!isBlockedTeam(running, policy)) continue;
        // The refused flow's program is not known: it may be any of the
        // user's programs, not the blocked app's traffic, so the parents
        // are told nothing; the log says so once a minute for each user.
        const std::uint32_t user = flow.sourceUser.value_or(0xffffffffu);
        const Date now = clock_->now();
        bool log = false;
        {
            std::lock_guard lock(unfoundLogMutex_);
            const auto it = unfoundLoggedAt_.find(user);
            if (it == unfoundLoggedAt_.end() || now - it->second >= std::chrono::minutes(1)) {
                if (unfoundLoggedAt_.size() >= 4096) unfoundLoggedAt_.clear();
                unfoundLoggedAt_[user] = now;
                log = true;
            }
        }
        if (log)
            logInfo("Blocked traffic of an app not found: its user" +
                    (flow.sourceUser ? " (" + std::to_string(*flow.sourceUser) + ")" : std::string()) + " runs " +
                    (running.unreadProgram ? "a program that cannot be read: " + *running.unreadProgram
                                           : "teamId=" + *running.teamId) +
                    " (logged once a minute for each user)");
        return true;
    }
    return false;
}

bool FilterDataProvider::refusesSomeHolder() {
    const auto snapshot = policy();
    return !snapshot->dormantMode && !snapshot->competitionMode && !snapshot->blockedAppTeamIds.empty();
}

bool FilterDataProvider::refusesHolder(std::span<const std::uint8_t> auditToken) {
    if (auditToken.size() != 32) return false;
    const auto snapshot = policy();
    if (snapshot->dormantMode || snapshot->competitionMode || snapshot->blockedAppTeamIds.empty()) return false;
    Flow one;
    one.sourceAppAuditToken.emplace();
    std::copy(auditToken.begin(), auditToken.end(), one.sourceAppAuditToken->begin());
    return isBlockedTeam(codeInfo(one), *snapshot);
}

NewFlowVerdict FilterDataProvider::handleNewFlow(const Flow& flow) {
    const auto host = hostnames::flowHost(flow);
    const std::string urlHost = flow.urlHost && !flow.urlHost->empty() ? *flow.urlHost : std::string("nil");
    logDebug("handleNewFlow: host=" + host.value_or("<nil>") + " urlHost=" + urlHost);
    counters_.flowsTotal.fetch_add(1, std::memory_order_relaxed);
    noteFlow(clock_->now(), host.value_or("<nil>"));

    const auto snapshot = policy();
    if (snapshot->dormantMode || snapshot->competitionMode) return NewFlowVerdict::allow();

    // Another protocol than TCP and UDP (only users' are shown) carries no
    // name read here: it is judged by its program, as a TCP connection on a
    // port read for no name is. Refused for an app the policy blocks, and,
    // while any app is blocked, when its program cannot be told (no socket
    // of it found), so that a blocked app cannot reach the network through
    // it; allowed otherwise.
    if (flow.socketProtocol == SocketProtocol::other) {
        const CodeInfo info = codeInfo(flow);
        if (isBlockedApp(info, *snapshot) || mayBeBlockedApp(flow, *snapshot)) return NewFlowVerdict::drop();
        if (!flow.sourceAppAuditToken && !flow.possibleSourceAppAuditTokens && !snapshot->blockedAppTeamIds.empty()) {
            logInfo("Dropped flow of another protocol than TCP and UDP whose program cannot be told, to " +
                    (flow.remoteEndpoint ? flow.remoteEndpoint->hostname : std::string("?")));
            return NewFlowVerdict::drop();
        }
        return NewFlowVerdict::allow();
    }

    const CodeInfo info = codeInfo(flow);
    if (isBlockedApp(info, *snapshot) || mayBeBlockedApp(flow, *snapshot)) return NewFlowVerdict::drop();
    const bool browser = verdict::isBrowserApp(info.displayName, snapshot->browserAppNames);

    if (host && !hostnames::isIPLiteral(*host)) {
        if (!shouldAllowHost(*host, info, "newFlow")) return NewFlowVerdict::drop();
        if (!browser || (snapshot->blockedDomains.empty() && snapshot->blockedCategories.empty() &&
                         snapshot->serverBlocklists.empty())) {
            counters_.nonBrowserAllowsTotal.fetch_add(1, std::memory_order_relaxed);
            return NewFlowVerdict::allow();
        }
        if (verdict::shouldTrackHost(*snapshot, *host)) {
            trackFlow(flow, host, info);
            return NewFlowVerdict::filterData(kWatchPeekBytes);
        }
        counters_.nonCategoryAllowsTotal.fetch_add(1, std::memory_order_relaxed);
        return NewFlowVerdict::allow();
    }

    // A link-local or multicast address is read as any other: a proxy on the
    // local link is reached there (root's own flows there never come).
    if (!flow.isSocketFlow || !flow.remoteEndpoint) return NewFlowVerdict::allow();
    if (namePeekOf(flow) != NamePeek::none) {
        trackFlow(flow, std::nullopt, info);
        counters_.sniSniffsAttempted.fetch_add(1, std::memory_order_relaxed);
        return NewFlowVerdict::filterData(kServerNamePeekBytes);
    }
    return NewFlowVerdict::allow();
}

bool FilterDataProvider::keepWaiting(const std::string& flowId, const std::function<void(TrackedFlow&)>& store) {
    std::lock_guard lock(sniLock_);
    const auto it = trackedFlows_.find(flowId);
    if (it == trackedFlows_.end()) return true;  // gone meanwhile: nothing to keep
    const bool waiting = !it->second.pendingBytes.empty() || !it->second.quicHello.pieces.empty();
    if (!waiting) {
        std::size_t others = 0;
        for (const auto& [id, flow] : trackedFlows_)
            if (!flow.pendingBytes.empty() || !flow.quicHello.pieces.empty()) ++others;
        if (others >= kMaxWaitingNames) {
            logInfo("Dropped flow: " + std::to_string(others) + " flows already wait for their server name");
            return false;
        }
    }
    store(it->second);
    return true;
}

void FilterDataProvider::reevaluateTrackedFlows() {
    if (!env_.flowSource || !env_.flowSource->endsFlows()) return;
    std::vector<std::pair<std::string, TrackedFlow>> watched;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(sniLock_);
        epoch = policyEpoch_;
        for (const auto& [id, tracked] : trackedFlows_)
            if (tracked.host && tracked.decidedEpoch != epoch) watched.emplace_back(id, tracked);
    }
    for (const auto& [id, tracked] : watched) {
        if (shouldAllowHost(*tracked.host, tracked.codeInfo, "reeval")) {
            std::lock_guard lock(sniLock_);
            if (const auto it = trackedFlows_.find(id); it != trackedFlows_.end()) it->second.decidedEpoch = epoch;
            continue;
        }
        logInfo("Dropped in-flight flow on policy change: " + *tracked.host);
        {
            std::lock_guard lock(sniLock_);
            trackedFlows_.erase(id);
        }
        env_.flowSource->endFlow(id);
    }
}

DataVerdict FilterDataProvider::handleOutboundData(const Flow& flow, std::uint64_t offset,
                                                   std::span<const std::uint8_t> bytes) {
    const std::string flowId = flow.identifierText();
    const auto passOn = DataVerdict::passAndPeek(bytes.size(), 1);
    std::optional<TrackedFlow> entry;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(sniLock_);
        if (const auto it = trackedFlows_.find(flowId); it != trackedFlows_.end()) entry = it->second;
        epoch = policyEpoch_;
    }
    auto remove = [&] {
        std::lock_guard lock(sniLock_);
        trackedFlows_.erase(flowId);
    };
    auto resolved = [&](const std::string& name, std::string_view label = "SNI") {
        counters_.sniSniffsResolved.fetch_add(1, std::memory_order_relaxed);
        noteFlowHost(name);
        logDebug(std::string(label) + ": " + name + " flowId=" + flowId);
    };

    if (!entry) {
        const CodeInfo info = codeInfo(flow);
        const auto name = extractServerName(bytes);
        if (!name || name->empty()) return DataVerdict::allow();
        resolved(*name);
        return shouldAllowHost(*name, info, "sni") ? DataVerdict::allow() : DataVerdict::drop();
    }

    if (entry->refused) {
        remove();
        logInfo("Dropped flow let go before its server name was read");
        return DataVerdict::drop();
    }

    // The process behind the flow executed another program since its last
    // bytes (the source shows the flow with who holds it now): it is judged
    // as the app it is now.
    if (const CodeInfo now = codeInfo(flow); now != entry->codeInfo) {
        const auto current = policy();
        if (!current->dormantMode && !current->competitionMode &&
            (isBlockedApp(now, *current) || mayBeBlockedApp(flow, *current))) {
            remove();
            return DataVerdict::drop();
        }
        if (entry->host && !shouldAllowHost(*entry->host, now, "reeval")) {
            remove();
            return DataVerdict::drop();
        }
        entry->codeInfo = now;
        std::lock_guard lock(sniLock_);
        if (const auto it = trackedFlows_.find(flowId); it != trackedFlows_.end()) it->second.codeInfo = now;
    }

    if (namePeekOf(flow) == NamePeek::http && (!entry->host || entry->readingHttp))
        return readHttpStream(flow, *entry, offset, bytes);

    if (!entry->host) {
        // The name may take more than these bytes: a ClientHello over several
        // segments or Initial packets, a request head over several segments.
        const NamePeek peek = namePeekOf(flow);
        NameRead read;
        const std::string_view context = "sni";
        if (peek == NamePeek::quic) {
            QuicHello hello = entry->quicHello;
            read = readQuicInitial(bytes, hello);
            if (read.status == NameRead::Status::incomplete) {
                if (!keepWaiting(flowId, [&](TrackedFlow& f) { f.quicHello = std::move(hello); })) {
                    remove();
                    return DataVerdict::drop();
                }
                return DataVerdict::passAndPeek(0, 1);  // held until the next datagram
            }
        } else if (offset > entry->pendingBytes.size()) {
            read.status = NameRead::Status::unreadable;  // its start passed unseen
        } else {
            // The stream from its start: what came before (a source may also
            // show it again), then these bytes.
            std::string have = entry->pendingBytes.substr(0, static_cast<std::size_t>(offset));
            have.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            const auto all = std::span(reinterpret_cast<const std::uint8_t*>(have.data()), have.size());
            read = readTlsServerName(all);
            if (read.status == NameRead::Status::incomplete) {
                // These bytes go on: what the server has is no whole hello or
                // request yet. The flow's verdict waits for the rest.
                const std::uint64_t wanted = std::max<std::uint64_t>(read.needed, have.size() + 1) - have.size();
                if (!keepWaiting(flowId, [&](TrackedFlow& f) { f.pendingBytes = std::move(have); })) {
                    remove();
                    return DataVerdict::drop();
                }
                return DataVerdict::passAndPeek(bytes.size(), std::max<std::uint64_t>(wanted, 2));
            }
        }
        switch (read.status) {
            case NameRead::Status::incomplete: return DataVerdict::passAndPeek(0, 1);  // QUIC: handled above
            case NameRead::Status::refused:
                remove();
                logInfo("Dropped flow whose server name is too large to read (" + std::string(context) + ")");
                return DataVerdict::drop();
            case NameRead::Status::unreadable:
                remove();
                logInfo(peek == NamePeek::quic
                            ? std::string("Dropped UDP flow to port 443 that is not QUIC it can read")
                            : "Dropped flow to port " + flow.remoteEndpoint->port +
                                  " whose opening is not a TLS handshake it can read (" + std::string(context) + ")");
                return DataVerdict::drop();
            case NameRead::Status::unnamed:
                remove();
                // QUIC that names no server is dropped: the browser falls back
                // to TCP, where the name is read. A whole TLS hello without a
                // name goes on: the server answers it with its default site.
                if (peek == NamePeek::quic) {
                    logInfo("Dropped QUIC flow without a readable server name");
                    return DataVerdict::drop();
                }
                return DataVerdict::allow();
            case NameRead::Status::named: break;
        }
        const std::string name = read.names.back();
        resolved(name, "SNI");
        for (const auto& asked : read.names) {
            if (!shouldAllowHost(asked, entry->codeInfo, context)) {
                remove();
                return DataVerdict::drop();
            }
        }
        const auto current = policy();
        if (!verdict::isBrowserApp(entry->codeInfo.displayName, current->browserAppNames)) {
            counters_.nonBrowserAllowsTotal.fetch_add(1, std::memory_order_relaxed);
            remove();
            return DataVerdict::allow();
        }
        if (!verdict::shouldTrackHost(*current, name)) {
            counters_.nonCategoryAllowsTotal.fetch_add(1, std::memory_order_relaxed);
            remove();
            return DataVerdict::allow();
        }
        std::lock_guard lock(sniLock_);
        if (const auto it = trackedFlows_.find(flowId); it != trackedFlows_.end()) {
            it->second.host = name;
            it->second.pendingBytes.clear();
            it->second.quicHello = {};
            it->second.decidedEpoch = epoch;
        }
        return passOn;
    }

    const std::string host = *entry->host;
    if (!entry->bulkChecked) {
        const Date now = clock_->now();
        std::optional<std::pair<std::int64_t, double>> escaped;
        {
            std::lock_guard lock(sniLock_);
            if (const auto it = trackedFlows_.find(flowId); it != trackedFlows_.end()) {
                TrackedFlow fresh = it->second;
                if (!fresh.reevalStartAt) fresh.reevalStartAt = now;
                if (bytes.size() >= kBigChunkBytes) ++fresh.bigChunkCount;
                const double elapsed = std::chrono::duration<double>(now - *fresh.reevalStartAt).count();
                if (elapsed <= kBulkWindowSeconds && fresh.bigChunkCount >= kBulkChunkCount) {
                    trackedFlows_.erase(it);
                    counters_.bulkEscapesTotal.fetch_add(1, std::memory_order_relaxed);
                    escaped = std::pair{fresh.bigChunkCount, elapsed};
                } else {
                    if (elapsed > kBulkWindowSeconds) fresh.bulkChecked = true;
                    it->second = fresh;
                }
            }
        }
        if (escaped) {
            char seconds[64];
            std::snprintf(seconds, sizeof(seconds), "%.2f", escaped->second);
            logInfo("Bulk outbound escape: " + host + " \u2014 " + std::to_string(escaped->first) + " big chunks in " +
                    seconds + "s");
            return DataVerdict::allow();
        }
    }
    if (entry->decidedEpoch == epoch) return passOn;
    if (!shouldAllowHost(host, entry->codeInfo, "reeval")) {
        logInfo("Dropped in-flight flow on policy change: " + host);
        remove();
        return DataVerdict::drop();
    }
    std::lock_guard lock(sniLock_);
    if (const auto it = trackedFlows_.find(flowId); it != trackedFlows_.end()) it->second.decidedEpoch = epoch;
    return passOn;
}

DataVerdict FilterDataProvider::readHttpStream(const Flow& flow, const TrackedFlow& entry, std::uint64_t offset,
                                               std::span<const std::uint8_t> bytes) {
    // Every request a server reads from these bytes is judged, not only the
    // first: a second head right behind an allowed one (or after its body),
    // a CONNECT's target, each HTTP/2 header block. What cannot be read is
    // refused. A server answers a request as soon as its head is whole, and
    // may read it otherwise than here: no byte of a part goes on before the
    // filter has read it all; the bodies between them go on unread.
    const std::string flowId = flow.identifierText();
    auto drop = [&](const std::string& why) {
        {
            std::lock_guard lock(sniLock_);
            trackedFlows_.erase(flowId);
        }
        if (!why.empty()) logInfo(why);
        return DataVerdict::drop();
    };
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(sniLock_);
        epoch = policyEpoch_;
    }
    // A watched site a rule now blocks is ended.
    if (entry.host && entry.decidedEpoch != epoch && !shouldAllowHost(*entry.host, entry.codeInfo, "reeval"))
        return drop("Dropped in-flight flow on policy change: " + *entry.host);

    const std::uint64_t start = entry.httpPartAt;
    // The rest of a body goes on unread, up to the next part.
    std::uint64_t from = offset;
    std::span<const std::uint8_t> rest = bytes;
    if (offset < start) {
        if (start - offset >= bytes.size()) return DataVerdict::passAndPeek(bytes.size(), 1);
        rest = bytes.subspan(static_cast<std::size_t>(start - offset));
        from = start;
    }
    if (from > start + entry.pendingBytes.size())
        return drop("Dropped flow to port " + flow.remoteEndpoint->port + " whose opening passed unread");
    // The part from its start: what came before (a source may also show it
    // again), then these bytes.
    std::string have = entry.pendingBytes.substr(0, static_cast<std::size_t>(from - start));
    have.append(reinterpret_cast<const char*>(rest.data()), rest.size());
    const auto all = std::span(reinterpret_cast<const std::uint8_t*>(have.data()), have.size());

    HttpReading reading = entry.http;
    std::uint64_t at = 0;  // in `have`; past its end inside a body
    std::optional<NameRead> unfinished;
    std::optional<std::string> named;
    while (reading.at != HttpReading::At::tunnel && at < have.size()) {
        const HttpPart part = readHttpPart(reading, all.subspan(static_cast<std::size_t>(at)));
        switch (part.read.status) {
            case NameRead::Status::incomplete: unfinished = part.read; break;
            case NameRead::Status::refused:
                return drop("Dropped flow whose server name is too large to read (http)");
            case NameRead::Status::unreadable:
                return drop("Dropped flow to port " + flow.remoteEndpoint->port +
                            " whose opening is not a request it can read (http)");
            case NameRead::Status::named:
            case NameRead::Status::unnamed: break;
        }
        if (unfinished) break;
        for (const auto& asked : part.read.names)
            if (!shouldAllowHost(asked, entry.codeInfo, "http")) return drop("");
        if (!part.read.names.empty()) named = part.read.names.back();
        at += part.length;
    }

    // The first request named decides how the flow is watched on.
    std::optional<std::string> host = entry.host;
    const bool counted = entry.httpNamed || named;
    if (!entry.host && !entry.httpNamed && named) {
        counters_.sniSniffsResolved.fetch_add(1, std::memory_order_relaxed);
        noteFlowHost(*named);
        logDebug("Host: " + *named + " flowId=" + flowId);
        const auto current = policy();
        if (!verdict::isBrowserApp(entry.codeInfo.displayName, current->browserAppNames)) {
            counters_.nonBrowserAllowsTotal.fetch_add(1, std::memory_order_relaxed);
        } else if (!verdict::shouldTrackHost(*current, *named)) {
            counters_.nonCategoryAllowsTotal.fetch_add(1, std::memory_order_relaxed);
        } else {
            host = named;
        }
    }
    // Another protocol from here on (a CONNECT's tunnel, an upgrade): none of
    // it is read. A watched site stays watched.
    if (reading.at == HttpReading::At::tunnel) {
        std::lock_guard lock(sniLock_);
        const auto it = trackedFlows_.find(flowId);
        if (!host || it == trackedFlows_.end()) {
            if (it != trackedFlows_.end()) trackedFlows_.erase(it);
            return DataVerdict::allow();
        }
        it->second.host = host;
        it->second.readingHttp = false;
        it->second.pendingBytes.clear();
        it->second.decidedEpoch = epoch;
        return DataVerdict::passAndPeek(bytes.size(), 1);
    }
    const std::uint64_t next = start + at;
    std::string pending = unfinished ? have.substr(static_cast<std::size_t>(at)) : std::string();
    auto store = [&](TrackedFlow& f) {
        f.readingHttp = true;
        f.http = reading;
        f.httpPartAt = next;
        f.pendingBytes = std::move(pending);
        f.host = host;
        f.httpNamed = counted;
        f.decidedEpoch = epoch;
    };
    if (unfinished) {
        if (!keepWaiting(flowId, store)) return drop("");
        // What comes before the part goes on; the part is held until whole.
        const std::uint64_t pass = next > offset ? next - offset : 0;
        return DataVerdict::passAndPeek(pass, std::max<std::uint64_t>(unfinished->needed, have.size() - at + 1));
    }
    {
        std::lock_guard lock(sniLock_);
        if (const auto it = trackedFlows_.find(flowId); it != trackedFlows_.end()) store(it->second);
    }
    return DataVerdict::passAndPeek(bytes.size(), 1);
}

}  // namespace mirelane
