#include "MirelaneSharedCore/EventLog.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <unordered_map>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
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

// Writes the line as the JSON encoder writes it (members sorted by name,
// compact) for the common event whose texts need no escaping: printable ASCII
// without a quote or a backslash, which the encoder would write unchanged too.
// Each text is checked as it is copied. False (out then holds nothing of use)
// when a text needs escaping.
class PlainLineWriter {
public:
    static bool write(const MirelaneEvent& e, std::string& out) {
        std::size_t bound = 160 + e.cat.size() + e.kind.size() + (e.target ? e.target->size() : 0) +
                            (e.app ? e.app->size() : 0) + (e.detail ? e.detail->size() : 0) +
                            (e.via ? e.via->size() : 0);
        if (e.categories) {
            for (const auto& c : *e.categories) bound += c.size() + 3;
        }
        bool plain = true;
        out.resize_and_overwrite(bound, [&](char* begin, std::size_t) {
            PlainLineWriter w{begin};
            plain = w.event(e);
            return plain ? static_cast<std::size_t>(w.at_ - begin) : 0;
        });
        return plain;
    }

private:
    explicit PlainLineWriter(char* at) : at_(at) {}

    void put(std::string_view s) {
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    // Whether any of the 8 bytes is not plain: below 0x20, above 0x7e, a
    // quote or a backslash (the usual tests for a byte below or above a
    // value, or equal to one, across a word at once).
    static bool hasOther(std::uint64_t w) {
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        constexpr std::uint64_t highs = 0x8080808080808080ull;
        const std::uint64_t below = (w - ones * 0x20) & ~w;
        const std::uint64_t above = (w + ones * (0x7f - 0x7e)) | w;
        const std::uint64_t quote = w ^ (ones * '"');
        const std::uint64_t backslash = w ^ (ones * '\\');
        return ((below | above | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs) != 0;
    }
    // A quoted text, copied as it is checked, a word at a time.
    bool text(std::string_view s) {
        *at_++ = '"';
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (hasOther(w)) return false;
            std::memcpy(at_, &w, 8);
            at_ += 8;
        }
        for (; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
            *at_++ = s[i];
        }
        *at_++ = '"';
        return true;
    }
    // Sorted: app, cat, categories, detail, kind, t, target, via.
    bool event(const MirelaneEvent& e) {
        put("{");
        if (e.app) {
            put("\"app\":");
            if (!text(*e.app)) return false;
            put(",");
        }
        put("\"cat\":");
        if (!text(e.cat)) return false;
        if (e.categories) {
            put(",\"categories\":[");
            for (std::size_t i = 0; i < e.categories->size(); ++i) {
                if (i > 0) put(",");
                if (!text((*e.categories)[i])) return false;
            }
            put("]");
        }
        if (e.detail) {
            put(",\"detail\":");
            if (!text(*e.detail)) return false;
        }
        put(",\"kind\":");
        if (!text(e.kind)) return false;
        put(",\"t\":");
        at_ = std::to_chars(at_, at_ + 24, e.t).ptr;
        if (e.target) {
            put(",\"target\":");
            if (!text(*e.target)) return false;
        }
        if (e.via) {
            put(",\"via\":");
            if (!text(*e.via)) return false;
        }
        put("}\n");
        return true;
    }

    char* at_;
};

// Reads back exactly what PlainLineWriter writes (members in sorted order,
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
    std::string out;
    // Read straight into the text's storage, which is not cleared first (a
    // trim reads a few mebibytes).
    // (The size the callback is given may be the storage's, larger than
    // asked for: count is what is read.)
    const auto size = static_cast<std::size_t>(count);
    out.resize_and_overwrite(size, [&](char* data, std::size_t) {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    });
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

// A trim's window: the end of the log, read into memory, its whole lines,
// and which of them the trim keeps.
struct TrimWindow {
    struct Line {
        std::uint32_t start;  // in the window; it is at most 8 limits long
        std::uint32_t size;   // without its line feed
        bool mayBeBlock;
    };
    std::string content;
    std::vector<Line> lines;
    // Where the window ends in the log: just past its last line.
    std::uint64_t end = 0;
    std::vector<bool> keep;
    std::optional<std::size_t> markAt;  // the line the alert mark names

