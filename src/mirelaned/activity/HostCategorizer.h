#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirelane {

class DaemonState;
class ReportSending;

// Categorises hosts the child dwells on through the product's server and acts
// on the answer (site-attention alerts, AI-classified allows, block rules).
// Its static host tests (the noise filter) serve the browsing lists that reach
// the parents.
//
// MINIMAL FORM of the categorisation: start() begins nothing and both dwell
// handlers do nothing yet. The noise filter is complete.
class HostCategorizer {
public:
    HostCategorizer(DaemonState& state, ReportSending& reportSender) : state_(state), reportSender_(reportSender) {}
    virtual ~HostCategorizer() = default;

    virtual void start() {}
    virtual void handleCategorizedDwell(const std::string& host, const std::string& category, bool recreational,
                                        std::int64_t minutes, const std::optional<std::string>& route) {
        (void)host, (void)category, (void)recreational, (void)minutes, (void)route;
    }
    virtual void handleUncategorizedDwell(const std::string& host, std::int64_t minutes) {
        (void)host, (void)minutes;
    }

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
};

}  // namespace mirelane
