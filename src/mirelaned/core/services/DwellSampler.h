#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace mirelane {

class DaemonState;

// Samples which host the child dwells on and reports threshold crossings.
//
// MINIMAL FORM. Construction, the onThreshold callback and start() exist;
// start() samples nothing (the browser-tab source is not built). The browsing
// activity subsystem replaces this file with the whole sampler; keep these
// names when it does.
class DwellSampler {
public:
    // The server's category of a host.
    struct HostCategory {
        std::string category;
        bool recreational = false;
    };
    // (host, minutes of dwell, category when known, route when known)
    using ThresholdCallback =
        std::function<void(const std::string&, std::int64_t, const std::optional<HostCategory>&,
                           const std::optional<std::string>&)>;

    DwellSampler(DaemonState& state, std::chrono::seconds tickInterval) : state_(state), tickInterval_(tickInterval) {}

    ThresholdCallback onThreshold;

    void start() { started_ = true; }
    bool started() const { return started_; }
    std::chrono::seconds tickInterval() const { return tickInterval_; }

private:
    [[maybe_unused]] DaemonState& state_;
    std::chrono::seconds tickInterval_;
    bool started_ = false;
};

}  // namespace mirelane
