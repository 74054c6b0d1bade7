// The activity tabs without widgets: the Events tab's filters and row texts,
// the bars, the blocked-domain rows, and the Web tab's refreshed list on
// driven time against a recording daemon exchange (its timer, the privacy
// mode that asks nothing, and overlapping refreshes).

#include <gtest/gtest.h>

#include <mutex>

#include "AppTestSupport.h"
#include "Mirelane/viewmodels/dashboard/ActivityLabels.h"
#include "Mirelane/viewmodels/dashboard/ActivityTabs.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using Category = EventReader::Category;
using Counted = EventReader::CountedEvent;

Counted counted(std::string cat, std::string kind, std::optional<std::string> target = std::nullopt,
                std::int64_t count = 1, std::int64_t t = 1'700'000'000) {
    Counted entry;
    entry.event.t = t;
    entry.event.cat = std::move(cat);
    entry.event.kind = std::move(kind);
    entry.event.target = std::move(target);
    entry.count = count;
    return entry;
}

TEST(EventsTab, SeventyFivePassingEntriesShowTheirCountAndTheReadersOrder) {
    std::vector<Counted> recent;
    for (int i = 0; i < 75; ++i) recent.push_back(counted("dns", "block", "site" + std::to_string(i) + ".example"));
    recent.insert(recent.begin() + 10, counted("dns", "status"));
    const auto shown = eventstab::filteredEvents(recent, std::nullopt, true);
    ASSERT_EQ(shown.size(), 75u);
    EXPECT_EQ(eventstab::shownText(shown.size()), "75 shown");
    EXPECT_EQ(shown[10].event.target, "site10.example");
    EXPECT_EQ(eventstab::kMaxRows, 60u);
}

TEST(EventsTab, CategoryAndPrivacyFiltersCombine) {
    const std::vector<Counted> recent = {
        counted("vpn", "block"),   counted("browser", "block"), counted("dns", "status"),
        counted("dns", "detected"), counted("dns", "enforce"),  counted("vpn", "repair_failed"),
    };
    auto kinds = [](const std::vector<Counted>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.event.cat + ":" + e.event.kind);
        return out;
    };
    EXPECT_EQ(kinds(eventstab::filteredEvents(recent, Category::familyDNS, true)),
              (std::vector<std::string>{"vpn:block", "dns:detected", "vpn:repair_failed"}));
    EXPECT_EQ(kinds(eventstab::filteredEvents(recent, Category::familyDNS, false)),
              (std::vector<std::string>{"vpn:block", "dns:status", "dns:detected", "dns:enforce", "vpn:repair_failed"}));
    EXPECT_EQ(kinds(eventstab::filteredEvents(recent, std::nullopt, true)),
              (std::vector<std::string>{"vpn:block", "browser:block", "dns:detected", "vpn:repair_failed"}));
    EXPECT_EQ(eventstab::filteredEvents(recent, Category::tamper, false).size(), 0u);
    EXPECT_EQ(eventstab::rowTint("status"), ActivityTint::secondary);
    EXPECT_EQ(eventstab::title(std::nullopt), "All Events");
    EXPECT_EQ(eventstab::title(Category::familyDNS), "Family DNS");
    EXPECT_EQ(eventstab::title(Category::tamper), "Tamper Protection");
}

