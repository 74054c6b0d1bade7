#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirelanePlatform/NetworkRoutes.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

class DaemonState;
class OpLog;
class SerialQueue;
class Timer;

// The daemon's watchdog over the three ways around the web filter that do not
// touch the product: DNS pointed away from the family resolvers, the
// browser's managed preferences removed, and a tunnel (VPN) carrying the
// default route. It writes each finding to the shared event log, repairs the
// DNS and the browser preferences, keeps vpn_state.flag for the tunnel state
// across restarts, and hands DNS tampering and tunnels to the daemon's
// wiring through its two callbacks.
//
// The three checks run on the monitor's own serial queue, so a route change
// announced twice is acted on once; the public check operations wait for
// their run there.
class NetworkMonitor {
public:
    // The periodic DNS and browser-preferences check.
    static constexpr std::chrono::seconds kCheckInterval{300};
    // Interface-name prefixes of tunnels, tested in this order.
    static constexpr const char* kTunnelPrefixes[] = {"utun", "ipsec", "ppp", "tun", "tap", "wg"};

    // Seeds the tunnel state from vpn_state.flag.
    NetworkMonitor(DaemonState& state, NetworkRoutes& routes, OpLog& opLog);
    // Stops the watch and the timer; a check already running finishes.
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // The detection detail of a tunnel.
    std::function<void(const std::string&)> onVPNDetected;
    // The network services whose DNS was changed away from the family
    // resolvers.
    std::function<void(const std::vector<std::string>&)> onDNSTampered;

    // Watches route changes, starts the 300-second timer, runs the three
    // checks once (route, DNS, browser preferences) and logs
    // "NetworkMonitor started".
    void start();
    bool started() const { return started_; }

    // Once set up and not debug-disarmed: repairs the services that the
    // protection manager's last refresh found tampered, with the "dns" events,
    // and calls onDNSTampered whatever the repair's outcome.
    void checkDNS();
    // Once set up and not debug-disarmed: reinstalls missing or empty
    // managed preferences, with the "prefs" events.
    void checkChromeManagedPrefs();
    // Compares the tunnel state with the last one: a new tunnel is flagged,
    // logged, reported and snapshotted; a gone one is unflagged and noted.
    void checkDefaultRoute();

    bool lastVPNState() const;

    // The tunnel interface carrying the default route: IPv4's when it is a
    // tunnel, else IPv6's when it is one.
    static std::optional<std::string> tunnelInterface(const std::optional<DefaultRoute>& v4,
                                                      const std::optional<DefaultRoute>& v6);
    static bool isTunnelName(std::string_view interface);
    // "iface=<if> v4=<if>→<gw> v6=<if>→<gw> owners=[<lines>]" ("?" for what
    // is unknown; at most ten owner lines naming a tunnel device).
    static std::string tunnelSnapshot(const std::string& interface, const std::optional<DefaultRoute>& v4,
                                      const std::optional<DefaultRoute>& v6, const std::vector<std::string>& owners);
    // /Library/Application Support/Mirelane/vpn_state.flag
    static std::filesystem::path vpnFlagPath();

private:
    void onQueue(const std::function<void()>& fn);
    void runDNSCheck();
    void runChromeCheck();
    void runRouteCheck();
    void appendEvent(std::string cat, std::string kind, std::optional<std::string> target,
                     std::optional<std::string> detail);

    DaemonState& state_;
    NetworkRoutes& routes_;
    OpLog& opLog_;
    SystemLogger log_{"local.mirelane.daemon", "network"};
    std::unique_ptr<SerialQueue> queue_;
    std::unique_ptr<NetworkRoutes::Watch> watch_;
    std::shared_ptr<Timer> timer_;
    bool started_ = false;
    // Read and written on queue_ only.
    bool lastVPNState_ = false;
};

}  // namespace mirelane
