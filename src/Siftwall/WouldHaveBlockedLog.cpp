#include "Siftwall/WouldHaveBlockedLog.h"

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

namespace {

using json = nlohmann::json;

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
    const json tree = json::parse(text.begin(), text.end(), nullptr, false);
    if (!tree.is_object()) return std::nullopt;
    const auto date = tree.find("date");
    const auto events = tree.find("events");
    if (date == tree.end() || !date->is_string() || events == tree.end() || !events->is_array()) return std::nullopt;
    File file;
    file.date = date->get<std::string>();
    file.events.reserve(events->size());
    for (const auto& e : *events) {
        if (!e.is_object()) return std::nullopt;
        const auto ts = e.find("ts");
        const auto host = e.find("host");
        const auto category = e.find("category");
        if (ts == e.end() || !ts->is_number_integer() || host == e.end() || !host->is_string() ||
            category == e.end() || !category->is_string())
            return std::nullopt;
        if (ts->is_number_unsigned() &&
            ts->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        file.events.push_back({ts->is_number_unsigned() ? static_cast<std::int64_t>(ts->get<std::uint64_t>())
                                                        : ts->get<std::int64_t>(),
                               host->get<std::string>(), category->get<std::string>()});
    }
    return file;
}

std::string WouldHaveBlockedLog::encode(const File& file) {
    json events = json::array();
    for (const auto& e : file.events) events.push_back({{"category", e.category}, {"host", e.host}, {"ts", e.ts}});
    const json out = {{"date", file.date}, {"events", std::move(events)}};
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace mirelane
