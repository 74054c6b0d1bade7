#include "MirelaneSharedCore/EventLog.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"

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

// Whether a text goes into the JSON line as it is: printable ASCII without a
// quote or a backslash, which the encoder would write unchanged too.
bool isPlain(std::string_view text) {
    for (const unsigned char c : text) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

bool isPlainOptional(const std::optional<std::string>& text) { return !text || isPlain(std::string_view(*text)); }

void appendMember(std::string& out, std::string_view name, std::string_view text) {
    out += '"';
    out += name;
    out += "\":\"";
    out += text;
    out += '"';
}

// The line as the JSON encoder writes it (members sorted by name, compact),
// written directly for the common event whose texts need no escaping.
std::optional<std::string> encodePlainLine(const MirelaneEvent& e) {
    if (!isPlain(e.cat) || !isPlain(e.kind) || !isPlainOptional(e.target) || !isPlainOptional(e.app) ||
        !isPlainOptional(e.detail) || !isPlainOptional(e.via)) {
        return std::nullopt;
    }
    if (e.categories) {
        for (const auto& c : *e.categories) {
            if (!isPlain(c)) return std::nullopt;
        }
    }
    std::string out;
    out.reserve(64 + e.cat.size() + e.kind.size() + (e.target ? e.target->size() : 0) + (e.app ? e.app->size() : 0) +
                (e.detail ? e.detail->size() : 0) + (e.via ? e.via->size() : 0));
    out += '{';
    // Sorted: app, cat, categories, detail, kind, t, target, via.
    if (e.app) {
        appendMember(out, "app", *e.app);
        out += ',';
    }
    appendMember(out, "cat", e.cat);
    if (e.categories) {
        out += ",\"categories\":[";
        for (std::size_t i = 0; i < e.categories->size(); ++i) {
            if (i > 0) out += ',';
            out += '"';
            out += (*e.categories)[i];
            out += '"';
        }
        out += ']';
    }
    if (e.detail) {
        out += ',';
        appendMember(out, "detail", *e.detail);
    }
    out += ',';
    appendMember(out, "kind", e.kind);
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, e.t).ptr;
    out += ",\"t\":";
    out.append(digits, end);
    if (e.target) {
        out += ',';
        appendMember(out, "target", *e.target);
    }
    if (e.via) {
        out += ',';
        appendMember(out, "via", *e.via);
    }
    out += "}\n";
    return out;
}

// Reads back exactly what encodePlainLine writes (members in sorted order,
// compact, texts of printable ASCII without quote or backslash, t a decimal
// integer), as fast as the line can be scanned. Anything else, valid JSON or
// not, gives nothing, and the caller decodes the line with the JSON parser.
// What this accepts, the parser reads the same.
class PlainLineReader {
public:
    explicit PlainLineReader(std::string_view line) : s_(line) {}

