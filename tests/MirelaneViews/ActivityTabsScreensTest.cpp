// The Events, Screen Time and Web tabs on the offscreen platform, drawn to
// build/screens/activity-*.png, against a daemon exchange that answers the
// event reader's and the web list's requests as the test sets them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <mutex>

#include "AppStateSteps.h"
#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/viewmodels/ParentWording.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/dashboard/ActivityTabViews.h"
#include "Mirelane/views/dashboard/ActivityTabsView.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/api/EventsResponse.h"
#include "MirelanePlatform/AppNames.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using F = AppState::Field;
using testing::processUntil;

using testing::contains;

class NoFilterStore final : public FilterConfigStore {
public:
    void load(LoadDone done) override { done(FilterConfig{}); }
    void save(const FilterConfig&, Done done) override { done(std::nullopt); }
    void remove(Done done) override { done(std::nullopt); }
};

class ActivityTabsScreens : public ::testing::Test {
protected:
    ActivityTabsScreens() {
        testing::qtApp();
        root.makeSystemFolders();
        auto executor = std::make_shared<QtMainExecutor>();
        auto environment = testing::clientOnMain(prompt, log, executor);
        environment.exchange = [this](const DaemonExchange& exchange) { return answer(exchange.path); };
        client = std::make_unique<DaemonClient>(environment);
        state = testing::appStateWithoutAccounts(*client, log, {.eventCacheFolder = root.path() / "event-cache"});
        filter = testing::quietFilter(executor, store, client.get());
        std::filesystem::create_directories(root.path() / "Safari.app");
        names.setApplication("com.apple.Safari", AppNames::Application{root.path() / "Safari.app", "Safari"});
        MainWindowVM::Environment window;
        window.appState = state.get();
        window.appLog = &log;
        window.defaults = &defaults;
        window.contentFilter = filter.get();
        window.appNames = &names;
        window.retryExtension = [](const std::string&) {};
        window.details.clock = &clock;
        model = std::make_unique<MainWindowVM>(std::move(window));
        // The state's first copies of the client's values arrive in two
        // hops; a test's own writes must come after them.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }
    ~ActivityTabsScreens() override { testing::endAppObjects(holder, model, filter, state, client); }

    // The stand-in daemon: events once, then none; the web list per window.
    std::expected<std::string, DaemonClientError> answer(const std::string& path) {
        std::lock_guard lock(mutex);
        requests.push_back(path);
        if (path.starts_with("/events?offset=")) {
            EventsResponse reply;
            if (path == "/events?offset=0") reply.events = events;
            reply.nextOffset = 100;
            return std::string(wireJSONEncoder().encode(reply).value());
        }
        if (path.starts_with("/web-activity?window=")) {
            if (webError) return std::unexpected(DaemonClientError::httpError(500, *webError));
            const std::string window = path.substr(std::string("/web-activity?window=").size());
            WebActivityResponse reply{window, web[window]};
            return std::string(wireJSONEncoder().encode(reply).value());
        }
        return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{2}});
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex);
        return requests;
    }
    std::size_t webRequests() {
        const auto all = sent();
        return std::count_if(all.begin(), all.end(), [](const auto& p) { return p.starts_with("/web-activity"); });
    }
    MirelaneEvent event(std::string cat, std::string kind, std::optional<std::string> target,
                        std::chrono::seconds age) {
        MirelaneEvent e;
        e.t = toUnixSecondsFloor(clock.now() - age);
        e.cat = std::move(cat);
        e.kind = std::move(kind);
        e.target = std::move(target);
        return e;
    }
    // The reader takes in `events` (oldest first, as the log holds them).
    void loadEvents() {
        bool done = false;
        state->eventReader().poll([&] { done = true; });
        ASSERT_TRUE(processUntil([&] { return done; }));
        QApplication::processEvents();
    }
    template <class View, class... Args>
    View* show(Args&&... args) {
        holder = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(holder.get());
        auto* view = new View(*model, std::forward<Args>(args)..., holder.get());
        column->addWidget(view);
        column->addStretch(1);
        holder->resize(760, 640);
        holder->show();
        QApplication::processEvents();
        return view;
    }
    void setPrivacy(bool on) {
        model->setPrivacyMode(on);
        ASSERT_TRUE(processUntil([&] { return model->state().privacyMode == on; }));
        QApplication::processEvents();
    }
    std::vector<std::string> save(const std::string& name) { return testing::saveScreenTexts(holder.get(), name); }
    template <class T = QLabel>
    std::vector<T*> all(const char* name) {
        std::vector<T*> found;
        for (T* widget : holder->findChildren<T*>(name)) {
            if (widget->isVisibleTo(holder.get())) found.push_back(widget);
        }
        return found;
    }

    testing::TempRoot root;
    testing::FakeClock clock;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    UserDefaults defaults{root.path() / "defaults.json"};
    SimAdminPrompt prompt;
    SimAppNames names;
    NoFilterStore store;
    std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<MirelaneEvent> events;
    std::map<std::string, std::vector<WebActivityEntryDTO>> web;
    std::optional<std::string> webError;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::shared_ptr<ContentFilterManager> filter;
    std::unique_ptr<MainWindowVM> model;
    std::unique_ptr<QWidget> holder;
};

