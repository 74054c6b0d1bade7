#include "MirelanePlatform/base/LocalCalendar.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace mirelane::LocalCalendar {

namespace {
std::mutex& tzMutex() {
    static std::mutex m;
    return m;
}

LocalDateTime fromTm(const std::tm& tm) {
    LocalDateTime out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
    return out;
}

std::time_t toTimeT(Date d) {
    return static_cast<std::time_t>(toUnixSecondsFloor(d));
}
}  // namespace

void resetTimeZone() {
    std::lock_guard lock(tzMutex());
    tzset();
}

LocalDateTime breakDown(Date d) {
    std::time_t t = toTimeT(d);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return {};
    return fromTm(tm);
}

LocalDateTime breakDownUTC(Date d) {
    std::time_t t = toTimeT(d);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return {};
    return fromTm(tm);
}

std::string dayString(Date d) {
    auto l = breakDown(d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", l.year, l.month, l.day);
    return buf;
}

std::string timeOfDay(Date d) {
    auto l = breakDown(d);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", l.hour, l.minute);
    return buf;
}

int weekday(Date d) { return breakDown(d).weekday; }

std::optional<Date> fromLocal(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(t);
}

Date startOfDay(Date d) {
    auto l = breakDown(d);
    auto start = fromLocal(l.year, l.month, l.day, 0, 0, 0);
    return start ? *start : d;
}

std::optional<Date> parseDay(const std::string& s) {
    int y = 0, m = 0, dd = 0;
    char tail = 0;
    if (s.size() != 10 || std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &dd, &tail) != 3) return std::nullopt;
    if (m < 1 || m > 12 || dd < 1 || dd > 31) return std::nullopt;
    return fromLocal(y, m, dd);
}

}  // namespace mirelane::LocalCalendar
