// The rule editor, the add-rule sheet, the Competition Mode cards and the
// Chrome restart banner on the offscreen platform, drawn to
// build/screens/rules-*.png and dashboard-*.png, clicked as a user does,
// against a fake daemon that records what the views send.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QButtonGroup>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "AppStateSteps.h"
#include "Mirelane/viewmodels/rules/RuleEditorVM.h"
#include "Mirelane/FakeDaemonReplies.h"
#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/DaemonTransport.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/dashboard/ChromeRestartVM.h"
#include "Mirelane/viewmodels/dashboard/CompetitionModeVM.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/dashboard/ActivityTabsView.h"
#include "Mirelane/views/dashboard/ChromeRestartBanner.h"
#include "Mirelane/views/dashboard/CompetitionModeCard.h"
#include "Mirelane/views/dashboard/ParentSummaryView.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "Mirelane/views/rules/AddRuleSheet.h"
#include "Mirelane/views/rules/RuleEditorView.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
// The simulated process table has a signals() of its own; Qt's keyword
// macro of that name is not used here.
#undef signals
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelanePlatform/sim/SimServiceManager.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using F = AppState::Field;
using Section = ParentSummaryVM::Section;
using testing::processUntil;
using RuleType = PolicyRule::RuleType;
using RuleAction = PolicyRule::RuleAction;

using testing::contains;

PolicyRule rule(std::string id, RuleType type, std::string target, RuleAction action, bool enabled,
                std::optional<PolicyRule::RuleSchedule> schedule = {}, std::optional<std::int64_t> minutes = {}) {
    PolicyRule r;
    r.id = std::move(id);
    r.type = type;
    r.target = std::move(target);
    r.action = action;
    r.enabled = enabled;
    r.schedule = std::move(schedule);
    if (minutes) r.timeLimit = PolicyRule::TimeLimit{*minutes, 0};
    return r;
}

class RulesAndCompetitionScreens : public ::testing::Test {
protected:
    RulesAndCompetitionScreens() {
        testing::qtApp();
        root.makeSystemFolders();
        testing::overwriteFile(testing::challengeFile(), "proof");
        auto executor = std::make_shared<QtMainExecutor>();
        auto environment = testing::clientOnMain(prompt, log, executor);
        environment.exchange = [this](const DaemonExchange& exchange) -> std::expected<std::string, DaemonClientError> {
            std::lock_guard lock(mutex);
            exchanges.push_back(exchange);
            if (exchange.path.starts_with("/auth-challenge")) return testing::challengeReply();
            if (exchange.path == "/rules/add" && addRefusal) return std::unexpected(*addRefusal);
            if (exchange.path.starts_with("/rules/") || exchange.path == "/disarm") return R"({"success":true})";
            if (exchange.path == "/status") {
                DaemonStatus status = testing::connectedStatus();
                status.competitionMode = statusMode;
                status.competitionModeExpiresAt = statusExpires;
                return testing::encoded(status);
            }
            return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{111}});
        };
        client = std::make_unique<DaemonClient>(environment);
        state = testing::appStateWithoutAccounts(*client, log);
        filter = testing::quietFilter(executor, store, client.get());
    }
    ~RulesAndCompetitionScreens() override {
        widget.reset();
        processUntil([] { return false; }, 100ms);  // completions in flight land
        testing::endAppObjects(filter, state, client);
    }
    void setFields(std::vector<F> fields, std::function<void(AppState::Fields&)> change) {
        state->update(std::move(fields), std::move(change));
        QApplication::processEvents();
    }
    std::vector<DaemonExchange> sent(const std::string& prefix) {
        std::lock_guard lock(mutex);
        return testing::startingWith(exchanges, prefix);
    }
    RuleEditorView& editor() {
        auto* view = new RuleEditorView(*state, nullptr, &clock);
        widget.reset(view);
        view->resize(640, 360);
        view->show();
        QApplication::processEvents();
        return *view;
    }
    ParentSummaryView& summary() {
        ParentSummaryVM::Environment environment;
        environment.appState = state.get();
        environment.contentFilter = filter.get();
        environment.clock = &clock;
        environment.processes = &processes;
        environment.services = &services;
        auto* page = new ParentSummaryView(std::make_unique<ParentSummaryVM>(environment));
        widget.reset(page);
        page->resize(1000, 800);
        page->show();
        QApplication::processEvents();
        return *page;
    }
    template <class T>
    static T* find(QWidget* root, const char* name) {
        for (QWidget* w : root->findChildren<QWidget*>(name)) {
            if (auto* found = dynamic_cast<T*>(w)) return found;
        }
        return nullptr;
    }

    testing::TempRoot root;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    SimAdminPrompt prompt;
    testing::EnabledFilterStore store;
    SimAppProcesses processes;
    SimServiceManager services;
    testing::FakeClock clock;
    std::mutex mutex;
    std::vector<DaemonExchange> exchanges;
    // What /rules/add answers instead of success, when set.
    std::optional<DaemonClientError> addRefusal;
    bool statusMode = false;  // what the fake daemon's status reports
    std::optional<Date> statusExpires;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::shared_ptr<ContentFilterManager> filter;
    std::unique_ptr<QWidget> widget;
};

