#include "mirelaned/activity/EventAlertMonitor.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

namespace {

// At most this much of the log is read in one poll; the rest comes next time.
constexpr std::uint64_t kMaxReadBytes = 64ull << 20;
// How far back from the log's end start() looks for the line that ends there.
constexpr std::uint64_t kMaxLastLineBytes = 1ull << 20;

const SystemLogger& logger() {
    static const SystemLogger log("local.mirelane.daemon", "event-alert");
    return log;
}

// Up to `count` bytes of the file from `from` (fewer when it ends first or a
// read fails).
std::string readAt(int fd, std::uint64_t from, std::uint64_t count) {
    std::string buffer(static_cast<std::size_t>(count), '\0');
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    buffer.resize(got);
    return buffer;
}

// Where the last occurrence of `line` begins in `content`; with `atLineStart`
// only an occurrence that begins a line counts.
std::optional<std::size_t> findLast(std::string_view content, std::string_view line, bool atLineStart) {
    if (line.empty()) return std::nullopt;
    std::size_t from = std::string_view::npos;
    for (;;) {
        const std::size_t at = content.rfind(line, from);
        if (at == std::string_view::npos) return std::nullopt;
        if (!atLineStart || at == 0 || content[at - 1] == '\n') return at;
        if (at == 0) return std::nullopt;
        from = at - 1;
    }
}

// Where the last line of `bytes` with any content begins (empty lines after
// it count as part of it, so a stray empty line never becomes the line the
// monitor looks for), or npos when no line feed in `bytes` precedes it.
std::size_t lastLineStart(std::string_view bytes) {
    const std::size_t content = bytes.find_last_not_of('\n');
    if (content == std::string_view::npos) return std::string_view::npos;
    const std::size_t lineFeed = bytes.rfind('\n', content);
    return lineFeed == std::string_view::npos ? std::string_view::npos : lineFeed + 1;
}

// True when t lies no more than `window` before now (a time ahead of the
// clock counts as recent).
bool isRecent(std::int64_t t, Date now, std::chrono::seconds window) {
    const std::int64_t nowSeconds = toUnixSecondsFloor(now);
    const bool hasFraction = now.time_since_epoch() % std::chrono::seconds(1) != Date::duration::zero();
    std::int64_t age = 0;
    // Overflow only with t at the far ends of the range: ahead of the clock
    // when t is large, long past when it is negative.
    if (__builtin_sub_overflow(nowSeconds, t, &age)) return t > 0;
    return age < window.count() || (age == window.count() && !hasFraction);
}

}  // namespace

EventAlertMonitor::EventAlertMonitor(const Clock& clock)
    : clock_(clock), queue_(std::make_unique<SerialQueue>("local.mirelane.daemon.event-alerts")) {}

EventAlertMonitor::~EventAlertMonitor() {
    if (timer_) timer_->cancel();
    // A poll already running finishes before the members go.
    queue_->sync([] {});
}

void EventAlertMonitor::start(std::chrono::milliseconds interval) {
    queue_->sync([this] { startAtEnd(); });
    if (timer_) timer_->cancel();
    timer_ = Timer::every(*queue_, interval, interval, [this] { pollOnQueue(); });
    logger().info("EventAlertMonitor started at offset " + std::to_string(lastOffset()));
}

void EventAlertMonitor::poll() {
    queue_->sync([this] { pollOnQueue(); });
}

std::uint64_t EventAlertMonitor::lastOffset() {
    std::uint64_t offset = 0;
    queue_->sync([&] { offset = lastOffset_; });
    return offset;
}

void EventAlertMonitor::startAtEnd() {
    // Under the log's read lock: no trim moves the lines between this read
    // and the mark that tells the trims where the monitor stands.
    const auto locked = MirelaneEventLog::withReadLock([this] {
        startAtEndLocked();
        publishMark();
    });
    if (!locked) startAtEndLocked();
}

void EventAlertMonitor::publishMark() {
    // A line that may begin inside another names no place a trim could keep.
    MirelaneEventLog::writeAlertMark(lastLineIsWhole_ ? std::string_view(lastLine_) : std::string_view());
    markedLine_ = lastLineIsWhole_ ? lastLine_ : std::string();
}

