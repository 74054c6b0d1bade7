// Per-day visit counts of the sites the child's browsers reach, kept in
// domain_visits.json.

#include <algorithm>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "Siftwall/DomainVisits.h"
#include "Siftwall/FilterDataProvider.h"
#include "Siftwall/HostNames.h"

namespace mirelane {

namespace {

constexpr double kTimelineSeconds = 2100;  // 35 minutes
constexpr std::size_t kDedupePruneThreshold = 200;
constexpr std::uint64_t kMaxVisitFileBytes = 16ull << 20;
constexpr mode_t kVisitFileMode = 0600;

std::filesystem::path visitsFile() { return Paths::appSupport() / "domain_visits.json"; }

}  // namespace

void FilterDataProvider::startVisitPersistence() {
    {
        std::lock_guard lock(visitMutex_);
        visitDay_ = LocalCalendar::dayString(clock_->now());
    }
    restoreVisits();
    std::weak_ptr<FilterDataProvider> weak = weak_from_this();
    auto timer = Timer::every(*flushQueue_, env_.timings.visitFlushFirst, env_.timings.visitFlushInterval, [weak] {
        if (auto provider = weak.lock()) provider->flushVisits();
    });
    std::lock_guard lock(timersMutex_);
    flushTimer_ = std::move(timer);
}

void FilterDataProvider::restoreVisits() {
    const auto text = files::readFile(visitsFile(), kMaxVisitFileBytes);
    if (!text) return;
    const auto summary = plainJSONDecoder().decode<DomainVisitSummary>(*text);
    if (!summary) return;
    const double cutoff = toUnixSeconds(clock_->now()) - kTimelineSeconds;
    std::size_t counts = 0, recent = 0;
    {
        std::lock_guard lock(visitMutex_);
        if (summary->date != visitDay_) return;
        visitCounts_ = summary->visits;
        if (summary->recent) {
            recentVisitTimeline_.clear();
            for (const auto& visit : *summary->recent)
                if (visit.ts > cutoff) recentVisitTimeline_.push_back(visit);
        }
        counts = visitCounts_.size();
        recent = recentVisitTimeline_.size();
    }
    logInfo("restored " + std::to_string(counts) + " domain visit entries (recent=" + std::to_string(recent) + ")");
}

void FilterDataProvider::recordVisit(const std::string& host) {
    if (hostnames::isLocalOrPrivateHost(host) || hostnames::isIPLiteral(host)) return;
    const std::string domain = hostnames::apexOf(host);
    for (std::string_view excluded : kVisitExclusionDomains)
        if (domain == excluded || (domain.size() > excluded.size() && domain.ends_with(excluded) &&
                                   domain[domain.size() - excluded.size() - 1] == '.'))
            return;
    const Date now = clock_->now();
    const double nowSeconds = toUnixSeconds(now);
    const std::string today = LocalCalendar::dayString(now);

    std::lock_guard lock(visitMutex_);
    if (today != visitDay_) {
        visitCounts_.clear();
        recentVisits_.clear();
        recentVisitTimeline_.clear();
        visitDay_ = today;
    }
    if (const auto last = recentVisits_.find(domain);
        last != recentVisits_.end() && nowSeconds - last->second < visitDedupeWindow_)
        return;
    recentVisits_[domain] = nowSeconds;
    visitCounts_[domain] += 1;
    recentVisitTimeline_.push_back({nowSeconds, domain});
    const double cutoff = nowSeconds - kTimelineSeconds;
    const auto firstKept = std::ranges::find_if(recentVisitTimeline_, [&](const TimedVisit& v) { return v.ts > cutoff; });
    if (firstKept != recentVisitTimeline_.end() && firstKept != recentVisitTimeline_.begin())
        recentVisitTimeline_.erase(recentVisitTimeline_.begin(), firstKept);
    if (recentVisits_.size() > kDedupePruneThreshold)
        std::erase_if(recentVisits_, [&](const auto& entry) { return entry.second <= nowSeconds - visitDedupeWindow_; });
}

void FilterDataProvider::flushVisits() {
    DomainVisitSummary summary;
    {
        // One consistent copy; encoded and written outside the lock.
        std::lock_guard lock(visitMutex_);
        if (visitCounts_.empty()) return;
        summary.date = visitDay_;
        summary.visits = visitCounts_;
        summary.recent = recentVisitTimeline_;
    }
    const auto bytes = plainJSONEncoder().encode(summary);
    if (!bytes) return;
    (void)files::writeFileAtomically(visitsFile(), *bytes, kVisitFileMode);
    (void)files::setModeAndOwner(visitsFile(), kVisitFileMode, 0, 0);
}

FilterDataProvider::VisitTables FilterDataProvider::visitTables() const {
    std::lock_guard lock(visitMutex_);
    return {visitDay_, visitCounts_, recentVisitTimeline_};
}

}  // namespace mirelane