// The list names each rule as a parent would: no stored identifier shows.
TEST_F(RulesAndCompetitionScreens, RuleListNamesScreenTimeRulesAndCategoriesInWords) {
    RuleEditorView& view = editor();
    setFields({F::rules}, [](AppState::Fields& f) {
        f.rules = {rule("P", RuleType::device, "pauseUntilResume", RuleAction::block, true),
                   rule("D", RuleType::device, "device", RuleAction::block, true,
                        PolicyRule::RuleSchedule{{1, 2, 3, 4, 5, 6, 7}, "21:00", "07:00"}),
                   rule("M", RuleType::category, "messaging", RuleAction::block, true)};
    });
    ASSERT_TRUE(processUntil([&] { return view.findChildren<QCheckBox*>("ruleSwitch").size() == 3; }));
    const auto texts = testing::saveScreenTexts(&view, "rules-list-in-words");
    for (const char* text : {"Paused until you resume", "Screen time", "Downtime", "Messaging", "Category"})
        EXPECT_TRUE(contains(texts, text)) << text;
    for (const std::string& text : texts) {
        for (const char* raw : {"pauseUntilResume", "messaging", "Device"})
            EXPECT_EQ(text.find(raw), std::string::npos) << text;
    }
}

TEST_F(RulesAndCompetitionScreens, RuleListEmptyAndWithThreeRulesAndAChangeShowsPendingAtOnce) {
    RuleEditorView& view = editor();
    auto texts = testing::saveScreenTexts(&view, "rules-list-empty");
    EXPECT_TRUE(contains(texts, "Manage Rules"));
    EXPECT_TRUE(contains(texts, "No custom rules yet"));
    EXPECT_TRUE(contains(texts, "Tap + to block an app, website, or set a time limit."));
    EXPECT_TRUE(view.findChildren<QCheckBox*>("ruleSwitch").empty());
    EXPECT_EQ(view.findChildren<QFrame*>("ruleDivider").size(), 1u);  // under the header only

    setFields({F::rules}, [](AppState::Fields& f) {
        f.rules = {rule("A", RuleType::domain, "tiktok.com", RuleAction::block, true),
                   rule("B", RuleType::app, "Discord", RuleAction::timeLimit, true,
                        PolicyRule::RuleSchedule{{1, 2, 3, 4, 5}, "08:00", "20:00"}, 90),
                   rule("C", RuleType::category, "<b>gaming</b>", RuleAction::allow, false)};
    });
    ASSERT_TRUE(processUntil([&] { return view.findChildren<QCheckBox*>("ruleSwitch").size() == 3; }));
    texts = testing::saveScreenTexts(&view, "rules-list-three");
    for (const char* text : {"tiktok.com", "Domain", "Discord",
                             "App \u00B7 Mon, Tue, Wed, Thu, Fri 08:00\u201320:00 \u00B7 90 min/day", "<b>gaming</b>",
                             "Category"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_FALSE(contains(texts, "No custom rules yet"));
    // Targets are plain text: markup shows as typed.
    for (QLabel* label : view.findChildren<QLabel*>("ruleTarget")) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    const auto icons = view.findChildren<QLabel*>("ruleIcon");
    ASSERT_EQ(icons.size(), 3u);
    EXPECT_EQ(icons[0]->property("colourRole").toString(), "red");
    EXPECT_EQ(icons[1]->property("colourRole").toString(), "orange");
    EXPECT_EQ(icons[2]->property("colourRole").toString(), "green");
    auto switches = view.findChildren<QCheckBox*>("ruleSwitch");
    EXPECT_TRUE(switches[0]->isChecked());
    EXPECT_FALSE(switches[2]->isChecked());

    // The rows on screen (a changed row is built anew).
    auto shown = [&]<class W>(const char* name) {
        std::vector<W*> out;
        for (W* w : view.findChildren<W*>(name))
            if (w->isVisibleTo(&view)) out.push_back(w);
        return out;
    };
    // A click sends the change; at once its row shows it pending: the
    // switch at the value asked for, taking no click, and what is under way.
    QTest::mouseClick(switches[0], Qt::LeftButton, {}, QPoint(8, switches[0]->height() / 2));
    QApplication::processEvents();  // the rebuilt row comes on screen
    ASSERT_EQ(shown.operator()<QCheckBox>("ruleSwitch").size(), 3u);
    EXPECT_FALSE(shown.operator()<QCheckBox>("ruleSwitch")[0]->isChecked());
    EXPECT_FALSE(shown.operator()<QCheckBox>("ruleSwitch")[0]->isEnabled());
    EXPECT_EQ(shown.operator()<QLabel>("ruleSummary")[0]->text().toStdString(), RuleEditorVM::kSwitchingOff);
    ASSERT_TRUE(processUntil([&] { return !sent("/rules/toggle").empty(); }));
    EXPECT_EQ(json::parse(*sent("/rules/toggle")[0].body), (json{{"id", "A"}, {"enabled", false}}));

    QTest::mouseClick(shown.operator()<QPushButton>("ruleTrash")[1], Qt::LeftButton);
    // Nothing is deleted before the question is answered; Cancel is its default.
    QMessageBox* confirm = testing::shownMessageBox("deleteRuleConfirm");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->defaultButton(), confirm->button(QMessageBox::Cancel));
    EXPECT_NE(confirm->text().toStdString().find("Delete the rule for"), std::string::npos);
    QApplication::processEvents();
    EXPECT_TRUE(sent("/rules/remove").empty());
    confirm->button(QMessageBox::Cancel)->click();
    QApplication::processEvents();
    EXPECT_TRUE(sent("/rules/remove").empty());
    QTest::mouseClick(shown.operator()<QPushButton>("ruleTrash")[1], Qt::LeftButton);
    ASSERT_TRUE(testing::pressInMessageBox("deleteRuleConfirm", "Delete"));
    QApplication::processEvents();
    EXPECT_EQ(shown.operator()<QLabel>("ruleSummary")[1]->text().toStdString(), RuleEditorVM::kDeleting);
    ASSERT_TRUE(processUntil([&] { return !sent("/rules/remove").empty(); }));
    EXPECT_EQ(json::parse(*sent("/rules/remove")[0].body), (json{{"id", "B"}}));
}

// The category suggestions open under the target field and end above the
// Cancel / Add Rule row, scrolling what does not fit: both buttons stay in
// sight while the list is open, on the plain sheet and on the taller one
// with the schedule's rows.
TEST_F(RulesAndCompetitionScreens, CategorySuggestionsLeaveCancelAndAddRuleUncovered) {
    RuleEditorView& view = editor();
    QTest::mouseClick(view.findChild<QPushButton*>("addRuleButton"), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return view.addRuleSheet() != nullptr; }));
    auto* sheet = dynamic_cast<AddRuleSheet*>(view.addRuleSheet());
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->typePicker()->button(2), Qt::LeftButton);
    // A whole name leaves no error line, so the sheet is at its shortest; a
    // part of one shows the line naming the known categories.
    const struct {
        const char* name;
        const char* typed;
        bool schedule;
        const char* screen;
    } cases[] = {
        {"a whole name", "Gaming", false, "rules-sheet-category-suggestions"},
        {"a part of a name", "s", false, "rules-sheet-category-suggestions-partial"},
        {"a whole name, with the schedule", "Gaming", true, "rules-sheet-category-suggestions-schedule"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (sheet->scheduleToggle()->isChecked() != c.schedule) {
            QTest::mouseClick(sheet->scheduleToggle(), Qt::LeftButton, {},
                              QPoint(8, sheet->scheduleToggle()->height() / 2));
        }
        ASSERT_TRUE(testing::settleLayouts(sheet));
        sheet->targetField()->clear();
        sheet->targetField()->setFocus();
        QTest::keyClicks(sheet->targetField(), c.typed);
        QCompleter* completer = sheet->targetField()->completer();
        ASSERT_NE(completer, nullptr);
        QAbstractItemView* popup = completer->popup();
        ASSERT_TRUE(processUntil([&] { return popup->isVisible(); }));
        const QRect list = popup->geometry();
        // At least a row shows, under the field.
        EXPECT_GE(list.height(), popup->sizeHintForRow(0));
        EXPECT_GE(list.top(), sheet->targetField()->mapToGlobal(QPoint(0, 0)).y());
        for (QPushButton* button : {sheet->cancelButton(), sheet->addButton()}) {
            const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
            EXPECT_FALSE(list.intersects(onScreen))
                << button->text().toStdString() << " at y " << onScreen.top() << ".." << onScreen.bottom()
                << " under the list at y " << list.top() << ".." << list.bottom();
        }
        // The sheet with its list as one picture: the list drawn where it is on screen.
        const QPoint origin = sheet->mapToGlobal(QPoint(0, 0));
        const QRect both = QRect(origin, sheet->size()).united(list);
        QImage picture(both.size(), QImage::Format_ARGB32);
        picture.fill(Qt::transparent);
        {
            QPainter painter(&picture);
            painter.drawPixmap(origin - both.topLeft(), sheet->grab());
            painter.drawPixmap(list.topLeft() - both.topLeft(), popup->grab());
        }
        const testing::ScreenFile file(testing::screensFolder() / (std::string(c.screen) + ".png"));
        EXPECT_TRUE(picture.save(QString::fromStdString(file.path().string()), "PNG"));
        popup->hide();
    }
}

