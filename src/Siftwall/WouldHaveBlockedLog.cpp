#include "Siftwall/WouldHaveBlockedLog.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"

MIRELANE_RECORD_CODING(mirelane::WouldHaveBlockedLog::Event, field("ts", &WouldHaveBlockedLog::Event::ts),
                       field("host", &WouldHaveBlockedLog::Event::host),
                       field("category", &WouldHaveBlockedLog::Event::category));
MIRELANE_RECORD_CODING(mirelane::WouldHaveBlockedLog::File, field("date", &WouldHaveBlockedLog::File::date),
                       field("events", &WouldHaveBlockedLog::File::events));

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxFileBytes = 16ull << 20;
constexpr mode_t kFileMode = 0644;

SerialQueue& queue() {
    static SerialQueue* q = new SerialQueue("local.mirelane.would-have-blocked");
    return *q;
}

const SystemLogger& logger() {
    static const SystemLogger* l = new SystemLogger("local.mirelane.mac.Siftwall", "would-have-blocked");
    return *l;
}

void save(const std::string& date, std::vector<WouldHaveBlockedLog::Event> events) {
    const std::string body = WouldHaveBlockedLog::encode({date, std::move(events)});
    const auto path = WouldHaveBlockedLog::path();
    if (auto written = files::writeFileAtomically(path, body, kFileMode); !written) {
        logger().error("save failed: " + written.error().message());
        return;
    }
    (void)files::setModeAndOwner(path, kFileMode, 0, 0);
}

}  // namespace

std::filesystem::path WouldHaveBlockedLog::path() { return Paths::appSupport() / "would_have_blocked.json"; }

void WouldHaveBlockedLog::record(const std::string& host, const std::string& category) {
    record(host, category, Clock::system().now());
}

void WouldHaveBlockedLog::record(const std::string& host, const std::string& category, Date now) {
    const std::int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string day = LocalCalendar::dayString(now);
    queue().async([day = std::move(day), ts, host, category] {
        std::vector<Event> events;
        if (auto text = files::readFile(path(), kMaxFileBytes)) {
            if (auto stored = decode(*text); stored && stored->date == day) events = std::move(stored->events);
        }
        if (events.size() >= kEventsKept)
            events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events.size() - (kEventsKept - 1)));
        events.push_back({ts, host, category});
        save(day, std::move(events));
    });
}

void WouldHaveBlockedLog::flush() { queue().sync([] {}); }

std::optional<WouldHaveBlockedLog::File> WouldHaveBlockedLog::decode(std::string_view text) {
    auto file = plainJSONDecoder().decode<File>(text);
    if (!file) {
        logger().error("would_have_blocked.json not read: " + file.error().text());
        return std::nullopt;
    }
    return std::move(*file);
}

std::string WouldHaveBlockedLog::encode(const File& file) {
    // Nothing in a File can fail to encode (texts and whole numbers only).
    return plainJSONEncoder().encode(file).value_or("");
}

}  // namespace mirelane
