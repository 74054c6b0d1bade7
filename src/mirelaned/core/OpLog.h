#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

// The daemon's operation log: a bounded, ordered queue of structured entries
// (one compact JSON object each, keys sorted) that every daemon component
// appends to. The queue survives restarts through a pending snapshot file, each
// appended entry is mirrored as a readable line into mirelaned.log (past
// 2 MiB it keeps its newest lines, the ones cut away going to mirelaned.log.1),
// and the uploader drains it to the product's server. A line that repeats
// the one before it (its time aside) more than kMirrorRepeatsWritten times in
// a row is not mirrored again: the run ends with one line that counts the
// repeats left out (and one comes at least every kMirrorRepeatSummary of
// them), so a flood of the same line cannot push the history out.
//
// Entries that carry text a server or a user chose (logQuoting(), the
// append route's) are budgeted, each source apart (the daemon's lines quoting
// a server, root's other components, each other local user): of one kind
// (the same text up to their first value or number: "ack sent type=",
// "command id=") at most kMirrorLinesPerKind a minute, and of all its kinds
// together at most kQuotingLinesPerMinute lines and kQuotingBytesPerMinute
// bytes a minute, are queued and mirrored; the rest are counted, and once the
// minute is over (a timer sees to it, whether or not another entry comes) one
// "left_out" entry per kind says how many. So a flood of changing lines
// (fresh ids, junk frames) neither pushes the history out nor wears the disk,
// and no source's flood uses up another's budget. Lines that a caller who
// proved nothing can cause (logUnproven()) are held to one a minute per kind.
// What a local user causes is budgeted as that user's, whoever writes it
// (ChargeScope, logCausedBy()). The daemon's own entries (its enforcement:
// lockdown, policy, rules, protections, and the lines the filter and the
// guard post about no one's act) are never budgeted, and keep room of their
// own in the queue: budgeted entries together take at most
// kMaxBudgetedEntries and kMaxBudgetedBytes of it, and past the queue's
// bounds they go before any of the daemon's own.
//
// All state lives on the serial queue "local.mirelane.oplog"; every public
// operation hops onto it synchronously, so callers never touch the queue.
// Calls made from that queue itself run in place instead of deadlocking.
// Thread-safe: call from any thread.
// The operation log never writes to the shared file log (which forwards every
// line back here): its own problems go to the system log only.
class OpLog final {
public:
    static constexpr std::size_t kMaxEntries = 256;
    // The queue is bounded in bytes too (each entry with its line feed): the
    // oldest entries go, and are counted, past either bound. The newest entry
    // always stays.
    static constexpr std::size_t kMaxQueueBytes = 1 << 20;
    // The snapshot file is appended to, one line per entry, and rewritten
    // from the queue only once the lines of entries no longer pending (its
    // dead part) take kSnapshotDeadBytes and at least as much as the pending
    // ones (or after a drain), so an append costs one write, and a rewrite
    // comes after many megabytes of them, not every few hundred lines.
    static constexpr std::size_t kSnapshotDeadBytes = 4 * kMaxQueueBytes;
    // What entries from other local programs (the append route's callers
    // that are neither root nor the daemon's user) may take of the queue
    // together: beyond it their new entries are dropped and counted, so they
    // can never push the daemon's own entries out before upload.
    static constexpr std::size_t kMaxLocalEntries = kMaxEntries / 4;
    static constexpr std::size_t kMaxLocalBytes = kMaxQueueBytes / 4;
    // What budgeted entries (every source's, the local share among them) may
    // take of the queue together: beyond it their oldest (another user's: its
    // new ones) are dropped and counted, so the rest is the daemon's own.
    static constexpr std::size_t kMaxBudgetedEntries = kMaxEntries / 2;
    static constexpr std::size_t kMaxBudgetedBytes = kMaxQueueBytes / 2;
    static constexpr std::size_t kRecentLines = 50;
    static constexpr std::uint64_t kMirrorLimitBytes = 2'097'152;
    static constexpr std::int64_t kMirrorRepeatsWritten = 10;
    static constexpr std::int64_t kMirrorRepeatSummary = 1000;
    static constexpr std::int64_t kMirrorLinesPerKind = 100;
    static constexpr std::int64_t kQuotingLinesPerMinute = 2000;
    static constexpr std::size_t kQuotingBytesPerMinute = 1 << 20;
    // Kinds followed at once within a minute, for one source; lines of
    // further kinds share one count. Sources followed at once: further local
    // users share one budget.
    static constexpr std::size_t kMirrorKinds = 512;
    static constexpr std::size_t kBudgetSources = 64;
    // What lines a caller who proved nothing can cause take a minute: one of
    // each kind (of at most kUnprovenKinds followed), and of all such kinds
    // together at most these.
    static constexpr std::size_t kUnprovenKinds = 16;
    static constexpr std::int64_t kUnprovenLinesPerMinute = 32;
    static constexpr std::size_t kUnprovenBytesPerMinute = 32 * 1024;
    // How often, while counts wait for their minute to end, the log looks
    // at the clock to write them.
    static constexpr std::chrono::milliseconds kLeftOutCheck{5000};