TEST_F(RulesAndCompetitionScreens, AddRuleSheetAtItsStartAndWithLimitAndScheduleThenAddSendsClosesOrShowsTheRefusal) {
    RuleEditorView& view = editor();
    QTest::mouseClick(view.findChild<QPushButton*>("addRuleButton"), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return view.addRuleSheet() != nullptr; }));
    auto* sheet = dynamic_cast<AddRuleSheet*>(view.addRuleSheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->width(), 360);
    const int startHeight = sheet->height();
    auto texts = testing::saveScreenTexts(sheet, "rules-sheet-start");
    for (const char* text : {"Add Rule", "Website", "App", "Category", "Block", "Time Limit", "Active on schedule only",
                             "Cancel"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_FALSE(contains(texts, "Daily limit:"));
    EXPECT_FALSE(contains(texts, "to"));
    EXPECT_TRUE(sheet->typePicker()->button(0)->isChecked());
    EXPECT_TRUE(sheet->actionPicker()->button(0)->isChecked());
    EXPECT_EQ(sheet->targetField()->placeholderText(), "e.g. tiktok.com");
    EXPECT_FALSE(sheet->addButton()->isEnabled());

    QTest::mouseClick(sheet->typePicker()->button(1), Qt::LeftButton);
    EXPECT_EQ(sheet->targetField()->placeholderText(), "e.g. Discord");
    QTest::keyClicks(sheet->targetField(), "  Sketchbook ");
    EXPECT_TRUE(sheet->addButton()->isEnabled());
    QTest::mouseClick(sheet->actionPicker()->button(1), Qt::LeftButton);
    QTest::mouseClick(sheet->stepUp(), Qt::LeftButton);
    QTest::mouseClick(sheet->scheduleToggle(), Qt::LeftButton, {}, QPoint(8, sheet->scheduleToggle()->height() / 2));
    for (int day : {7, 2, 4, 5}) QTest::mouseClick(sheet->dayButton(day), Qt::LeftButton);
    texts = testing::saveScreenTexts(sheet, "rules-sheet-limit-schedule");
    // The sheet grew with the daily limit and the schedule's rows (the
    // screenshot's checks find nothing cut).
    EXPECT_GT(sheet->height(), startHeight);
    for (const char* text : {"Daily limit:", "75 min", "M", "W", "F", "S", "to"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    std::vector<bool> selected;
    for (int day = 1; day <= 7; ++day) selected.push_back(sheet->dayButton(day)->property("selected").toBool());
    EXPECT_EQ(selected, (std::vector<bool>{true, false, true, false, false, false, true}));
    EXPECT_EQ(sheet->startField()->text(), "08:00");
    EXPECT_EQ(sheet->endField()->text(), "20:00");

    EXPECT_FALSE(sheet->errorLabel()->isVisible());
    QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return view.addRuleSheet() == nullptr; }));  // closed once the daemon took it
    EXPECT_FALSE(view.model().showAddRule());
    ASSERT_EQ(sent("/rules/add").size(), 1u);
    json body = json::parse(*sent("/rules/add")[0].body);
    EXPECT_EQ(body["target"], "Sketchbook");
    EXPECT_EQ(body["type"], "app");
    EXPECT_EQ(body["dailyMinutes"], 75);
    EXPECT_EQ(body["schedule"]["daysOfWeek"], json({1, 3, 7}));

    // A rule the daemon refuses: the sheet stays open with the daemon's words,
    // the form as it was.
    {
        std::lock_guard lock(mutex);
        addRefusal = DaemonClientError::httpError(
            400, "Mirelane doesn't know an app named \"Homework\", so the rule would match nothing.");
    }
    QTest::mouseClick(view.findChild<QPushButton*>("addRuleButton"), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return view.addRuleSheet() != nullptr; }));
    auto* refused = dynamic_cast<AddRuleSheet*>(view.addRuleSheet());
    QTest::mouseClick(refused->typePicker()->button(1), Qt::LeftButton);
    QTest::keyClicks(refused->targetField(), "Homework");
    QTest::mouseClick(refused->addButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return refused->errorLabel()->isVisible(); }));
    // The daemon's own sentence, without its status.
    EXPECT_EQ(refused->errorLabel()->text().toStdString(),
              "Mirelane doesn't know an app named \"Homework\", so the rule would match nothing.");
    EXPECT_EQ(view.addRuleSheet(), refused);
    EXPECT_EQ(refused->targetField()->text(), "Homework");
    EXPECT_TRUE(refused->addButton()->isEnabled());
    EXPECT_FALSE(state->fields().daemonError) << "shown in the sheet, not as a window alert";
    testing::saveScreenTexts(refused, "rules-sheet-refused");
    // A category the filter does not know: refused with a sentence before
    // anything is sent; the text changed, the old refusal goes.
    QTest::mouseClick(refused->typePicker()->button(2), Qt::LeftButton);
    refused->targetField()->clear();
    QTest::keyClicks(refused->targetField(), "video games");
    EXPECT_FALSE(refused->addButton()->isEnabled());
    EXPECT_TRUE(refused->errorLabel()->isVisible());
    EXPECT_TRUE(refused->errorLabel()->text().startsWith("\u201Cvideo games\u201D isn't a category Mirelane knows."));
    testing::saveScreenTexts(refused, "rules-sheet-unknown-category");
    refused->targetField()->clear();
    QTest::keyClicks(refused->targetField(), "Homework");
    QTest::mouseClick(refused->typePicker()->button(1), Qt::LeftButton);
    EXPECT_FALSE(refused->errorLabel()->isVisible());
    QTest::mouseClick(refused->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return view.addRuleSheet() == nullptr; }));
    EXPECT_EQ(sent("/rules/add").size(), 2u);

    // Cancel sends nothing.
    QTest::mouseClick(view.findChild<QPushButton*>("addRuleButton"), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return view.addRuleSheet() != nullptr; }));
    auto* second = dynamic_cast<AddRuleSheet*>(view.addRuleSheet());
    EXPECT_EQ(second->targetField()->text(), "");  // a fresh form
    QTest::keyClicks(second->targetField(), "x.com");
    QTest::mouseClick(second->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return view.addRuleSheet() == nullptr; }));
    processUntil([] { return false; }, 100ms);
    EXPECT_EQ(sent("/rules/add").size(), 2u);
}

