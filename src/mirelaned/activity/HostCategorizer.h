#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/report/OpenTabsReport.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "mirelaned/activity/HostPageFetcher.h"
#include "mirelaned/activity/OpenTabsLoader.h"

namespace mirelane {

class CategoriesMap;
class DaemonState;
class ReportSending;

// Decides, when the child has spent time on a site, whether the parents get a
// site-attention alert, and has the product's server categorise the sites the
// category map does not know (it may block them, let them through, or ask the
// parents). Driven by the dwell sampler's threshold events, each handled on
// its own from the current map, rules and open-tabs snapshot.
//
// Its static host tests (the noise filter) serve the browsing lists that reach
// the parents.
//
// Thread-safe: the entry points run on the caller's task; the start work and
// the blocklist refresh run on the categoriser's own queue.
class HostCategorizer {
public:
    // The server's answer to a categorisation request.
    struct CategorizeResponse {
        std::string category;
        std::string label;
        std::string blurb;
        std::string suggestedAction;  // "block", "allow", "ask"
        std::string source;
        std::optional<bool> recreational;
    };
    // host-categorizer-dedup.json (only read).
    struct DedupSnapshot {
        std::string day;
        std::map<std::string, std::int64_t> counts;
    };

    struct Options {
        // The device-management enrollment: yes, no, unknown (none). Default: unknown.
        std::function<std::optional<bool>()> mdmEnrolled;
        // The open-tabs snapshot (default: OpenTabsLoader::load()).
        std::function<std::optional<OpenTabsLoader::Snapshot>()> loadOpenTabs;
        CategoriesMap* categories = nullptr;           // default: CategoriesMap::shared()
        std::function<void(std::string_view)> diagLog;  // default: diagLog
        const Clock* clock = nullptr;                   // default: Clock::system()
        HostPageFetcher::Options fetcher;               // the daemon's: none set
        std::optional<std::string> serverBaseURL;       // default: apiBaseURL()
    };

    HostCategorizer(DaemonState& state, ReportSending& reportSender);
    HostCategorizer(DaemonState& state, ReportSending& reportSender, Options options);
    virtual ~HostCategorizer();

    // MIRELANE_API_BASE when it parses as a URL, else the product's server.
    static std::string apiBaseURL();

    // Starts the 300-second blocklist refresh and, on the queue, the dedup
    // load and a first refresh. Call once.
    virtual void start();
    // A dual-use slice crossed a rung.
    virtual void handleCategorizedDwell(const std::string& host, const std::string& category, bool recreational,
                                        std::int64_t minutes, const std::optional<std::string>& route);
    // A host without a slice crossed a rung (known to the map or not).
    virtual void handleUncategorizedDwell(const std::string& host, std::int64_t minutes);

    // The server's categorisation, signed with the device key; none on any failure.
    std::optional<CategorizeResponse> requestCategorization(const std::string& host,
                                                            const std::optional<std::string>& pageTitle,
                                                            const std::optional<std::string>& pageDescription);
    void actOnCategorization(const std::string& host, const CategorizeResponse& reply, std::int64_t visitCount);

    // How many different hosts the server blocklists held at the last
    // refresh (the lists themselves stay in the shared index).
    std::size_t knownBlocklistDomainCount();
    // Runs fn on the categoriser's queue and waits (tests).
    void syncOnQueue(const std::function<void()>& fn) { queue_.sync(fn); }

    // ---- The noise filter: hosts the child never chose to visit (ads,
    // tracking, analytics, delivery networks, platform infrastructure) or
    // whose name looks machine-made or throwaway. Pure and thread-safe.

    // Lower-cases the host, then: the exact list, the suffixes, the
    // fragments, then the six shape tests below; the first that holds decides.
    static bool isNoiseHost(std::string_view host);

    // The shape tests expect a lower-case host: they compare exactly. Labels
    // are the host's pieces between dots, empty pieces dropped; lengths count
    // user-perceived characters.
    // The second-to-last label is 20 or more hex digits and dashes.
    static bool hasLongHexLabel(std::string_view host);
    // Four or more labels, the first a single digit, the second "www".
    static bool isDigitWwwHost(std::string_view host);
    // The two labels before the top-level domain are hex runs of 6 or more.
    static bool hasHexLabelPair(std::string_view host);
    // The second-to-last label holds a month name with 4 or more digits around it.
    static bool isDateStampedDomain(std::string_view host);
    // A throwaway top-level domain, or a bulk one whose second-level label
    // looks like a number or a generated token.
    static bool isCheapTldDomain(std::string_view host);
    // A classic top-level domain under a letters-only label of 21 or more.
    static bool isLongLetterDomain(std::string_view host);

    // The filter's tables, in their order.
    static std::span<const std::string_view> noiseHosts();
    static std::span<const std::string_view> noiseSuffixes();
    static std::span<const std::string_view> noiseSubstrings();
    static std::span<const std::string_view> monthTokens();
    static std::span<const std::string_view> alwaysCheapTlds();
    static std::span<const std::string_view> shapeCheckedTlds();
    static std::span<const std::string_view> classicTlds();

protected:
    DaemonState& state_;
    ReportSending& reportSender_;

private:
    void loadDedupState();
    void refreshKnownBlocklistDomains();
    void sendSiteAttentionAlert(SiteAttentionReport report, std::int64_t minutesForLog);
    void diag(const std::string& line) const;

    Options options_;
    std::string serverBaseURL_;
    HostPageFetcher fetcher_;
    SerialQueue queue_;
    std::shared_ptr<Timer> blocklistRefreshTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // On queue_ only.
    std::string currentDay_;
    std::map<std::string, std::int64_t> lastClassifiedAtCount_;
    std::size_t knownBlocklistDomainCount_ = 0;
};

MIRELANE_DECLARE_CODABLE(HostCategorizer::CategorizeResponse);
MIRELANE_DECLARE_CODABLE(HostCategorizer::DedupSnapshot);

}  // namespace mirelane
