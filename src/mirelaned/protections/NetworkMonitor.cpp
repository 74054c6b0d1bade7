#include "mirelaned/protections/NetworkMonitor.h"

#include <fcntl.h>
#include <unistd.h>

#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/SystemProtections.h"

namespace mirelane {

namespace {

constexpr const char* kPrefsTarget = "chrome_managed_prefs";
// Open-file lines that show who holds a tunnel device.
constexpr const char* kOwnerNeedles[] = {"utun_control", "PF_SYSTEM", "/dev/utun", "/dev/tun", "/dev/net/tun"};
constexpr std::size_t kMaxOwnerLines = 10;

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

std::string routeText(const std::optional<DefaultRoute>& route) {
    if (!route) return "?\u2192?";
    return (route->interface.empty() ? std::string("?") : route->interface) + "\u2192" + route->gateway.value_or("?");
}

}  // namespace

NetworkMonitor::NetworkMonitor(DaemonState& state, NetworkRoutes& routes, OpLog& opLog)
    : state_(state),
      routes_(routes),
      opLog_(opLog),
      queue_(std::make_unique<SerialQueue>("local.mirelane.daemon.network")) {
    std::error_code ec;
    lastVPNState_ = std::filesystem::exists(vpnFlagPath(), ec);
}

NetworkMonitor::~NetworkMonitor() {
    watch_.reset();
    if (timer_) timer_->cancel();
    // Let a check in flight finish before the queue goes.
    queue_->sync([] {});
}

std::filesystem::path NetworkMonitor::vpnFlagPath() { return Paths::appSupport() / "vpn_state.flag"; }

void NetworkMonitor::onQueue(const std::function<void()>& fn) {
    if (queue_->isCurrent()) {
        fn();
    } else {
        queue_->sync(fn);
    }
}

bool NetworkMonitor::lastVPNState() const {
    bool value = false;
    queue_->sync([&] { value = lastVPNState_; });
    return value;
}

void NetworkMonitor::start() {
    started_ = true;
    watch_ = routes_.watch([this] { queue_->async([this] { runRouteCheck(); }); });
    timer_ = Timer::every(*queue_, kCheckInterval, kCheckInterval, [this] {
        runDNSCheck();
        runChromeCheck();
    });
    onQueue([this] {
        runRouteCheck();
        runDNSCheck();
        runChromeCheck();
    });
    log_.info("NetworkMonitor started");
}

void NetworkMonitor::checkDNS() {
    onQueue([this] { runDNSCheck(); });
}

void NetworkMonitor::checkChromeManagedPrefs() {
    onQueue([this] { runChromeCheck(); });
}

void NetworkMonitor::checkDefaultRoute() {
    onQueue([this] { runRouteCheck(); });
}

void NetworkMonitor::appendEvent(std::string cat, std::string kind, std::optional<std::string> target,
                                 std::optional<std::string> detail) {
    MirelaneEvent event;
    event.t = std::chrono::duration_cast<std::chrono::seconds>(state_.clock().now().time_since_epoch()).count();
    event.cat = std::move(cat);
    event.kind = std::move(kind);
    event.target = std::move(target);
    event.detail = std::move(detail);
    MirelaneEventLog::append(event);
}

void NetworkMonitor::runDNSCheck() {
    const bool skip = state_.read([](const DaemonState::Fields& f) { return !f.isSetupComplete || f.dnsDebugDisarmed; });
    if (skip) return;
    SystemProtections& protections = state_.systemProtections();
    std::vector<std::string> tampered;
    {
        std::lock_guard lock(protections.cacheLock);
        tampered = protections.cachedDNSIntegrityTampered;
    }
    if (tampered.empty()) return;
    log_.error("DNS tampered on: " + joined(tampered, ", ") + ". Repairing...");
    const std::string target = joined(tampered, ",");
    appendEvent("dns", "tamper", target, "DNS changed away from Family resolver");
    if (protections.repairDNS(SystemProtections::kFamilyDNSPrimary, SystemProtections::kFamilyDNSSecondary)) {
        appendEvent("dns", "repair", target, std::nullopt);
    } else {
        appendEvent("dns", "repair_failed", target, "auto-repair failed");
    }
    if (onDNSTampered) onDNSTampered(tampered);
}

void NetworkMonitor::runChromeCheck() {
    const bool skip =
        state_.read([](const DaemonState::Fields& f) { return !f.isSetupComplete || f.chromePrefsDebugDisarmed; });
    if (skip) return;
    SystemProtections& protections = state_.systemProtections();
    if (protections.readChromeManagedPrefs()) return;
    log_.error("Chrome managed prefs missing or empty \u2014 reinstalling");
    appendEvent("prefs", "tamper", kPrefsTarget, "Chrome managed-prefs file was missing or empty");
    const auto written = protections.writeChromeManagedPrefs(SystemProtections::chromeManagedPrefsPayload({}));
    if (written) {
        appendEvent("prefs", "repair", kPrefsTarget, std::nullopt);
    } else {
        log_.error("Chrome managed-prefs reinstall failed: " + written.error().text);
        appendEvent("prefs", "repair_failed", kPrefsTarget, written.error().text);
    }
}

bool NetworkMonitor::isTunnelName(std::string_view interface) {
    for (const char* prefix : kTunnelPrefixes)
        if (interface.starts_with(prefix)) return true;
    return false;
}

std::optional<std::string> NetworkMonitor::tunnelInterface(const std::optional<DefaultRoute>& v4,
                                                           const std::optional<DefaultRoute>& v6) {
    if (v4 && isTunnelName(v4->interface)) return v4->interface;
    if (v6 && isTunnelName(v6->interface)) return v6->interface;
    return std::nullopt;
}

std::string NetworkMonitor::tunnelSnapshot(const std::string& interface, const std::optional<DefaultRoute>& v4,
                                           const std::optional<DefaultRoute>& v6,
                                           const std::vector<std::string>& owners) {
    std::vector<std::string> kept;
    for (const auto& line : owners) {
        if (kept.size() == kMaxOwnerLines) break;
        for (const char* needle : kOwnerNeedles) {
            if (line.find(needle) != std::string::npos) {
                kept.push_back(line);
                break;
            }
        }
    }
    return "iface=" + interface + " v4=" + routeText(v4) + " v6=" + routeText(v6) + " owners=[" + joined(kept, " | ") +
           "]";
}

void NetworkMonitor::runRouteCheck() {
    const auto v4 = routes_.defaultRoute(RouteFamily::inet);
    const auto v6 = routes_.defaultRoute(RouteFamily::inet6);
    const auto tunnel = tunnelInterface(v4, v6);
    const bool present = tunnel.has_value();
    if (present == lastVPNState_) return;
    lastVPNState_ = present;
    std::error_code ec;
    if (present) {
        const int fd = ::open(vpnFlagPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) ::close(fd);
        const std::string detail =
            "default route via tunnel " + *tunnel + " \u2014 Family DNS and content filtering bypassed for general traffic";
        log_.info("VPN detected (default route via " + *tunnel + ")");
        appendEvent("vpn", "detected", "VPN detected", detail);
        if (onVPNDetected) onVPNDetected(detail);
        diagLog(opLog_, "tunnel snapshot: " + tunnelSnapshot(*tunnel, v4, v6, routes_.tunnelOwners()));
    } else {
        std::filesystem::remove(vpnFlagPath(), ec);
        log_.info("VPN cleared \u2014 default route on physical interface");
        diagLog(opLog_, "tunnel cleared: default route back on physical interface");
    }
}

}  // namespace mirelane
