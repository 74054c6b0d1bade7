#include "mirelaned/screentime/ProcessTracker.h"

#include <cmath>
#include <vector>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/ConsoleSession.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/OpLog.h"

using namespace mirelane;

MIRELANE_RECORD_CODING(ProcessTracker::PersistedUsage,
    field("day", &ProcessTracker::PersistedUsage::day),
    field("foregroundSeconds", &ProcessTracker::PersistedUsage::foregroundSeconds));

namespace mirelane {

namespace {

const SystemLogger& logger() {
    static const SystemLogger log("local.mirelane.daemon", "proc-tracker");
    return log;
}

// The file is small; anything beyond this is not one of ours.
constexpr std::uint64_t kMaxFileBytes = 16ull << 20;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

}  // namespace

const std::set<std::string>& ProcessTracker::untrackedBundleIDs() {
    static const std::set<std::string> ids{"com.apple.loginwindow", "com.apple.WindowServer"};
    return ids;
}

std::filesystem::path ProcessTracker::usageFilePath() { return Paths::appSupport() / "screen_time.json"; }

ProcessTracker::ProcessTracker(Dependencies dependencies)
    : deps_(dependencies),
      lastPoll_(dependencies.clock.now()),
      queue_(std::make_unique<SerialQueue>("local.mirelane.daemon.proc-tracker")) {}

ProcessTracker::~ProcessTracker() {
    if (timer_) timer_->cancel();
}

std::chrono::seconds ProcessTracker::interval() const {
    std::lock_guard lock(mutex_);
    return interval_;
}

void ProcessTracker::start(std::chrono::seconds interval) {
    const Date now = deps_.clock.now();
    {
        std::lock_guard lock(mutex_);
        if (interval > std::chrono::seconds::zero()) interval_ = interval;
        currentDay_ = LocalCalendar::dayString(now);
    }
    restoreTodayUsage();
    {
        std::lock_guard lock(mutex_);
        lastPoll_ = deps_.clock.now();
    }
    poll();
    std::weak_ptr<ProcessTracker> weak = weak_from_this();
    auto timer = Timer::every(*queue_, this->interval(), this->interval(), [weak] {
        if (auto tracker = weak.lock()) tracker->poll();
    });
    std::lock_guard lock(mutex_);
    if (timer_) timer_->cancel();
    timer_ = std::move(timer);
}

void ProcessTracker::poll() {
    // 1. One time for the whole poll.
    const Date now = deps_.clock.now();
    const std::string today = LocalCalendar::dayString(now);
    bool rolledOver = false;
    {
        std::lock_guard lock(mutex_);
        if (today != currentDay_) {
            foregroundSeconds_.clear();
            currentDay_ = today;
            rolledOver = true;
        }
    }
    if (rolledOver) logger().info("midnight rollover — usage reset");

    // 2.-5. What the console shows and whose time it is (outside the lock).
    const std::optional<std::string> front = deps_.console.frontApplicationId();
    bool inactive = front && *front == kLoginWindow;
    if (!inactive) inactive = deps_.console.screenLocked() == true || deps_.console.displayAsleep();
    const std::optional<std::string> user = accrualUser ? accrualUser() : std::nullopt;
    const std::optional<std::string> creditable =
        front && !untrackedBundleIDs().contains(*front) ? front : std::nullopt;

    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        // 6. Whole seconds since the previous poll; a gap longer than two
        // intervals (the Mac slept) is credited as two intervals.
        const double elapsed = toUnixSeconds(now) - toUnixSeconds(lastPoll_);
        std::int64_t seconds = 0;
        if (elapsed >= 1) {
            const double cap = 2.0 * static_cast<double>(interval_.count());
            seconds = static_cast<std::int64_t>(std::trunc(std::min(elapsed, cap)));
        }
        // 7.-8.
        if (user && !inactive && seconds >= 1 && frontmostApp_) {
            const std::string& app = *frontmostApp_;
            auto& table = foregroundSeconds_[*user];
            table[app] = saturatingAdd(table[app], seconds);
            if (session_.user == user && session_.app == frontmostApp_) {
                session_.seconds = saturatingAdd(session_.seconds, seconds);
            } else {
                session_ = Session{user, frontmostApp_, seconds};
            }
            if (lastPollLogAt_ == Date::min() || toUnixSeconds(now) - toUnixSeconds(lastPollLogAt_) >= kPollLogInterval) {
                std::int64_t total = 0;
                for (const auto& [bundle, s] : table) total = saturatingAdd(total, s);
                lines.push_back("screen-time poll: " + *user + " " + app + "=" + std::to_string(table[app] / 60) +
                                "m total=" + std::to_string(total / 60) + "m session=" +
                                std::to_string(session_.seconds / 60) + "m");
                lastPollLogAt_ = now;
            }
        } else {
            session_ = Session{};
        }
        // 9.
        if (auto line = activityLine(inactive, front)) lines.push_back(std::move(*line));
        // 10.-11.
        frontmostApp_ = user ? creditable : std::nullopt;
        lastPoll_ = now;
    }
    for (const auto& line : lines) diagLog(deps_.opLog, line);
    // 12.
    saveUsage();
}

std::optional<std::string> ProcessTracker::activityLine(bool inactive, const std::optional<std::string>& frontmost) {
    if (lastLoggedInactive_ && lastLoggedFrontmost_ && *lastLoggedInactive_ == inactive &&
        *lastLoggedFrontmost_ == frontmost)
        return std::nullopt;
    lastLoggedInactive_ = inactive;
    lastLoggedFrontmost_ = frontmost;
    const bool accruing = frontmost.has_value() && !inactive;
    return std::string("screen-time: inactive=") + (inactive ? "true" : "false") +
           " frontmost=" + (frontmost ? *frontmost : std::string("nil")) + " accruing=" + (accruing ? "true" : "false");
}

std::map<std::string, std::int64_t> ProcessTracker::usageMinutes(const std::string& user) const {
    std::map<std::string, std::int64_t> minutes;
    std::lock_guard lock(mutex_);
    const auto it = foregroundSeconds_.find(user);
    if (it == foregroundSeconds_.end()) return minutes;
    for (const auto& [bundle, seconds] : it->second)
        if (seconds >= 60) minutes[bundle] = seconds / 60;
    return minutes;
}

ProcessTracker::Session ProcessTracker::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

void ProcessTracker::restoreTodayUsage() {
    const auto content = files::readFile(usageFilePath(), kMaxFileBytes);
    if (!content) return;
    auto decoded = plainJSONDecoder().decode<PersistedUsage>(*content);
    if (!decoded) return;
    std::size_t users = 0;
    {
        std::lock_guard lock(mutex_);
        if (decoded->day != currentDay_) return;
        foregroundSeconds_ = std::move(decoded->foregroundSeconds);
        users = foregroundSeconds_.size();
    }
    logger().info("restored usage for " + std::to_string(users) + " user(s) today");
}

void ProcessTracker::saveUsage() {
    PersistedUsage usage;
    {
        std::lock_guard lock(mutex_);
        usage.day = currentDay_;
        usage.foregroundSeconds = foregroundSeconds_;
    }
    auto json = plainJSONEncoder().encode(usage);
    if (!json) return;
    // A failed write is tried again at the next poll.
    (void)files::writeFileAtomically(usageFilePath(), *json, 0600);
}

}  // namespace mirelane
