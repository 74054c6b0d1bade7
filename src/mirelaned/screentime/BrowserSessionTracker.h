#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"

namespace mirelane {

class DaemonState;

// Notices a long stretch of browsing without a long break and then asks for
// one open-tabs report to the parents, so that they see what the child has
// open. It works only from today's per-app minutes of the usage source: once
// a minute it sums the browsers' minutes, takes any growth of the sum as
// browsing, and keeps a session that ends after more than 15 minutes without
// growth. A session that reaches 45 minutes is reported once.
//
// Everything runs on the tracker's serial queue; the report is sent from a
// queue of its own, so a slow send never holds up a tick. Destroying the
// tracker stops the timer and waits for a report being sent.
class BrowserSessionTracker final : public std::enable_shared_from_this<BrowserSessionTracker> {
public:
    struct Settings {
        int thresholdMinutes = 45;
        int idleResetSeconds = 900;
        int pollIntervalSeconds = 60;
    };
    // Sends the open-tabs report of a long session with its length in
    // minutes (the report sender's open tabs with the trigger longSession, to
    // every parent). Empty: no sender; the crossing is then tried again at the
    // next tick.
    using SendLongSessionReport = std::function<void(std::int64_t sessionMinutes)>;

    static constexpr std::array<std::string_view, 9> kBrowserBundleIDs{
        "com.apple.Safari",       "com.google.Chrome",          "com.google.Chrome.canary",
        "com.brave.Browser",      "com.microsoft.edgemac",      "company.thebrowser.Browser",
        "com.operasoftware.Opera", "com.vivaldi.Vivaldi",        "org.mozilla.firefox"};
    // The first tick comes this long after start(), then one every poll interval.
    static constexpr std::chrono::seconds kFirstTickDelay{30};

    BrowserSessionTracker(Settings settings, DaemonState& state, SendLongSessionReport sendReport,
                          Dispatcher* dispatcher = nullptr);
    ~BrowserSessionTracker();
    BrowserSessionTracker(const BrowserSessionTracker&) = delete;
    BrowserSessionTracker& operator=(const BrowserSessionTracker&) = delete;

    // Starts the tick timer (a previous one is cancelled) and logs the start.
    void start();
    // One evaluation; runs on the queue (tests call it through queue().sync()).
    void tick();

    const Settings& settings() const { return settings_; }
    SerialQueue& queue() { return queue_; }
    // The queue the reports are sent from (tests wait on it).
    SerialQueue& reportQueue() { return reportQueue_; }

    // The session as it stands; on the queue only.
    struct Session {
        std::optional<Date> start;
        std::int64_t minutes = 0;
        std::optional<Date> lastBrowserActivity;
        bool fired = false;
    };
    const Session& session() const { return session_; }

private:
    Settings settings_;
    DaemonState& state_;
    SendLongSessionReport sendReport_;
    SerialQueue queue_;
    SerialQueue reportQueue_;
    std::shared_ptr<Timer> timer_;
    // On queue_ only.
    std::map<std::string, std::int64_t> lastUsageByBundle_;
    Session session_;
};

}  // namespace mirelane