TEST(EventsTab, RowTexts) {
    struct Case {
        std::optional<std::string> target;
        std::optional<std::string> app;
        std::string cat;
        std::string title;
    };
    const std::vector<Case> titles = {
        {"/Applications/Foo Bar.app/Contents/MacOS/foo", std::nullopt, "launch", "Foo Bar"},
        {"/usr/bin/curl", std::nullopt, "launch", "/usr/bin/curl"},
        {"news.example", std::nullopt, "dns", "news.example"},
        {"", std::string("Safari"), "browser", "Safari"},
        {std::nullopt, std::string("Safari"), "browser", "Safari"},
        {std::nullopt, std::nullopt, "dns", "Family DNS"},
        {std::nullopt, std::string(""), "safe search", "Safe search"},
        {std::nullopt, std::nullopt, "category:socialmedia", "Social media"},
        {"x.app/y", std::nullopt, "dns", "x.app/y"},
    };
    for (const auto& c : titles) {
        MirelaneEvent event;
        event.cat = c.cat;
        event.kind = "block";
        event.target = c.target;
        event.app = c.app;
        EXPECT_EQ(eventstab::rowTitle(event), c.title) << c.title;
    }
    // Each row reads as words: what happened, then why, by the names the
    // app and the filter share; a detail only where it says more.
    struct Words {
        std::string cat;
        std::string kind;
        std::optional<std::string> target;
        std::optional<std::string> detail;
        std::optional<std::vector<std::string>> categories;
        std::string subtitle;
    };
    const Words words[] = {
        {"filter", "block", "www.tiktok.com", "www.tiktok.com \u2014 blocklist", std::vector<std::string>{"blocklist"},
         "Blocked · on the blocklist"},
        {"category:socialmedia", "block", "www.tiktok.com", "www.tiktok.com \u2014 socialmedia, messaging",
         std::vector<std::string>{"category:socialmedia", "category:messaging"}, "Blocked · Messaging, Social media"},
        {"dns", "block", std::nullopt, std::nullopt, std::nullopt, "Blocked · Family DNS"},
        {"launch", "block", "/usr/bin/curl", std::nullopt, std::nullopt, "Blocked · App launch"},
        {"games", "drop", "play.example", std::nullopt, std::nullopt, "Blocked · Gaming"},
        {"dns", "repair_failed", std::nullopt, "DNS reset", std::vector<std::string>{"category:adult"},
         "Repair failed · Adult · DNS reset"},
        {"dns", "repair_failed", std::nullopt, "", std::vector<std::string>{"category:adult"}, "Repair failed · Adult"},
        {"vpn", "some_new_kind", std::nullopt, std::nullopt, std::nullopt, "Some new kind · VPN"},
        {"proxy_vpn", "detected", std::nullopt, std::nullopt, std::nullopt, "Detected · Proxies and VPNs"},
    };
    for (const auto& c : words) {
        MirelaneEvent event;
        event.cat = c.cat;
        event.kind = c.kind;
        event.target = c.target;
        event.detail = c.detail;
        event.categories = c.categories;
        EXPECT_EQ(eventstab::rowSubtitle(event), c.subtitle) << c.cat << " " << c.kind;
    }
    MirelaneEvent posted;
    posted.cat = "tamper";
    posted.kind = "tamper";
    posted.app = "Mirelane";
    posted.via = "local";
    EXPECT_EQ(eventstab::rowSubtitle(posted), "Posted by a local program · Tampering stopped · Tamper protection");

    const std::vector<std::pair<std::string, std::string>> icons = {
        {"browser", "globe"}, {"launch", "lock.app.dashed"}, {"dns", "network.badge.shield.half.filled"},
        {"vpn", "antenna.radiowaves.left.and.right.slash"}, {"prefs", "exclamationmark.shield"},
        {"tamper", "exclamationmark.shield"}, {"games", "gamecontroller"}, {"safesearch", "magnifyingglass"},
        {"filter", "network"}, {"DNS", "network"}};
    for (const auto& [cat, icon] : icons) EXPECT_EQ(eventstab::rowIconName(cat), icon) << cat;
    const std::vector<std::pair<std::string, ActivityTint>> tints = {
        {"block", ActivityTint::orange},      {"drop", ActivityTint::orange},      {"tamper", ActivityTint::orange},
        {"repair", ActivityTint::green},      {"repair_failed", ActivityTint::red}, {"status", ActivityTint::secondary},
        {"enforce", ActivityTint::secondary}, {"active", ActivityTint::secondary}, {"detected", ActivityTint::accent},
        {"Block", ActivityTint::accent}};
    for (const auto& [kind, tint] : tints) EXPECT_EQ(eventstab::rowTint(kind), tint) << kind;
    EXPECT_FALSE(eventstab::countBadge(1));
    EXPECT_EQ(eventstab::countBadge(2), "×2");
    EXPECT_EQ(eventstab::countBadge(12), "×12");
}

