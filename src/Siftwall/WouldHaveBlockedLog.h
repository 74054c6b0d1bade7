#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// The day's record of the blocks the open-tabs gate waived: hosts a blocked
// category would have blocked, with the category text. The newest 2000
// events of the current local day, in would_have_blocked.json. Recording
// only takes the time and hands the event to the log's serial queue, which
// reads, trims, appends and rewrites the file.
struct WouldHaveBlockedLog {
    static constexpr std::size_t kEventsKept = 2000;

    struct Event {
        std::int64_t ts = 0;
        std::string host;
        std::string category;
        bool operator==(const Event&) const = default;
    };
    struct File {
        std::string date;  // "yyyy-MM-dd", local
        std::vector<Event> events;
    };

    // Application Support/Mirelane/would_have_blocked.json
    static std::filesystem::path path();

    // Returns at once; the file is rewritten on the log's queue.
    static void record(const std::string& host, const std::string& category);
    static void record(const std::string& host, const std::string& category, Date now);
    // Waits until every record queued before the call is written.
    static void flush();

    // The file's content; none when it is not a File.
    static std::optional<File> decode(std::string_view text);
    // Compact JSON with sorted keys.
    static std::string encode(const File& file);
};

MIRELANE_DECLARE_CODABLE(WouldHaveBlockedLog::Event);
MIRELANE_DECLARE_CODABLE(WouldHaveBlockedLog::File);

}  // namespace mirelane
