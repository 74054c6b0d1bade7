#include "Mirelane/core/EventReader.h"

#include <unistd.h>

#include <charconv>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/MainExecutor.h"
#include "MirelaneApple/api/EventsResponse.h"
#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

MIRELANE_RECORD_CODING(EventReader::CountedEvent,
    field("event", &EventReader::CountedEvent::event),
    field("count", &EventReader::CountedEvent::count));

namespace mirelane {

namespace {

constexpr const char* kCacheFileName = "events-cache.jsonl";
constexpr const char* kOffsetFileName = "events-cache.offset";
// The cache holds at most kMaxRecent short lines; anything far larger is not ours.
constexpr std::uint64_t kMaxCacheBytes = 16ull << 20;

enum class EventClass { block, tamper, status, other };

EventClass classOf(std::string_view kind) {
    if (kind == "block" || kind == "drop") return EventClass::block;
    if (kind == "tamper" || kind == "repair" || kind == "repair_failed" || kind == "detected") return EventClass::tamper;
    if (kind == "status" || kind == "enforce" || kind == "active") return EventClass::status;
    return EventClass::other;
}

// Counters stop at the largest value instead of wrapping (a cached count is
// read from a file).
void raise(std::int64_t& counter, std::int64_t by) {
    if (__builtin_add_overflow(counter, by, &counter)) counter = std::numeric_limits<std::int64_t>::max();
}

bool sameRun(const MirelaneEvent& a, const MirelaneEvent& b) {
    return a.cat == b.cat && a.kind == b.kind && a.target == b.target && a.via == b.via;
}

// The offset file's text: decimal digits (an optional leading plus sign),
// white space around them allowed; anything else is not an offset.
std::optional<std::uint64_t> parseOffset(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// What one cache write puts on disk.
struct CacheSnapshot {
    std::vector<EventReader::CountedEvent> recent;
    std::uint64_t offset = 0;
};

// Writes the cache off the executor, one write at a time; a state that
// arrives while one is being written replaces any older one still waiting.
class CacheWriter : public std::enable_shared_from_this<CacheWriter> {
public:
    CacheWriter(std::filesystem::path cacheFile, std::filesystem::path offsetFile)
        : cacheFile_(std::move(cacheFile)), offsetFile_(std::move(offsetFile)) {}

    void submit(CacheSnapshot snapshot) {
        {
            std::lock_guard lock(mutex_);
            pending_ = std::move(snapshot);
            if (running_) return;
            running_ = true;
        }
        Dispatcher::shared().post([self = shared_from_this()] { self->drain(); });
    }
    void wait() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return !running_ && !pending_; });
    }

private:
    void drain() {
        for (;;) {
            CacheSnapshot snapshot;
            {
                std::lock_guard lock(mutex_);
                if (!pending_) {
                    running_ = false;
                    idle_.notify_all();
                    return;
                }
                snapshot = std::move(*pending_);
                pending_.reset();
            }
            write(snapshot);
        }
    }
    // Failures leave the previous files in place; the views in memory are
    // what counts, the cache only shortens the next start.
    void write(const CacheSnapshot& snapshot) const {
        (void)files::makeDirectories(cacheFile_.parent_path(), 0700);
        std::string buffer;
        for (const auto& entry : snapshot.recent) {
            auto line = plainJSONEncoder().encode(entry);
            if (!line) continue;
            buffer += *line;
            buffer += '\n';
        }
        (void)files::writeFileAtomically(cacheFile_, buffer, 0600, files::Flush::skip);
        (void)files::writeFileAtomically(offsetFile_, std::to_string(snapshot.offset), 0600, files::Flush::skip);
    }

    const std::filesystem::path cacheFile_;
    const std::filesystem::path offsetFile_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::optional<CacheSnapshot> pending_;  // guarded by mutex_
    bool running_ = false;                  // guarded by mutex_
};

}  // namespace

struct EventReader::State {
    DaemonClient* client = nullptr;
    std::shared_ptr<MainExecutor> executor;
    std::filesystem::path folder;
    std::shared_ptr<CacheWriter> writer;

