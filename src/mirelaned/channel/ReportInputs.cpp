#include "mirelaned/channel/ReportInputs.h"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/AppNames.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/activity/DwellSampler.h"
#include "mirelaned/activity/HostCategorizer.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/http/RouteRecords.h"

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxInputFileBytes = 16ull << 20;
constexpr std::size_t kTopDomains = 10;
constexpr std::size_t kWindowDomains = 5;
constexpr std::size_t kTopBlocked = 10;


// Highest count first; equal counts keep their given order.
template <class T, class Count>
void sortByCountDescending(std::vector<T>& items, Count count) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return count(a) > count(b); });
}

}  // namespace

ReportInputs::ReportInputs(Dependencies deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : Clock::system()) {
    if (!deps_.loadOpenTabs) deps_.loadOpenTabs = [this] { return OpenTabsLoader::load(clock_); };
    if (!deps_.isNoiseHost) deps_.isNoiseHost = [](const std::string& host) { return HostCategorizer::isNoiseHost(host); };
}

void ReportInputs::diag(const std::string& line) const {
    if (deps_.opLog)
        diagLog(*deps_.opLog, line);
    else
        diagLog(line);
}

std::string ReportInputs::displayName(const std::string& bundleId) const {
    if (deps_.appNames) {
        if (auto name = deps_.appNames->installedName(bundleId)) return *name;
    }
    std::string_view rest = bundleId;
    std::string_view last;
    while (!rest.empty()) {
        const auto dot = rest.find('.');
        const std::string_view piece = rest.substr(0, dot);
        if (!piece.empty()) last = piece;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return last.empty() ? bundleId : std::string(last);
}

std::map<std::string, std::int64_t> ReportInputs::dwellMinutesToday() const {
    auto text = files::readFile(DwellSampler::filePath(), kMaxInputFileBytes);
    if (!text) return {};
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return {};
    const auto day = json.find("day");
    if (day == json.end() || !day->is_string() || day->get<std::string>() != DwellSampler::dayKey(clock_.now()))
        return {};
    const auto dwell = json.find("dwell");
    if (dwell == json.end() || !dwell->is_object()) return {};
    std::map<std::string, std::int64_t> minutes;
    for (const auto& [key, value] : dwell->items()) {
        std::int64_t seconds = 0;
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            seconds = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
        } else if (value.is_number_integer()) {
            seconds = value.get<std::int64_t>();
        } else {
            return {};
        }
        if (seconds >= 60) minutes[key] = seconds / 60;
    }
    return minutes;
}

std::string ReportInputs::categoryLabel(std::string_view category) {
    static const std::map<std::string, std::string, std::less<>> labels{
        {"gaming", "games"},      {"creative_tool", "coding"}, {"social_media", "social"}, {"streaming", "video"},
        {"video", "video"},       {"music", "music"},          {"messaging", "chat"}};
    if (auto it = labels.find(category); it != labels.end()) return it->second;
    return std::string(category);
}

ReportInputs::TopDomains ReportInputs::loadTopDomains() const {
    TopDomains result;
    auto text = files::readFile(Paths::appSupport() / "domain_visits.json", kMaxInputFileBytes);
    if (!text) return result;
    auto file = wireJSONDecoder().decode<WebActivityFile>(*text);
    if (!file) return result;
    const Date now = clock_.now();
    // The filter writes its day with the same local-calendar rule.
    if (file->date != LocalCalendar::dayString(now)) return result;

    const auto snapshot = deps_.loadOpenTabs();
    if (!snapshot) {
        diag("loadTopDomains: open_tabs.json missing/stale \u2014 top-sites windows omitted");
        return result;
    }
    if (snapshot->fdaBlocked) {
        diag("loadTopDomains: FDA off \u2014 surfacing notice to parent");
        result.notice = kFullDiskAccessNotice;
        return result;
    }

    // A host's total is the sum of its plain key and all its category slices.
    std::map<std::string, std::int64_t> minutesByHost;
    std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> categoriesByHost;
    for (const auto& [key, minutes] : dwellMinutesToday()) {
        const auto hash = key.find('#');
        if (hash == std::string::npos) {
            minutesByHost[key] += minutes;
            continue;
        }
        const std::string host = key.substr(0, hash);
        minutesByHost[host] += minutes;
        categoriesByHost[host].emplace_back(key.substr(hash + 1), minutes);
    }

    std::vector<std::pair<std::string, std::int64_t>> visited;
    for (const auto& [domain, count] : file->visits)
        if (snapshot->todayHosts.contains(domain)) visited.emplace_back(domain, count);
    sortByCountDescending(visited, [](const auto& e) { return e.second; });
    if (visited.size() > kTopDomains) visited.resize(kTopDomains);

    for (const auto& [host, count] : visited) {
        auto slices = categoriesByHost.find(host);
        if (slices != categoriesByHost.end() && !slices->second.empty()) {
            auto list = slices->second;
            sortByCountDescending(list, [](const auto& e) { return e.second; });
            for (const auto& [category, minutes] : list)
                result.top.push_back(WebActivityEntry{host + " (" + categoryLabel(category) + ")", minutes, count});
            continue;
        }
        const auto total = minutesByHost.find(host);
        result.top.push_back(WebActivityEntry{host, total == minutesByHost.end() ? 0 : total->second, count});
    }

    std::optional<std::vector<TimedVisit>> recent;
    if (file->recent) {
        recent.emplace();
        for (const auto& v : *file->recent) recent->push_back(TimedVisit{v.date(), v.domain});
    }
    result.last5m = windowTopDomains(now, recent, snapshot->recent30mHosts, minutesByHost, 300);
    result.last30m = windowTopDomains(now, recent, snapshot->recent30mHosts, minutesByHost, 1800);
    return result;
}

