#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneSharedCore/EventLog.h"

namespace mirelane {

class DaemonClient;

// The app's view of the shared event log, which only the daemon may read:
// every 5 seconds it asks the daemon for the events after its byte offset and
// keeps, per protection category, counters of blocks, tamper incidents and
// status events with the last event and block, and the most recent events,
// newest first, consecutive repeats merged into one entry with a count. Both
// views and the offset are cached in the user's Application Support folder,
// so a restarted app shows its picture at once and asks only for what is new.
//
// Fields and operations belong to the client's executor (results, ticks and
// observers run there); the cache is written off it, one write at a time.
class EventReader {
public:
    enum class Category { contentFilter, safeSearch, gameBlocking, browserLockdown, familyDNS, appLaunchBlocking, tamper };
    static constexpr std::array kCategories{Category::contentFilter,   Category::safeSearch, Category::gameBlocking,
                                            Category::browserLockdown, Category::familyDNS,  Category::appLaunchBlocking,
                                            Category::tamper};

    struct CategoryStats {
        std::int64_t blocks = 0;
        std::int64_t tamperEvents = 0;
        std::int64_t statusEvents = 0;
        // Events a local program posted (marked "via"): whatever kind they
        // name, they are not the system's own and count only here.
        std::int64_t postedEvents = 0;
        std::optional<MirelaneEvent> lastEvent;  // the latest event of any kind
        std::optional<MirelaneEvent> lastBlock;  // the latest event of a block kind
        bool operator==(const CategoryStats&) const = default;
    };
    using Stats = std::map<Category, CategoryStats>;

    // One entry of the recent list: the newest occurrence of a run of equal
    // events and how many the run holds (at least 1).
    struct CountedEvent {
        MirelaneEvent event;
        std::int64_t count = 1;
        bool operator==(const CountedEvent&) const = default;
    };

    enum class Field { recentEvents, stats, hasLoadedOnce };
    using Observer = std::function<void(Field)>;

    static constexpr std::size_t kMaxRecent = 200;
    static constexpr std::size_t kInitialPolls = 10;
    static constexpr std::chrono::milliseconds kInitialPollPause{200};
    static constexpr std::chrono::milliseconds kPollInterval{5000};

    // Reads the cache in `cacheFolder` (the current user's Application
    // Support folder of the app by default) before returning. `client` must
    // outlive the reader.
    explicit EventReader(DaemonClient& client, std::filesystem::path cacheFolder = defaultCacheFolder());
    ~EventReader();
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    static std::filesystem::path defaultCacheFolder();
    std::filesystem::path cacheFile() const;
    std::filesystem::path offsetFile() const;

    // Without an adopted cache, up to ten polls 0.2 s apart until the daemon
    // gives an offset; in every case a poll every 5 s. Call once; from any thread.
    void startPolling();
    // One fetch and merge. A poll asked for while another still waits for the
    // daemon does nothing (so no two take in the events after one offset);
    // `done` runs on the executor either way.
    void poll(std::function<void()> done = {});
    // Empties both views and rewrites the cache; the offset stays, so what was
    // taken in is not fetched again while the app runs.
    void clear();
    // Waits until the cache writes asked for so far are on disk (the app's
    // quit, and tests).
    void waitForCacheWrites();

    // The published fields and queries; read them on the executor.
    std::vector<CountedEvent> recentEvents() const;
    Stats stats() const;
    bool hasLoadedOnce() const;
    std::uint64_t lastOffset() const;
    std::int64_t blockCount(Category category) const;
    std::int64_t tamperCount(Category category) const;
    std::optional<MirelaneEvent> lastBlock(Category category) const;
    std::int64_t incidentCount(Category category) const;
    std::int64_t totalBlocks() const;
    void addObserver(Observer observer);

    static std::string_view rawValue(Category category);
    static std::optional<Category> categoryFromRawValue(std::string_view raw);
    // The category an event's `cat` falls under (exact text; others: contentFilter).
    static Category category(std::string_view cat);
    // Every category with an empty entry.
    static Stats emptyStats();
    // Counts one event `count` times into `stats` by its kind, and makes it
    // its category's last event (and last block for a block kind); a posted
    // event is counted as posted only.
    static void apply(Stats& stats, const MirelaneEvent& event, std::int64_t count);
    // Puts the events, in order, at the front of `recent`, merging each with
    // the first entry when cat, kind, target and marker are equal; keeps kMaxRecent.
    static void merge(std::vector<CountedEvent>& recent, const std::vector<MirelaneEvent>& events);

    struct State;

private:
    std::shared_ptr<State> state_;
};

MIRELANE_DECLARE_CODABLE(EventReader::CountedEvent);

}  // namespace mirelane