    std::string_view lineAt(std::size_t i) const {
        return std::string_view(content).substr(lines[i].start, lines[i].size);
    }
};

// Reads the end of the log's first `length` bytes (at most 8 limits of it, a
// log far over the limit being read from a line start) and finds its lines.
// With `completeOnly`, a last piece without its line feed is left out: read
// without the lock, it may be a line still being written. False when the
// read fell short.
bool readWindow(int fd, std::uint64_t length, std::uint64_t maxBytes, bool completeOnly, TrimWindow& w) {
    // Which lines may be blocks: a line that holds neither "block" nor a
    // backslash (an escape) cannot decode to the kind "block", so the many
    // lines of a trim (a few thousand in a mebibyte) mostly go undecoded.
    const std::uint64_t window = std::min(length, 8 * maxBytes);
    w.lines.reserve(static_cast<std::size_t>(window / 128 + 16));
    std::size_t at = 0;  // where the next line begins
    bool partialFirst = window < length;
    // Read a piece at a time, each looked at just after it came in, while
    // it is still in the processor's cache: the window is larger than
    // that cache, and a second pass over all of it would fetch it anew.
    const auto takeLines = [&](std::string_view read, bool complete) {
        while (at < read.size()) {
            const auto* lineFeed = static_cast<const char*>(std::memchr(read.data() + at, '\n', read.size() - at));
            if (!lineFeed && (!complete || completeOnly)) return;  // the line goes on past what is read
            const std::size_t end = lineFeed ? static_cast<std::size_t>(lineFeed - read.data()) : read.size();
            if (end > at && !partialFirst) {
                const std::string_view line = read.substr(at, end - at);
                const bool mayBeBlock = line.find("block") != std::string_view::npos ||
                                        std::memchr(line.data(), '\\', line.size()) != nullptr;
                w.lines.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(end - at), mayBeBlock});
            }
            partialFirst = false;
            at = std::min(end + 1, read.size());
        }
    };
    // (The size the callback is given may be the storage's, larger than
    // asked for: the window is what is read.)
    const auto windowSize = static_cast<std::size_t>(window);
    w.content.resize_and_overwrite(windowSize, [&](char* data, std::size_t) {
        constexpr std::size_t kPiece = 128 * 1024;
        std::size_t got = 0;
        while (got < windowSize) {
            const ssize_t n = ::pread(fd, data + got, std::min(kPiece, windowSize - got),
                                      static_cast<off_t>(length - window + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            takeLines(std::string_view(data, got), got == windowSize);
        }
        return got;
    });
    if (w.content.size() != windowSize) return false;
    // What follows the last line taken is left to whoever reads on.
    w.content.resize(at);
    w.end = length - window + at;
    return true;
}

// Chooses the lines to keep, at most `budget` bytes of them with their line
// feeds. What stays, in this order of claim: the line the alert monitor
// consumed last (so it finds its place again) and every line after it that
// the system's own writers wrote (events without "via", which the monitor
// has not read yet), then today's blocks of those writers (the reports count
// them; each target's in turn), then the newest lines of any kind.
void chooseKept(TrimWindow& w, const std::optional<std::string>& mark, std::int64_t todayStart, std::uint64_t budget) {
    const auto& lines = w.lines;
    w.markAt.reset();
    if (mark) {
        for (std::size_t i = lines.size(); i-- > 0;) {
            if (lines[i].size == mark->size() && w.lineAt(i) == *mark) {
                w.markAt = i;
                break;
            }
        }
    }
    w.keep.assign(lines.size(), false);
    std::uint64_t used = 0;
    const auto claim = [&](std::size_t i) {
        if (w.keep[i]) return true;
        const std::uint64_t bytes = lines[i].size + 1;
        if (used + bytes > budget) return false;
        w.keep[i] = true;
        used += bytes;
        return true;
    };
    // Lines are decoded only where an answer depends on it: after the
    // mark, and where a block can be.
    const auto ownWriter = [&](std::size_t i) {
        auto event = MirelaneEvent::decodeLine(w.lineAt(i));
        if (event && event->via) event.reset();
        return event;
    };
    if (w.markAt) {
        (void)claim(*w.markAt);
        for (std::size_t i = lines.size(); i-- > *w.markAt + 1;)
            if (ownWriter(i)) (void)claim(i);
    }
    // Today's blocks, per target in turns (the newest of each, then the
    // next of each...): a flood of one site's blocks, real ones included,
    // cannot push out the few of another that the day's report counts.
    std::unordered_map<std::string, std::size_t> targetAt;
    std::vector<std::vector<std::size_t>> blocksOf;  // per target, newest first
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (!lines[i].mayBeBlock) continue;
        const auto event = ownWriter(i);
        if (!event || event->kind != "block" || event->t < todayStart) continue;
        const auto [it, added] = targetAt.try_emplace(event->target.value_or(std::string()), blocksOf.size());
        if (added) blocksOf.emplace_back();
        blocksOf[it->second].push_back(i);
    }
    // Only the targets with blocks left take part in a turn, so the turns
    // cost the number of blocks, not the longest run times the targets.
    std::vector<std::size_t> takingPart(blocksOf.size());
    for (std::size_t t = 0; t < takingPart.size(); ++t) takingPart[t] = t;
    for (std::size_t turn = 0; !takingPart.empty(); ++turn) {
        std::size_t still = 0;
        for (const std::size_t t : takingPart) {
            (void)claim(blocksOf[t][turn]);
            if (turn + 1 < blocksOf[t].size()) takingPart[still++] = t;
        }
        takingPart.resize(still);
    }
    for (std::size_t i = lines.size(); i-- > 0;)
        if (!claim(i)) break;
}