TEST(ActivityTexts, CapitalisedWordsAndRelativeAges) {
    EXPECT_EQ(capitalizedWords("dns"), "Dns");
    EXPECT_EQ(capitalizedWords("DNS"), "Dns");
    EXPECT_EQ(capitalizedWords("école privée"), "École Privée");
    const Date now = Date(std::chrono::seconds(1'700'000'000));
    EXPECT_EQ(relativeAge(now - 5min, now), "5 min. ago");
    EXPECT_EQ(relativeAge(now - 2h - 10min, now), "2 hr. ago");
    EXPECT_EQ(relativeAge(now - 30s, now), "30 sec. ago");
    EXPECT_EQ(relativeAge(now - 3 * 24h, now), "3 days ago");
    EXPECT_EQ(relativeAge(now + 2min, now), "in 2 min.");
}

TEST(ActivityBars, WidthsAgainstTheScale) {
    EXPECT_EQ(usageBarWidth(10, 10, 80), 80.0);
    EXPECT_EQ(usageBarWidth(5, 10, 80), 40.0);
    EXPECT_FALSE(usageBarWidth(5, 0, 80));
    EXPECT_FALSE(usageBarWidth(5, -3, 80));
    EXPECT_EQ(usageBarWidth(30, 10, 80), 80.0);  // a larger value than the scale fills the slot
    EXPECT_EQ(usageBarWidth(-1, 10, 80), 0.0);
    EXPECT_EQ(screentime::minutesLabel(42), "42m");
    EXPECT_EQ(screentime::totalToday(0), "0 min today");
}

TEST(WebTab, BlockedDomainRows) {
    std::vector<Counted> recent = {
        counted("filter", "block", "ads.example", 1, 100), counted("dns", "drop", "ads.example", 3, 300),
        counted("filter", "block", "ADS.example", 1, 200), counted("filter", "block", "ads.example", 1, 50),
        counted("browser", "block", "site.example", 4),    counted("launch", "block", "/usr/bin/curl", 2),
        counted("dns", "status", "dns.example", 9),        counted("filter", "block", "", 1),
        counted("games", "block", "play.example", 2),      counted("dns", "drop", "drop.example", 1),
    };
    recent[8].event.categories = std::vector<std::string>{"games"};
    recent[0].event.categories = std::vector<std::string>{"category:adult", "filter"};
    // A block a local program posted is no block of the filter's.
    recent.push_back(counted("filter", "block", "posted.example", 7));
    recent.back().event.via = "local";
    const auto rows = webtab::blockedDomainRows(recent);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].domain, "ads.example");
    EXPECT_EQ(rows[0].count, 5);
    EXPECT_EQ(rows[0].lastBlocked, Date(std::chrono::seconds(300)));
    EXPECT_EQ(rows[0].categories, (std::set<std::string>{"adult", "blocklist", "dns"}));
    EXPECT_EQ(rows[1].domain, "play.example");
    EXPECT_EQ(rows[1].count, 2);
    EXPECT_EQ(categoryLabelText(rows[1].categories), "gaming");
    EXPECT_EQ(webtab::blockedIconName(rows[1]), "gamecontroller");
    EXPECT_EQ(webtab::blockedIconName(rows[0]), "xmark.octagon");
    std::set<std::string> ones;
    for (std::size_t i = 2; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].count, 1);
        ones.insert(rows[i].domain);
    }
    EXPECT_EQ(ones, (std::set<std::string>{"ADS.example", "drop.example"}));
    EXPECT_EQ(webtab::blockedHeader(rows), "4 unique · 9 attempts");

    const std::vector<Counted> three = {counted("filter", "block", "a.example", 5), counted("dns", "drop", "b.example", 2),
                                        counted("games", "block", "c.example", 1)};
    EXPECT_EQ(webtab::blockedHeader(webtab::blockedDomainRows(three)), "3 unique · 8 attempts");
    EXPECT_EQ(webtab::blockedHeader({}), "0 unique · 0 attempts");
    webtab::BlockedDomainRow row{"a.example", {"adult", "blocklist"}, 1, Date(std::chrono::seconds(1000))};
    EXPECT_EQ(webtab::blockedSubtitle(row, Date(std::chrono::seconds(1000 + 600))), "Adult, Blocklist · last 10 min. ago");
}

