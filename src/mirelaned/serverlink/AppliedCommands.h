#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace mirelane {

class Clock;
class OpLog;

// The ids of the parent commands this Mac has applied, so that a command the
// server delivers again (a retry after a lost ack, a replay) is not applied a
// second time: a 30-minute grant sent three times stays 30 minutes.
//
// Each id is kept for two days (the server retries within minutes; a day is
// the least this must cover). The exact ids take at most kMaxFileBytes of
// lines on disk (about 129,000 commands, far more than a family sends in two
// days). A flood beyond that never locks the parents out: the oldest ids are
// forgotten as exact ids but folded into a fixed-size filter of forgotten
// ids, and a new id the filter may hold is refused as a possible replay
// rather than applied. The filter has no false negatives for what it holds
// and a false-positive rate below one in a hundred thousand up to
// kForgottenPerGeneration ids; a flood of more than twice that many within
// two days loses the oldest forgotten ids. The list survives restarts in
// applied-commands.jsonl (mode 0600, one line per id, appended, compacted
// when expired or forgotten lines make up half of it; a file of any length
// is read line by line, so an overlong one still refuses its replays) and the
// filter in applied-commands-forgotten.bin beside it, written at each
// compaction. Ids are kept as the first 128 bits of their SHA-256, so a long
// id costs no more than a short one. The filter's bits come from a keyed
// hash of that digest, under a random key of this install's kept in the
// filter's file: a server that knows a parent's next command id cannot work
// out offline which ids would fill its bits and get it refused. An id is recorded once its command has
// been handed to the dispatcher: a crash in between can let that one command
// apply twice, never drop it.
class AppliedCommands {
public:
    static constexpr std::chrono::hours kKeepFor{48};
    static constexpr std::uint64_t kMaxFileBytes = 8u << 20;
    // Each of the filter's two generations: its bits and the ids it takes
    // before the next one starts.
    static constexpr std::size_t kForgottenBits = std::size_t{1} << 24;
    static constexpr std::size_t kForgottenPerGeneration = 400'000;

    enum class Seen {
        no,        // a new id: apply it
        applied,   // applied within the kept period: acknowledge, do not apply
        possibly,  // may be a forgotten one: refuse as a possible replay
    };

    // The file defaults to <db>/applied-commands.jsonl; the clock to the system's.
    explicit AppliedCommands(const Clock* clock = nullptr, OpLog* opLog = nullptr,
                             std::filesystem::path file = defaultPath(), std::uint64_t maxFileBytes = kMaxFileBytes);
    AppliedCommands(const AppliedCommands&) = delete;
    AppliedCommands& operator=(const AppliedCommands&) = delete;

    static std::filesystem::path defaultPath();
    // The single JSON document earlier versions kept; read once, then removed.
    static std::filesystem::path legacyPath();

    static std::filesystem::path forgottenPath(const std::filesystem::path& file);

    // Whether the id was applied within the kept period, as far as this
    // memory can tell.
    Seen seen(const std::string& id);
    // True when the id is known exactly as applied within the kept period.
    bool contains(const std::string& id) { return seen(id) == Seen::applied; }
    // Remembers the id as applied now and appends it to the file; past the
    // bound, the oldest ids move to the filter of forgotten ones.
    void record(const std::string& id);
    // The ids known exactly.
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
    // A Bloom filter of forgotten ids, with the newest time it holds.
    struct Generation {
        std::vector<std::uint64_t> bits;
        std::size_t count = 0;
        std::int64_t newestAt = 0;
        // A generation an earlier version wrote holds unkeyed bits; it is
        // read, and filled, as it was written until it is dropped.
        bool keyed = true;
    };
    using Key = std::array<std::uint8_t, 32>;
    void loadIfNeeded();
    void loadForgotten();
    void add(const Digest& digest, std::int64_t appliedAt);
    void forget(const Entry& entry);
    bool mayHaveForgotten(const Digest& digest) const;
    void prune(std::int64_t now);
    // Rewrites the file with the ids still kept, and the filter beside it.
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
    std::size_t capacity_ = 0;                     // exact ids kept at most
    Generation forgotten_[2];                      // [current, previous]; guarded by mutex_
    Key key_{};                                    // the filter's key; guarded by mutex_
    bool forgottenChanged_ = false;                // guarded by mutex_
    std::optional<std::int64_t> lastForgetDiagAt_;  // guarded by mutex_
};

}  // namespace mirelane