// The kept lines, each with its line feed, as pieces of the window itself:
// runs of neighbouring lines are one piece each.
std::vector<std::string_view> keptPieces(const TrimWindow& w) {
    const std::string_view text = w.content;
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < w.lines.size(); ++i) {
        if (!w.keep[i]) continue;
        const std::size_t start = w.lines[i].start;
        const std::size_t end = start + w.lines[i].size;
        if (end == text.size()) {
            // The last line, without a line feed of its own: it is given one.
            pieces.push_back(w.lineAt(i));
            pieces.push_back("\n");
            continue;
        }
        if (!pieces.empty() && pieces.back().data() + pieces.back().size() == text.data() + start) {
            pieces.back() = std::string_view(pieces.back().data(), pieces.back().size() + w.lines[i].size + 1);
        } else {
            pieces.push_back(text.substr(start, w.lines[i].size + 1));
        }
    }
    return pieces;
}

// The whole trim, run while the exclusive side lock is held: beyond maxBytes
// the log is rewritten with at most maxBytes / 2 of its whole lines, chosen
// as chooseKept says. Kept lines keep their order and their bytes; another
// user's flood of events can therefore push out only older lines of its own
// kind.
bool trimHoldingTheLock(const std::filesystem::path& path, std::uint64_t maxBytes, std::int64_t todayStart) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    const auto length = static_cast<std::uint64_t>(st.st_size);
    // Another process may have trimmed it while this one waited for the lock.
    if (length <= maxBytes) return false;
    TrimWindow w;
    if (!readWindow(fd.get(), length, maxBytes, false, w)) return false;
    chooseKept(w, readAlertMark(path), todayStart, maxBytes / 2);
    // The mode and owner are the file's (the owner can only be set, and
    // only needs to be, as root), set before it takes the file's place.
    const auto pieces = keptPieces(w);
    return static_cast<bool>(files::writeFileAtomically(path, pieces, st.st_mode & 07777, files::Flush::toDisk,
                                                        files::Owner{st.st_uid, st.st_gid}));
}

std::int64_t startOfToday(Date now) { return toUnixSecondsFloor(LocalCalendar::startOfDay(now)); }

// The trim of trimIfNeeded(), and of append() where no thread of its own can
// run it: all of it under the exclusive side lock.
bool trimEventLog(const std::filesystem::path& path, std::uint64_t maxBytes, Date now) {
    // The common case, a file under the limit, costs one stat and no lock.
    const auto size = files::fileSize(path);
    if (!size || *size <= maxBytes) return false;
    bool trimmed = false;
    // Waited for briefly: the appending thread must not stall on it. A trim
    // that did not get it is tried again once the file has grown some more.
    const std::int64_t todayStart = startOfToday(now);
    (void)files::withExclusiveLock(path, [&] { trimmed = trimHoldingTheLock(path, maxBytes, todayStart); },
                                   files::kTrimLockWait);
    return trimmed;
}

// A trim that append() asked for: the log (the file it saw, and the size it
// saw it at), its limit, and where today began when it asked.
struct TrimRequest {
    std::filesystem::path log;
    std::uint64_t maxBytes = 0;
    std::int64_t todayStart = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t seenSize = 0;
};

// Whether the lines the trim chose still hold the alert monitor's place
// after its mark changed while they were chosen (to `now`): the mark's new
// line is kept (in the window at or after its old line, whose later lines of
// the system's own writers were claimed, or among the lines written since,
// which are all kept). A mark that was removed names no place to keep.
bool markStillKept(const TrimWindow& w, const std::optional<std::string>& now, std::string_view since) {
    if (!now) return true;
    for (const std::string_view line : splitLines(since))
        if (line == *now) return true;
    if (!w.markAt) return false;
    for (std::size_t i = w.lines.size(); i-- > *w.markAt;) {
        if (w.lineAt(i) == *now) return w.keep[i];
    }
    return false;
}

