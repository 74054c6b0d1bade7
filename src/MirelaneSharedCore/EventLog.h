#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/SysError.h"

namespace mirelane {

// One enforcement event of the shared event log: a blocked flow or launch, an
// override, tampering, a repair. `cat` and `kind` belong to the writers; here
// they are opaque texts.
struct MirelaneEvent {
    std::int64_t t = 0;  // Unix time in whole seconds
    std::string cat;
    std::string kind;
    std::optional<std::string> target;
    std::optional<std::string> app;
    std::optional<std::string> detail;
    std::optional<std::vector<std::string>> categories;
    // How the event came in when not from the system's own components:
    // "local" for one appended through the local API by another user. Such an
    // event is kept in the log but never reported to the parents.
    std::optional<std::string> via;

    // The instant t seconds after 1970-01-01 00:00:00 UTC.
    Date timestamp() const;

    bool operator==(const MirelaneEvent&) const = default;
    std::size_t hashValue() const;

    // One JSON object with a member per field; absent optionals are left out.
    nlohmann::json toJSON() const;
    // Requires t (a whole number), cat and kind (texts); an optional member
    // may be missing or null (absent); other members are ignored. Nothing
    // when the value does not decode.
    static std::optional<MirelaneEvent> fromJSON(const nlohmann::json& value);
    // Parses one line of the event log and decodes it.
    static std::optional<MirelaneEvent> decodeLine(std::string_view line);
};

// The shared, append-only event log: one compact JSON object per line.
// Appends are single O_APPEND writes under the shared side lock; rotation and
// filter() rewrite under the exclusive side lock, so several processes may
// append while one of them rewrites without losing or tearing a line.
struct MirelaneEventLog {
    struct ReadResult {
        std::vector<MirelaneEvent> events;
        std::uint64_t newOffset = 0;
    };

    // The rotation limit of append(): beyond it the file is trimmed to about
    // half the limit, beside the appends that follow (trimIfNeeded).
    static constexpr std::uint64_t kRotationLimit = 2'097'152;
    // The longest line the alert monitor's mark names.
    static constexpr std::uint64_t kMaxAlertMarkBytes = 64 * 1024;

    // Application Support/Mirelane/events.jsonl
    static std::filesystem::path path();

    // The event's compact JSON encoding followed by one line feed.
    static std::optional<std::string> encodeLine(const MirelaneEvent& event);

    // Appends the event's line, creating the file (mode 0600, owner root when
    // running as root) when missing. The folder is not created. Failures are
    // silent: the event is dropped.
    static void append(const MirelaneEvent& event);

    // The trim that append() asks for beyond kRotationLimit, under the
    // exclusive side lock (waited for at most files::kTrimLockWait: not had by
    // then, nothing is done, and append() asks again once the file has grown
    // by another 64 KiB): when the file is larger than maxBytes it is
    // rewritten with at most maxBytes / 2 of its whole lines, in their order
    // and bytes. The line the alert mark names and every later event of the
    // system's own writers (no "via") are kept first, so that the monitor
    // finds its place and loses nothing it has not read; then today's blocks
    // of those writers (as of `now`, which the reports count), each target's
    // in turn so that no site's flood pushes out another's; then the
    // newest lines of any kind. True when the file was rewritten.
    //
    // append() does not run it on the appending thread, which goes on
    // writing meanwhile: a thread of the process's own chooses the lines and
    // writes them to disk without the lock, then takes the lock only to add
    // the lines appended since (kept whole, room being left for as many as
    // came in during the last trim of the log) and to put the file in place.
    static bool trimIfNeeded(std::uint64_t maxBytes, Date now);
    // Waits (at most `bound`) until no trim that append() asked for is
    // pending or under way in this process. True when none is.
    static bool waitForTrims(std::chrono::milliseconds bound = std::chrono::seconds(10));

    // The alert monitor's mark: the last line it consumed, kept beside the
    // log as "events.jsonl.alerted" (mode 0600, root's) for the trim above,
    // which runs in whichever program appends. Written while the read that
    // consumed the line still holds the read lock; an empty line removes it.
    static std::filesystem::path alertMarkPath();
    static void writeAlertMark(std::string_view line);
    // Runs fn holding the side lock shared: no trim or rewrite runs meanwhile.
    static SysResult<void> withReadLock(const std::function<void()>& fn);

    // Rewrites the file keeping the lines for which keep returns true and
    // every line that does not decode (byte for byte). Leaves the file
    // untouched when nothing is dropped. keep runs while the rewrite lock is
    // held, so it must not append to the event log itself.
    static void filter(const std::function<bool(const MirelaneEvent&)>& keep);

    // The events of the complete lines that begin at or after offset, in file
    // order, and the offset to pass next time: just past the last line feed
    // read, so a line still being written is read whole next time. When the
    // file has become shorter than offset (it was rotated or rewritten),
    // reading starts again from the beginning. A missing file gives no events
    // and the offset given.
    static ReadResult readSince(std::uint64_t offset);
};

}  // namespace mirelane

template <>
struct std::hash<mirelane::MirelaneEvent> {
    std::size_t operator()(const mirelane::MirelaneEvent& e) const noexcept { return e.hashValue(); }
};