    // Published fields and the offset: written on the executor, read under the lock.
    mutable std::mutex mutex;
    std::vector<CountedEvent> recent;
    Stats stats = emptyStats();
    bool hasLoadedOnce = false;
    std::uint64_t lastOffset = 0;
    std::vector<std::shared_ptr<Observer>> observers;
    std::shared_ptr<ExecutorTimer> pollTimer;  // guarded by mutex
    std::shared_ptr<MainExecutor::Scheduled> initialPause;  // guarded by mutex
    bool closing = false;                        // guarded by mutex

    bool polling = false;  // on the executor only: a fetch is waiting for the daemon

    template <class Set>
    void publish(Field field, Set&& set) {
        std::vector<std::shared_ptr<Observer>> toTell;
        {
            std::lock_guard lock(mutex);
            set();
            toTell = observers;
        }
        for (const auto& observer : toTell) (*observer)(field);
    }
    std::uint64_t offset() const {
        std::lock_guard lock(mutex);
        return lastOffset;
    }
    void writeCache() {
        CacheSnapshot snapshot;
        {
            std::lock_guard lock(mutex);
            snapshot.recent = recent;
            snapshot.offset = lastOffset;
        }
        writer->submit(std::move(snapshot));
    }

    void loadFromCache();
    static void poll(const std::shared_ptr<State>& state, std::function<void()> done);
    void taken(EventsResponse reply);
    static void initialPoll(const std::shared_ptr<State>& state, std::size_t round);
};

EventReader::EventReader(DaemonClient& client, std::filesystem::path cacheFolder)
    : state_(std::make_shared<State>()) {
    state_->client = &client;
    state_->executor = client.executor();
    state_->folder = std::move(cacheFolder);
    state_->writer = std::make_shared<CacheWriter>(cacheFile(), offsetFile());
    state_->loadFromCache();
}

EventReader::~EventReader() {
    std::shared_ptr<ExecutorTimer> timer;
    std::shared_ptr<MainExecutor::Scheduled> pause;
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        timer = std::move(state_->pollTimer);
        pause = std::move(state_->initialPause);
    }
    if (timer) timer->cancel();
    if (pause) pause->cancel();
    // The app's quit ends the process at once: a cache write still on its
    // way finishes first, or a quit between its two files would leave the
    // events' cache ahead of its offset, and the next start would count
    // those events again.
    state_->writer->wait();
}

std::filesystem::path EventReader::defaultCacheFolder() { return Paths::userAppSupport(::getuid()); }
std::filesystem::path EventReader::cacheFile() const { return state_->folder / kCacheFileName; }
std::filesystem::path EventReader::offsetFile() const { return state_->folder / kOffsetFileName; }

void EventReader::State::loadFromCache() {
    auto cache = files::readFile(folder / kCacheFileName, kMaxCacheBytes);
    if (!cache) return;
    auto offsetText = files::readFile(folder / kOffsetFileName, 64);
    if (!offsetText) return;
    const auto offset = parseOffset(*offsetText);
    if (!offset) return;
    std::vector<CountedEvent> entries;
    std::string_view rest = *cache;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view piece = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (piece.empty()) continue;
        auto entry = plainJSONDecoder().decode<CountedEvent>(piece);
        // A count below one stands for no event: such a line is not ours.
        if (entry && entry->count >= 1) entries.push_back(std::move(*entry));
    }
    if (entries.empty()) return;
    Stats rebuilt = emptyStats();
    // Oldest first, so the newest events end up as the last ones.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) apply(rebuilt, it->event, it->count);
    if (entries.size() > kMaxRecent) entries.resize(kMaxRecent);
    std::lock_guard lock(mutex);
    stats = std::move(rebuilt);
    recent = std::move(entries);
    lastOffset = *offset;
    hasLoadedOnce = true;
}