// Just past the last line feed of the log's bytes [from, to), or `from`
// when they hold none (read from their end, a piece at a time).
std::uint64_t endOfLastLine(int fd, std::uint64_t from, std::uint64_t to) {
    constexpr std::uint64_t kPiece = 4096;
    while (to > from) {
        const std::uint64_t start = to - std::min(kPiece, to - from);
        const std::string piece = readAt(fd, start, to - start);
        if (piece.size() != to - start) return from;
        const auto lineFeed = piece.rfind('\n');
        if (lineFeed != std::string::npos) return start + lineFeed + 1;
        to = start;
    }
    return from;
}

// Copies `count` bytes of `from` at `offset` to the end of what was written
// to `to`, by the kernel where it can.
bool copyRange(int from, std::uint64_t offset, int to, std::uint64_t count) {
    auto at = static_cast<off_t>(offset);
    while (count > 0) {
        const ssize_t n = ::copy_file_range(from, &at, to, nullptr, static_cast<std::size_t>(count), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
        if (n <= 0) return false;
        count -= static_cast<std::uint64_t>(n);
    }
    // Where the kernel cannot copy between the two, through this process.
    while (count > 0) {
        const std::string piece = readAt(from, static_cast<std::uint64_t>(at), std::min<std::uint64_t>(count, 256 * 1024));
        if (piece.empty() || !files::writeAll(to, piece)) return false;
        at += static_cast<off_t>(piece.size());
        count -= piece.size();
    }
    return true;
}

// The trim as append() hands it off, in two steps so that appenders do not
// wait for the slow part of it. Without the lock: the lines to keep are
// chosen from what the log held when the trim was asked for, written to a
// temporary file and flushed to disk, and the whole lines appended meanwhile
// are added after them. Then, under the exclusive side lock, the few lines
// appended since follow, and the file takes the log's place. The lines added
// after the kept ones are written back as any append is (started on their
// way to disk, not waited for). Should the log have been replaced or cut
// meanwhile, nothing is done; should the alert mark have moved to a line not
// kept, or more than half the limit have been appended meanwhile, the whole
// trim runs under the lock as before.
bool trimInTwoSteps(const TrimRequest& r, std::uint64_t& expectedSince, files::UniqueFd& replaced) {
    files::UniqueFd fd(::open(r.log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_dev != r.device || st.st_ino != r.inode) return false;
    const std::uint64_t length = std::min(r.seenSize, static_cast<std::uint64_t>(st.st_size));
    if (length <= r.maxBytes) return false;
    TrimWindow w;
    if (!readWindow(fd.get(), length, r.maxBytes, true, w)) return false;
    const auto mark = readAlertMark(r.log);
    // The lines appended while the trim runs are kept on top of those chosen
    // here: as many as came in during the last trim are left room for, so
    // that under a flood too the log is cut to about half its limit (and the
    // next trim is as far off).
    const std::uint64_t half = r.maxBytes / 2;
    chooseKept(w, mark, r.todayStart, half - std::min(expectedSince, half / 2));
    const mode_t mode = st.st_mode & 07777;
    auto writer = files::AtomicWriter::create(r.log, mode);
    if (!writer) return false;
    if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0)) {
        // The log's owner, given before the content is; a change of owner may
        // clear set-id bits, so the mode is set again.
        if (::fchown(writer->fd(), st.st_uid, st.st_gid) != 0 || ::fchmod(writer->fd(), mode) != 0) return false;
    }
    const auto pieces = keptPieces(w);
    // On disk before it takes the log's place: a crash after the rename must
    // find the kept lines under the name, not an empty or zero-filled file.
    if (!writer->write(pieces) || ::fdatasync(writer->fd()) != 0) return false;

    // The lines appended after the window, copied after the kept ones (by
    // the kernel, without passing through this process), as far as they
    // were whole when looked at: a last line without its line feed may be
    // being written, and waits for the locked step, which takes the rest.
    // They are kept whole beyond the half.
    const std::uint64_t sinceLimit = half;
    constexpr std::uint64_t kSmallCatchUp = 8 * 1024;
    std::uint64_t end = w.end;  // the log is in the temporary file up to here
    const auto catchUp = [&](bool wholeLinesOnly) {
        struct stat now {};
        if (::fstat(fd.get(), &now) != 0 || static_cast<std::uint64_t>(now.st_size) < end) return false;
        std::uint64_t upTo = static_cast<std::uint64_t>(now.st_size);
        if (upTo - w.end > sinceLimit) return false;
        if (wholeLinesOnly) upTo = endOfLastLine(fd.get(), end, upTo);
        if (!copyRange(fd.get(), end, writer->fd(), upTo - end)) return false;
        end = upTo;
        // The log's last line, without its line feed: given one.
        if (!wholeLinesOnly && end > w.end && readAt(fd.get(), end - 1, 1) != "\n" && !writer->write("\n"))
            return false;
        return true;
    };
    // Again while much came in during the last round: what is left for the
    // lock to wait on is little.
    for (int round = 0; round < 4; ++round) {
        const std::uint64_t before = end;
        if (!catchUp(true) || end - before < kSmallCatchUp) break;
    }
    // Their way to disk begun now, so that the rename (which on ext4 sends a
    // replacing file's unwritten data on its way) finds little left to do.
    (void)::sync_file_range(writer->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);

    bool trimmed = false;
    (void)files::withExclusiveLock(r.log, [&] {
        // Still the log, and only grown since.
        struct stat now {};
        if (::stat(r.log.c_str(), &now) != 0 || now.st_dev != r.device || now.st_ino != r.inode) return;
        // (The lines appended since are read only when the mark moved.)
        const auto markNow = readAlertMark(r.log);
        if (!catchUp(false) ||
            (markNow != mark && !markStillKept(w, markNow, readAt(fd.get(), w.end, end - w.end)))) {
            trimmed = trimHoldingTheLock(r.log, r.maxBytes, r.todayStart);
            return;
        }
        trimmed = static_cast<bool>(writer->commit(files::Flush::skip));
    }, files::kTrimLockWait);
    // The old log is closed by the caller, once the appender has let go of it too.
    if (trimmed) {
        replaced = std::move(fd);
        expectedSince = end - w.end;
    }
    return trimmed;
}