    std::optional<MirelaneEvent> read() {
        MirelaneEvent e;
        if (!take('{')) return std::nullopt;
        if (member("app")) {
            if (!text(e.app.emplace()) || !take(',')) return std::nullopt;
        }
        if (!member("cat") || !text(e.cat)) return std::nullopt;
        if (takeWord(",\"categories\":")) {
            if (!list(e.categories.emplace())) return std::nullopt;
        }
        if (takeWord(",\"detail\":")) {
            if (!text(e.detail.emplace())) return std::nullopt;
        }
        if (!takeWord(",\"kind\":") || !text(e.kind)) return std::nullopt;
        if (!takeWord(",\"t\":") || !integer(e.t)) return std::nullopt;
        if (takeWord(",\"target\":")) {
            if (!text(e.target.emplace())) return std::nullopt;
        }
        if (takeWord(",\"via\":")) {
            if (!text(e.via.emplace())) return std::nullopt;
        }
        if (!take('}') || i_ != s_.size()) return std::nullopt;
        return e;
    }

private:
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool takeWord(std::string_view w) {
        if (s_.substr(i_).starts_with(w)) {
            i_ += w.size();
            return true;
        }
        return false;
    }
    // "name": at the position.
    bool member(std::string_view name) {
        const std::size_t at = i_;
        if (take('"') && takeWord(name) && take('"') && take(':')) return true;
        i_ = at;
        return false;
    }
    bool text(std::string& out) {
        if (!take('"')) return false;
        const std::size_t start = i_;
        while (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                out.assign(s_.substr(start, i_ - start));
                ++i_;
                return true;
            }
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
            ++i_;
        }
        return false;
    }
    bool list(std::vector<std::string>& out) {
        if (!take('[')) return false;
        if (take(']')) return true;
        do {
            if (!text(out.emplace_back())) return false;
        } while (take(','));
        return take(']');
    }
    bool integer(std::int64_t& out) {
        const std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        const std::size_t digits = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        // JSON allows no leading zero; the encoder writes none.
        if (i_ == digits || (s_[digits] == '0' && i_ - digits > 1)) return false;
        const auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, out);
        return ec == std::errc() && end == s_.data() + i_;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Up to `count` bytes of the file from `from` (fewer when it ends first or a
// read fails).
std::string readAt(int fd, std::uint64_t from, std::uint64_t count) {
    std::string out(static_cast<std::size_t>(count), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// The alert monitor's mark beside the log: "<log>.alerted".
std::filesystem::path alertMarkOf(const std::filesystem::path& log) {
    std::filesystem::path mark = log;
    mark += ".alerted";
    return mark;
}

// The line the mark names, without its line feeds; none without a mark.
std::optional<std::string> readAlertMark(const std::filesystem::path& log) {
    files::UniqueFd fd(::open(alertMarkOf(log).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > MirelaneEventLog::kMaxAlertMarkBytes)
        return std::nullopt;
    std::string line = readAt(fd.get(), 0, static_cast<std::uint64_t>(st.st_size));
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty() || line.find('\n') != std::string::npos) return std::nullopt;
    return line;
}

// The trim of append(): beyond maxBytes the log is rewritten with at most
// maxBytes / 2 of its whole lines. What stays, in this order of claim: the
// line the alert monitor consumed last (so it finds its place again) and
// every line after it that the system's own writers wrote (events without
// "via", which the monitor has not read yet), then today's blocks of those
// writers (the reports count them), then the newest lines of any kind. Kept
// lines keep their order and their bytes; another user's flood of events
// can therefore push out only older lines of its own kind.
bool trimEventLog(const std::filesystem::path& path, std::uint64_t maxBytes, Date now) {
    // The common case, a file under the limit, costs one stat and no lock.
    const auto size = files::fileSize(path);
    if (!size || *size <= maxBytes) return false;
    bool trimmed = false;
    (void)files::withExclusiveLock(path, [&] {
        files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) return;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return;
        const auto length = static_cast<std::uint64_t>(st.st_size);
        // Another process may have trimmed it while this one waited for the lock.
        if (length <= maxBytes) return;
        // A log far over the limit is read from its end only, from a line start.
        const std::uint64_t window = std::min(length, 8 * maxBytes);
        std::string content = readAt(fd.get(), length - window, window);
        if (content.size() != window) return;
        std::string_view text = content;
        if (window < length) {
            const auto lineFeed = text.find('\n');
            text = lineFeed == std::string_view::npos ? std::string_view{} : text.substr(lineFeed + 1);
        }
        const std::vector<std::string_view> lines = splitLines(text);

        const auto mark = readAlertMark(path);
        std::optional<std::size_t> markAt;
        if (mark) {
            for (std::size_t i = lines.size(); i-- > 0;) {
                if (lines[i] == *mark) {
                    markAt = i;
                    break;
                }
            }
        }
        const std::int64_t todayStart = toUnixSecondsFloor(LocalCalendar::startOfDay(now));
        const std::uint64_t budget = maxBytes / 2;
        std::vector<bool> keep(lines.size(), false);
        std::uint64_t used = 0;
        const auto claim = [&](std::size_t i) {
            if (keep[i]) return true;
            const std::uint64_t bytes = lines[i].size() + 1;
            if (used + bytes > budget) return false;
            keep[i] = true;
            used += bytes;
            return true;
        };
        std::vector<std::optional<MirelaneEvent>> events(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) events[i] = MirelaneEvent::decodeLine(lines[i]);
        const auto ownWriters = [&](std::size_t i) { return events[i] && !events[i]->via; };
        if (markAt) {
            (void)claim(*markAt);
            for (std::size_t i = lines.size(); i-- > *markAt + 1;)
                if (ownWriters(i)) (void)claim(i);
        }
        for (std::size_t i = lines.size(); i-- > 0;)
            if (ownWriters(i) && events[i]->kind == "block" && events[i]->t >= todayStart) (void)claim(i);
        for (std::size_t i = lines.size(); i-- > 0;)
            if (!claim(i)) break;

        std::string kept;
        kept.reserve(static_cast<std::size_t>(used));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!keep[i]) continue;
            kept.append(lines[i]);
            kept.push_back('\n');
        }
        const mode_t mode = st.st_mode & 07777;
        if (!files::writeFileAtomically(path, kept, mode)) return;
        // Keep the owner too (only possible, and only needed, as root).
        (void)files::setModeAndOwner(path, mode, st.st_uid, st.st_gid);
        trimmed = true;
    });
    return trimmed;
}

// The event log's descriptors, kept open across the appends of one thread:
// an append is then one shared lock, two fstat(2) calls, one write and one
// unlock, where opening the two files and setting the log's attributes by
// path each time cost several times that. The log is opened again when it was
// rotated, rewritten or removed (its descriptor's file has no name left), the
// side lock when it was replaced, both when the log's path changes.
class CachedAppender {
public:
    bool append(const std::filesystem::path& p, std::string_view line, std::uint64_t rotationLimit);
    void forget() {
        log_.reset();
        lock_.reset();
        path_.clear();
    }

private:
    bool openLock();
    bool openLog();
    bool write(std::string_view line);
    void unlock() {
        while (::flock(lock_.get(), LOCK_UN) != 0 && errno == EINTR) {
        }
    }

