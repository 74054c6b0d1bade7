// The summary page's verdict and today panels and the protections card's
// expanded rows on the offscreen platform, drawn to build/screens/today-*.png:
// the health header protected, needing attention and with the daemon down
// (installed and not), the panels loading, loaded and cleared, the rules
// sheet, and the rows' one-at-a-time details following the app's rules.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <atomic>

#include "AppStateSteps.h"
#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/dashboard/ParentSummaryView.h"
#include "Mirelane/views/dashboard/TodayPanelsView.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "Mirelane/views/mainwindow/ProtectionsCardView.h"
#include "Mirelane/views/rules/RuleEditorView.h"
#include "MirelaneApple/api/DaemonStatus.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/sim/SimServiceManager.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using F = AppState::Field;
using testing::processUntil;

using testing::contains;

// A filter configuration whose enabled flag the test sets.
class SwitchableFilterStore final : public FilterConfigStore {
public:
    std::atomic<bool> enabled{true};
    void load(LoadDone done) override {
        FilterConfig config;
        config.enabled = enabled.load();
        done(config);
    }
    void save(const FilterConfig&, Done done) override { done(std::nullopt); }
    void remove(Done done) override { done(std::nullopt); }
};

// One cached entry of the event reader.
std::string cached(const std::string& cat, const std::string& kind, const std::string& target, int count,
                   const std::string& categories = "") {
    std::string event = R"({"t":1765700000,"cat":")" + cat + R"(","kind":")" + kind + R"(","target":")" + target +
                        "\"";
    if (!categories.empty()) event += R"(,"categories":[)" + categories + "]";
    return R"({"event":)" + event + R"(},"count":)" + std::to_string(count) + "}\n";
}

class TodayScreens : public ::testing::Test {
protected:
    TodayScreens() {
        testing::qtApp();
        root.makeSystemFolders();
        executor = std::make_shared<QtMainExecutor>();
    }
    ~TodayScreens() override { testing::endAppObjects(view, filter, state, client); }
    // The reader's cache as the app left it: the entries, newest first.
    void writeEventCache(const std::string& lines) {
        std::filesystem::create_directories(cacheFolder);
        testing::overwriteFile(cacheFolder / "events-cache.jsonl", lines);
        testing::overwriteFile(cacheFolder / "events-cache.offset", "4096");
    }
    void makeState() {
        auto environment = testing::clientOnMain(prompt, log, executor);
        environment.exchange = [this](const DaemonExchange& e) -> std::expected<std::string, DaemonClientError> {
            if (e.path == "/status" && daemonUp) return *wireJSONEncoder().encode(DaemonStatus{});
            return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{61}});
        };
        client = std::make_unique<DaemonClient>(environment);
        state = testing::appStateWithoutAccounts(*client, log, {.eventCacheFolder = cacheFolder});
        filter = testing::quietFilter(executor, store, client.get());
    }
    MainView& makeView() {
        if (!state) makeState();
        MainWindowVM::Environment environment;
        environment.appState = state.get();
        environment.appLog = &log;
        environment.defaults = &defaults;
        environment.contentFilter = filter.get();
        environment.services = &services;
        environment.retryExtension = [](const std::string&) {};
        view = std::make_unique<MainView>(std::make_unique<MainWindowVM>(std::move(environment)));
        view->resize(1000, 900);
        view->show();
        QApplication::processEvents();
        return *view;
    }
    // The daemon answered once; every protection flag on (the content
    // filter's own flag comes from its store).
    void connectAllOn() {
        testing::refreshOnce(*client);
        testing::setFieldsNow(*state, {F::isBrowserLockedDown, F::isAppLaunchBlockingActive, F::isFamilyDNSHealthy},
                              [](auto& f) {
                                  f.isBrowserLockedDown = true;
                                  f.isAppLaunchBlockingActive = true;
                                  f.isFamilyDNSHealthy = true;
                              });
    }
    void refreshFilter() {
        bool done = false;
        filter->refresh([&] { done = true; });
        ASSERT_TRUE(processUntil([&] { return done; }));
        QApplication::processEvents();
    }
    template <class T>
    T* find(const char* name) {
        for (QWidget* widget : view->findChildren<QWidget*>(name)) {
            if (auto* found = dynamic_cast<T*>(widget)) return found;
        }
        return nullptr;
    }
    ParentSummaryView* summary() { return find<ParentSummaryView>("parentSummary"); }
    HealthHeaderView* header() { return find<HealthHeaderView>("healthHeader"); }
    std::vector<std::string> headerTexts() { return visibleTexts(header()); }

    testing::TempRoot root;
    std::filesystem::path cacheFolder = root.path() / "event-cache";
    std::shared_ptr<QtMainExecutor> executor;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    UserDefaults defaults{root.path() / "defaults.json"};
    SimAdminPrompt prompt;
    SimServiceManager services;
    SwitchableFilterStore store;
    std::atomic<bool> daemonUp{true};
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::shared_ptr<ContentFilterManager> filter;
    std::unique_ptr<MainView> view;
};