// The trims append() hands off, run one at a time on a thread started for
// them, which ends once none is left: a process with more than one thread
// pays for it on every system call on a descriptor (the kernel then counts
// references to the open file and locks its offset), so the thread lasts
// only as long as the trims. A request made while one waits replaces it (the
// later one covers the same log). Whatever the thread is doing when the
// process ends is cut short: the log stays as it was, a temporary file is
// left for the daemon's start to clear, and the next append asks again.
class BackgroundTrims {
public:
    // False when no thread could be started: the caller trims itself.
    bool request(TrimRequest r) {
        State& s = *state_;
        std::lock_guard guard(s.mutex);
        // The log being trimmed is replaced by that trim, or is asked for
        // again once it has grown some more.
        if (s.running && s.trimming && s.trimming->device == r.device && s.trimming->inode == r.inode) return true;
        s.pending = std::move(r);
        if (s.running) {
            s.work.notify_one();
            return true;
        }
        try {
            std::thread([&s] { run(s); }).detach();
        } catch (const std::system_error&) {
            s.pending.reset();
            return false;
        }
        s.running = true;
        return true;
    }

    // The appender's descriptor of a log that was replaced. The last close
    // of the old file frees its blocks, which takes a while for a log of a
    // few mebibytes (longer where freed blocks are discarded at once): while
    // the trimming thread runs, it closes it, after its own descriptor of the
    // old log; otherwise it is closed here.
    void retire(files::UniqueFd fd) {
        State& s = *state_;
        {
            std::lock_guard guard(s.mutex);
            if (!s.running) return;  // fd closes here, outside the lock
            std::swap(s.retired, fd);
        }
        s.work.notify_one();
        // (fd now holds an earlier one not yet closed, if any: closed here.)
    }

    bool waitIdle(std::chrono::milliseconds bound) {
        State& s = *state_;
        std::unique_lock lock(s.mutex);
        ++s.idleWaiters;
        s.work.notify_one();  // a thread waiting for a descriptor stops waiting
        const bool idle = s.idle.wait_for(lock, bound, [&] { return !s.running; });
        --s.idleWaiters;
        return idle;
    }

    // A child of fork(2) has no trimming thread, and may not use the
    // parent's condition variables (their waiters are not in it): it starts
    // afresh, the parent's state kept (reachable, never used) behind it.
    void beforeFork() { state_->mutex.lock(); }
    void inParentAfterFork() { state_->mutex.unlock(); }
    void inChildAfterFork() {
        // (This thread took the lock before the fork: it lets go of it.)
        state_->mutex.unlock();
        auto* fresh = new State;
        fresh->previous = state_;
        state_ = fresh;
    }

private:
    // How long a trim that replaced the log waits for the appender's
    // descriptor of the old one (the next append hands it over).
    static constexpr std::chrono::milliseconds kRetireWait{100};