    // The process's instance: system clock and shared dispatcher, created on
    // first use (its snapshot restored then).
    static OpLog& shared();

    // A separate instance (tests, benchmarks). It restores the snapshot under
    // the current filesystem root at construction.
    explicit OpLog(const Clock& clock = Clock::system(), std::chrono::milliseconds leftOutCheck = kLeftOutCheck);
    ~OpLog();
    OpLog(const OpLog&) = delete;
    OpLog& operator=(const OpLog&) = delete;

    // Appends one entry of `kind` with `fields` (a JSON object, or null for
    // none) at the top level; a field named "t" or "kind" replaces the
    // generated one. When `scrub` is set the fields pass through the log
    // scrubber first. Returns once the entry is queued, snapshotted and
    // mirrored. An entry that does not encode is dropped silently.
    void log(std::string_view kind, const nlohmann::json& fields, bool scrub = true);
    // The same for an entry that carries text a server or a user chose
    // (scrubbed): within the budget of its kind and of all such entries,
    // else counted.
    void logQuoting(std::string_view kind, const nlohmann::json& fields);
    // The same for an entry root's other components sent (scrubbed): within
    // their budget, apart from the daemon's own quoting lines and from every
    // other user's.
    void logFromRoot(std::string_view kind, const nlohmann::json& fields);
    // The same for an entry another local program sent: scrubbed, kept
    // within the local share and the budget of its user (`uid`; those the
    // kernel did not name share one), its "t" and "kind" the log's own
    // whatever the fields say, and marked "via":"local" (which the snapshot
    // keeps, so a restart restores the share as it was).
    void logLocal(std::string_view kind, const nlohmann::json& fields, std::optional<uid_t> uid = std::nullopt);
    // A line of the daemon's that a caller who proved nothing can cause (a
    // route open to every local user): at most one of its kind a minute
    // (the rest counted), in the budgeted part of the queue.
    void logUnproven(std::string_view kind, const nlohmann::json& fields);
    // Lines the daemon writes because a local user asked or acted (a route's
    // lines while it answers that user, the filter's line about a flow of
    // theirs) are charged to that user: budgeted like the lines the user
    // appends, in the budgeted part of the queue, so no flood of theirs can
    // push out an entry of the daemon's own.
    //
    // While a ChargeScope lives on a thread, every log() and diagLog() made
    // on that thread is charged to its user (nothing: a caller the kernel did
    // not name, who shares one budget with every other such caller). Scopes
    // nest; the innermost holds.
    class ChargeScope {
    public:
        explicit ChargeScope(std::optional<uid_t> uid);
        ~ChargeScope();
        ChargeScope(const ChargeScope&) = delete;
        ChargeScope& operator=(const ChargeScope&) = delete;

    private:
        bool previousActive_;
        std::optional<uid_t> previousUid_;
    };
    // A line of the filter's or the guard's about what user `uid` did (a flow
    // it refused, a launch): charged to that user, whoever posts it.
    void logCausedBy(std::string_view kind, const nlohmann::json& fields, uid_t uid);
    // An enforcement line the parents must see (a lockdown, a lock, a rule
    // change, a program stopped): the daemon's own wherever it is written,
    // never charged to the user whose request or act led to it.
    void logEnforcement(std::string_view kind, const nlohmann::json& fields);

    static constexpr std::string_view kLocalMarker = "via";
    static constexpr std::string_view kLocalOrigin = "local";
    // Whether an entry's line carries the local marker.
    static bool isLocalEntry(std::string_view line);