TEST_F(TodayScreens, HealthHeaderProtectedThenAttentionThenTheDaemonDownInstalledAndNot) {
    // Twelve blocks in all: 5 + 4 + 3.
    writeEventCache(cached("filter", "block", "poki.com", 5) + cached("launch", "block", "/Applications/Steam.app/x", 4) +
                    cached("dns", "drop", "casino.test", 3) + cached("tamper", "tamper", "/Library/x", 2));
    MainView& main = makeView();
    ASSERT_NE(header(), nullptr);
    EXPECT_TRUE(contains(headerTexts(), "Connecting to background service\u2026"));
    connectAllOn();
    refreshFilter();
    auto texts = testing::saveScreenTexts(&main, "today-header-protected");
    EXPECT_TRUE(contains(texts, "Your kid is protected"));
    EXPECT_TRUE(contains(texts, "Everything is running. 12 blocks today."));
    EXPECT_FALSE(contains(texts, "Reinstall Mirelane to fix."));
    EXPECT_EQ(header()->property("tint").toString(), "22,104,44");
    EXPECT_EQ(header()->findChild<QLabel*>("healthIcon")->property("symbol").toString(), "checkmark.shield.fill");

    store.enabled = false;
    refreshFilter();
    texts = testing::saveScreenTexts(&main, "today-header-attention");
    EXPECT_TRUE(contains(texts, "Attention needed"));
    EXPECT_TRUE(contains(texts, "Some protections are off: content filter. Open Details to fix."));
    EXPECT_EQ(header()->property("tint").toString(), "150,60,0");

    // The daemon stops answering; its property list is installed.
    const auto plist = Paths::launchDaemons() / "local.mirelane.mac.daemon.plist";
    std::filesystem::create_directories(plist.parent_path());
    testing::overwriteFile(plist, "<plist/>");
    daemonUp = false;
    testing::refreshOnce(*client);
    ASSERT_TRUE(processUntil([&] { return contains(headerTexts(), "Background service not running"); }));
    texts = testing::saveScreenTexts(&main, "today-header-daemon-down");
    // The advice names the service manager's own command to start it (the
    // simulated machine's is the Mac's).
    EXPECT_TRUE(contains(texts, "The Mirelane daemon is installed but not running. Start it with: sudo launchctl "
                                "kickstart -k system/local.mirelane.mac.daemon"));
    EXPECT_FALSE(contains(texts, "Reinstall Mirelane to fix."));
    EXPECT_EQ(header()->property("tint").toString(), "176,32,28");
    // The window's header and the rules count agree with the card.
    EXPECT_TRUE(contains(texts, "Mirelane Inactive"));
    EXPECT_FALSE(contains(texts, "Mirelane Active"));
    EXPECT_FALSE(contains(texts, "0 active"));
    EXPECT_TRUE(contains(texts, "\u2014"));

    // Without it: the reinstall advice, looked at again at the next drawing.
    std::filesystem::remove(plist);
    header()->render();
    texts = testing::saveScreenTexts(&main, "today-header-daemon-missing");
    EXPECT_TRUE(contains(texts, "The daemon is not installed. Please reinstall Mirelane."));
    EXPECT_TRUE(contains(texts, "Reinstall Mirelane to fix."));
}