std::vector<WebActivityEntry> ReportInputs::windowTopDomains(Date now,
                                                             const std::optional<std::vector<TimedVisit>>& recent,
                                                             const std::set<std::string>& hosts,
                                                             const std::map<std::string, std::int64_t>& minutesByHost,
                                                             double seconds) const {
    if (!recent) return {};
    const double cutoff = toUnixSeconds(now) - seconds;
    std::map<std::string, std::int64_t> counts;
    for (const auto& visit : *recent) {
        if (!(toUnixSeconds(visit.ts) > cutoff)) continue;
        if (!hosts.contains(visit.domain) || deps_.isNoiseHost(visit.domain)) continue;
        ++counts[visit.domain];
    }
    std::vector<std::pair<std::string, std::int64_t>> ranked(counts.begin(), counts.end());
    sortByCountDescending(ranked, [](const auto& e) { return e.second; });
    if (ranked.size() > kWindowDomains) ranked.resize(kWindowDomains);
    std::vector<WebActivityEntry> entries;
    for (const auto& [domain, count] : ranked) {
        const auto minutes = minutesByHost.find(domain);
        entries.push_back(WebActivityEntry{domain, minutes == minutesByHost.end() ? 0 : minutes->second, count});
    }
    return entries;
}

namespace {

// One category name as the reports know it.
std::string_view normalizedCategory(std::string_view name) {
    if (name == "games") return "gaming";
    if (name.starts_with("category:")) return name.substr(9);
    if (name == "filter") return "blocklist";
    return name;
}

// Calls f with each normalised category of the event (repeats possible).
template <class F>
void forEachBlockCategory(const MirelaneEvent& event, F&& f) {
    if (event.categories && !event.categories->empty()) {
        for (const auto& name : *event.categories) f(normalizedCategory(name));
    } else {
        f(normalizedCategory(event.cat));
    }
}

}  // namespace

std::set<std::string> ReportInputs::normalizedBlockCategories(const MirelaneEvent& event) {
    std::set<std::string> out;
    forEachBlockCategory(event, [&](std::string_view name) { out.emplace(name); });
    return out;
}

ReportInputs::BlockStats ReportInputs::blockStatsToday() const {
    struct Tally {
        std::int64_t count = 0;
        std::string category;
        std::set<std::string, std::less<>> categories;
    };
    const std::int64_t start = toUnixSecondsFloor(LocalCalendar::startOfDay(clock_.now()));
    auto read = MirelaneEventLog::readSince(0);

    BlockStats stats;
    std::vector<std::string> order;  // targets in the order first seen
    std::unordered_map<std::string, Tally> tallies;
    static const std::string unnamed = "?";
    for (auto& event : read.events) {
        if (event.kind != "block" || event.t < start || event.via) continue;
        ++stats.blockedAttempts;
        const std::string& key = event.target ? *event.target : unnamed;
        auto it = tallies.find(key);
        if (it == tallies.end()) {
            it = tallies.emplace(key, Tally{}).first;
            order.push_back(key);
            // The first event names the target's category: its alphabetically first one.
            std::optional<std::string_view> first;
            forEachBlockCategory(event, [&](std::string_view name) {
                if (!first || name < *first) first = name;
            });
            it->second.category = std::string(first.value_or(""));
        }
        Tally& tally = it->second;
        ++tally.count;
        forEachBlockCategory(event, [&](std::string_view name) {
            if (!tally.categories.contains(name)) tally.categories.emplace(name);
        });
    }

    std::vector<BlockedEntry> entries;
    entries.reserve(order.size());
    for (const auto& key : order) {
        Tally& t = tallies[key];
        stats.countsByTarget[key] = t.count;
        entries.push_back(BlockedEntry{std::move(t.category), key, t.count,
                                       std::vector<std::string>(t.categories.begin(), t.categories.end())});
    }
    sortByCountDescending(entries, [](const BlockedEntry& e) { return e.count; });
    if (entries.size() > kTopBlocked) entries.resize(kTopBlocked);
    stats.topBlocked = std::move(entries);
    return stats;
}

}  // namespace mirelane
