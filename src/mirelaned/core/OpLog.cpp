#include "mirelaned/core/OpLog.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneSharedCore/FileLog.h"
#include "MirelaneSharedCore/LogScrub.h"

namespace mirelane {

using nlohmann::json;

namespace {

// Caps what a restore reads: 256 entries of any sane size fit many times over.
constexpr std::uint64_t kMaxSnapshotBytes = 64ull << 20;

bool allNumbersFinite(const json& v) {
    switch (v.type()) {
        case json::value_t::number_float: return std::isfinite(v.get<double>());
        case json::value_t::object:
        case json::value_t::array:
            for (const auto& e : v) {
                if (!allNumbersFinite(e)) return false;
            }
            return true;
        default: return true;
    }
}

// Text for a mirror line. Control characters are written escaped, so that a
// value from a local client can never start a line of its own in the file;
// so are the characters some readers end a line at (U+0085, U+2028, U+2029:
// all C1 controls) and those that turn the direction of the text after them
// (U+202A..U+202E, U+2066..U+2069), which could make a line read as another.
void appendReadable(std::string& out, std::string_view s) {
    const auto escaped = [&out](unsigned code) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", code);
        out += buf;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const auto u = static_cast<unsigned char>(c);
        const auto next = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 && c != '\t') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else if (u == 0x7f) {
            out += "\\x7f";
        } else if (u == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
            escaped(next(1));
            i += 1;
        } else if (u == 0xe2 && next(1) == 0x80 && next(2) >= 0xa8 && next(2) <= 0xae) {
            escaped(0x2000u + (next(2) - 0x80u));
            i += 2;
        } else if (u == 0xe2 && next(1) == 0x81 && next(2) >= 0xa6 && next(2) <= 0xa9) {
            escaped(0x2040u + (next(2) - 0x80u));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
}

// A field's name: written as it is when it is a plain word that cannot pass
// for the log's own "via" attribution; otherwise quoted (its quotes and
// backslashes escaped), so that "via " or "VIA" never reads as "via".
void appendKey(std::string& out, std::string_view key) {
    bool plain = !key.empty();
    for (char c : key)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (plain && key.size() == 3) {
        std::string lower(key);
        for (char& c : lower) c = static_cast<char>(c | 0x20);
        plain = lower != "via";
    }
    if (plain) {
        out += key;
        return;
    }
    out.push_back('"');
    std::size_t from = 0;
    for (std::size_t i = 0; i <= key.size(); ++i) {
        if (i < key.size() && key[i] != '"' && key[i] != '\\') continue;
        appendReadable(out, key.substr(from, i - from));
        if (i < key.size()) {
            out.push_back('\\');
            out.push_back(key[i]);
        }
        from = i + 1;
    }
    out.push_back('"');
}

void appendValue(std::string& out, const json& v) {
    switch (v.type()) {
        case json::value_t::string: appendReadable(out, v.get_ref<const std::string&>()); break;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: out += v.dump(); break;
        default: appendReadable(out, v.dump(-1, ' ', false, json::error_handler_t::replace)); break;
    }
}

}  // namespace

OpLog& OpLog::shared() {
    // Never destroyed: components may still log while static destructors run.
    static OpLog* instance = new OpLog(Clock::system());
    return *instance;
}

OpLog::OpLog(const Clock& clock, std::chrono::milliseconds leftOutCheck)
    : clock_(clock),
      leftOutCheck_(leftOutCheck),
      queue_("local.mirelane.oplog", dispatcher_),
      log_("local.mirelane.daemon", "oplog") {
    restoreSnapshot();
}

OpLog::~OpLog() {
    // Cancelled on the queue: a check already due never runs after this.
    queue_.sync([&] { leftOutTimer_.reset(); });
}

namespace {

std::int64_t minuteOf(Date now) { return static_cast<std::int64_t>(std::floor(toUnixSeconds(now) / 60)); }

}  // namespace

std::filesystem::path OpLog::snapshotPath() { return Paths::dbDir() / "oplog-pending.jsonl"; }
std::filesystem::path OpLog::mirrorPath() { return Paths::daemonLog(); }

std::string OpLog::iso8601(Date d) {
    std::time_t secs = static_cast<std::time_t>(toUnixSecondsFloor(d));
    std::tm tm{};
    if (!::gmtime_r(&secs, &tm)) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void OpLog::restoreSnapshot() {
    // Runs in the constructor, before any other thread can see this instance.
    auto content = files::readFile(snapshotPath(), kMaxSnapshotBytes);
    if (!content) return;
    // The file ends with the queue; lines before it are entries the bounds
    // dropped since the file was last rewritten. So the newest lines are
    // restored, as many as the bounds hold.
    std::string_view rest = *content;
    std::size_t lines = 0;
    while (!rest.empty()) {
        const auto nl = rest.rfind('\n', rest.size() - 1);
        const std::string_view piece = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
        if (piece.empty()) continue;
        ++lines;
        // A budgeted entry's line begins with a blank.
        const bool budgeted = piece.front() == ' ';
        const std::string_view entry = budgeted ? piece.substr(1) : piece;
        if (entry.empty()) continue;
        if (entries_.size() >= kMaxEntries || entriesBytes_ + entry.size() + 1 > kMaxQueueBytes) continue;
        // Budgeted and other local programs' entries keep their origin, and
        // their share, across restarts; past it (an older file) they stay out.
        const Origin origin = isLocalEntry(entry) ? Origin::local : budgeted ? Origin::shared : Origin::own;
        if (overShareOnQueue(origin, entry.size() + 1)) continue;
        countOrigin(origin, entry.size() + 1);
        entries_.emplace_front(entry);
        entryOrigin_.push_front(origin);
        entriesBytes_ += entry.size() + 1;
    }
    // Appending continues this file only when its last line is whole.
    snapshotCurrent_ = content->empty() || content->back() == '\n';
    snapshotLines_ = lines;
    snapshotBytes_ = content->size();
    refreshRecentOnQueue();
    if (!entries_.empty()) {
        log_.info("OpLog: restored " + std::to_string(entries_.size()) + " pending entries from snapshot");
    }
}

bool OpLog::isLocalEntry(std::string_view line) {
    const auto entry = json::parse(line, nullptr, false);
    if (!entry.is_object()) return false;
    const auto via = entry.find(kLocalMarker);
    return via != entry.end() && via->is_string() && via->get_ref<const std::string&>() == kLocalOrigin;
}

std::optional<std::string> OpLog::encodeEntry(std::string_view kind, const json& fields, bool scrub, Date now) {
    return encode(kind, fields, scrub, now, false);
}

std::optional<std::string> OpLog::encode(std::string_view kind, const json& fields, bool scrub, Date now, bool local) {
    if (!fields.is_object() && !fields.is_null()) return std::nullopt;
    try {
        json object = json::object();
        object["t"] = iso8601(now);
        object["kind"] = std::string(kind);
        if (fields.is_object()) {
            const json scrubbed = scrub ? MLLogScrub::scrubFields(fields) : json();
            const json& source = scrub ? scrubbed : fields;
            if (!source.is_object()) return std::nullopt;
            for (const auto& [key, value] : source.items()) {
                // Another program's fields never stand in for the log's own.
                if (local && (key == "t" || key == "kind" || key == kLocalMarker)) continue;
                object[key] = value;
            }
        }
        if (local) object[std::string(kLocalMarker)] = std::string(kLocalOrigin);
        if (!allNumbersFinite(object)) return std::nullopt;
        // Keys come out sorted at every level (the object is an ordered map).
        // Invalid UTF-8 is replaced rather than losing the entry.
        return object.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> OpLog::encodeEntry(std::string_view kind, const json& fields, bool scrub) const {
    return encodeEntry(kind, fields, scrub, clock_.now());
}

namespace {

// The user the lines written on this thread are charged to, while a
// ChargeScope lives on it.
thread_local bool chargeActive = false;
thread_local std::optional<uid_t> chargedUid;

std::string userSource(std::optional<uid_t> uid);

}  // namespace

OpLog::ChargeScope::ChargeScope(std::optional<uid_t> uid) : previousActive_(chargeActive), previousUid_(chargedUid) {
    chargeActive = true;
    chargedUid = uid;
}

OpLog::ChargeScope::~ChargeScope() {
    chargeActive = previousActive_;
    chargedUid = previousUid_;
}

void OpLog::log(std::string_view kind, const json& fields, bool scrub) {
    // Encoding and scrubbing happen on the caller's thread; only the append
    // itself is serialized.
    auto line = encodeEntry(kind, fields, scrub);
    if (!line) return;
    if (chargeActive) {
        appendFrom(std::move(*line), Source{userSource(chargedUid), Origin::shared});
        return;
    }
    append(std::move(*line));
}

void OpLog::logEnforcement(std::string_view kind, const json& fields) {
    auto line = encodeEntry(kind, fields, true);
    if (!line) return;
    append(std::move(*line));
}

void OpLog::logCausedBy(std::string_view kind, const json& fields, uid_t uid) {
    auto line = encodeEntry(kind, fields, true);
    if (!line) return;
    appendFrom(std::move(*line), Source{userSource(uid), Origin::shared});
}

namespace {

// The budgets' sources: the daemon's lines quoting a server, root's other
// components, a local user, the lines of routes open to all.
constexpr std::string_view kServerSource = "server";
constexpr std::string_view kRootSource = "root";
constexpr std::string_view kUnprovenSource = "unproven";
constexpr std::string_view kOtherUsersSource = "uid other";
// Between a budget key's source and its kind: no mirror line holds it.
constexpr char kKeySeparator = '\n';

// A local user's budget, whether the user appends a line or causes one.
std::string userSource(std::optional<uid_t> uid) {
    return uid ? "uid " + std::to_string(*uid) : std::string(kOtherUsersSource);
}

}  // namespace

void OpLog::logQuoting(std::string_view kind, const json& fields) {
    auto line = encodeEntry(kind, fields, true);
    if (!line) return;
    appendFrom(std::move(*line), Source{std::string(kServerSource), Origin::shared});
}

void OpLog::logFromRoot(std::string_view kind, const json& fields) {
    auto line = encodeEntry(kind, fields, true);
    if (!line) return;
    appendFrom(std::move(*line), Source{std::string(kRootSource), Origin::shared});
}

void OpLog::logLocal(std::string_view kind, const json& fields, std::optional<uid_t> uid) {
    auto line = encode(kind, fields, true, clock_.now(), true);
    if (!line) return;
    appendFrom(std::move(*line), Source{userSource(uid), Origin::local});
}

void OpLog::logUnproven(std::string_view kind, const json& fields) {
    auto line = encodeEntry(kind, fields, true);
    if (!line) return;
    appendFrom(std::move(*line), Source{std::string(kUnprovenSource), Origin::shared, true});
}

void OpLog::append(std::string line, bool local, bool quoting) {
    if (local) {
        appendFrom(std::move(line), Source{std::string(kOtherUsersSource), Origin::local});
    } else if (quoting) {
        appendFrom(std::move(line), Source{std::string(kServerSource), Origin::shared});
    } else {
        appendFrom(std::move(line), Source{});
    }
}

void OpLog::appendFrom(std::string line, const Source& source) {
    queue_.sync([&] { appendOnQueue(std::move(line), source); });
}

void OpLog::appendOnQueue(std::string line, const Source& source) {
    const Date now = clock_.now();
    // The counts of a minute that has ended go first, as entries of their own.
    if (minuteOf(now) != mirrorMinute_) appendLeftOutOnQueue(now);
    auto readable = humanReadableLine(line, now);
    if (source.origin != Origin::own && readable && !withinBudgetOnQueue(*readable, source, mirrorMinute_)) return;
    enqueueOnQueue(std::move(line), source.origin, readable);
}

bool OpLog::withinBudgetOnQueue(const std::string& readable, const Source& source, std::int64_t minute) {
    // Each source is followed apart; past kBudgetSources the further local
    // users share one budget (root's and the daemon's are always apart).
    std::string name = source.name;
    if (!sourceUse_.contains(name) && sourceUse_.size() >= kBudgetSources && name.starts_with("uid "))
        name = kOtherUsersSource;
    SourceUse& use = sourceUse_[name];
    const std::string_view text = std::string_view(readable).substr(std::min(readable.find(' '), readable.size()));
    std::string key = name + kKeySeparator + mirrorKind(text);
    if (!mirrorKinds_.contains(key)) {
        if (use.kinds >= (source.unproven ? kUnprovenKinds : kMirrorKinds))
            key = name + kKeySeparator + " [other kinds] ";
        if (!mirrorKinds_.contains(key)) ++use.kinds;
    }
    MirrorKind& k = mirrorKinds_[key];
    if (k.minute != minute) k = MirrorKind{minute, 0, 0, source.origin};
    const std::int64_t perKind = source.unproven ? 1 : kMirrorLinesPerKind;
    const std::int64_t lines = source.unproven ? kUnprovenLinesPerMinute : kQuotingLinesPerMinute;
    const std::size_t bytes = source.unproven ? kUnprovenBytesPerMinute : kQuotingBytesPerMinute;
    if (k.written >= perKind || use.lines >= lines || use.bytes + readable.size() > bytes) {
        ++k.leftOut;
        ++leftOutPending_;
        armLeftOutTimerOnQueue();
        return false;
    }
    ++k.written;
    ++use.lines;
    use.bytes += readable.size();
    return true;
}

void OpLog::armLeftOutTimerOnQueue() {
    if (leftOutTimer_) return;
    // Runs on the queue: looks at the clock until the counts are written.
    leftOutTimer_ = Timer::rearming(queue_, leftOutCheck_, [this]() -> std::optional<std::chrono::milliseconds> {
        const Date now = clock_.now();
        if (minuteOf(now) != mirrorMinute_) appendLeftOutOnQueue(now);
        if (leftOutPending_ > 0) return leftOutCheck_;
        // Dropped after this run: the timer ends itself.
        auto self = std::move(leftOutTimer_);
        return std::nullopt;
    });
}

void OpLog::appendLeftOutOnQueue(Date now) {
    const std::int64_t minute = minuteOf(now);
    mirrorMinute_ = minute;
    sourceUse_.clear();
    std::vector<std::pair<std::string, MirrorKind>> ended;
    for (auto it = mirrorKinds_.begin(); it != mirrorKinds_.end();) {
        if (it->second.minute == minute) {
            ++it;
            continue;
        }
        if (it->second.leftOut > 0) ended.emplace_back(it->first, it->second);
        it = mirrorKinds_.erase(it);
    }
    // Oldest minute first, then by kind: the same counts give the same lines.
    std::sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) {
        return a.second.minute != b.second.minute ? a.second.minute < b.second.minute : a.first < b.first;
    });
    for (auto& [key, k] : ended) {
        leftOutPending_ -= k.leftOut;
        std::string kind = key.substr(std::min(key.find(kKeySeparator) + 1, key.size()));
        while (!kind.empty() && kind.front() == ' ') kind.erase(0, 1);
        while (!kind.empty() && kind.back() == ' ') kind.pop_back();
        // Written by the log itself, never budgeted: the count comes, in the
        // part of the queue its source's lines take (so a source's counts
        // cannot push the daemon's own lines out either).
        const bool local = k.origin == Origin::local;
        auto line = encode("left_out",
                           json{{"count", k.leftOut},
                                {"like", kind},
                                {"minute", iso8601(fromUnixSeconds(static_cast<double>(k.minute) * 60))}},
                           false, now, local);
        if (line) enqueueOnQueue(std::move(*line), k.origin, humanReadableLine(*line, now), true);
    }
    if (leftOutPending_ < 0) leftOutPending_ = 0;
}

void OpLog::enqueueOnQueue(std::string line, Origin origin, const std::optional<std::string>& readable,
                           bool count) {
    // Over what budgeted entries take together, a budgeted entry of the
    // daemon's or root's takes the place of the oldest such entry (the newest
    // say most), as does a count of what was left out. Over the local share
    // another user's new entry goes, not an older one: what is queued (and
    // already in the snapshot file) stays as it is.
    const bool takesAPlace = count || origin == Origin::shared;
    while (takesAPlace && overShareOnQueue(origin, line.size() + 1) && dropOldestBudgetedOnQueue(origin)) {
    }
    if (overShareOnQueue(origin, line.size() + 1)) {
        ++droppedSinceLastEmit_;
        return;
    }
    countOrigin(origin, line.size() + 1);
    entriesBytes_ += line.size() + 1;
    entries_.push_back(std::move(line));
    entryOrigin_.push_back(origin);
    if (dropOldestOverBounds()) {
        refreshRecentOnQueue();
    } else {
        // The newest entry joins the recent ones; the bounds may have dropped
        // old entries, never more than the one just added brings.
        std::lock_guard lock(recentMutex_);
        recent_.push_back(entries_.back());
        while (recent_.size() > std::min(kRecentLines, entries_.size())) recent_.pop_front();
    }
    appendSnapshotOnQueue(snapshotRecord(entries_.back(), entryOrigin_.back()));
    appendToLocalLog(readable);
}

bool OpLog::dropOldestBudgetedOnQueue(Origin origin) {
    // Its own part's oldest (another user's count takes another user's
    // place), else any budgeted entry's; never one of the daemon's own.
    auto at = std::find(entryOrigin_.begin(), entryOrigin_.end(), origin);
    if (at == entryOrigin_.end() && origin == Origin::shared)
        at = std::find(entryOrigin_.begin(), entryOrigin_.end(), Origin::local);
    if (at == entryOrigin_.end()) return false;
    const auto index = at - entryOrigin_.begin();
    const std::size_t bytes = entries_[static_cast<std::size_t>(index)].size() + 1;
    entriesBytes_ -= bytes;
    forgetOrigin(*at, bytes);
    entries_.erase(entries_.begin() + index);
    entryOrigin_.erase(at);
    ++droppedSinceLastEmit_;
    refreshRecentOnQueue();
    return true;
}

bool OpLog::overShareOnQueue(Origin origin, std::size_t bytes) const {
    if (origin == Origin::own) return false;
    if (origin == Origin::local && (localEntries_ + 1 > kMaxLocalEntries || localBytes_ + bytes > kMaxLocalBytes))
        return true;
    return budgetedEntries_ + 1 > kMaxBudgetedEntries || budgetedBytes_ + bytes > kMaxBudgetedBytes;
}

void OpLog::countOrigin(Origin origin, std::size_t bytes) {
    if (origin == Origin::own) return;
    ++budgetedEntries_;
    budgetedBytes_ += bytes;
    if (origin != Origin::local) return;
    ++localEntries_;
    localBytes_ += bytes;
}

std::string OpLog::snapshotRecord(std::string_view line, Origin origin) {
    std::string record;
    record.reserve(line.size() + 2);
    if (origin == Origin::shared) record.push_back(' ');
    record.append(line).push_back('\n');
    return record;
}

bool OpLog::dropOldestOverBounds() {
    bool fromInside = false;
    // Past the bounds a budgeted entry goes first (the oldest of them), and
    // one of the daemon's own only when none is left: what a user or a
    // server causes never takes an enforcement line's place. The log's own
    // counts of what was left out (kept to the budgeted share when written)
    // go in their turn, as the daemon's entries do.
    const auto isCount = [](const std::string& line) {
        // Inside a text value its quotes would be escaped: only a member matches.
        return line.find(R"("kind":"left_out")") != std::string::npos;
    };
    while (entries_.size() > kMaxEntries || (entriesBytes_ > kMaxQueueBytes && entries_.size() > 1)) {
        auto at = entryOrigin_.begin();
        for (auto it = entryOrigin_.begin(); it + 1 < entryOrigin_.end(); ++it) {
            if (*it == Origin::own) continue;
            if (*it == Origin::shared && isCount(entries_[static_cast<std::size_t>(it - entryOrigin_.begin())])) continue;
            at = it;
            break;
        }
        const auto index = static_cast<std::size_t>(at - entryOrigin_.begin());
        fromInside = fromInside || index > 0;
        entriesBytes_ -= entries_[index].size() + 1;
        forgetOrigin(*at, entries_[index].size() + 1);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
        entryOrigin_.erase(at);
        ++droppedSinceLastEmit_;
    }
    return fromInside;
}

void OpLog::forgetOrigin(Origin origin, std::size_t bytes) {
    if (origin == Origin::own) return;
    --budgetedEntries_;
    budgetedBytes_ -= bytes;
    if (origin != Origin::local) return;
    --localEntries_;
    localBytes_ -= bytes;
}

void OpLog::appendSnapshotOnQueue(const std::string& record) {
    // The file holds the pending entries (this one among them) after lines
    // of entries gone since its last rewrite.
    const std::size_t live = entriesBytes_ + inFlightBytes_;
    const std::size_t total = snapshotBytes_ + record.size();
    if (!snapshotCurrent_ || (total > live && total - live >= kSnapshotDeadBytes)) {
        writeSnapshotOnQueue();
        return;
    }
    if (auto appended = files::appendToExisting(snapshotPath(), record); !appended) {
        // Gone or replaced: written whole from the queue, with its mode and owner.
        writeSnapshotOnQueue();
        return;
    }
    ++snapshotLines_;
    snapshotBytes_ += record.size();
}

std::vector<std::string> OpLog::drainAll() {
    std::vector<std::string> out;
    queue_.sync([&] {
        // A drain nobody acknowledged nor put back counts as delivered.
        forgetInFlightOnQueue();
        out.assign(entries_.begin(), entries_.end());
        inFlight_ = std::move(entries_);
        inFlightBytes_ = entriesBytes_;
        drainedOrigin_.assign(entryOrigin_.begin(), entryOrigin_.end());
        // Another user's entries keep their share while in flight; the
        // daemon's and root's budgeted ones make way for newer ones at once.
        for (std::size_t i = 0; i < inFlight_.size(); ++i)
            if (drainedOrigin_[i] == Origin::shared) forgetOrigin(Origin::shared, inFlight_[i].size() + 1);
        entries_.clear();
        entryOrigin_.clear();
        entriesBytes_ = 0;
        refreshRecentOnQueue();
        // The file still lists the drained entries, as it must while they are
        // in flight; the next append rewrites it (in flight, then queue)
        // instead of adding to them.
        snapshotCurrent_ = false;
    });
    return out;
}

void OpLog::forgetInFlightOnQueue() {
    for (std::size_t i = 0; i < inFlight_.size(); ++i)
        if (i < drainedOrigin_.size() && drainedOrigin_[i] == Origin::local)
            forgetOrigin(Origin::local, inFlight_[i].size() + 1);
    inFlight_.clear();
    inFlightBytes_ = 0;
    drainedOrigin_.clear();
}

void OpLog::acknowledgeDrained() {
    queue_.sync([&] {
        forgetInFlightOnQueue();
        writeSnapshotOnQueue();
    });
}

void OpLog::requeueAtFront(std::vector<std::string> lines) {
    queue_.sync([&] {
        // The uploader puts back exactly what it took: those lines keep
        // their origins (still counted in the local share), so a failed
        // upload never turns a local program's entries into the daemon's own.
        std::vector<Origin> origins(lines.size(), Origin::own);
        const bool taken = drainedOrigin_.size() == lines.size() && inFlight_.size() == lines.size() &&
                           std::equal(lines.begin(), lines.end(), inFlight_.begin());
        if (taken) {
            origins = drainedOrigin_;
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (origins[i] == Origin::shared) countOrigin(Origin::shared, lines[i].size() + 1);
            inFlight_.clear();
            inFlightBytes_ = 0;
            drainedOrigin_.clear();
        } else {
            forgetInFlightOnQueue();
        }
        for (const auto& line : lines) entriesBytes_ += line.size() + 1;
        entries_.insert(entries_.begin(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
        entryOrigin_.insert(entryOrigin_.begin(), origins.begin(), origins.end());
        while (entries_.size() > kMaxEntries || (entriesBytes_ > kMaxQueueBytes && entries_.size() > 1)) {
            entriesBytes_ -= entries_.back().size() + 1;
            forgetOrigin(entryOrigin_.back(), entries_.back().size() + 1);
            entries_.pop_back();
            entryOrigin_.pop_back();
            ++droppedSinceLastEmit_;
        }
        refreshRecentOnQueue();
        writeSnapshotOnQueue();
    });
}

void OpLog::refreshRecentOnQueue() {
    const std::size_t start = entries_.size() > kRecentLines ? entries_.size() - kRecentLines : 0;
    std::deque<std::string> recent(entries_.begin() + static_cast<std::ptrdiff_t>(start), entries_.end());
    std::lock_guard lock(recentMutex_);
    recent_.swap(recent);
}

std::int64_t OpLog::takeDroppedCount() {
    std::int64_t n = 0;
    queue_.sync([&] {
        n = droppedSinceLastEmit_;
        droppedSinceLastEmit_ = 0;
    });
    return n;
}

void OpLog::writePendingSnapshot() {
    queue_.sync([&] { writeSnapshotOnQueue(); });
}

std::size_t OpLog::pendingBytes() {
    std::size_t n = 0;
    queue_.sync([&] { n = entriesBytes_; });
    return n;
}

std::size_t OpLog::localEntries() {
    std::size_t n = 0;
    queue_.sync([&] { n = localEntries_; });
    return n;
}

std::size_t OpLog::size() {
    std::size_t n = 0;
    queue_.sync([&] { n = entries_.size(); });
    return n;
}

void OpLog::writeSnapshotOnQueue() {
    // The paths are taken afresh each time, so they follow the filesystem root.
    const auto path = snapshotPath();
    const auto dir = path.parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) (void)files::makeDirectories(dir, 0700);

    std::string content;
    content.reserve(entriesBytes_);
    for (std::size_t i = 0; i < inFlight_.size(); ++i)
        content += snapshotRecord(inFlight_[i], i < drainedOrigin_.size() ? drainedOrigin_[i] : Origin::own);
    for (std::size_t i = 0; i < entries_.size(); ++i) content += snapshotRecord(entries_[i], entryOrigin_[i]);
    // Rewritten on every append: not flushed to disk each time (a power loss may
    // take the newest pending entries, never tear the file).
    auto written = files::writeFileAtomically(path, content, 0600, files::Flush::skip);
    if (written) written = files::setModeAndOwner(path, 0600, 0, 0);
    if (!written) {
        log_.error("OpLog: snapshot write failed: " + written.error().message());
        snapshotCurrent_ = false;
        return;
    }
    snapshotCurrent_ = true;
    snapshotLines_ = inFlight_.size() + entries_.size();
    snapshotBytes_ = content.size();
}

std::vector<std::string> OpLog::recentLines() {
    std::vector<std::string> entries;
    {
        std::lock_guard lock(recentMutex_);
        entries.assign(recent_.begin(), recent_.end());
    }
    std::vector<std::string> out;
    const Date now = clock_.now();
    for (const auto& entry : entries) {
        auto line = humanReadableLine(entry, now);
        if (!line) continue;
        std::string_view v = *line;
        while (!v.empty() && (v.front() == '\n' || v.front() == '\r')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
        out.emplace_back(v);
    }
    return out;
}

std::optional<std::string> OpLog::humanReadableLine(std::string_view line, Date now) {
    const auto parsed = parseJSON(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& object = *parsed;
    std::string out;
    out.reserve(line.size() + 16);
    auto t = object.find("t");
    if (t != object.end() && t->is_string()) {
        appendReadable(out, t->get_ref<const std::string&>());
    } else {
        out += iso8601(now);
    }
    out += " [";
    auto kind = object.find("kind");
    if (kind != object.end() && kind->is_string()) {
        appendReadable(out, kind->get_ref<const std::string&>());
    } else {
        out += "unknown";
    }
    out += ']';
    // Who sent it comes first, where no field of theirs can stand.
    const auto via = object.find(kLocalMarker);
    if (via != object.end()) {
        out += " via=";
        appendValue(out, *via);
    }
    for (const auto& [key, value] : object.items()) {
        if (key == "t" || key == "kind" || key == kLocalMarker) continue;
        out += ' ';
        appendKey(out, key);
        out += '=';
        appendValue(out, value);
    }
    out += '\n';
    return out;
}

std::string OpLog::mirrorKind(std::string_view text) {
    constexpr std::size_t kMaxKindBytes = 64;
    std::string kind;
    // " [diag_log] msg=text": the entry's kind and its first member's name
    // are kept whole; the text after them up to a value or a number.
    const auto close = text.find("] ");
    if (close != std::string_view::npos) {
        kind.assign(text.substr(0, close + 2));
        text.remove_prefix(close + 2);
        // A local program's attribution comes first: its kind is in what follows.
        if (text.starts_with("via=")) text.remove_prefix(std::min(text.find(' '), text.size() - 1) + 1);
        if (const auto equals = text.find('='); equals != std::string_view::npos && equals < kMaxKindBytes) {
            kind.append(text.substr(0, equals + 1));
            text.remove_prefix(equals + 1);
        }
    }
    for (std::size_t n = 0; n < text.size() && n < kMaxKindBytes; ++n) {
        const char c = text[n];
        if (c == '=' || (c >= '0' && c <= '9') || c == '\n') break;
        kind += c;
    }
    return kind;
}

void OpLog::appendToLocalLog(std::optional<std::string> readable) {
    if (!readable) return;
    // Past the first few repeats of the line before (its time aside), a
    // repeat is counted, not written.
    const std::string_view text = std::string_view(*readable).substr(std::min(readable->find(' '), readable->size()));
    if (text != mirrorLast_) {
        mirrorLast_ = text;
        mirrorRun_ = 0;
    } else if (++mirrorRun_ >= kMirrorRepeatsWritten) {
        mirrorLastRepeat_ = std::move(*readable);
        if (++mirrorRepeats_ < kMirrorRepeatSummary) return;
        readable = std::nullopt;  // only the count, the run goes on
    }
    if (mirrorRepeats_ > 0) {
        std::string summary = mirrorLastRepeat_;
        summary.pop_back();  // its line feed
        summary += " (repeated " + std::to_string(mirrorRepeats_) + (mirrorRepeats_ == 1 ? " time)\n" : " times)\n");
        mirrorRepeats_ = 0;
        readable = readable ? summary + *readable : summary;
    }
    writeMirror(*readable);
}

void OpLog::writeMirror(const std::string& lines) {
    const auto path = mirrorPath();
    std::error_code ec;
    if (!std::filesystem::is_directory(path.parent_path(), ec)) (void)files::makeDirectories(path.parent_path());
    // A burst of entries (one per frame of a chatty server, say) must not
    // take the daemon's whole history with it.
    (void)rotateLogIfNeeded(path, kMirrorLimitBytes, RotatedLines::keptInPreviousFile);
    // Other failures are ignored; a link in the file's place is refused and
    // said once (until an append succeeds again), never followed.
    auto appended = files::appendRecord(path, lines, 0644);
    if (!appended && appended.error().code == ELOOP) {
        if (!mirrorLinkLogged_) log_.error("OpLog: not following a symbolic link at " + path.string());
        mirrorLinkLogged_ = true;
    } else if (appended) {
        mirrorLinkLogged_ = false;
    }
}

void diagLog(OpLog& oplog, std::string_view msg) {
    oplog.log("diag_log", json{{"msg", std::string(msg)}}, true);
}

void diagLog(std::string_view msg) { diagLog(OpLog::shared(), msg); }

void diagLogEnforcement(OpLog& oplog, std::string_view msg) {
    oplog.logEnforcement("diag_log", json{{"msg", std::string(msg)}});
}

void diagLogQuoting(OpLog& oplog, std::string_view msg) { oplog.logQuoting("diag_log", json{{"msg", std::string(msg)}}); }

void diagLogUnproven(OpLog& oplog, std::string_view msg) {
    oplog.logUnproven("diag_log", json{{"msg", std::string(msg)}});
}

}  // namespace mirelane
