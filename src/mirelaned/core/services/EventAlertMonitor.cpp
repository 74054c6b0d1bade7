#include "mirelaned/core/services/EventAlertMonitor.h"

#include <filesystem>

namespace mirelane {

EventAlertMonitor::~EventAlertMonitor() {
    if (timer_) timer_->cancel();
}

void EventAlertMonitor::skipHistory() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(MirelaneEventLog::path(), ec);
    std::lock_guard lock(mutex_);
    offset_ = ec ? 0 : size;
}

void EventAlertMonitor::start(std::chrono::seconds interval) {
    skipHistory();
    if (!queue_) queue_ = std::make_unique<SerialQueue>("local.mirelane.daemon.event-alerts");
    if (timer_) timer_->cancel();
    timer_ = Timer::every(*queue_, interval, interval, [this] { poll(); });
}

void EventAlertMonitor::poll() {
    std::uint64_t from;
    {
        std::lock_guard lock(mutex_);
        from = offset_;
    }
    MirelaneEventLog::ReadResult result = MirelaneEventLog::readSince(from);
    {
        std::lock_guard lock(mutex_);
        offset_ = result.newOffset;
    }
    if (!onBlockEvent) return;
    for (const MirelaneEvent& event : result.events)
        if (event.kind == "block") onBlockEvent(event);
}

}  // namespace mirelane