    struct State {
        std::mutex mutex;
        std::condition_variable work;
        std::condition_variable idle;
        std::optional<TrimRequest> pending;
        std::optional<TrimRequest> trimming;  // the one under way
        bool running = false;
        files::UniqueFd retired;
        // How much was appended while the last trim of a log ran, and that
        // log (used by the trimming thread only).
        std::uint64_t expectedSince = 0;
        std::filesystem::path expectedSinceOf;
        int idleWaiters = 0;
        State* previous = nullptr;
    };

    static void run(State& s) {
        std::unique_lock lock(s.mutex);
        while (s.pending) {
            s.trimming = std::move(s.pending);
            s.pending.reset();
            const TrimRequest& r = *s.trimming;
            lock.unlock();
            files::UniqueFd replaced;
            try {
                if (r.log != s.expectedSinceOf) s.expectedSince = 0;
                s.expectedSinceOf = r.log;
                (void)trimInTwoSteps(r, s.expectedSince, replaced);
            } catch (const std::exception&) {
                // Out of memory: the log stays as it is, and is asked for again.
            }
            lock.lock();
            s.trimming.reset();
            if (replaced) {
                // The next append finds the log replaced and hands its descriptor over.
                s.work.wait_for(lock, kRetireWait, [&] { return s.retired || s.idleWaiters > 0; });
                files::UniqueFd retired = std::move(s.retired);
                lock.unlock();
                retired.reset();
                replaced.reset();
                lock.lock();
            }
        }
        s.running = false;
        files::UniqueFd retired = std::move(s.retired);
        s.idle.notify_all();
        lock.unlock();
        // (Closed after the unlock: s may not be touched once running is off
        // and the lock let go, and `retired` is the thread's own by now.)
    }

    State* state_ = new State;
};

// The append's reads and writes, made while it holds the appenders' locks:
// not points where a thread may be cancelled (which would leave the locks
// held), and so without the cancellation bookkeeping that the C library's
// read(2) and write(2) do in a process with more than one thread.
namespace uncancellable {
ssize_t read(int fd, void* buffer, std::size_t size) { return ::syscall(SYS_read, fd, buffer, size); }
ssize_t write(int fd, const void* data, std::size_t size) { return ::syscall(SYS_write, fd, data, size); }
}  // namespace uncancellable

// The event log's descriptors, kept open across the appends of the process.
//
// An append checks that the log is still the file at its path, private and
// under the size limit, and that the side lock is still the one rewriters
// lock, then writes. Asking the kernel each time (a shared flock and its
// release, an fstat of each file) cost four system calls beside the write;
// here the common append makes two:
// - the lock against rewrites is the side lock's SharedAppendLock, a mutex in
//   shared memory, free of system calls when nobody waits;
// - what may have happened to either file (removed, replaced by a rename,
//   renamed away, its mode or owner changed) is told by inotify watches on
//   the two open files: one non-blocking read that finds no event stands for
//   both fstat calls;
// - the size the rotation limit is checked against is the one the last
//   appender of any process recorded after its write (the end of an O_APPEND
//   write, one lseek).
// Whenever the read finds an event, or the recorded size is of another file
// or beyond the limit, the append looks at both files as before (fstat) and
// opens again what was replaced. A change made after the look is noticed at
// the next append, as a change made after an fstat was.
class LogAppender {
public:
    bool append(const std::filesystem::path& p, std::string_view line, std::uint64_t rotationLimit);

    // A child of fork(2) must not read the parent's inotify queue (they
    // share it) nor use its watches: it lets go of its copies and starts
    // afresh. No append is half-done at the fork.
    void beforeFork() {
        mutex_.lock();
        trims_.beforeFork();
    }
    void inParentAfterFork() {
        trims_.inParentAfterFork();
        mutex_.unlock();
    }
    void inChildAfterFork() {
        trims_.inChildAfterFork();
        lockWatch_ = logWatch_ = -1;
        forget();
        notify_.reset();
        mutex_.unlock();
    }

    bool waitForTrims(std::chrono::milliseconds bound) { return trims_.waitIdle(bound); }

private:
    // How long an append waits for a rewrite in another process to end.
    static constexpr std::chrono::seconds kRewriteWait{10};
    // After a trim that could not run (its lock was held past its wait, or
    // the rewrite failed), how much more the log may grow before the next try.
    static constexpr std::uint64_t kTrimRetryGrowth = 64 * 1024;

    // The size beyond which an append trims the log first.
    std::uint64_t trimThreshold(std::uint64_t rotationLimit) const {
        return retryInode_ != 0 && retryInode_ == logInode_ && retryDevice_ == logDevice_
                   ? std::max(rotationLimit, retryAbove_)
                   : rotationLimit;
    }

