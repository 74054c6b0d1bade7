#include "MirelaneApple/policy/PolicyRule.h"

#include <algorithm>
#include <limits>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelanePlatform/base/LocalCalendar.h"

namespace mirelane {

bool PolicyRule::RuleSchedule::isActive(Date at) const {
    const std::int64_t today = LocalCalendar::weekday(at);  // 1 Monday ... 7 Sunday
    const std::int64_t yesterday = today == 1 ? 7 : today - 1;
    const std::string now = LocalCalendar::timeOfDay(at);
    auto listed = [&](std::int64_t day) { return std::find(daysOfWeek.begin(), daysOfWeek.end(), day) != daysOfWeek.end(); };
    // Plain text comparison on purpose: "HH:mm" with leading zeros sorts like time.
    if (endTime >= startTime) return listed(today) && now >= startTime && now < endTime;
    if (now >= startTime) return listed(today);
    if (now < endTime) return listed(yesterday);
    return false;
}

std::int64_t PolicyRule::TimeLimit::remainingMinutes() const {
    std::int64_t remaining = 0;
    if (__builtin_sub_overflow(dailyMinutes, usedMinutes, &remaining))
        return dailyMinutes > usedMinutes ? std::numeric_limits<std::int64_t>::max() : 0;
    return std::max<std::int64_t>(remaining, 0);
}

}  // namespace mirelane

MIRELANE_RECORD_CODING(PolicyRule::RuleSchedule,
                       field("daysOfWeek", &PolicyRule::RuleSchedule::daysOfWeek),
                       field("startTime", &PolicyRule::RuleSchedule::startTime),
                       field("endTime", &PolicyRule::RuleSchedule::endTime));

MIRELANE_RECORD_CODING(PolicyRule::TimeLimit,
                       field("dailyMinutes", &PolicyRule::TimeLimit::dailyMinutes),
                       field("usedMinutes", &PolicyRule::TimeLimit::usedMinutes));

MIRELANE_RECORD_CODING(PolicyRule,
                       field("id", &PolicyRule::id),
                       field("type", &PolicyRule::type),
                       field("target", &PolicyRule::target),
                       field("action", &PolicyRule::action),
                       optionalField("schedule", &PolicyRule::schedule),
                       optionalField("timeLimit", &PolicyRule::timeLimit),
                       field("createdAt", &PolicyRule::createdAt),
                       optionalField("expiresAt", &PolicyRule::expiresAt),
                       optionalField("except", &PolicyRule::except),
                       field("enabled", &PolicyRule::enabled));