TEST_F(RulesAndCompetitionScreens, TheThreeCompetitionModeCardsOnTheSummaryPage) {
    ParentSummaryView& page = summary();
    auto* card = dynamic_cast<CompetitionModeCard*>(page.section(Section::competitionCard));
    ASSERT_NE(card, nullptr);
    auto texts = testing::saveScreenTexts(card, "dashboard-competition-start");
    EXPECT_TRUE(contains(texts, "Competition Mode"));
    EXPECT_TRUE(contains(texts, "Start (6 hours)"));
    EXPECT_EQ(card->property("cornerRadius").toInt(), 12);

    // Start: the prompt, the POST, then the transition until the status confirms.
    QTest::mouseClick(card->button(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return !sent("/disarm").empty(); }));
    ASSERT_TRUE(processUntil([&] { return page.model().competition().state().transitioning.has_value(); }));
    texts = testing::saveScreenTexts(card, "dashboard-competition-starting");
    EXPECT_TRUE(contains(texts, "Starting Competition Mode\u2026"));
    EXPECT_TRUE(contains(texts, "Starting\u2026"));
    EXPECT_FALSE(card->button()->isVisible());
    EXPECT_EQ(*sent("/disarm")[0].body, R"({"durationMinutes":360,"enabled":true})");

    {
        std::lock_guard lock(mutex);
        statusMode = true;
        statusExpires = clock.now() + 6h;
    }
    ASSERT_TRUE(processUntil([&] { return !page.model().competition().state().transitioning; }));
    texts = testing::saveScreenTexts(card, "dashboard-competition-on");
    EXPECT_TRUE(contains(texts, "Competition Mode is ON"));
    EXPECT_TRUE(contains(texts, "Rearm now"));
    const QString detail = card->findChild<QLabel*>("competitionDetail")->text();
    EXPECT_TRUE(detail.startsWith("Content filtering and app blocking paused until ")) << detail.toStdString();
    EXPECT_TRUE(detail.contains(QString::fromUtf8(" \u00B7 rearms in "))) << detail.toStdString();
    // The countdown follows the clock at its next redraw.
    const QString before = detail;
    clock.advance(2h);
    ASSERT_TRUE(processUntil([&] { return card->findChild<QLabel*>("competitionDetail")->text() != before; }, 3s));
    EXPECT_FALSE(page.section(Section::healthHeader)->isVisible());
}

