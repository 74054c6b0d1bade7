#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class ConsoleSession;
class OpLog;
class SerialQueue;
class Timer;

// The daemon's own meter of foreground time: every 30 seconds it asks the
// console session which application is in front and whether the screen is in
// use, and credits the seconds since the previous poll to the application
// that was in front then, under the user the accrualUser hook names. Today's
// seconds per user and app are kept in memory and in screen_time.json, which
// a start on the same day restores. The usage source reads it when the
// extension's snapshot cannot be used, and tops the snapshot up with the
// session running now.
//
// Concurrency: the table and the session fields sit behind one mutex; the
// console, the hook and the files are used outside it. Polls run one at a
// time (the first on the caller of start(), then on the tracker's queue).
class ProcessTracker final : public std::enable_shared_from_this<ProcessTracker> {
public:
    struct Dependencies {
        const ConsoleSession& console;
        const Clock& clock;
        OpLog& opLog;
    };

    // screen_time.json.
    struct PersistedUsage {
        std::string day;
        std::map<std::string, std::map<std::string, std::int64_t>> foregroundSeconds;
    };

    // The uninterrupted run of crediting that is going on now.
    struct Session {
        std::optional<std::string> user;
        std::optional<std::string> app;
        std::int64_t seconds = 0;
        bool operator==(const Session&) const = default;
    };

    // Never credited with time; the login window also means nobody uses the Mac.
    static const std::set<std::string>& untrackedBundleIDs();
    static constexpr std::string_view kLoginWindow = "com.apple.loginwindow";
    // At most one periodic usage line per this many seconds.
    static constexpr double kPollLogInterval = 300;

    explicit ProcessTracker(Dependencies dependencies);
    ~ProcessTracker();
    ProcessTracker(const ProcessTracker&) = delete;
    ProcessTracker& operator=(const ProcessTracker&) = delete;

    // Names the user whose time accrues (none: nobody's). Set before start().
    std::function<std::optional<std::string>()> accrualUser;

    // Restores today's figures, polls once at once (crediting nothing), then
    // polls every `interval` on the tracker's queue.
    void start(std::chrono::seconds interval);
    // One poll. A gap since the previous poll is credited up to twice the
    // interval (a Mac that slept is not credited for its sleep).
    void poll();

    // The user's whole minutes today per app (apps under 60 s left out).
    std::map<std::string, std::int64_t> usageMinutes(const std::string& user) const;
    Session session() const;
    std::chrono::seconds interval() const;

    static std::filesystem::path usageFilePath();

private:
    void restoreTodayUsage();
    void saveUsage();
    // The activity line, when the flag or the front app changed since the last one.
    std::optional<std::string> activityLine(bool inactive, const std::optional<std::string>& frontmost);

    Dependencies deps_;
    mutable std::mutex mutex_;
    // Guarded by mutex_:
    std::map<std::string, std::map<std::string, std::int64_t>> foregroundSeconds_;
    Session session_;
    Date lastPoll_;
    Date lastPollLogAt_ = Date::min();
    std::string currentDay_;
    std::optional<std::string> frontmostApp_;
    std::optional<bool> lastLoggedInactive_;
    std::optional<std::optional<std::string>> lastLoggedFrontmost_;
    std::chrono::seconds interval_{30};

    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Timer> timer_;
};

MIRELANE_DECLARE_CODABLE(ProcessTracker::PersistedUsage);

}  // namespace mirelane
