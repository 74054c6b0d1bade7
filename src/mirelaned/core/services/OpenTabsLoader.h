#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// What the browsing monitor knows of the browser's tabs.
//
// MINIMAL FORM. Only the snapshot record GET /web-activity reads exists here,
// with the two operations it calls passed in as functions (the loader of the
// Endpoint Security extension's open_tabs.json and the categoriser's noise
// test). The browsing-monitor subsystem adds OpenTabsLoader.load() and
// HostCategorizer.isNoiseHost(_:) and start-up passes them.
struct OpenTabsSnapshot {
    Date snapshotAt{};
    std::set<std::string> openHosts;
    std::set<std::string> todayHosts;
    std::set<std::string> recent30mHosts;
    // The tab reader lacks Full Disk Access: the sets say nothing.
    bool fdaBlocked = false;
};

// The current snapshot, or none when the tab file is missing, unreadable or
// older than 300 seconds.
using OpenTabsLoad = std::function<std::optional<OpenTabsSnapshot>()>;
// True for advertising, tracking, content-delivery and infrastructure hosts.
using NoiseHostTest = std::function<bool(std::string_view host)>;

}  // namespace mirelane