void EventReader::startPolling() {
    std::weak_ptr<State> weak = state_;
    state_->executor->post([weak] {
        auto state = weak.lock();
        if (!state) return;
        bool loaded = false;
        {
            std::lock_guard lock(state->mutex);
            if (state->closing) return;
            loaded = state->hasLoadedOnce;
        }
        if (!loaded) State::initialPoll(state, 1);
        // The timer holds the reader weakly: once it has gone the ticks do nothing.
        auto timer = ExecutorTimer::every(state->executor, kPollInterval, [weak] {
            if (auto state = weak.lock()) State::poll(state, {});
        });
        std::shared_ptr<ExecutorTimer> previous;
        {
            std::lock_guard lock(state->mutex);
            previous = state->closing ? std::move(timer) : std::exchange(state->pollTimer, std::move(timer));
        }
        if (previous) previous->cancel();
    });
}

void EventReader::State::initialPoll(const std::shared_ptr<State>& state, std::size_t round) {
    std::weak_ptr<State> weak = state;
    poll(state, [weak, round] {
        auto state = weak.lock();
        if (!state) return;
        if (state->offset() != 0 || round >= kInitialPolls) {
            state->publish(Field::hasLoadedOnce, [&] { state->hasLoadedOnce = true; });
            return;
        }
        auto pause = state->executor->postAfter(kInitialPollPause, [weak, round] {
            if (auto state = weak.lock()) initialPoll(state, round + 1);
        });
        std::lock_guard lock(state->mutex);
        if (state->closing) {
            pause->cancel();
            return;
        }
        state->initialPause = std::move(pause);
    });
}

void EventReader::poll(std::function<void()> done) {
    std::weak_ptr<State> weak = state_;
    state_->executor->post([weak, done = std::move(done)]() mutable {
        if (auto state = weak.lock()) State::poll(state, std::move(done));
    });
}

void EventReader::State::poll(const std::shared_ptr<State>& state, std::function<void()> done) {
    if (state->polling) {
        if (done) done();
        return;
    }
    state->polling = true;
    std::weak_ptr<State> weak = state;
    state->client->fetchEvents(state->offset(), [weak, done = std::move(done)](DaemonClient::Result<EventsResponse> reply) {
        auto state = weak.lock();
        if (!state) return;
        state->polling = false;
        // A failed fetch changes nothing; the next tick asks again from the same offset.
        if (reply) state->taken(std::move(*reply));
        if (done) done();
    });
}

void EventReader::State::taken(EventsResponse reply) {
    Stats nextStats;
    std::vector<CountedEvent> nextRecent;
    bool reset = false;
    {
        std::lock_guard lock(mutex);
        // An offset below ours: the log was trimmed and the daemon read it from its start.
        reset = reply.nextOffset < lastOffset;
        nextStats = reset ? emptyStats() : stats;
        nextRecent = reset ? std::vector<CountedEvent>() : recent;
        lastOffset = reply.nextOffset;
    }
    if (reset || !reply.events.empty()) {
        for (const auto& event : reply.events) apply(nextStats, event, 1);
        merge(nextRecent, reply.events);
        publish(Field::stats, [&] { stats = std::move(nextStats); });
        publish(Field::recentEvents, [&] { recent = std::move(nextRecent); });
    }
    writeCache();
}

void EventReader::clear() {
    std::weak_ptr<State> weak = state_;
    state_->executor->post([weak] {
        auto state = weak.lock();
        if (!state) return;
        state->publish(Field::stats, [&] { state->stats = emptyStats(); });
        state->publish(Field::recentEvents, [&] { state->recent.clear(); });
        state->writeCache();
    });
}

void EventReader::waitForCacheWrites() { state_->writer->wait(); }

std::vector<EventReader::CountedEvent> EventReader::recentEvents() const {
    std::lock_guard lock(state_->mutex);
    return state_->recent;
}

EventReader::Stats EventReader::stats() const {
    std::lock_guard lock(state_->mutex);
    return state_->stats;
}

bool EventReader::hasLoadedOnce() const {
    std::lock_guard lock(state_->mutex);
    return state_->hasLoadedOnce;
}

