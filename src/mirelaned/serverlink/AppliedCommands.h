#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>

namespace mirelane {

class Clock;
class OpLog;

// The ids of the parent commands this Mac has applied, so that a command the
// server delivers again (a retry after a lost ack, a replay) is acknowledged
// without being applied a second time: a 30-minute grant sent three times
// stays 30 minutes.
//
// Each id is kept for two days (the server retries within minutes; a day is
// the least this must cover), however many come meanwhile: no flood of newer
// ids pushes an older one out. What bounds the list is the room it takes on
// disk (kMaxFileBytes, tens of thousands of commands a day, far more than a
// family sends): while that is full, a new command is refused rather than
// remembered badly, until ids age out. The list survives restarts in
// applied-commands.jsonl (mode 0600, one line per id, appended) in the
// daemon's database folder, compacted when expired lines dominate. Ids are
// kept as the first 128 bits of their SHA-256, so a long id costs no more
// than a short one. An id is recorded once its command has been handed to
// the dispatcher: a crash in between can let that one command apply twice,
// never drop it.
class AppliedCommands {
public:
    static constexpr std::chrono::hours kKeepFor{48};
    static constexpr std::uint64_t kMaxFileBytes = 8u << 20;

    // The file defaults to <db>/applied-commands.jsonl; the clock to the system's.
    explicit AppliedCommands(const Clock* clock = nullptr, OpLog* opLog = nullptr,
                             std::filesystem::path file = defaultPath(), std::uint64_t maxFileBytes = kMaxFileBytes);
    AppliedCommands(const AppliedCommands&) = delete;
    AppliedCommands& operator=(const AppliedCommands&) = delete;

    static std::filesystem::path defaultPath();
    // The single JSON document earlier versions kept; read once, then removed.
    static std::filesystem::path legacyPath();

    // True when the id was applied within the kept period.
    bool contains(const std::string& id);
    // Whether one more id can be remembered now; a command is applied only
    // when it can.
    bool hasRoom();
    // Remembers the id as applied now, and appends it to the file.
    void record(const std::string& id);
    std::size_t size();

private:
    using Digest = std::array<std::uint8_t, 16>;
    struct DigestHash {
        std::size_t operator()(const Digest& d) const;
    };
    struct Entry {
        Digest digest;
        std::int64_t appliedAt = 0;  // Unix seconds
    };
    void loadIfNeeded();
    void add(const Digest& digest, std::int64_t appliedAt);
    void prune(std::int64_t now);
    // Rewrites the file with the ids still kept.
    void compact();
    void append(const Entry& entry);
    void diag(const std::string& text);

    const Clock& clock_;
    OpLog* opLog_;
    std::filesystem::path file_;
    std::uint64_t maxFileBytes_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::deque<Entry> entries_;                    // oldest first; guarded by mutex_
    std::unordered_set<Digest, DigestHash> known_;  // the same digests; guarded by mutex_
    std::uint64_t fileBytes_ = 0;                  // the file's length as written; guarded by mutex_
};

}  // namespace mirelane
