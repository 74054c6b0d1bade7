#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

namespace mirelane {

class Clock;
class OpLog;

// The ids of the parent commands this Mac has applied, so that a command the
// server delivers again (a retry after a lost ack, a replay) is acknowledged
// without being applied a second time: a 30-minute grant sent three times
// stays 30 minutes.
//
// Each id is kept for two days (the server retries within minutes; a day is
// the least this must cover) and at most kCapacity of them (far more than a
// family sends in a day), the oldest going first; the list survives restarts
// in applied-commands.json (mode 0600) in the daemon's database folder. Ids
// are kept as the first 128 bits of their SHA-256, so a long id costs no more
// than a short one. An id is recorded once its command has
// been handed to the dispatcher: a crash in between can let that one command
// apply twice, never drop it.
class AppliedCommands {
public:
    static constexpr std::chrono::hours kKeepFor{48};
    static constexpr std::size_t kCapacity = 2048;

    // The file defaults to <db>/applied-commands.json; the clock to the system's.
    explicit AppliedCommands(const Clock* clock = nullptr, OpLog* opLog = nullptr,
                             std::filesystem::path file = defaultPath(), std::size_t capacity = kCapacity);
    AppliedCommands(const AppliedCommands&) = delete;
    AppliedCommands& operator=(const AppliedCommands&) = delete;

    static std::filesystem::path defaultPath();

    // True when the id was applied within the kept period.
    bool contains(const std::string& id);
    // Remembers the id as applied now, and writes the list.
    void record(const std::string& id);
    std::size_t size();

private:
    struct Entry {
        std::string digest;  // lower-case hex of the id's SHA-256, first 16 bytes
        std::int64_t appliedAt = 0;  // Unix seconds
    };
    void loadIfNeeded();
    void prune(std::int64_t now);
    void save();

    const Clock& clock_;
    OpLog* opLog_;
    std::filesystem::path file_;
    std::size_t capacity_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::deque<Entry> entries_;  // oldest first; guarded by mutex_
};

}  // namespace mirelane