TEST_F(ActivityTabsScreens, EventsWithPrivacyOnAndOffAndEmpty) {
    events = {event("dns", "status", std::nullopt, 40min),
              event("launch", "block", "/Applications/Foo Bar.app/Contents/MacOS/foo", 20min),
              event("filter", "block", "<b>ads</b>.example", 10min),
              event("filter", "block", "<b>ads</b>.example", 9min),
              event("vpn", "repair_failed", std::nullopt, 5min)};
    events.back().detail = "DNS reset";
    events.back().categories = std::vector<std::string>{"category:adult"};
    loadEvents();
    show<EventsTabView>();

    auto texts = save("activity-events-private");
    for (const char* text : {"All Events", "3 shown", "Foo Bar", "Blocked · App launch", "20 min. ago", "<b>ads</b>.example",
                             "×2", "9 min. ago", "VPN", "Repair failed · Adult · DNS reset", "5 min. ago"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_FALSE(contains(texts, "Family DNS")) << "a status event shows only with privacy mode off";
    for (QLabel* title : all("rowTitle")) EXPECT_EQ(title->textFormat(), Qt::PlainText);

    setPrivacy(false);
    texts = save("activity-events-all");
    EXPECT_TRUE(contains(texts, "4 shown"));
    EXPECT_TRUE(contains(texts, "Family DNS"));
    EXPECT_TRUE(contains(texts, "Status · Family DNS"));
    std::map<std::string, std::string> tints;
    for (QLabel* icon : all("rowIcon")) tints[icon->property("symbol").toString().toStdString()] =
        icon->property("tint").toString().toStdString();
    EXPECT_EQ(tints["network.badge.shield.half.filled"], "secondary");
    EXPECT_EQ(tints["lock.app.dashed"], "orange");
    EXPECT_EQ(tints["antenna.radiowaves.left.and.right.slash"], "red");

    // A category with nothing in it: the header's title and the empty texts.
    state->update({F::selectedCategoryFilter}, [](auto& f) { f.selectedCategoryFilter = EventReader::Category::tamper; });
    ASSERT_TRUE(processUntil([&] { return contains(visibleTexts(holder.get()), "Tamper Protection"); }));
    texts = save("activity-events-empty");
    EXPECT_TRUE(contains(texts, "0 shown"));
    EXPECT_TRUE(contains(texts, eventstab::kEmpty));
    setPrivacy(true);
    EXPECT_TRUE(contains(visibleTexts(holder.get()), eventstab::kEmptyPrivate));
    EXPECT_FALSE(contains(visibleTexts(holder.get()), eventstab::kEmpty));
}

TEST_F(ActivityTabsScreens, EventsListsTheFirstSixtyOfSeventyFive) {
    for (int i = 0; i < 75; ++i) {
        events.push_back(event("dns", "block", "site" + std::to_string(i) + ".example", std::chrono::seconds(75 - i)));
    }
    loadEvents();
    show<EventsTabView>();
    const auto texts = visibleTexts(holder.get());
    EXPECT_TRUE(contains(texts, "75 shown"));
    EXPECT_EQ(all("rowTitle").size(), 60u);
    // Newest first: the last of the log leads, the oldest fifteen are left out.
    EXPECT_EQ(all("rowTitle").front()->text(), "site74.example");
    EXPECT_TRUE(contains(texts, "site15.example"));
    EXPECT_FALSE(contains(texts, "site14.example"));
}

TEST_F(ActivityTabsScreens, ScreenTimeInBothModesAndWithoutUsage) {
    state->update({F::screenTimeMinutes, F::topApps}, [](auto& f) {
        f.screenTimeMinutes = 63;
        f.topApps = {{"com.apple.Safari", 42}, {"com.example.Notes", 21}};
    });
    ASSERT_TRUE(processUntil([&] { return state->fields().screenTimeMinutes == 63; }));
    show<ScreenTimeTabView>();
    auto texts = save("activity-screentime-private");
    for (const char* text : {"Screen Time Today", "63", "min", screentime::kHint}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_FALSE(contains(texts, "Safari"));
    EXPECT_TRUE(all<UsageBar>("usageBar").empty());

    setPrivacy(false);
    texts = save("activity-screentime-apps");
    for (const char* text : {"Screen Time (per app)", "63 min today", "Safari", "42m", "Notes", "21m"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_FALSE(contains(texts, screentime::kHint));
    const auto bars = all<UsageBar>("usageBar");
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0]->barWidth(), 80.0);
    EXPECT_EQ(bars[1]->barWidth(), 40.0);
    EXPECT_EQ(bars[0]->colour(), QColor(0, 88, 184));
    // The installed app shows its file's icon; the one the Mac lacks, the symbol.
    const auto icons = all("rowIcon");
    ASSERT_EQ(icons.size(), 2u);
    EXPECT_EQ(icons[0]->property("iconFile").toString().toStdString(), (root.path() / "Safari.app").string());
    EXPECT_FALSE(icons[0]->pixmap().isNull());
    EXPECT_EQ(icons[1]->property("symbol").toString(), "app");

    state->update({F::screenTimeMinutes, F::topApps}, [](auto& f) {
        f.screenTimeMinutes = 0;
        f.topApps.clear();
    });
    ASSERT_TRUE(processUntil([&] { return contains(visibleTexts(holder.get()), screentime::kNoUsage); }));
    texts = save("activity-screentime-empty");
    EXPECT_TRUE(contains(texts, "0 min today"));
    EXPECT_TRUE(all<UsageBar>("usageBar").empty());
}

TEST_F(ActivityTabsScreens, WebListItsWindowsErrorsAndEmptyTexts) {
    setPrivacy(false);
    web["30m"] = {{"video.example", 12}, {"<i>news</i>.example", 6}, {"mail.example", 3}};
    web["5m"] = {{"video.example", 2}};
    auto* tab = show<WebActivityTabView>(webtab::WebActivityList::Fetch{});
    ASSERT_TRUE(processUntil([&] { return contains(visibleTexts(holder.get()), "3 sites"); }));
    auto texts = save("activity-web-list");
    for (const char* text : {"All Web Activity", "5m", "30m", "Today", "video.example", "12 requests",
                             "<i>news</i>.example", "6 requests", "mail.example", "3 requests"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    auto bars = all<UsageBar>("usageBar");
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_EQ(bars[0]->barWidth(), 80.0);
    EXPECT_EQ(bars[1]->barWidth(), 40.0);
    EXPECT_EQ(bars[2]->barWidth(), 20.0);
    EXPECT_EQ(bars[0]->colour(), QColor(150, 60, 0));
    EXPECT_EQ(sent().back(), "/web-activity?window=30m");

    // The picker's "5m": its list at once.
    QAbstractButton* five = tab->windowPicker()->button(0);
    ASSERT_EQ(five->text(), "5m");
    QTest::mouseClick(five, Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return contains(visibleTexts(holder.get()), "1 site"); }));
    EXPECT_EQ(sent().back(), "/web-activity?window=5m");
    EXPECT_TRUE(tab->windowPicker()->button(0)->isChecked());

    // A failure hides the list until a refresh succeeds.
    webError = "web activity unavailable";
    tab->list().refresh();
    // A sentence for the parent; the daemon's text is the message's tooltip.
    const std::string failed = parentWording("Couldn't read web activity: Daemon error (500): web activity unavailable").sentence;
    EXPECT_TRUE(failed.starts_with("Mirelane's background service couldn't finish this.")) << failed;
    ASSERT_TRUE(processUntil([&] { return contains(visibleTexts(holder.get()), failed); }));
    bool tooltipHasDetails = false;
    for (const QLabel* label : holder->findChildren<QLabel*>())
        tooltipHasDetails |= label->text().toStdString() == failed &&
                             label->toolTip().toStdString() ==
                                 "Couldn't read web activity: Daemon error (500): web activity unavailable";
    EXPECT_TRUE(tooltipHasDetails);
    texts = save("activity-web-error");
    EXPECT_FALSE(contains(texts, "video.example"));
    webError.reset();

    // Each window's empty text.
    web.clear();
    for (const auto& [index, text, name] : {std::tuple{2, "No web activity recorded today yet", "today"},
                                            std::tuple{0, "Nothing in the last 5 minutes", "5m"},
                                            std::tuple{1, "Nothing in the last 30 minutes", "30m"}}) {
        QTest::mouseClick(tab->windowPicker()->button(index), Qt::LeftButton);
        ASSERT_TRUE(processUntil([&, text = text] { return contains(visibleTexts(holder.get()), text); })) << text;
        texts = save(std::string("activity-web-empty-") + name);
        EXPECT_TRUE(contains(texts, "0 sites"));
        EXPECT_TRUE(all<UsageBar>("usageBar").empty());
    }
}

TEST_F(ActivityTabsScreens, WebWithPrivacyOnShowsBlockedDomainsAndAsksNothing) {
    events = {event("filter", "block", "ads.example", 30min), event("dns", "drop", "ads.example", 20min),
              event("browser", "block", "site.example", 15min), event("games", "block", "play.example", 12min),
              event("filter", "block", "ads.example", 10min), event("dns", "drop", "tracker.example", 2min)};
    events[3].categories = std::vector<std::string>{"games"};
    loadEvents();
    show<WebActivityTabView>(webtab::WebActivityList::Fetch{});
    auto texts = save("activity-web-blocked");
    for (const char* text : {"Blocked Domains", "3 unique · 5 attempts", "ads.example", "3",
                             "Blocklist, Family DNS · last 10 min. ago", "play.example",
                             "Gaming · last 12 min. ago", "tracker.example", "Family DNS · last 2 min. ago"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_FALSE(contains(texts, "site.example"));
    EXPECT_FALSE(contains(texts, "All Web Activity"));
    std::vector<std::string> symbols;
    for (QLabel* icon : all("rowIcon")) symbols.push_back(icon->property("symbol").toString().toStdString());
    EXPECT_EQ(std::count(symbols.begin(), symbols.end(), "gamecontroller"), 1);
    EXPECT_EQ(std::count(symbols.begin(), symbols.end(), "xmark.octagon"), 2);
    QApplication::processEvents();
    EXPECT_EQ(webRequests(), 0u);

    // Nothing blocked: the placeholder.
    state->eventReader().clear();
    ASSERT_TRUE(processUntil([&] { return contains(visibleTexts(holder.get()), "No blocked domains today"); }));
    EXPECT_TRUE(contains(visibleTexts(holder.get()), "0 unique · 0 attempts"));
    EXPECT_EQ(webRequests(), 0u);
}

TEST_F(ActivityTabsScreens, TheDetailsTabsBuildTheRealTabsAndTheWebListStartsAfreshOnEachReturn) {
    setPrivacy(false);
    web["30m"] = {{"thirty.example", 4}};
    web["today"] = {{"today.example", 9}};
    holder = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(holder.get());
    auto* tabs = new ActivityTabsView(*model, holder.get());
    column->addWidget(tabs);
    holder->resize(900, 700);
    holder->show();
    QApplication::processEvents();
    EXPECT_NE(dynamic_cast<EventsTabView*>(tabs->currentTab()), nullptr);
    EXPECT_EQ(webRequests(), 0u) << "the web list asks only while it is on screen";

    QTest::mouseClick(tabs->tabButton(1), Qt::LeftButton);
    auto* web = dynamic_cast<WebActivityTabView*>(tabs->currentTab());
    ASSERT_NE(web, nullptr);
    ASSERT_TRUE(processUntil([&] { return contains(visibleTexts(holder.get()), "thirty.example"); }));
    QTest::mouseClick(web->windowPicker()->button(2), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return contains(visibleTexts(holder.get()), "today.example"); }));

    QTest::mouseClick(tabs->tabButton(2), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_NE(dynamic_cast<ScreenTimeTabView*>(tabs->currentTab()), nullptr);
    EXPECT_FALSE(web->list().timerRunning());
    const std::size_t asked = webRequests();

    QTest::mouseClick(tabs->tabButton(1), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(web->list().window(), "30m");
    EXPECT_TRUE(web->list().timerRunning());
    ASSERT_TRUE(processUntil([&] { return contains(visibleTexts(holder.get()), "thirty.example"); }));
    EXPECT_EQ(webRequests(), asked + 1);
    EXPECT_EQ(sent().back(), "/web-activity?window=30m");

    // Privacy on while shown: the timer stops and the list keeps its window.
    QTest::mouseClick(web->windowPicker()->button(0), Qt::LeftButton);
    QApplication::processEvents();
    setPrivacy(true);
    EXPECT_FALSE(web->list().timerRunning());
    EXPECT_TRUE(contains(visibleTexts(holder.get()), "Blocked Domains"));
    setPrivacy(false);
    EXPECT_EQ(web->list().window(), "5m");
    EXPECT_TRUE(web->list().timerRunning());
}

}  // namespace
}  // namespace mirelane