    // The serialized entry (compact, keys sorted at every level), or nothing
    // when fields is not an object or holds a value JSON cannot carry (a
    // non-finite number). "t" is the time of this log's clock.
    std::optional<std::string> encodeEntry(std::string_view kind, const nlohmann::json& fields, bool scrub) const;
    static std::optional<std::string> encodeEntry(std::string_view kind, const nlohmann::json& fields, bool scrub,
                                                  Date now);

    // Appends an already encoded entry; `local` when another local program
    // sent it (it then counts against the local share and is budgeted);
    // `quoting` when it carries text a server or a user chose (budgeted).
    void append(std::string line, bool local = false, bool quoting = false);
    // Who a budgeted entry is from: its budget, and where in the queue it goes.
    enum class Origin : std::uint8_t { own, shared, local };
    struct Source {
        std::string name;
        Origin origin = Origin::own;
        bool unproven = false;
    };
    // Takes every pending entry, oldest first, and empties the queue. Until
    // acknowledgeDrained() or requeueAtFront(), the entries taken stay in the
    // snapshot file (ahead of any logged meanwhile) and in the local share, so
    // a daemon stopped mid-upload loses none and a flood during an upload
    // finds the share as full as before.
    std::vector<std::string> drainAll();
    // The entries the last drainAll() took reached the server: they leave the
    // snapshot file and the local share.
    void acknowledgeDrained();
    // Puts lines back in front of the queue (after a failed upload); when that
    // overflows the cap the newest entries are dropped and counted. Lines
    // that are exactly the last drainAll() keep their origins (local or not).
    void requeueAtFront(std::vector<std::string> lines);
    // The pending entries that came from other local programs.
    std::size_t localEntries();
    // The number of entries lost to the cap since the last call; resets it.
    std::int64_t takeDroppedCount();
    // Rewrites the snapshot file from the queue.
    void writePendingSnapshot();
    // The bytes the pending entries take (each with its line feed).
    std::size_t pendingBytes();
    // The readable lines of at most the last 50 entries, oldest first, without
    // their line feeds; entries that are not JSON objects are skipped.
    std::vector<std::string> recentLines();
    // The number of pending entries.
    std::size_t size();

    // The mirror line of an entry ("<t> [<kind>] k=v ...\n"), or nothing when
    // the line is not a JSON object. `now` stands in for a missing "t".
    static std::optional<std::string> humanReadableLine(std::string_view line, Date now);

    // The files, under the filesystem root (taken at each use).
    static std::filesystem::path snapshotPath();
    static std::filesystem::path mirrorPath();

    // ISO 8601 in UTC with whole seconds and "Z" (2026-06-10T05:28:00Z).
    static std::string iso8601(Date d);

private:
    static std::optional<std::string> encode(std::string_view kind, const nlohmann::json& fields, bool scrub, Date now,
                                             bool local);
    void restoreSnapshot();
    void appendFrom(std::string line, const Source& source);
    void appendOnQueue(std::string line, const Source& source);
    // Queues, snapshots and mirrors an entry (on the queue).
    // `count`: a count of lines left out, which takes an older entry's
    // place in its part of the queue when that is full.
    void enqueueOnQueue(std::string line, Origin origin, const std::optional<std::string>& readable,
                        bool count = false);
    // Drops the oldest entry of `origin`'s part of the queue (or, for a
    // shared one, another user's); false when there is none.
    bool dropOldestBudgetedOnQueue(Origin origin);
    // Whether a budgeted entry with this mirror line fits its source's
    // budget this minute; counts it when not (on the queue).
    bool withinBudgetOnQueue(const std::string& readable, const Source& source, std::int64_t minute);
    // Appends a "left_out" entry for each kind whose minute has ended with
    // entries counted (on the queue).
    void appendLeftOutOnQueue(Date now);
    void armLeftOutTimerOnQueue();
    // Drops entries past the bounds, budgeted ones first; true when one came
    // from inside the queue rather than its front.
    bool dropOldestOverBounds();
    void countOrigin(Origin origin, std::size_t bytes);
    void forgetOrigin(Origin origin, std::size_t bytes);
    // Whether an entry of this origin and size stays out: over the local
    // share, or over what budgeted entries may take together.
    bool overShareOnQueue(Origin origin, std::size_t bytes) const;
    // The snapshot's line of an entry: a budgeted entry's begins with a
    // blank (still a JSON line), so a restart keeps its origin.
    static std::string snapshotRecord(std::string_view line, Origin origin);
    void forgetInFlightOnQueue();
    // Appends an entry's snapshot record.
    void appendSnapshotOnQueue(const std::string& record);
    void writeSnapshotOnQueue();
    void appendToLocalLog(std::optional<std::string> readable);
    // Sets recent_ from entries_ (on the queue).
    void refreshRecentOnQueue();

