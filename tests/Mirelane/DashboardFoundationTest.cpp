// The parent dashboard's foundation without widgets: the window's two stored
// settings (read without writing, written and announced), the removal step's
// identity, the summary page's sections and its filter-state loop on driven
// time, the minutes text, the activity labels and the domain statistics
// record.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "AppStateSupport.h"
#include "AppTestSupport.h"
#include "WindowEnvironment.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/dashboard/ActivityLabels.h"
#include "Mirelane/viewmodels/dashboard/ChromeRestartVM.h"
#include "Mirelane/viewmodels/dashboard/CompetitionModeVM.h"
#include "Mirelane/viewmodels/dashboard/ParentSummaryVM.h"
#include "Mirelane/viewmodels/dashboard/WebActivityTracker.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/AppNames.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Section = ParentSummaryVM::Section;

// A filter configuration store whose loads answer from a script: true or
// false an enabled flag, nothing a load error. The last entry repeats.
class ScriptedFilterStore final : public FilterConfigStore {
public:
    void script(std::deque<std::optional<bool>> answers) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
    }
    int loads() const { return loads_; }
    void load(LoadDone done) override {
        ++loads_;
        std::optional<bool> answer;
        {
            std::lock_guard lock(mutex_);
            if (!answers_.empty()) {
                answer = answers_.front();
                if (answers_.size() > 1) answers_.pop_front();
            }
        }
        if (!answer) return done(std::unexpected(PlatformError{kFilterErrorDomain, filtercode::configurationInternalError,
                                                              "load failed"}));
        FilterConfig config;
        config.enabled = *answer;
        done(config);
    }
    void save(const FilterConfig&, Done done) override { done(std::nullopt); }
    void remove(Done done) override { done(std::nullopt); }

private:
    std::mutex mutex_;
    std::deque<std::optional<bool>> answers_;
    std::atomic<int> loads_{0};
};

// An app state and a content-filter manager on driven time, no daemon.
class DashboardTest : public ::testing::Test {
protected:
    DashboardTest() {
        root.makeSystemFolders();
        auto environment = app.environment();
        environment.exchange = [](const DaemonExchange&) -> std::expected<std::string, DaemonClientError> {
            return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{2}});
        };
        client = std::make_unique<DaemonClient>(environment);
        state = testing::appStateWithoutAccounts(*client, app.log);
        ContentFilterManager::Environment filterEnvironment;
        filterEnvironment.executor = app.executor;
        filterEnvironment.store = &store;
        filterEnvironment.daemonClient = client.get();
        filterEnvironment.clock = &app.clock;
        filterEnvironment.refreshOnCreate = false;
        filterEnvironment.filterHeartbeatFresh = [] { return true; };
        filter = ContentFilterManager::create(std::move(filterEnvironment));
    }
    ~DashboardTest() override {
        app.queue.sync([this] {
            summary.reset();
            window.reset();
        });
        app.settle();
        filter.reset();
        state.reset();
        client.reset();
    }
    void startWindow() {
        auto environment = testing::windowEnvironment(*state, app.log, defaults);
        environment.contentFilter = filter.get();
        app.queue.sync([&] { window = std::make_unique<MainWindowVM>(std::move(environment)); });
    }
    void startSummary() {
        app.queue.sync([&] {
            summary = std::make_unique<ParentSummaryVM>(ParentSummaryVM::Environment{state.get(), filter.get()});
            summary->start();
        });
        app.settle();
    }
    bool filterEnabled() {
        bool enabled = false;
        app.queue.sync([&] { enabled = summary->filterEnabled(); });
        return enabled;
    }

    testing::TempRoot root;
    testing::DrivenApp app;
    UserDefaults defaults{std::filesystem::path()};
    ScriptedFilterStore store;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::shared_ptr<ContentFilterManager> filter;
    std::unique_ptr<MainWindowVM> window;
    std::unique_ptr<ParentSummaryVM> summary;
};

TEST_F(DashboardTest, UnsetSettingsReadAsDefaultsWithoutWritingAndAWriteReachesEveryBoundWindow) {
    startWindow();
    startWindow();  // a second reading of the unset keys
    MainWindowVM::State s;
    app.queue.sync([&] { s = window->state(); });
    EXPECT_TRUE(s.privacyMode);
    EXPECT_FALSE(s.showAdvanced);
    EXPECT_EQ(s.selectedTab, 0);
    EXPECT_FALSE(s.expandedProtection);
    EXPECT_TRUE(defaults.keys().empty());

    // Another view bound to the same settings.
    MainWindowVM::Environment environment;
    environment.appState = state.get();
    environment.appLog = &app.log;
    environment.defaults = &defaults;
    environment.contentFilter = filter.get();
    std::unique_ptr<MainWindowVM> other;
    int otherChanges = 0;
    app.queue.sync([&] {
        other = std::make_unique<MainWindowVM>(std::move(environment));
        other->addObserver([&] { ++otherChanges; });
    });

    app.queue.sync([&] { window->setShowAdvanced(true); });  // "Show details"
    app.settle();
    EXPECT_EQ(defaults.optionalBoolean(MainWindowVM::kShowAdvancedKey), true);
    EXPECT_EQ(defaults.keys(), std::vector<std::string>{MainWindowVM::kShowAdvancedKey});
    app.queue.sync([&] { window->setPrivacyMode(false); });
    app.settle();
    app.queue.sync([&] {
        EXPECT_TRUE(other->state().showAdvanced);
        EXPECT_FALSE(other->state().privacyMode);
        EXPECT_GE(otherChanges, 2);
    });
    app.queue.sync([&] { window->setShowAdvanced(false); });  // "Back to summary"
    app.settle();
    app.queue.sync([&] {
        EXPECT_FALSE(other->state().showAdvanced);
        other.reset();
    });
    // A released window hears nothing more.
    app.queue.sync([&] { window->setPrivacyMode(true); });
    app.settle();
}

