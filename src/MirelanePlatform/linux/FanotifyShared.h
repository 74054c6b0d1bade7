#pragma once

// What the parts of the fanotify authorisation source share (its readers,
// its marks, its held settings, its leases, its start and stop): not for use
// elsewhere.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/linux/FanotifyAuthSource.h"

namespace mirelane {

namespace fanotify {

// The source's log.
const SystemLogger& logger();

// How often the watchdog looks for overdue events, and how often it looks
// for unread ones while every decider is busy.
inline constexpr int kWatchdogTickMs = 100;
inline constexpr int kStarvedTickMs = 10;

std::string errorText(int error);

// A small /proc file in full (they are never longer than a page or two).
std::optional<std::string> readProcFile(const std::string& path);

std::optional<std::uint64_t> parseNumber(std::string_view text, int base);

// The signal a broken lease sends its holder (the lease thread alone, which
// blocks it and reads it from a signalfd). Any other thread that gets one
// (sent to the whole process in the moment between taking a lease and naming
// its thread) does nothing with it: the lease is looked at again after. A
// handler rather than SIG_IGN, which programs started from here would
// inherit.
int leaseSignal();

// Sets the handler of leaseSignal() in the whole process (once).
void disarmLeaseSignalInProcess();

// How many files may hold a lease at once: each holds a descriptor, and the
// events need theirs (a permission event that cannot be given one is lost to
// the guard), so never more than a quarter of what the process may open.
std::size_t leaseCapacity(std::size_t wanted);

}  // namespace fanotify

struct FanotifyAuthSource::Event {
    Event(int descriptor, std::uint64_t eventMask, pid_t thread)
        : fd(descriptor), mask(eventMask), tid(thread), arrived(std::chrono::steady_clock::now()) {}
    ~Event() {
        if (fd >= 0) ::close(fd);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    const int fd;
    const std::uint64_t mask;
    const pid_t tid;
    const std::chrono::steady_clock::time_point arrived;
    std::atomic<bool> answered{false};
};

}  // namespace mirelane