    const Clock& clock_;
    const std::chrono::milliseconds leftOutCheck_;
    // The queue runs on a thread of its own: callers on the shared pool wait
    // for it synchronously, and were it a strand of that pool, enough of them
    // at once could hold every pool thread and leave none to run it.
    Dispatcher dispatcher_{1};
    SerialQueue queue_;
    SystemLogger log_;
    // Guarded by queue_.
    std::deque<std::string> entries_;
    std::size_t entriesBytes_ = 0;
    // Beside entries_: where each came from, and what the local and the
    // budgeted ones take (restored entries by their markers).
    std::deque<Origin> entryOrigin_;
    std::size_t localEntries_ = 0;
    std::size_t localBytes_ = 0;
    std::size_t budgetedEntries_ = 0;
    std::size_t budgetedBytes_ = 0;
    // The entries the last drainAll() took (oldest first) and their origins,
    // until acknowledged or put back.
    std::deque<std::string> inFlight_;
    std::size_t inFlightBytes_ = 0;
    std::vector<Origin> drainedOrigin_;
    std::int64_t droppedSinceLastEmit_ = 0;
    // The last kRecentLines entries, changed on the queue with entries_ and
    // read under the mutex, so that the status reply reads them without a
    // wait for the queue.
    std::mutex recentMutex_;
    std::deque<std::string> recent_;
    // What the snapshot file holds: the queue, after lines of entries the
    // bounds dropped since its last rewrite. Unknown (false) after a failed
    // write or a drain: the next append rewrites it whole.
    bool snapshotCurrent_ = false;
    std::size_t snapshotLines_ = 0;
    std::size_t snapshotBytes_ = 0;
    bool mirrorLinkLogged_ = false;
    // The mirror's last line without its time, how often it has come again
    // in a row, how many of those repeats are not written yet, and its latest
    // repeat (on the queue).
    std::string mirrorLast_;
    std::int64_t mirrorRun_ = 0;
    std::int64_t mirrorRepeats_ = 0;
    std::string mirrorLastRepeat_;
    // Per source and kind of line (mirrorKind()), the minute it was last
    // written in, the lines written then and those left out, and where its
    // count goes; summed up when the minute ends.
    struct MirrorKind {
        std::int64_t minute = 0;
        std::int64_t written = 0;
        std::int64_t leftOut = 0;
        Origin origin = Origin::shared;
    };
    std::unordered_map<std::string, MirrorKind> mirrorKinds_;
    std::int64_t mirrorMinute_ = 0;
    // What each source's budgeted entries took of the current minute.
    struct SourceUse {
        std::int64_t lines = 0;
        std::size_t bytes = 0;
        std::size_t kinds = 0;
    };
    std::unordered_map<std::string, SourceUse> sourceUse_;
    std::int64_t leftOutPending_ = 0;
    std::shared_ptr<Timer> leftOutTimer_;  // while counts wait
    // Appends whole lines to mirelaned.log, rotating it first when full.
    void writeMirror(const std::string& lines);

public:
    // The kind of a mirror line (without its time): its entry kind and its
    // text up to the first value or number, at most 64 bytes of it.
    static std::string mirrorKind(std::string_view text);
};

// One "diag_log" entry with the single field "msg", scrubbed.
void diagLog(std::string_view msg);
void diagLog(OpLog& oplog, std::string_view msg);
// One "diag_log" entry of the daemon's enforcement (OpLog::logEnforcement).
void diagLogEnforcement(OpLog& oplog, std::string_view msg);
// One "diag_log" entry whose text quotes what a server or a user chose
// (a frame's type, an id, a server's error): budgeted.
void diagLogQuoting(OpLog& oplog, std::string_view msg);
// One "diag_log" entry that a caller who proved nothing can cause: at most
// one of its kind a minute.
void diagLogUnproven(OpLog& oplog, std::string_view msg);

}  // namespace mirelane
