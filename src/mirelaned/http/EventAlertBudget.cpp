#include "mirelaned/http/EventAlertBudget.h"

#include <algorithm>

namespace mirelane {

bool EventAlertBudget::take(std::optional<uid_t> uid, bool& report) {
    report = false;
    const MonoTime now = clock_.monotonicNow();
    std::lock_guard lock(mutex_);
    auto [it, added] = buckets_.try_emplace(uid);
    Bucket& bucket = it->second;
    if (added) {
        bucket.refilledAt = now;
    } else if (now > bucket.refilledAt) {
        const double earned = std::chrono::duration<double>(now - bucket.refilledAt) / kRefillInterval;
        bucket.tokens = std::min(kBurst, bucket.tokens + earned);
        bucket.refilledAt = now;
    }
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return true;
    }
    if (!bucket.reportedAt || now - *bucket.reportedAt >= kReportInterval) {
        bucket.reportedAt = now;
        report = true;
    }
    return false;
}

void EventAlertBudget::cap(std::string& text) {
    if (text.size() <= kMaxTextBytes) return;
    std::size_t end = kMaxTextBytes;
    // Not inside a character: continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

}  // namespace mirelane
