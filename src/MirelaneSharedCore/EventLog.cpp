#include "MirelaneSharedCore/EventLog.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneSharedCore/FileLog.h"

namespace mirelane {

namespace {

constexpr mode_t kFileMode = 0600;
// A reader takes at most this much per call; the rest comes next time.
constexpr std::uint64_t kMaxReadBytes = 64ull << 20;

void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

template <class T>
void hashOptional(std::size_t& seed, const std::optional<T>& value, auto hashOne) {
    hashCombine(seed, value.has_value() ? 1 : 0);
    if (value) hashCombine(seed, hashOne(*value));
}

std::optional<std::int64_t> wholeNumber(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 2^63 is the first double beyond the signed 64-bit range.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// An optional text member: missing or null is absent (ok), a text is a value,
// anything else fails the record.
bool optionalText(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

void setFileAttributes(const std::filesystem::path& p) {
    (void)files::setModeAndOwner(p, kFileMode, uid_t{0}, gid_t{0});
}

std::vector<std::string_view> splitLines(std::string_view content) {
    std::vector<std::string_view> pieces;
    while (!content.empty()) {
        const auto lf = content.find('\n');
        const std::string_view piece = content.substr(0, lf);
        if (!piece.empty()) pieces.push_back(piece);
        if (lf == std::string_view::npos) break;
        content.remove_prefix(lf + 1);
    }
    return pieces;
}

}  // namespace

Date MirelaneEvent::timestamp() const { return fromUnixSeconds(static_cast<double>(t)); }

std::size_t MirelaneEvent::hashValue() const {
    std::hash<std::string> hs;
    std::size_t seed = 0;
    hashCombine(seed, std::hash<std::int64_t>{}(t));
    hashCombine(seed, hs(cat));
    hashCombine(seed, hs(kind));
    hashOptional(seed, target, hs);
    hashOptional(seed, app, hs);
    hashOptional(seed, detail, hs);
    hashOptional(seed, categories, [&](const std::vector<std::string>& list) {
        std::size_t h = list.size();
        for (const auto& c : list) hashCombine(h, hs(c));
        return h;
    });
    hashOptional(seed, via, hs);
    return seed;
}

nlohmann::json MirelaneEvent::toJSON() const {
    nlohmann::json j = nlohmann::json::object();
    j["t"] = t;
    j["cat"] = cat;
    j["kind"] = kind;
    if (target) j["target"] = *target;
    if (app) j["app"] = *app;
    if (detail) j["detail"] = *detail;
    if (categories) j["categories"] = *categories;
    if (via) j["via"] = *via;
    return j;
}

std::optional<MirelaneEvent> MirelaneEvent::fromJSON(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    MirelaneEvent e;
    const auto t = value.find("t");
    if (t == value.end()) return std::nullopt;
    const auto whole = wholeNumber(*t);
    if (!whole) return std::nullopt;
    e.t = *whole;
    const auto cat = value.find("cat");
    const auto kind = value.find("kind");
    if (cat == value.end() || !cat->is_string() || kind == value.end() || !kind->is_string()) return std::nullopt;
    e.cat = cat->get<std::string>();
    e.kind = kind->get<std::string>();
    if (!optionalText(value, "target", e.target) || !optionalText(value, "app", e.app) ||
        !optionalText(value, "detail", e.detail) || !optionalText(value, "via", e.via)) {
        return std::nullopt;
    }
    if (const auto cs = value.find("categories"); cs != value.end() && !cs->is_null()) {
        if (!cs->is_array()) return std::nullopt;
        std::vector<std::string> list;
        list.reserve(cs->size());
        for (const auto& c : *cs) {
            if (!c.is_string()) return std::nullopt;
            list.push_back(c.get<std::string>());
        }
        e.categories = std::move(list);
    }
    return e;
}

std::optional<MirelaneEvent> MirelaneEvent::decodeLine(std::string_view line) {
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return fromJSON(parsed);
}

std::filesystem::path MirelaneEventLog::path() { return Paths::eventsFile(); }

std::optional<std::string> MirelaneEventLog::encodeLine(const MirelaneEvent& event) {
    try {
        // Texts that are not valid UTF-8 are written with replacement characters.
        std::string line = event.toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        line.push_back('\n');
        return line;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void MirelaneEventLog::append(const MirelaneEvent& event) {
    const auto line = encodeLine(event);
    if (!line) return;
    const auto p = path();
    // Rotation runs first, so the file may exceed the limit by the line just written.
    (void)rotateLogIfNeeded(p, kRotationLimit);
    if (!files::appendRecord(p, *line, kFileMode)) return;
    // After every write, so a file that was loosened meanwhile is private again.
    setFileAttributes(p);
}

void MirelaneEventLog::filter(const std::function<bool(const MirelaneEvent&)>& keep) {
    const auto p = path();
    (void)files::withExclusiveLock(p, [&] {
        const auto content = files::readFile(p);
        if (!content) return;
        std::string kept;
        kept.reserve(content->size());
        std::size_t dropped = 0;
        for (const std::string_view piece : splitLines(*content)) {
            const auto event = MirelaneEvent::decodeLine(piece);
            if (event && !keep(*event)) {
                ++dropped;
                continue;
            }
            // Kept lines keep their exact bytes: members the record does not know survive.
            kept.append(piece);
            kept.push_back('\n');
        }
        if (dropped == 0) return;
        if (!files::writeFileAtomically(p, kept, kFileMode)) return;
        setFileAttributes(p);
    });
}

MirelaneEventLog::ReadResult MirelaneEventLog::readSince(std::uint64_t offset) {
    ReadResult result{{}, offset};
    const auto p = path();
    files::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return result;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return result;
    const auto length = static_cast<std::uint64_t>(st.st_size);
    // A file shorter than the offset was rotated or rewritten: start again.
    const std::uint64_t start = offset <= length ? offset : 0;
    result.newOffset = start;
    const std::uint64_t want = std::min(length - start, kMaxReadBytes);
    std::string buffer(static_cast<std::size_t>(want), '\0');
    std::size_t got = 0;
    while (got < buffer.size()) {
        ssize_t n = ::pread(fd.get(), buffer.data() + got, buffer.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    buffer.resize(got);
    // Only complete lines are consumed: a last piece without its line feed may
    // still be being written, and is read whole next time. (A read that hit
    // the size cap without any line feed is consumed, so a reader cannot stall.)
    auto lastLineFeed = buffer.rfind('\n');
    std::size_t consumed = 0;
    if (lastLineFeed != std::string::npos) {
        consumed = lastLineFeed + 1;
    } else if (got == kMaxReadBytes) {
        consumed = got;
    }
    result.newOffset = start + consumed;
    for (const std::string_view piece : splitLines(std::string_view(buffer).substr(0, consumed))) {
        if (auto event = MirelaneEvent::decodeLine(piece)) result.events.push_back(std::move(*event));
    }
    return result;
}

}  // namespace mirelane
