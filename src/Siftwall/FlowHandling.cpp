// The per-flow decisions: new flows, their outbound bytes and their end.

#include <algorithm>
#include <cstdio>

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

std::string tokenKey(const std::array<std::uint8_t, 32>& token) {
    return std::string(reinterpret_cast<const char*>(token.data()), token.size());
}

}  // namespace

CodeInfo FilterDataProvider::codeSigningInfo(const CodeSigning* signing, std::span<const std::uint8_t> auditToken) {
    if (auditToken.size() != 32 || !signing) return {};
    const auto info = signing->infoForAuditToken(auditToken);
    if (!info) return {};
    CodeInfo out;
    out.teamId = info->teamId;
    if (info->mainExecutablePath) out.displayName = hostnames::displayNameOfExecutable(*info->mainExecutablePath);
    return out;
}

CodeInfo FilterDataProvider::codeInfo(const Flow& flow) {
    if (!flow.sourceAppAuditToken) return {};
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

NewFlowVerdict FilterDataProvider::handleNewFlow(const Flow& flow) {
    const auto host = hostnames::flowHost(flow);
    const std::string urlHost = flow.urlHost && !flow.urlHost->empty() ? *flow.urlHost : std::string("nil");
    logDebug("handleNewFlow: host=" + host.value_or("<nil>") + " urlHost=" + urlHost);
    counters_.flowsTotal.fetch_add(1, std::memory_order_relaxed);
    noteFlow(clock_->now(), host.value_or("<nil>"));

    const auto snapshot = policy();
    if (snapshot->dormantMode || snapshot->competitionMode) return NewFlowVerdict::allow();

    const CodeInfo info = codeInfo(flow);
    if (info.teamId && snapshot->blockedAppTeamIds.contains(*info.teamId)) {
        logInfo("Blocked app traffic: teamId=" + *info.teamId);
        MirelaneEvent event;
        event.t = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
        event.cat = "filter";
        event.kind = "block";
        event.target = info.displayName ? *info.displayName : *info.teamId;
        event.app = info.teamId;
        event.detail = "app traffic blocked by Team ID";
        MirelaneEventLog::append(event);
        return NewFlowVerdict::drop();
    }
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

    if (!flow.isSocketFlow || !flow.remoteEndpoint) return NewFlowVerdict::allow();
    if (hostnames::isLinkLocalOrMulticast(flow.remoteEndpoint->hostname)) return NewFlowVerdict::allow();
    if (flow.remoteEndpoint->port == "443") {
        trackFlow(flow, std::nullopt, info);
        counters_.sniSniffsAttempted.fetch_add(1, std::memory_order_relaxed);
        return NewFlowVerdict::filterData(kServerNamePeekBytes);
    }
    return NewFlowVerdict::allow();
}

DataVerdict FilterDataProvider::handleOutboundData(const Flow& flow, std::uint64_t,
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
    auto resolved = [&](const std::string& name) {
        counters_.sniSniffsResolved.fetch_add(1, std::memory_order_relaxed);
        noteFlowHost(name);
        logDebug("SNI: " + name + " flowId=" + flowId);
    };

    if (!entry) {
        const CodeInfo info = codeInfo(flow);
        const auto name = extractServerName(bytes);
        if (!name || name->empty()) return DataVerdict::allow();
        resolved(*name);
        return shouldAllowHost(*name, info, "sni") ? DataVerdict::allow() : DataVerdict::drop();
    }

    if (!entry->host) {
        const auto name = extractServerName(bytes);
        if (!name || name->empty()) {
            remove();
            return DataVerdict::allow();
        }
        resolved(*name);
        if (!shouldAllowHost(*name, entry->codeInfo, "sni")) {
            remove();
            return DataVerdict::drop();
        }
        const auto current = policy();
        if (!verdict::isBrowserApp(entry->codeInfo.displayName, current->browserAppNames)) {
            counters_.nonBrowserAllowsTotal.fetch_add(1, std::memory_order_relaxed);
            remove();
            return DataVerdict::allow();
        }
        if (!verdict::shouldTrackHost(*current, *name)) {
            counters_.nonCategoryAllowsTotal.fetch_add(1, std::memory_order_relaxed);
            remove();
            return DataVerdict::allow();
        }
        std::lock_guard lock(sniLock_);
        if (const auto it = trackedFlows_.find(flowId); it != trackedFlows_.end()) {
            it->second.host = *name;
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

}  // namespace mirelane
