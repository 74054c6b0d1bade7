#pragma once

#include <optional>
#include <string>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// A date and time broken down in the machine's local time zone.
struct LocalDateTime {
    int year = 1970;
    int month = 1;    // 1 ... 12
    int day = 1;      // 1 ... 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 4;  // 1 Monday ... 7 Sunday
};

// The one local-calendar helper: local days as "yyyy-MM-dd", times of day as
// "HH:mm", weekdays 1 = Monday ... 7 = Sunday. It goes through localtime_r and
// mktime; the zone is the process's TZ (tests pin it, then call resetTimeZone).
namespace LocalCalendar {

LocalDateTime breakDown(Date d);
// Broken down in UTC instead of the local zone.
LocalDateTime breakDownUTC(Date d);
// "yyyy-MM-dd" of the local day holding d.
std::string dayString(Date d);
// "HH:mm" local time of day, 24-hour, leading zeros.
std::string timeOfDay(Date d);
// 1 Monday ... 7 Sunday, local.
int weekday(Date d);
// Local midnight at the start of the day holding d.
Date startOfDay(Date d);
// The instant of a local date and time (mktime; DST resolved by the system).
std::optional<Date> fromLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// Parses "yyyy-MM-dd" into the instant of that local day's midnight.
std::optional<Date> parseDay(const std::string& yyyyMMdd);
// Re-reads TZ (after a test changes it).
void resetTimeZone();

}  // namespace LocalCalendar
}  // namespace mirelane
