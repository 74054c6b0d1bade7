// The read-only routes: status, events, rules, policy snapshot, screen time
// and the why-blocked diagnosis.

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MirelaneApple/api/DaemonStatus.h"
#include "MirelaneApple/api/EventsResponse.h"
#include "MirelaneApple/api/PolicyRuleDTO.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/http/HTTPText.h"
#include "mirelaned/http/RouteRecords.h"
#include "mirelaned/http/StateRoutes.h"

namespace mirelane {

namespace {

template <class T>
HTTPResponse reply(int status, const T& record) {
    auto body = daemonReplyJSONEncoder().encode(record);
    return HTTPResponse{status, body ? std::move(*body) : std::string("{}")};
}

// An unsigned 64-bit decimal with one optional leading "+"; anything else is 0.
std::uint64_t readOffset(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - d) / 10) return 0;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

std::pair<std::string, std::uint64_t> readAppendedData(const std::filesystem::path& path, std::uint64_t offset,
                                                       std::uint64_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {std::string(), offset};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {std::string(), offset};
    }
    const auto end = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t start = offset > end ? 0 : offset;
    const std::uint64_t want = std::min<std::uint64_t>(end - start, maxBytes);
    std::string data(want, '\0');
    std::uint64_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd, data.data() + got, want - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    data.resize(got);
    return {std::move(data), start + got};
}

HTTPResponse handleStatus(DaemonState& state, OpLog& opLog, const Clock& clock) {
    const auto before = clock.monotonicNow();
    const DaemonStatus status = state.statusSnapshot();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - before).count();
    if (elapsed > 100) diagLog(opLog, "status: snapshot took " + std::to_string(elapsed) + "ms");
    return reply(200, status);
}

HTTPResponse handleEvents(const HTTPRequest& request, const std::filesystem::path& eventsPath) {
    const std::uint64_t offset = readOffset(request.queryParameter("offset"));
    auto [bytes, next] = readAppendedData(eventsPath, offset);
    EventsResponse response;
    response.nextOffset = next;
    for (std::string_view piece : httptext::splitSkippingEmpty(bytes, '\n'))
        if (auto event = MirelaneEvent::decodeLine(piece)) response.events.push_back(std::move(*event));
    return reply(200, response);
}

HTTPResponse handleRules(DaemonState& state) {
    const auto rules = state.read([](const DaemonState::Fields& f) { return f.rules; });
    PolicyRulesResponse response;
    response.rules.reserve(rules.size());
    for (const PolicyRule& rule : rules) response.rules.push_back(PolicyRuleDTO::from(rule));
    return reply(200, response);
}

HTTPResponse handlePolicySnapshot(DaemonState& state) {
    DaemonState::PolicySnapshot snapshot = state.policySnapshot();
    PolicySnapshotResponse response{std::move(snapshot.blockedApps), std::move(snapshot.blockedDomains),
                                    std::move(snapshot.blockedCategories), std::move(snapshot.allowedApps),
                                    std::move(snapshot.timeLimits)};
    return reply(200, response);
}

HTTPResponse handleScreenTime(DaemonState& state) {
    const auto usage = state.appUsageMinutesToday();
    ScreenTimeResponse response;
    std::vector<std::pair<std::string, std::int64_t>> entries(usage.begin(), usage.end());
    for (const auto& [bundle, minutes] : entries) {
        // Saturating: a corrupt usage figure must not wrap the total.
        if (minutes > 0 && response.totalMinutes > INT64_MAX - minutes)
            response.totalMinutes = INT64_MAX;
        else if (minutes < 0 && response.totalMinutes < INT64_MIN - minutes)
            response.totalMinutes = INT64_MIN;
        else
            response.totalMinutes += minutes;
    }
    std::ranges::stable_sort(entries, [](const auto& a, const auto& b) { return a.second > b.second; });
    if (entries.size() > 10) entries.resize(10);
    for (const auto& [bundle, minutes] : entries)
        response.apps.push_back({{"bundleId", bundle}, {"minutes", std::to_string(minutes)}});
    return reply(200, response);
}

HTTPResponse handleWhyBlocked(const HTTPRequest& request, DaemonState& state) {
    const auto host = request.queryParameter("host");
    if (!host || host->empty()) return HTTPResponse{400, R"({"error":"missing host query param"})"};
    return reply(200, state.explainDomain(*host));
}

}  // namespace mirelane