TEST(WebTab, Texts) {
    EXPECT_EQ(webtab::emptyText("5m"), "Nothing in the last 5 minutes");
    EXPECT_EQ(webtab::emptyText("30m"), "Nothing in the last 30 minutes");
    EXPECT_EQ(webtab::emptyText("today"), "No web activity recorded today yet");
    EXPECT_EQ(webtab::emptyText("1h"), "Nothing in the last 30 minutes");
    EXPECT_EQ(webtab::sitesText(3), "3 sites");
    EXPECT_EQ(webtab::sitesText(1), "1 site");
    EXPECT_EQ(webtab::requestsText(12), "12 requests");
    EXPECT_EQ(webtab::errorText("connect() failed"), "Couldn't read web activity: connect() failed");
}

// The list against the daemon client with a recording exchange on driven time.
class WebListTest : public ::testing::Test {
protected:
    WebListTest() {
        root.makeSystemFolders();
        auto environment = app.environment();
        environment.exchange = [this](const DaemonExchange& exchange) -> std::expected<std::string, DaemonClientError> {
            std::lock_guard lock(mutex);
            requests.push_back(exchange.path);
            if (failing) return std::unexpected(DaemonClientError::httpError(500, "broken"));
            const std::string window = exchange.path.substr(exchange.path.find('=') + 1);
            return R"({"window":")" + window + R"(","entries":[{"domain":")" + window +
                   R"(.example","requestCount":7}]})";
        };
        client = std::make_unique<DaemonClient>(environment);
    }
    ~WebListTest() override {
        app.queue.sync([this] { list.reset(); });
        app.settle();
        client.reset();
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex);
        return requests;
    }
    template <class Work>
    void onMain(Work work) {
        app.queue.sync([&] { work(*list); });
    }

    testing::TempRoot root;
    testing::DrivenApp app;
    std::mutex mutex;
    std::vector<std::string> requests;
    bool failing = false;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<webtab::WebActivityList> list;
};

TEST_F(WebListTest, PrivacyModeAsksNothingAndTheShownListRefreshesEveryFifteenSeconds) {
    app.queue.sync([&] { list = std::make_unique<webtab::WebActivityList>(*client); });
    onMain([](auto& l) { l.setPresence(true, true); });
    EXPECT_FALSE(app.sleep.runNext(200ms));
    EXPECT_FALSE(app.sleep.runNext(200ms));
    app.settle();
    EXPECT_TRUE(sent().empty());

    onMain([](auto& l) { l.setPresence(true, false); });
    ASSERT_TRUE(testing::waitUntil([&] { return sent().size() == 1; }));
    EXPECT_EQ(sent()[0], "/web-activity?window=30m");
    ASSERT_TRUE(testing::waitUntil([&] {
        bool ready = false;
        app.queue.sync([&] { ready = !list->entries().empty(); });
        return ready;
    }));
    onMain([](auto& l) {
        EXPECT_EQ(l.entries()[0].domain, "30m.example");
        EXPECT_TRUE(l.timerRunning());
    });
    ASSERT_EQ(app.sleep.runNext(), std::chrono::nanoseconds(15s));
    ASSERT_TRUE(testing::waitUntil([&] { return sent().size() == 2; }));
    ASSERT_EQ(app.sleep.runNext(), std::chrono::nanoseconds(15s));
    ASSERT_TRUE(testing::waitUntil([&] { return sent().size() == 3; }));

    // Privacy on again: the timer stops.
    onMain([](auto& l) {
        l.setPresence(true, true);
        EXPECT_FALSE(l.timerRunning());
    });
    EXPECT_FALSE(app.sleep.runNext(200ms));
    app.settle();
    EXPECT_EQ(sent().size(), 3u);

    // An error hides nothing it did not replace; a later success clears it.
    failing = true;
    onMain([](auto& l) { l.setPresence(true, false); });
    ASSERT_TRUE(testing::waitUntil([&] {
        bool failed = false;
        app.queue.sync([&] { failed = list->lastError().has_value(); });
        return failed;
    }));
    onMain([](auto& l) {
        EXPECT_EQ(*l.lastError(), "Daemon error (500): broken");
        EXPECT_EQ(l.entries().size(), 1u);
    });
    failing = false;
    onMain([](auto& l) { l.setWindow("today"); });
    ASSERT_TRUE(testing::waitUntil([&] {
        bool cleared = false;
        app.queue.sync([&] { cleared = !list->lastError() && list->entries()[0].domain == "today.example"; });
        return cleared;
    }));
    EXPECT_EQ(sent().back(), "/web-activity?window=today");
}