TEST_F(RulesAndCompetitionScreens, AFailedStartOpensThePagesCompetitionModeAlert) {
    ParentSummaryView& page = summary();
    auto* card = dynamic_cast<CompetitionModeCard*>(page.section(Section::competitionCard));
    prompt.setOutcome({SimAdminPrompt::Outcome::fail, "not an administrator"});
    QTest::mouseClick(card->button(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return card->errorAlert() != nullptr; }));
    QMessageBox* alert = card->errorAlert();
    EXPECT_EQ(alert->windowTitle(), "Competition Mode");
    EXPECT_EQ(alert->text(), "Competition Mode");
    EXPECT_TRUE(alert->informativeText().startsWith("This needs an administrator's approval."));
    EXPECT_EQ(alert->detailedText(), "Daemon error (403): not an administrator");
    alert->buttons().front()->click();
    ASSERT_TRUE(processUntil([&] { return !page.model().competition().state().showError; }));
    EXPECT_TRUE(sent("/disarm").empty());
    EXPECT_FALSE(state->fields().daemonError);
}

TEST_F(RulesAndCompetitionScreens, ChromeBannerItsAlertNotNowAndDismiss) {
    ParentSummaryView& page = summary();
    setFields({F::chromeRestartPending}, [](AppState::Fields& f) { f.chromeRestartPending = true; });
    ASSERT_TRUE(processUntil([&] { return page.section(Section::chromeBanner)->isVisible(); }));
    auto* banner = dynamic_cast<ChromeRestartBanner*>(page.section(Section::chromeBanner));
    ASSERT_NE(banner, nullptr);
    auto texts = testing::saveScreenTexts(banner, "dashboard-chrome-banner");
    for (const char* text : {ChromeRestartVM::kTitle, ChromeRestartVM::kDetail, "Dismiss", "Restart Chrome"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    QTest::mouseClick(banner->restartButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return banner->confirmAlert() != nullptr; }));
    QMessageBox* alert = banner->confirmAlert();
    texts = testing::saveScreenTexts(alert, "dashboard-chrome-alert");
    for (const char* text : {"Quit Chrome and reopen?", ChromeRestartVM::kConfirmMessage, "Restart now", "Not now"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    alert->findChild<QPushButton*>("chromeNotNow")->click();
    ASSERT_TRUE(processUntil([&] { return banner->confirmAlert() == nullptr; }));
    EXPECT_FALSE(page.model().chromeRestart().showConfirm());
    EXPECT_TRUE(banner->isVisible());
    EXPECT_TRUE(processes.signals().empty());

    // Restart now: Chrome asked to quit at once (the rest runs on the clock).
    processes.setApp(ChromeRestartVM::kBundleId, {4242});
    QTest::mouseClick(banner->restartButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return banner->confirmAlert() != nullptr; }));
    banner->confirmAlert()->findChild<QPushButton*>("chromeRestartNow")->click();
    ASSERT_TRUE(processUntil([&] { return !processes.signals().empty(); }));
    EXPECT_EQ(processes.signals().front(), std::make_pair(pid_t{4242}, SIGTERM));

    QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return !page.section(Section::chromeBanner)->isVisible(); }));
    EXPECT_FALSE(state->fields().chromeRestartPending);
    // The restart's delayed steps finish with Chrome opened again.
    ASSERT_TRUE(processUntil([&] { return !services.opens().empty(); }, 10s));
    EXPECT_EQ(services.opens().front().appPath, Paths::under(ChromeRestartVM::kAppPath).string());
}

TEST_F(RulesAndCompetitionScreens, TheRulesTabHoldsTheRuleEditor) {
    UserDefaults defaults{root.path() / "defaults.json"};
    MainWindowVM::Environment environment;
    environment.appState = state.get();
    environment.appLog = &log;
    environment.defaults = &defaults;
    environment.contentFilter = filter.get();
    environment.retryExtension = [](const std::string&) {};
    auto* main = new MainView(std::make_unique<MainWindowVM>(std::move(environment)));
    widget.reset(main);
    main->resize(1000, 800);
    main->show();
    main->model().setShowAdvanced(true);
    main->model().setSelectedTab(3);
    QApplication::processEvents();
    auto* tabs = find<ActivityTabsView>(main, "activityTabs");
    ASSERT_NE(tabs, nullptr);
    auto* editorView = dynamic_cast<RuleEditorView*>(tabs->currentTab());
    ASSERT_NE(editorView, nullptr);
    EXPECT_TRUE(contains(visibleTexts(main), "Manage Rules"));
    EXPECT_TRUE(contains(visibleTexts(main), "No custom rules yet"));
}

}  // namespace
}  // namespace mirelane