    bool openLock();
    bool openLog();
    void forgetLock();
    void forgetLog();
    void forget() {
        forgetLock();
        forgetLog();
        path_.clear();
    }
    // The guard against rewrites: the shared mutex, or (a side lock this
    // process cannot map) the side lock's flock, shared.
    bool acquire();
    void release();
    void watch(int fd, int& wd);
    void unwatch(int& wd);
    // No event since the last look, with both files watched.
    bool quiet();
    void drain();
    bool write(std::string_view line);

    std::mutex mutex_;
    std::filesystem::path path_;
    files::UniqueFd lock_;
    std::optional<files::SharedAppendLock> shared_;
    files::UniqueFd log_;
    dev_t logDevice_ = 0;
    ino_t logInode_ = 0;
    // The log (device and inode) whose trim is put off, and the size it waits for.
    dev_t retryDevice_ = 0;
    ino_t retryInode_ = 0;
    std::uint64_t retryAbove_ = 0;
    files::UniqueFd notify_;  // inotify; none when the process has none left
    int lockWatch_ = -1;
    int logWatch_ = -1;
    bool root_ = false;
    BackgroundTrims trims_;
};

bool LogAppender::openLock() {
    // Root's and private as the log is: whoever may open the side lock may
    // hold it against every rewrite.
    auto lock = files::openSideLock(path_);
    if (!lock) return false;
    lock_ = std::move(*lock);
    root_ = ::geteuid() == 0;
    shared_ = files::SharedAppendLock::attach(lock_.get(), true);
    return true;
}

bool LogAppender::openLog() {
    log_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!log_ && errno == ENOENT) {
        log_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
        if (!log_ && errno == EEXIST) log_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    }
    root_ = ::geteuid() == 0;
    return static_cast<bool>(log_);
}

void LogAppender::forgetLock() {
    unwatch(lockWatch_);
    shared_.reset();
    lock_.reset();
}

void LogAppender::forgetLog() {
    unwatch(logWatch_);
    log_.reset();
    logDevice_ = 0;
    logInode_ = 0;
    // Whatever file is opened next is asked about afresh (an inode number
    // is used again once its file is gone).
    retryInode_ = 0;
}

bool LogAppender::acquire() {
    if (shared_) return shared_->lock(kRewriteWait);
    return files::flockWithin(lock_.get(), LOCK_SH, kRewriteWait);
}

void LogAppender::release() {
    if (shared_) {
        shared_->unlock();
        return;
    }
    while (::flock(lock_.get(), LOCK_UN) != 0 && errno == EINTR) {
    }
}

void LogAppender::watch(int fd, int& wd) {
    if (wd >= 0) return;
    if (!notify_) notify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notify_) return;
    // Through the descriptor, so the watch is on the very file this process
    // writes or locks, whatever the path names by now. A removal or a rename
    // over it changes its link count (IN_ATTRIB), as a chmod or chown does.
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    wd = ::inotify_add_watch(notify_.get(), proc, IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
}

void LogAppender::unwatch(int& wd) {
    if (wd >= 0 && notify_) (void)::inotify_rm_watch(notify_.get(), wd);
    wd = -1;
}

bool LogAppender::quiet() {
    if (!notify_ || lockWatch_ < 0 || logWatch_ < 0) return false;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = uncancellable::read(notify_.get(), buffer, sizeof buffer);
    return n < 0 && errno == EAGAIN;
}

void LogAppender::drain() {
    if (!notify_) return;
    alignas(inotify_event) char buffer[4096];
    while (::read(notify_.get(), buffer, sizeof buffer) > 0) {
    }
}

