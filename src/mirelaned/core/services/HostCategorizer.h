#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirelane {

class DaemonState;
class ReportSending;

// Categorises hosts the child dwells on through the product's server and acts
// on the answer (site-attention alerts, AI-classified allows, block rules).
//
// MINIMAL FORM. The interface start-up and the dwell callback use; start()
// begins nothing and both dwell handlers do nothing, since no categorisation
// service exists yet. The browsing activity subsystem replaces this file;
// keep these names when it does.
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

protected:
    DaemonState& state_;
    ReportSending& reportSender_;
};

}  // namespace mirelane
