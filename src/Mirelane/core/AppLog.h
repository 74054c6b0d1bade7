#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// The app's own log, in the user's Application Support folder (the app runs
// as the logged-in user): one line per call, "<ISO 8601 UTC time> <message>",
// capped at 2 MiB. Each message also goes to the shared file log, which names
// the writer AppLog.log(_:). May be called from any thread; never fails (a
// line that cannot be written here is lost here only).
class AppLog {
public:
    static constexpr std::uint64_t kMaxBytes = 2'097'152;

    // <user's Application Support>/Mirelane/mirelane-app.log of the current
    // user. Created on first use, kept for the life of the process.
    static AppLog& shared();

    explicit AppLog(std::filesystem::path file, const Clock& clock = Clock::system());
    AppLog(const AppLog&) = delete;
    AppLog& operator=(const AppLog&) = delete;

    void log(std::string_view message);
    const std::filesystem::path& path() const { return path_; }

private:
    const std::filesystem::path path_;
    const Clock& clock_;
    std::mutex mutex_;  // one writer (and the cap) at a time
};

}  // namespace mirelane