TEST_F(TodayScreens, PanelsLoadingBeforeTheReaderHasLoaded) {
    MainView& main = makeView();
    testing::setFieldsNow(*state, {F::screenTimeMinutes, F::rules}, [](auto& f) {
        f.screenTimeMinutes = 0;
        f.rules = {};
    });
    auto texts = testing::saveScreenTexts(&main, "today-panels-loading");
    EXPECT_TRUE(contains(texts, "\u2014"));
    EXPECT_TRUE(contains(texts, "Loading recent blocks\u2026"));
    EXPECT_TRUE(contains(texts, "No app usage recorded yet today."));
    EXPECT_TRUE(contains(texts, "0 active"));
    EXPECT_FALSE(contains(texts, "Clear"));
    // The page fits the window: no scroll bar; a short window scrolls it.
    ParentSummaryView* page = nullptr;
    // ParentSummaryView has no meta-object of its own: every scroll area is asked what it is.
    for (auto* area : main.findChildren<QScrollArea*>()) {
        auto* candidate = dynamic_cast<ParentSummaryView*>(area);
        if (candidate && candidate->isVisible()) page = candidate;
    }
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->verticalScrollBar()->isVisible());
    main.resize(1000, 560);
    QApplication::processEvents();
    EXPECT_TRUE(page->verticalScrollBar()->isVisible());
    main.resize(1000, 900);
    QApplication::processEvents();
    EXPECT_FALSE(page->verticalScrollBar()->isVisible());
    EXPECT_FALSE(main.findChild<QLabel*>("tileUnit")->isVisible());
}

TEST_F(TodayScreens, PanelsLoadedThenClearedAndTheRulesSheet) {
    writeEventCache(cached("filter", "block", "a.example.com", 2, R"("category:social")") +
                    cached("dns", "drop", "b.example.com", 3) +
                    cached("launch", "block", "/Applications/Foo Bar.app/Contents/MacOS/foo", 3) +
                    cached("browser", "block", "/Applications/Firefox.app/Contents/MacOS/firefox", 1) +
                    cached("filter", "status", "ignored.test", 7) + cached("filter", "block", "<b>x</b>.test", 1));
    MainView& main = makeView();
    std::vector<PolicyRule> rules(3);
    rules[1].enabled = false;
    testing::setFieldsNow(*state, {F::effectiveBlockedDomains, F::screenTimeMinutes, F::topApps, F::rules},
                          [rules](auto& f) {
                              f.effectiveBlockedDomains = {"example.com"};
                              f.screenTimeMinutes = 95;
                              f.topApps = {{"com.example.Notes", 40}, {"org.mozilla.firefox", 7}};
                              f.rules = rules;
                          });
    auto texts = testing::saveScreenTexts(&main, "today-panels-loaded");
    for (const char* text : {"10", "blocks", "Today", "1 h 35 m", "Screen time today", "Top blocks today", "Clear",
                             "APPS", "SITES", "Foo Bar", "blocked \u00d73", "Firefox", "blocked \u00d71",
                             "example.com", "Family DNS, Social", "\u00d75", "<b>x</b>.test", "Activity today", "Notes", "40 min",
                             "firefox", "7 min", "Manage rules", "2 active"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_FALSE(contains(texts, "ignored.test"));
    EXPECT_FALSE(contains(texts, "CHAT SERVICES WATCHED"));
    auto* card = find<TopBlocksCardView>("topBlocksPanel");
    ASSERT_NE(card, nullptr);
    ASSERT_NE(card->clearButton(), nullptr);

    QTest::mouseClick(card->clearButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return contains(visibleTexts(card), "Nothing blocked today \u2014 clean day."); }));
    texts = testing::saveScreenTexts(&main, "today-panels-empty");
    EXPECT_EQ(card->clearButton(), nullptr);
    EXPECT_FALSE(contains(texts, "Clear"));
    EXPECT_FALSE(contains(texts, "Foo Bar"));
    EXPECT_TRUE(contains(texts, "0"));
    EXPECT_TRUE(contains(texts, "blocks"));

    // The rules row opens the sheet; Return closes it.
    ParentSummaryView* page = summary();
    QTest::mouseClick(page->findChild<QPushButton*>("rulesRow"), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return page->rulesSheet() && page->rulesSheet()->isVisible(); }));
    QDialog* sheet = page->rulesSheet();
    EXPECT_GE(sheet->width(), 520);
    EXPECT_GE(sheet->height(), 480);
    EXPECT_GE(sheet->minimumWidth(), 520);
    EXPECT_GE(sheet->minimumHeight(), 480);
    texts = testing::saveScreenTexts(sheet, "today-rules-sheet");
    EXPECT_TRUE(contains(texts, "Rules"));
    EXPECT_TRUE(contains(texts, "Done"));
    EXPECT_NE(sheet->findChild<RuleEditorView*>("ruleEditor"), nullptr);
    QTest::keyClick(sheet, Qt::Key_Return);
    ASSERT_TRUE(processUntil([&] { return !page->model().state().showRules && !page->rulesSheet(); }));
}