TEST(UninstallStep, EachStepHasItsOwnIdentifier) {
    const auto a = UninstallStep::make("Remove the daemon", true);
    const auto b = UninstallStep::make("Remove the daemon", true);
    const auto c = UninstallStep::make("Remove the filter", false, std::string("denied"));
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.label, b.label);
    EXPECT_FALSE(a.detail);
    EXPECT_EQ(c.detail, "denied");
    EXPECT_FALSE(c.ok);
    for (const auto& step : {a, b, c}) {
        ASSERT_EQ(step.id.size(), 36u) << step.id;
        EXPECT_EQ(step.id[14], '4') << step.id;
        EXPECT_EQ(step.id.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << step.id;
    }
    UninstallSummary summary{{a, b}, true};
    EXPECT_EQ(summary.steps.size(), 2u);
    EXPECT_NE(summary.steps[0], summary.steps[1]);
}

TEST(ParentSummary, MinutesText) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0 min"}, {59, "59 min"}, {60, "1 h"}, {61, "1 h 1 m"}, {120, "2 h"}, {125, "2 h 5 m"}, {1500, "25 h"}};
    for (const auto& [minutes, text] : cases) EXPECT_EQ(ParentSummaryVM::minutesText(minutes), text) << minutes;
}

TEST(ParentSummary, SectionsFollowCompetitionModeAndThePendingRestart) {
    struct Case {
        bool competition;
        bool chrome;
        std::vector<Section> expected;
    };
    const std::vector<Case> cases = {
        {false, false,
         {Section::healthHeader, Section::screenTimeRow, Section::competitionCard, Section::panels, Section::rulesRow}},
        {false, true,
         {Section::healthHeader, Section::screenTimeRow, Section::chromeBanner, Section::competitionCard,
          Section::panels, Section::rulesRow}},
        {true, false, {Section::screenTimeRow, Section::competitionCard}},
        {true, true, {Section::screenTimeRow, Section::chromeBanner, Section::competitionCard}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParentSummaryVM::sections(c.competition, c.chrome), c.expected) << c.competition << c.chrome;
    }
}

TEST_F(DashboardTest, ThePageFollowsTheAppStateAndStartsFresh) {
    startSummary();
    std::vector<Section> sections;
    state->update({AppState::Field::competitionMode}, [](auto& f) { f.competitionMode = true; });
    app.settle();
    app.queue.sync([&] { sections = summary->sections(); });
    EXPECT_EQ(sections, (std::vector<Section>{Section::screenTimeRow, Section::competitionCard}));
    app.queue.sync([&] {
        EXPECT_FALSE(summary->state().showRules);
        summary->setShowRules(true);
        EXPECT_TRUE(summary->state().showRules);
    });
    startSummary();  // a new page
    app.queue.sync([&] {
        const auto& s = summary->state();
        EXPECT_FALSE(s.showRules);
        const auto& competition = summary->competition().state();
        EXPECT_FALSE(competition.showError);
        EXPECT_TRUE(competition.errorMessage.empty());
        EXPECT_FALSE(competition.transitioning);
        EXPECT_FALSE(summary->chromeRestart().showConfirm());
    });
}

TEST_F(DashboardTest, FilterStateLoadsEveryFiveSecondsAFailureCountsAsOffAndNoLoadOutlivesThePage) {
    store.script({true});
    startSummary();
    EXPECT_EQ(store.loads(), 1);  // the first load at once
    EXPECT_TRUE(filterEnabled());
    store.script({std::nullopt});
    ASSERT_TRUE(app.sleep.waitUntil([](const auto& delays) { return !delays.empty(); }));
    EXPECT_EQ(app.sleep.pendingDelays().front(), std::chrono::nanoseconds(5s));
    ASSERT_EQ(app.sleep.runNext(), std::chrono::nanoseconds(5s));
    app.settle();
    EXPECT_EQ(store.loads(), 2);
    EXPECT_FALSE(filterEnabled());
    store.script({true});
    ASSERT_EQ(app.sleep.runNext(), std::chrono::nanoseconds(5s));
    app.settle();
    EXPECT_TRUE(filterEnabled());

    app.queue.sync([this] { summary.reset(); });
    app.settle();
    EXPECT_TRUE(app.sleep.pendingDelays().empty());
    EXPECT_FALSE(app.sleep.runNext(100ms));
    EXPECT_EQ(store.loads(), 3);
}

