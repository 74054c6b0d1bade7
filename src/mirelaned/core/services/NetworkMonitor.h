#pragma once

#include <functional>
#include <string>
#include <vector>

namespace mirelane {

class DaemonState;

// Watches for tunnels (VPNs) and changed DNS settings.
//
// MINIMAL FORM. The two callbacks and start() exist; start() watches nothing
// (path monitoring and the DNS check belong to the protections subsystem,
// which replaces this file; keep these names when it does).
class NetworkMonitor {
public:
    explicit NetworkMonitor(DaemonState& state) : state_(state) {}

    // The text naming the tunnel's owner.
    std::function<void(const std::string&)> onVPNDetected;
    // The network services whose DNS settings were changed.
    std::function<void(const std::vector<std::string>&)> onDNSTampered;

    void start() { started_ = true; }
    bool started() const { return started_; }

private:
    [[maybe_unused]] DaemonState& state_;
    bool started_ = false;
};

}  // namespace mirelane