    std::filesystem::path path_;
    files::UniqueFd lock_;
    files::UniqueFd log_;
    bool root_ = false;
};

bool CachedAppender::openLock() {
    const auto lockPath = files::sideLockPath(path_);
    lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    // A lock file we may not write (owned by root): a read-only descriptor locks as well.
    if (!lock_) lock_.reset(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return static_cast<bool>(lock_);
}

bool CachedAppender::openLog() {
    log_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!log_ && errno == ENOENT) {
        log_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
        if (!log_ && errno == EEXIST) log_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    }
    root_ = ::geteuid() == 0;
    return static_cast<bool>(log_);
}

bool CachedAppender::write(std::string_view line) {
    // One write: O_APPEND makes it land whole at the end, whatever other writers do.
    for (;;) {
        const ssize_t n = ::write(log_.get(), line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(line.size());
    }
}

bool CachedAppender::append(const std::filesystem::path& p, std::string_view line, std::uint64_t rotationLimit) {
    if (path_.native() != p.native()) {
        forget();
        path_ = p;
    }
    bool rotationTried = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!lock_ && !openLock()) return false;
        // Held shared while the log is checked and written: a rewrite holds it
        // exclusively, so it cannot rename a new file into place in between.
        int locked;
        while ((locked = ::flock(lock_.get(), LOCK_SH)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            forget();
            return false;
        }
        struct stat st {};
        if (::fstat(lock_.get(), &st) != 0 || st.st_nlink == 0) {
            // The side lock was removed or replaced: a rewriter locks the new one.
            unlock();
            lock_.reset();
            log_.reset();
            continue;
        }
        if (log_ && (::fstat(log_.get(), &st) != 0 || st.st_nlink == 0)) log_.reset();
        if (!log_) {
            if (!openLog() || ::fstat(log_.get(), &st) != 0) {
                unlock();
                log_.reset();
                return false;
            }
        }
        if (static_cast<std::uint64_t>(st.st_size) > rotationLimit && !rotationTried) {
            // Rotation takes the lock exclusively, so this one lets go first;
            // the line is written after it, into whichever file is then in place.
            unlock();
            rotationTried = true;
            (void)trimEventLog(path_, rotationLimit, Clock::system().now());
            continue;
        }
        // A file that was loosened or given away meanwhile is private again.
        if (root_ && (st.st_uid != 0 || st.st_gid != 0)) (void)::fchown(log_.get(), 0, 0);
        if ((st.st_mode & 07777) != kFileMode) (void)::fchmod(log_.get(), kFileMode);
        const bool written = write(line);
        unlock();
        return written;
    }
    return false;
}

CachedAppender& threadAppender() {
    thread_local CachedAppender appender;
    // A child of fork(2) shares the parent's open lock: it lets go of its copies
    // and opens its own, so that its unlock can never release the parent's lock.
    static const bool forkHandled = [] {
        ::pthread_atfork(nullptr, nullptr, [] { threadAppender().forget(); });
        return true;
    }();
    (void)forkHandled;
    return appender;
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
    // The common line, as the system's writers write it, without the parser.
    if (auto plain = PlainLineReader(line).read()) return plain;
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return fromJSON(parsed);
}

std::filesystem::path MirelaneEventLog::path() { return Paths::eventsFile(); }

std::optional<std::string> MirelaneEventLog::encodeLine(const MirelaneEvent& event) {
    if (auto plain = encodePlainLine(event)) return plain;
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
    // The log's path, put together again only when the root has moved (tests
    // and sandboxes move it): building it costs more than the root's lookup.
    struct CachedPath {
        std::filesystem::path root;
        std::filesystem::path log;
    };
    thread_local CachedPath cached;
    if (auto root = Paths::root(); cached.log.empty() || root.native() != cached.root.native()) {
        cached.log = path();
        cached.root = std::move(root);
    }
    // Rotation runs first, so the file may exceed the limit by the line just written.
    (void)threadAppender().append(cached.log, *line, kRotationLimit);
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

std::filesystem::path MirelaneEventLog::alertMarkPath() { return alertMarkOf(path()); }

bool MirelaneEventLog::trimIfNeeded(std::uint64_t maxBytes, Date now) { return trimEventLog(path(), maxBytes, now); }

void MirelaneEventLog::writeAlertMark(std::string_view line) {
    const auto mark = alertMarkPath();
    if (line.empty() || line.size() > kMaxAlertMarkBytes) {
        ::unlink(mark.c_str());
        return;
    }
    if (files::writeFileAtomically(mark, line, kFileMode, files::Flush::skip)) setFileAttributes(mark);
}

SysResult<void> MirelaneEventLog::withReadLock(const std::function<void()>& fn) {
    return files::withSharedLock(path(), fn);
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