TEST(ActivityLabels, CategoryLabelsOfAnEvent) {
    struct Case {
        std::string cat;
        std::optional<std::vector<std::string>> categories;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"dns", std::nullopt, {"dns"}},
        {"dns", std::vector<std::string>{}, {"dns"}},
        {"filter", std::nullopt, {"blocklist"}},
        {"games", std::nullopt, {"gaming"}},
        {"x", std::vector<std::string>{"games", "Gaming", "category:adult", "filter"}, {"gaming", "adult", "blocklist"}},
        {"x", std::vector<std::string>{"category:", "Games"}, {"", "Games"}},
        {"x", std::vector<std::string>{"ÉCOLE", "école", "Filter"}, {"ÉCOLE", "Filter"}},
        {"category:news", std::nullopt, {"news"}},
    };
    for (const auto& c : cases) {
        MirelaneEvent event;
        event.cat = c.cat;
        event.kind = "block";
        event.categories = c.categories;
        EXPECT_EQ(categoryLabels(event), c.expected) << c.cat;
    }
    EXPECT_EQ(normalizedCategoryLabel("category:"), "");
    EXPECT_EQ(normalizedCategoryLabel("Filter"), "Filter");
    EXPECT_EQ(normalizedCategoryLabel("Category:x"), "Category:x");
    EXPECT_EQ(uniqueIgnoringCase({"b", "A", "a", "B", "c"}), (std::vector<std::string>{"b", "A", "c"}));
}

TEST(ActivityLabels, LabelText) {
    const std::vector<std::pair<std::set<std::string>, std::string>> cases = {
        {{"social", "adult", "Video"}, "Video, adult, social"},
        {{}, "blocklist"},
        {{"category:news"}, "news"},
        {{"games", "filter"}, "blocklist, gaming"},
        {{"zeta", "Ärger", "alpha"}, "alpha, zeta, Ärger"},
    };
    for (const auto& [labels, text] : cases) EXPECT_EQ(categoryLabelText(labels), text) << text;
    // Case-only repeats collapse to one (which spelling survives is open).
    const std::string both = categoryLabelText({"News", "news"});
    EXPECT_TRUE(both == "News" || both == "news") << both;
}

TEST(ActivityLabels, AppDisplayName) {
    SimAppNames names;
    names.setApplication("com.example.notes", AppNames::Application{"/Applications/Notes.app", std::string("Notes Pro")});
    names.setApplication("com.example.nameless", AppNames::Application{"/Applications/X.app", std::nullopt});
    names.setName("com.example.chat", std::string("Chatter"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"com.example.notes", "Notes Pro"},
        {"com.example.nameless", "nameless"},
        {"com.example.chat", "Chatter"},
        {"org.example.tool", "tool"},
        {"com.example.Notes", "Notes"},
        {"trailing.dot.", "dot"},
        {".", "."},
        {"...", "..."},
        {"", ""},
        {"single", "single"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(appDisplayName(id, &names), name) << id;
    EXPECT_EQ(appDisplayName("com.example.notes", nullptr), "notes");
}

TEST(WebActivityTracker, DomainStatCodesExactlyItsFourKeys) {
    WebActivityTracker::DomainStat stat;
    stat.requestCount = 3;
    stat.firstSeen = Date(std::chrono::seconds(1'700'000'000));
    stat.lastSeen = Date(std::chrono::seconds(1'700'000'600));
    stat.estimatedMinutes = 12;
    const auto text = wireJSONEncoder().encode(stat);
    ASSERT_TRUE(text);
    const json object = json::parse(*text, nullptr, false);
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object.size(), 4u);
    EXPECT_EQ(object["requestCount"], 3);
    EXPECT_EQ(object["estimatedMinutes"], 12);
    EXPECT_TRUE(object.contains("firstSeen"));
    EXPECT_TRUE(object.contains("lastSeen"));
    const auto decoded = wireJSONDecoder().decode<WebActivityTracker::DomainStat>(*text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, stat);

    json missing = object;
    missing.erase("estimatedMinutes");
    const auto failed = wireJSONDecoder().decode<WebActivityTracker::DomainStat>(missing.dump());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, DecodingError::Kind::keyNotFound);
    EXPECT_EQ(failed.error().key, "estimatedMinutes");
    json wrong = object;
    wrong["requestCount"] = "3";
    EXPECT_FALSE(wireJSONDecoder().decode<WebActivityTracker::DomainStat>(wrong.dump()));

    WebActivityTracker tracker;
    EXPECT_TRUE(tracker.domainStats.empty());
    EXPECT_EQ(tracker.lastReadOffset, 0u);
}

}  // namespace
}  // namespace mirelane