void EventAlertMonitor::startAtEndLocked() {
    lastOffset_ = 0;
    lastLine_.clear();
    lastLineIsWhole_ = true;
    files::UniqueFd fd(::open(MirelaneEventLog::path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return;
    const auto length = static_cast<std::uint64_t>(st.st_size);
    lastOffset_ = length;
    // The line that ends at the log's end (a last line still being written
    // counts as it is: the rest of it is consumed later without an alert).
    const std::uint64_t tailSize = std::min(length, kMaxLastLineBytes);
    const std::string tail = readAt(fd.get(), length - tailSize, tailSize);
    // Without it (a read failure) the next poll still starts at the end.
    if (tail.size() != tailSize || tail.empty()) return;
    if (const std::size_t at = lastLineStart(tail); at != std::string::npos) {
        lastLine_ = tail.substr(at);
    } else {
        lastLine_ = tail;
        lastLineIsWhole_ = tailSize == length;
    }
}

void EventAlertMonitor::pollOnQueue() {
    // Read, and the mark moved, under the log's read lock: a trim waits for
    // both, so it never drops a line this poll has not consumed yet.
    std::vector<MirelaneEvent> blocks;
    bool recentOnly = false;
    const auto locked = MirelaneEventLog::withReadLock([&] {
        recentOnly = consume(blocks);
        if (lastLineIsWhole_ ? lastLine_ != markedLine_ : !markedLine_.empty()) publishMark();
    });
    if (!locked) recentOnly = consume(blocks);

    const Date now = clock_.now();
    for (const auto& event : blocks) {
        if (recentOnly && !isRecent(event.t, now, kRecentWindow)) continue;
        logger().info("block event: cat=" + event.cat + " target=" + event.target.value_or("?"));
        if (onBlockEvent) onBlockEvent(event);
    }
}

bool EventAlertMonitor::consume(std::vector<MirelaneEvent>& blocks) {
    files::UniqueFd fd(::open(MirelaneEventLog::path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    const auto length = static_cast<std::uint64_t>(st.st_size);

    // Where to read from: right after the remembered line when it still ends
    // at the offset (the usual case, checked with the bytes read anyway).
    std::uint64_t start = 0;
    std::string bytes;  // the log from `start`
    bool inPlace = false;
    if (lastOffset_ <= length && lastOffset_ >= lastLine_.size()) {
        const std::uint64_t from = lastOffset_ - lastLine_.size();
        std::string chunk = readAt(fd.get(), from, std::min(length - from, kMaxReadBytes + lastLine_.size()));
        if (std::string_view(chunk).starts_with(lastLine_)) {
            inPlace = true;
            start = lastOffset_;
            bytes = chunk.substr(lastLine_.size());
        }
    }
    // The log was trimmed or rewritten under the offset: find the remembered
    // line again, or else take the log from its start, alerting only recent
    // block events (older ones were alerted before or are too old to matter).
    bool recentOnly = false;
    bool found = false;
    if (!inPlace) {
        std::string whole = readAt(fd.get(), 0, std::min(length, kMaxReadBytes));
        if (const auto at = findLast(whole, lastLine_, lastLineIsWhole_)) {
            found = true;
            start = *at + lastLine_.size();
        } else {
            recentOnly = true;
            start = 0;
        }
        bytes = whole.substr(static_cast<std::size_t>(start));
    }

    // Only complete lines are consumed: a last piece without its line feed
    // may still be being written. (A read that hit the size cap without any
    // line feed is consumed, so the monitor cannot stall.)
    std::size_t consumed = 0;
    if (const auto lastLineFeed = bytes.rfind('\n'); lastLineFeed != std::string::npos) {
        consumed = lastLineFeed + 1;
    } else if (bytes.size() >= kMaxReadBytes) {
        consumed = bytes.size();
    }
    if (inPlace && consumed == 0) return false;

    const std::string_view region = std::string_view(bytes).substr(0, consumed);
    if (!region.empty()) {
        // Does the region begin at a line start? It begins at the log's start
        // or right after the remembered line.
        const bool beginsLine = start == 0 || lastLine_.ends_with('\n');
        if (const std::size_t at = lastLineStart(region); at != std::string_view::npos) {
            lastLine_ = std::string(region.substr(at));
            lastLineIsWhole_ = true;
        } else {
            lastLine_ = std::string(region);
            lastLineIsWhole_ = beginsLine;
        }
    } else if (!found) {
        lastLine_.clear();
        lastLineIsWhole_ = true;
    }
    // The offset moves before anything is delivered.
    lastOffset_ = start + consumed;

    std::string_view rest = region;
    while (!rest.empty()) {
        const std::size_t lineFeed = rest.find('\n');
        const std::string_view line = rest.substr(0, lineFeed);
        rest.remove_prefix(lineFeed == std::string_view::npos ? rest.size() : lineFeed + 1);
        if (line.empty()) continue;
        auto event = MirelaneEvent::decodeLine(line);
        if (!event || event->kind != "block") continue;
        // A line another local user appended through the API is never forwarded.
        if (event->via) continue;
        blocks.push_back(std::move(*event));
    }
    return recentOnly;
}

}  // namespace mirelane