TEST_F(WebListTest, ASlowReplyForAnEarlierWindowNeverReplacesTheCurrentList) {
    using Reply = std::function<void(std::expected<webtab::WebActivityList::Entries, std::string>)>;
    std::vector<std::pair<std::string, Reply>> pending;
    app.queue.sync([&] {
        list = std::make_unique<webtab::WebActivityList>(*client, [&](std::string window, Reply done) {
            pending.emplace_back(std::move(window), std::move(done));
        });
    });
    int changes = 0;
    onMain([&](auto& l) {
        l.addObserver([&] { ++changes; });
        l.refresh();            // "30m"
        l.setWindow("5m");      // a second refresh, for "5m"
        ASSERT_EQ(pending.size(), 2u);
        EXPECT_EQ(pending[0].first, "30m");
        EXPECT_EQ(pending[1].first, "5m");
        pending[1].second(webtab::WebActivityList::Entries{{"five.example", 2}});
        const int seen = changes;
        pending[0].second(webtab::WebActivityList::Entries{{"thirty.example", 9}});
        EXPECT_EQ(changes, seen) << "a dropped reply redraws nothing";
        ASSERT_EQ(l.entries().size(), 1u);
        EXPECT_EQ(l.entries()[0].domain, "five.example");
        EXPECT_EQ(l.window(), "5m");

        // The earlier window's reply first: dropped all the same, and the
        // later one still lands.
        l.setWindow("30m");
        l.setWindow("today");
        ASSERT_EQ(pending.size(), 4u);
        pending[2].second(webtab::WebActivityList::Entries{{"thirty-again.example", 3}});
        EXPECT_EQ(l.entries()[0].domain, "five.example");
        pending[3].second(webtab::WebActivityList::Entries{{"today.example", 4}});
        EXPECT_EQ(l.entries()[0].domain, "today.example");
        pending.clear();

        // Two refreshes of the same window: an older one finishing last is dropped too, error or not.
        l.refresh();
        l.refresh();
        ASSERT_EQ(pending.size(), 2u);
        pending[1].second(webtab::WebActivityList::Entries{{"newer.example", 1}});
        pending[0].second(std::unexpected(std::string("late failure")));
        EXPECT_EQ(l.entries()[0].domain, "newer.example");
        EXPECT_FALSE(l.lastError());
    });
    // A reply after the list is gone is dropped.
    onMain([&](auto& l) { l.refresh(); });
    const int before = changes;
    app.queue.sync([&] {
        list.reset();
        pending.back().second(webtab::WebActivityList::Entries{{"late.example", 1}});
    });
    EXPECT_EQ(changes, before);
}

}  // namespace
}  // namespace mirelane