bool LogAppender::write(std::string_view line) {
    // One write: O_APPEND makes it land whole at the end, whatever other writers do.
    bool written = false;
    for (;;) {
        const ssize_t n = uncancellable::write(log_.get(), line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        written = n == static_cast<ssize_t>(line.size());
        break;
    }
    if (shared_) {
        // The descriptor's offset is now the end of this write: the file's size
        // for the next appender's check.
        const off_t end = ::lseek(log_.get(), 0, SEEK_CUR);
        if (end >= 0) {
            shared_->recordSize(logDevice_, logInode_, static_cast<std::uint64_t>(end));
        } else {
            shared_->forgetSize();
        }
    }
    return written;
}

bool LogAppender::append(const std::filesystem::path& p, std::string_view line, std::uint64_t rotationLimit) {
    std::lock_guard guard(mutex_);
    if (path_.native() != p.native()) {
        forget();
        path_ = p;
    }
    bool rotationTried = false;
    bool lockLooked = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!lock_ && !openLock()) return false;
        // Held while the log is checked and written: a rewrite holds it too,
        // so it cannot rename a new file into place in between.
        if (!acquire()) {
            forget();
            return false;
        }
        if (log_ && shared_ && quiet()) {
            const auto size = shared_->knownSize(logDevice_, logInode_);
            if (size && *size <= trimThreshold(rotationLimit)) {
                const bool written = write(line);
                release();
                return written;
            }
        }
        // Something happened, or the size is not known: look at both files.
        // Events that come after the drain wait for the next append.
        drain();
        watch(lock_.get(), lockWatch_);
        struct stat st {};
        if (::fstat(lock_.get(), &st) != 0 || st.st_nlink == 0) {
            // The side lock was removed or replaced: a rewriter locks the new one.
            release();
            forgetLock();
            forgetLog();
            continue;
        }
        if (root_ && !lockLooked) {
            lockLooked = true;
            if (st.st_uid != 0 || st.st_nlink != 1) {
                // Given away, or given a second name: opened again, and so replaced.
                release();
                forgetLock();
                forgetLog();
                continue;
            }
            // Loosened: private again, as the log is below.
            if (st.st_gid != 0) (void)::fchown(lock_.get(), 0, 0);
            if ((st.st_mode & 07777) != kFileMode) (void)::fchmod(lock_.get(), kFileMode);
        }
        if (log_ && (::fstat(log_.get(), &st) != 0 || st.st_nlink == 0)) {
            unwatch(logWatch_);
            trims_.retire(std::move(log_));
            forgetLog();
        }
        if (!log_) {
            if (!openLog()) {
                release();
                return false;
            }
            watch(log_.get(), logWatch_);
            if (::fstat(log_.get(), &st) != 0) {
                release();
                forgetLog();
                return false;
            }
            logDevice_ = st.st_dev;
            logInode_ = st.st_ino;
        }
        if (static_cast<std::uint64_t>(st.st_size) > trimThreshold(rotationLimit) && !rotationTried) {
            rotationTried = true;
            // This file is not asked about again before it has grown some
            // more: by then the trim has replaced it, or did not run (its
            // lock held past its wait, say) and is tried again.
            const auto seen = static_cast<std::uint64_t>(st.st_size);
            retryDevice_ = st.st_dev;
            retryInode_ = st.st_ino;
            retryAbove_ = seen + kTrimRetryGrowth;
            const std::int64_t todayStart = startOfToday(Clock::system().now());
            if (!trims_.request({path_, rotationLimit, todayStart, st.st_dev, st.st_ino, seen})) {
                // No thread to hand it to: trimmed here. Rotation takes the
                // lock exclusively, so this one lets go first; the line is
                // written after it, into whichever file is then in place.
                release();
                if (trimEventLog(path_, rotationLimit, Clock::system().now())) retryInode_ = 0;
                continue;
            }
        }
        // A file that was loosened or given away meanwhile is private again.
        // (The change is an event of its own: the next append looks again.)
        if (root_ && (st.st_uid != 0 || st.st_gid != 0)) (void)::fchown(log_.get(), 0, 0);
        if ((st.st_mode & 07777) != kFileMode) (void)::fchmod(log_.get(), kFileMode);
        const bool written = write(line);
        release();
        return written;
    }
    return false;
}

LogAppender& appender() {
    // Never destroyed: threads may append while static destructors run.
    static LogAppender* const instance = [] {
        auto* a = new LogAppender;
        ::pthread_atfork([] { appender().beforeFork(); }, [] { appender().inParentAfterFork(); },
                         [] { appender().inChildAfterFork(); });
        return a;
    }();
    return *instance;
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
    if (std::string plain; PlainLineWriter::write(event, plain)) return plain;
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
    // The common line is written into a buffer the thread keeps.
    thread_local std::string buffer;
    std::optional<std::string> escaped;
    if (!PlainLineWriter::write(event, buffer)) {
        escaped = encodeLine(event);
        if (!escaped) return;
    }
    const std::string_view line = escaped ? std::string_view(*escaped) : std::string_view(buffer);
    // The log's path, put together again only when the root has moved (tests
    // and sandboxes move it): building it costs more than the root's lookup.
    struct CachedPath {
        std::filesystem::path root;
        std::filesystem::path log;
    };
    thread_local CachedPath cached;
    if (cached.log.empty() || !Paths::rootIs(cached.root)) {
        cached.root = Paths::root();
        cached.log = path();
    }
    // Rotation runs first, so the file may exceed the limit by the line just written.
    (void)appender().append(cached.log, line, kRotationLimit);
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

bool MirelaneEventLog::waitForTrims(std::chrono::milliseconds bound) { return appender().waitForTrims(bound); }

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