std::uint64_t EventReader::lastOffset() const { return state_->offset(); }

std::int64_t EventReader::blockCount(Category category) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->stats.find(category);
    return it == state_->stats.end() ? 0 : it->second.blocks;
}

std::int64_t EventReader::tamperCount(Category category) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->stats.find(category);
    return it == state_->stats.end() ? 0 : it->second.tamperEvents;
}

std::optional<MirelaneEvent> EventReader::lastBlock(Category category) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->stats.find(category);
    if (it == state_->stats.end()) return std::nullopt;
    return it->second.lastBlock;
}

std::int64_t EventReader::incidentCount(Category category) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->stats.find(category);
    if (it == state_->stats.end()) return 0;
    std::int64_t total = it->second.blocks;
    raise(total, it->second.tamperEvents);
    return total;
}

std::int64_t EventReader::totalBlocks() const {
    std::lock_guard lock(state_->mutex);
    std::int64_t total = 0;
    for (const auto& [category, entry] : state_->stats) raise(total, entry.blocks);
    return total;
}

void EventReader::addObserver(Observer observer) {
    std::lock_guard lock(state_->mutex);
    state_->observers.push_back(std::make_shared<Observer>(std::move(observer)));
}

std::string_view EventReader::rawValue(Category category) {
    switch (category) {
    case Category::contentFilter: return "contentFilter";
    case Category::safeSearch: return "safeSearch";
    case Category::gameBlocking: return "gameBlocking";
    case Category::browserLockdown: return "browserLockdown";
    case Category::familyDNS: return "familyDNS";
    case Category::appLaunchBlocking: return "appLaunchBlocking";
    case Category::tamper: return "tamper";
    }
    return "contentFilter";
}

std::optional<EventReader::Category> EventReader::categoryFromRawValue(std::string_view raw) {
    for (Category category : kCategories) {
        if (rawValue(category) == raw) return category;
    }
    return std::nullopt;
}

EventReader::Category EventReader::category(std::string_view cat) {
    if (cat == "browser") return Category::browserLockdown;
    if (cat == "launch") return Category::appLaunchBlocking;
    if (cat == "dns" || cat == "vpn") return Category::familyDNS;
    if (cat == "prefs" || cat == "tamper") return Category::tamper;
    if (cat == "games") return Category::gameBlocking;
    if (cat == "safesearch") return Category::safeSearch;
    return Category::contentFilter;
}

EventReader::Stats EventReader::emptyStats() {
    Stats stats;
    for (Category category : kCategories) stats.emplace(category, CategoryStats{});
    return stats;
}

void EventReader::apply(Stats& stats, const MirelaneEvent& event, std::int64_t count) {
    CategoryStats& entry = stats[category(event.cat)];
    if (event.via) {
        raise(entry.postedEvents, count);
        return;
    }
    switch (classOf(event.kind)) {
    case EventClass::block:
        raise(entry.blocks, count);
        entry.lastBlock = event;
        break;
    case EventClass::tamper: raise(entry.tamperEvents, count); break;
    case EventClass::status: raise(entry.statusEvents, count); break;
    case EventClass::other: break;
    }
    entry.lastEvent = event;
}

void EventReader::merge(std::vector<CountedEvent>& recent, const std::vector<MirelaneEvent>& events) {
    // Built newest first in reverse (newest at the back), so a long reply
    // costs no insertions at the front.
    std::vector<CountedEvent> reversed(recent.rbegin(), recent.rend());
    for (const auto& event : events) {
        if (!reversed.empty() && sameRun(reversed.back().event, event)) {
            std::int64_t count = reversed.back().count;
            raise(count, 1);
            reversed.back() = CountedEvent{event, count};
        } else {
            reversed.push_back(CountedEvent{event, 1});
        }
    }
    const std::size_t kept = std::min(reversed.size(), kMaxRecent);
    recent.assign(reversed.rbegin(), reversed.rbegin() + static_cast<std::ptrdiff_t>(kept));
}

}  // namespace mirelane