TEST_F(TodayScreens, ProtectionRowsExpandOneAtATimeAndFollowTheRules) {
    MainView& main = makeView();
    main.model().setShowAdvanced(true);
    QApplication::processEvents();
    auto* card = find<ProtectionsCardView>("protectionsCard");
    ASSERT_NE(card, nullptr);
    auto toggle = [&](const char* category) -> QPushButton* {
        for (QPushButton* button : card->detailsToggles()) {
            if (button->property("category").toString() == category) return button;
        }
        return nullptr;
    };
    auto expandedCount = [&] {
        return std::count_if(card->detailsToggles().begin(), card->detailsToggles().end(),
                             [](QPushButton* b) { return b->property("expanded").toBool(); });
    };
    ASSERT_EQ(card->detailsToggles().size(), 7u);
    auto texts = visibleTexts(card);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "View settings"), 7);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Hide settings"), 0);
    EXPECT_EQ(card->detailsPanel(), nullptr);
    for (QPushButton* button : card->detailsToggles()) {
        EXPECT_EQ(button->findChild<QLabel*>("chevron")->property("symbol").toString(), "chevron.down");
    }

    // A row's new widgets show once the event loop has run.
    auto shown = [&] { return card->detailsPanel() && card->detailsPanel()->isVisible(); };
    QTest::mouseClick(toggle("tamper"), Qt::LeftButton);
    ASSERT_TRUE(processUntil(shown));
    EXPECT_EQ(card->detailsPanel()->property("category").toString(), "tamper");
    EXPECT_TRUE(contains(visibleTexts(card->detailsPanel()), "None today"));
    QTest::mouseClick(toggle("safeSearch"), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] {
        return shown() && card->detailsPanel()->property("category").toString() == "safeSearch";
    }));
    EXPECT_EQ(expandedCount(), 1);
    EXPECT_TRUE(toggle("safeSearch")->property("expanded").toBool());
    EXPECT_EQ(toggle("safeSearch")->findChild<QLabel*>("chevron")->property("symbol").toString(), "chevron.up");
    texts = visibleTexts(card);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Hide settings"), 1);
    EXPECT_TRUE(contains(texts, "Google (Strict), YouTube (Strict), Bing"));
    EXPECT_FALSE(contains(texts, "None today"));
    QTest::mouseClick(toggle("safeSearch"), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return card->detailsPanel() == nullptr; }));
    EXPECT_EQ(expandedCount(), 0);
    EXPECT_FALSE(main.model().state().expandedProtection);
    // The toggle is its own control: the category filter stays as it was.
    EXPECT_FALSE(state->fields().selectedCategoryFilter);

    // The content filter's row lists a domain rule as soon as the app's
    // rules hold it; a label is plain text and a long value wraps.
    QTest::mouseClick(toggle("contentFilter"), Qt::LeftButton);
    ASSERT_TRUE(processUntil(shown));
    EXPECT_FALSE(contains(visibleTexts(card->detailsPanel()), "Custom block rules:"));
    PolicyRule block;
    block.type = PolicyRule::RuleType::domain;
    block.target = "<i>blocked.test</i>";
    PolicyRule social;
    social.type = PolicyRule::RuleType::category;
    social.target = "Social";
    testing::setFieldsNow(*state, {F::rules}, [block, social](auto& f) { f.rules = {block, social}; });
    ASSERT_TRUE(processUntil([&] { return shown() && contains(visibleTexts(card->detailsPanel()), "Custom block rules:"); }));
    texts = testing::saveScreenTexts(&main, "today-content-filter-expanded");
    for (const char* text : {"Always blocked:", "adult, gambling, gaming, malware", "Also blocked:", "social",
                             "<i>blocked.test</i>", "Hide settings"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    const auto* label = card->detailsPanel()->findChild<QLabel*>("detailLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    const auto* value = card->detailsPanel()->findChild<QLabel*>("detailValue");
    // The value under its name, the row's whole width for its words.
    EXPECT_GT(value->y(), label->y());
    EXPECT_EQ(value->width(), value->parentWidget()->width());
    EXPECT_TRUE(value->wordWrap());
    EXPECT_EQ(value->textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace mirelane
