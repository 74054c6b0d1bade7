// The rule editor's and the add-rule sheet's view-models: the rows' summary,
// icons and colours, the form's values and the rule it builds, and the
// changes they send behind a single-use token (or the error they leave in the
// app state, or in the open add-rule sheet) against a fake daemon with the
// simulated administrator prompt.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "DashboardChangesSupport.h"
#include "Mirelane/viewmodels/rules/AddRuleVM.h"
#include "Mirelane/viewmodels/rules/RuleEditorVM.h"

namespace mirelane {
namespace {

using json = nlohmann::json;
using RuleType = PolicyRule::RuleType;
using RuleAction = PolicyRule::RuleAction;
using Outcome = SimAdminPrompt::Outcome;

PolicyRule makeRule(RuleType type, RuleAction action, std::optional<PolicyRule::RuleSchedule> schedule = {},
                    std::optional<std::int64_t> minutes = {}) {
    PolicyRule rule;
    rule.id = "R1";
    rule.type = type;
    rule.target = "example";
    rule.action = action;
    rule.schedule = std::move(schedule);
    if (minutes) rule.timeLimit = PolicyRule::TimeLimit{*minutes, 0};
    return rule;
}

TEST(RuleSummary, TypeWordDaysTimesAndDailyLimit) {
    using S = PolicyRule::RuleSchedule;
    struct Case {
        PolicyRule rule;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {makeRule(RuleType::domain, RuleAction::block), "Domain"},
        {makeRule(RuleType::category, RuleAction::allow), "Category"},
        {makeRule(RuleType::device, RuleAction::block), "Screen time"},
        {makeRule(RuleType::app, RuleAction::timeLimit, S{{1, 2, 3, 4, 5}, "08:00", "20:00"}, 90),
         "App \u00B7 Mon, Tue, Wed, Thu, Fri 08:00\u201320:00 \u00B7 90 min/day"},
        // An empty day list: the blank before the start time follows the dot's blank.
        {makeRule(RuleType::app, RuleAction::block, S{{}, "08:00", "20:00"}), "App \u00B7  08:00\u201320:00"},
        {makeRule(RuleType::app, RuleAction::block, S{{0, 1}, "8:00", "9:30"}), "App \u00B7 , Mon 8:00\u20139:30"},
        {makeRule(RuleType::app, RuleAction::block, S{{9}, "22:00", "06:00"}), "App \u00B7 Sun 22:00\u201306:00"},
        {makeRule(RuleType::app, RuleAction::block, S{{-1, 7}, "a", "b"}), "App \u00B7 , Sun a\u2013b"},
        {makeRule(RuleType::domain, RuleAction::timeLimit, std::nullopt, 45), "Domain \u00B7 45 min/day"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RuleEditorVM::ruleSummary(c.rule), c.summary);
    }
}

// A row's title is what a parent reads, never a stored identifier: a
// category by its name, each screen-time rule by what it does.
TEST(RuleRows, TitlesInAParentsWords) {
    using S = PolicyRule::RuleSchedule;
    struct Case {
        RuleType type;
        RuleAction action;
        std::string target;
        std::optional<S> schedule;
        std::string title;
    };
    const std::vector<Case> cases = {
        {RuleType::device, RuleAction::block, "pauseUntilResume", std::nullopt, "Paused until you resume"},
        {RuleType::device, RuleAction::block, "pauseUntilMidnight", std::nullopt, "Paused until midnight"},
        {RuleType::device, RuleAction::block, "device", S{{1, 2, 3, 4, 5, 6, 7}, "21:00", "07:00"}, "Downtime"},
        {RuleType::device, RuleAction::timeLimit, "device", std::nullopt, "Daily screen time"},
        {RuleType::device, RuleAction::allow, "device", std::nullopt, "Screen time"},
        {RuleType::category, RuleAction::block, "messaging", std::nullopt, "Messaging"},
        {RuleType::category, RuleAction::allow, "socialmedia", std::nullopt, "Social media"},
        {RuleType::category, RuleAction::block, "proxy_vpn", std::nullopt, "Proxies and VPNs"},
        // A named schedule's name, and a site or an app, as they stand.
        {RuleType::category, RuleAction::block, "Homework", S{{1}, "16:00", "18:00"}, "Homework"},
        {RuleType::domain, RuleAction::block, "tiktok.com", std::nullopt, "tiktok.com"},
        {RuleType::app, RuleAction::block, "Discord", std::nullopt, "Discord"},
    };
    for (const auto& c : cases) {
        auto rule = makeRule(c.type, c.action, c.schedule);
        rule.target = c.target;
        EXPECT_EQ(RuleEditorVM::ruleTitle(rule), c.title) << c.target;
    }
    auto pause = makeRule(RuleType::device, RuleAction::block);
    pause.target = "pauseUntilResume";
    EXPECT_EQ(RuleEditorVM::deleteQuestion(pause),
              "Delete the rule for \u201cPaused until you resume\u201d? It stops applying at once.");
}

TEST(RuleRows, TheDeleteQuestionNamesTheRule) {
    auto site = makeRule(RuleType::domain, RuleAction::block);
    site.target = "tiktok.com";
    EXPECT_EQ(RuleEditorVM::deleteQuestion(site), "Delete the rule for \u201ctiktok.com\u201d? It stops applying at once.");
    auto category = makeRule(RuleType::category, RuleAction::block);
    category.target = "socialmedia";
    EXPECT_NE(RuleEditorVM::deleteQuestion(category).find("\u201cSocial media\u201d"), std::string::npos);
}

TEST(RuleRows, IconByTypeAndColourByAction) {
    EXPECT_STREQ(RuleEditorVM::iconName(RuleType::app), "app.dashed");
    EXPECT_STREQ(RuleEditorVM::iconName(RuleType::domain), "globe");
    EXPECT_STREQ(RuleEditorVM::iconName(RuleType::category), "folder");
    EXPECT_STREQ(RuleEditorVM::iconName(RuleType::device), "hourglass");
    EXPECT_STREQ(RuleEditorVM::colourRole(RuleAction::block), "red");
    EXPECT_STREQ(RuleEditorVM::colourRole(RuleAction::allow), "green");
    EXPECT_STREQ(RuleEditorVM::colourRole(RuleAction::timeLimit), "orange");
    EXPECT_STREQ(RuleEditorVM::colourRole(RuleAction::autoCloseRecreational), "purple");
}

class RuleChangesTest : public testing::DashboardChangesFixture {
protected:
    RuleEditorVM& editor() {
        if (!editor_) app.queue.sync([&] { editor_ = std::make_unique<RuleEditorVM>(*state); });
        return *editor_;
    }
    AddRuleVM& sheet() {
        if (!sheet_) app.queue.sync([&] { sheet_ = std::make_unique<AddRuleVM>(*state, &app.clock); });
        return *sheet_;
    }
    void destroyModels() override {
        app.queue.sync([&] {
            editor_.reset();
            sheet_.reset();
        });
    }
    std::unique_ptr<RuleEditorVM> editor_;
    std::unique_ptr<AddRuleVM> sheet_;
};

TEST_F(RuleChangesTest, TheFormStartsAsWebsiteBlockAndShowsWhatItsChoicesCallFor) {
    AddRuleVM& vm = sheet();
    const auto& s = vm.state();
    EXPECT_EQ(s.ruleType, RuleType::domain);
    EXPECT_EQ(s.action, RuleAction::block);
    EXPECT_EQ(s.target, "");
    EXPECT_EQ(s.dailyMinutes, 60);
    EXPECT_FALSE(s.useSchedule);
    EXPECT_EQ(s.selectedDays, (std::set<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(s.startTime, "08:00");
    EXPECT_EQ(s.endTime, "20:00");
    EXPECT_FALSE(vm.canSave());
    EXPECT_FALSE(vm.showsDailyLimit());
    EXPECT_STREQ(AddRuleVM::placeholder(RuleType::domain), "e.g. tiktok.com");
    EXPECT_STREQ(AddRuleVM::placeholder(RuleType::app), "e.g. Discord");
    EXPECT_STREQ(AddRuleVM::placeholder(RuleType::category), "e.g. Gaming");
    ASSERT_EQ(AddRuleVM::typeChoices().size(), 3u);
    EXPECT_STREQ(AddRuleVM::typeChoices()[0].label, "Website");
    EXPECT_STREQ(AddRuleVM::actionChoices()[1].label, "Time Limit");

    onMain([&] {
        vm.setAction(RuleAction::timeLimit);
        EXPECT_TRUE(vm.showsDailyLimit());
        EXPECT_EQ(vm.dailyLimitLabel(), "60 min");
        // The stepper: 15 a click, held within 5 and 480.
        vm.stepDailyMinutes(+1);
        EXPECT_EQ(vm.state().dailyMinutes, 75);
        for (int i = 0; i < 40; ++i) vm.stepDailyMinutes(+1);
        EXPECT_EQ(vm.state().dailyMinutes, 480);
        vm.setDailyMinutes(60);
        std::vector<std::int64_t> down;
        for (int i = 0; i < 5; ++i) {
            vm.stepDailyMinutes(-1);
            down.push_back(vm.state().dailyMinutes);
        }
        EXPECT_EQ(down, (std::vector<std::int64_t>{45, 30, 15, 5, 5}));
        vm.setTarget(" ");
        EXPECT_TRUE(vm.canSave());  // only an empty target disables "Add Rule"
    });
}

TEST_F(RuleChangesTest, TheBuiltRuleTakesTheFormFieldByField) {
    AddRuleVM& vm = sheet();
    PolicyRule rule;
    onMain([&] {
        vm.setTarget("  Sketchbook ");
        vm.setRuleType(RuleType::app);
        vm.setAction(RuleAction::timeLimit);
        vm.stepDailyMinutes(+1);
        vm.setUseSchedule(true);
        for (int day : {7, 2, 4, 5}) vm.toggleDay(day);
        rule = vm.buildRule();
    });
    EXPECT_EQ(rule.target, "Sketchbook");
    EXPECT_EQ(rule.type, RuleType::app);
    EXPECT_EQ(rule.action, RuleAction::timeLimit);
    ASSERT_TRUE(rule.schedule);
    EXPECT_EQ(rule.schedule->daysOfWeek, (std::vector<std::int64_t>{1, 3, 7}));
    EXPECT_EQ(rule.schedule->startTime, "08:00");
    EXPECT_EQ(rule.schedule->endTime, "20:00");
    ASSERT_TRUE(rule.timeLimit);
    EXPECT_EQ(rule.timeLimit->dailyMinutes, 75);
    EXPECT_EQ(rule.timeLimit->usedMinutes, 0);
    EXPECT_TRUE(std::regex_match(rule.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << rule.id;
    EXPECT_EQ(rule.createdAt, app.clock.now());
    EXPECT_FALSE(rule.expiresAt);
    EXPECT_FALSE(rule.except);
    EXPECT_TRUE(rule.enabled);

    PolicyRule second;
    onMain([&] {
        vm.setAction(RuleAction::block);
        vm.setUseSchedule(false);
        vm.setTarget("\t\nDiscord \t");
        second = vm.buildRule();
    });
    EXPECT_FALSE(second.timeLimit);  // whatever the minutes hold
    EXPECT_FALSE(second.schedule);
    EXPECT_EQ(second.target, "\nDiscord");  // blanks only; a line break stays
    EXPECT_NE(second.id, rule.id);
}

// A category rule names a category the filter knows, by its id or its
// name; any other text is refused with a sentence before anything is sent.
TEST_F(RuleChangesTest, ACategoryRuleNamesACategoryTheFilterKnows) {
    AddRuleVM& vm = sheet();
    struct Case {
        RuleType type;
        std::string text;
        std::optional<std::string> target;  // none: refused
    };
    const Case cases[] = {
        {RuleType::category, "video games", std::nullopt},
        {RuleType::category, "gamez", std::nullopt},
        {RuleType::category, " Gaming ", "gaming"},
        {RuleType::category, "social media", "socialmedia"},
        {RuleType::category, "SOCIALMEDIA", "socialmedia"},
        {RuleType::category, "Proxies and VPNs", "proxy_vpn"},
        {RuleType::domain, "video games", "video games"},  // the daemon judges the others
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        onMain([&] {
            vm.setRuleType(c.type);
            vm.setTarget(c.text);
            EXPECT_EQ(vm.canSave(), c.target.has_value());
            const auto problem = vm.targetProblem();
            EXPECT_EQ(problem.has_value(), !c.target.has_value());
            if (problem) {
                EXPECT_NE(problem->find("isn't a category Mirelane knows"), std::string::npos) << *problem;
                EXPECT_NE(problem->find("Gaming"), std::string::npos) << *problem;
            } else {
                EXPECT_EQ(vm.buildRule().target, *c.target);
            }
        });
    }
    EXPECT_EQ(AddRuleVM::categories().size(), 9u);
    EXPECT_EQ(AddRuleVM::categoryName("socialmedia"), "Social media");
    EXPECT_EQ(AddRuleVM::categoryName("messaging"), "Messaging");
    EXPECT_EQ(AddRuleVM::categoryName("weird"), "weird");
    EXPECT_TRUE(sent("/rules/add").empty());
}

TEST_F(RuleChangesTest, SaveAsksOnceWithItsPromptThenSendsTheRuleWithTheToken) {
    AddRuleVM& vm = sheet();
    std::atomic<bool> added{false};
    std::string addedId;
    onMain([&] {
        vm.setTarget("  Sketchbook ");
        vm.setRuleType(RuleType::app);
        vm.setAction(RuleAction::timeLimit);
        vm.stepDailyMinutes(+1);
        vm.setUseSchedule(true);
        for (int day : {7, 2, 4, 5}) vm.toggleDay(day);
        vm.save([&](const PolicyRule& rule) {
            addedId = rule.id;
            added = true;
        });
        EXPECT_FALSE(vm.canSave()) << "one add at a time";
    });
    ASSERT_TRUE(eventually([&] { return !sent("/rules/add").empty(); }));
    ASSERT_TRUE(eventually([&] { return added.load(); })) << "told once the daemon took it";
    quiet();
    const auto adds = sent("/rules/add");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].adminAuth, std::string(kNonce) + ":proof");
    EXPECT_EQ(adds[0].timeoutSeconds, 3);
    json body = json::parse(adds[0].body.value_or("{}"));
    ASSERT_TRUE(body.contains("id"));
    // The rule handed on is the one sent.
    app.queue.sync([&] { EXPECT_EQ(body["id"], addedId); });
    body.erase("id");
    EXPECT_EQ(body, (json{{"type", "app"}, {"target", "Sketchbook"}, {"action", "timeLimit"}, {"dailyMinutes", 75},
                          {"enabled", true},
                          {"schedule", {{"daysOfWeek", {1, 3, 7}}, {"startTime", "08:00"}, {"endTime", "20:00"}}}}));
    const auto challenges = sent("/auth-challenge");
    ASSERT_EQ(challenges.size(), 1u);
    EXPECT_EQ(challenges[0].path, "/auth-challenge");  // single-use, not a session token
    ASSERT_EQ(app.prompt.requests().size(), 1u);
    EXPECT_EQ(app.prompt.requests()[0].prompt, AddRuleVM::kAddPrompt);
    EXPECT_FALSE(daemonError());
}

TEST_F(RuleChangesTest, SwitchAndTrashShowPendingThenTheRulesFetchedOnceTheDaemonAccepted) {
    using Pending = RuleEditorVM::Pending;
    PolicyRule rule = makeRule(RuleType::app, RuleAction::block);
    rule.id = "ABC";
    rule.enabled = true;
    setField({AppState::Field::rules}, [rule](AppState::Fields& f) { f.rules = {rule}; });
    RuleEditorVM& vm = editor();
    // What the row showed, each change once: the pending change and the rule's switch.
    std::vector<std::string> shown;
    onMain([&] {
        vm.addObserver([&] {
            const auto pending = vm.pending("ABC");
            const auto rows = vm.rules();
            std::string look = pending == Pending::switchOff ? "switching off"
                               : pending == Pending::remove  ? "deleting"
                               : pending                     ? "other"
                                                             : "settled";
            look += rows.empty() ? " no row" : rows[0].enabled ? " on" : " off";
            if (shown.empty() || shown.back() != look) shown.push_back(look);
        });
    });
    // No poll runs here: only the change's own fetch brings the daemon's rules.
    setReply("/rules", 200,
             R"({"rules":[{"id":"ABC","type":"app","target":"example","action":"block","enabled":false}]})");
    onMain([&] { vm.toggleRule(rule, false); });
    ASSERT_TRUE(eventually([&] { return !vm.pending("ABC") && !vm.rules().empty() && !vm.rules()[0].enabled; }));
    setReply("/rules", 200, R"({"rules":[]})");
    onMain([&] { vm.deleteRule(vm.rules()[0]); });
    ASSERT_TRUE(eventually([&] { return !vm.pending("ABC") && vm.rules().empty(); }));
    quiet();
    app.queue.sync([&] {
        EXPECT_EQ(shown, (std::vector<std::string>{"switching off on", "settled off", "deleting off", "settled no row"}));
    });
    const auto toggles = sent("/rules/toggle");
    ASSERT_EQ(toggles.size(), 1u);
    EXPECT_EQ(json::parse(*toggles[0].body), (json{{"id", "ABC"}, {"enabled", false}}));
    EXPECT_EQ(toggles[0].adminAuth, std::string(kNonce) + ":proof");
    const auto removes = sent("/rules/remove");
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(json::parse(*removes[0].body), (json{{"id", "ABC"}}));
    // One fetch of the rules after each accepted change.
    std::size_t fetches = 0;
    for (const auto& e : sent("/rules")) fetches += e.method == "GET" && e.path == "/rules";
    EXPECT_EQ(fetches, 2u);
    EXPECT_EQ(sent("/auth-challenge?session").size(), 0u);
    EXPECT_EQ(sent("/auth-challenge").size(), 2u);  // one token per change
    for (const auto& request : app.prompt.requests()) EXPECT_EQ(request.prompt, RuleEditorVM::kChangePrompt);
    EXPECT_FALSE(daemonError());
}

// The sheet closes as the daemon takes the rule: its row shows at once,
// pending, and becomes the daemon's own row when the rules fetched at once
// arrive (no poll runs here).
TEST_F(RuleChangesTest, AnAddedRuleShowsAtOnceAsPendingThenAsTheDaemonsRow) {
    using Pending = RuleEditorVM::Pending;
    PolicyRule old = makeRule(RuleType::app, RuleAction::block);
    old.id = "OLD";
    setField({AppState::Field::rules}, [old](AppState::Fields& f) { f.rules = {old}; });
    RuleEditorVM& vm = editor();
    PolicyRule rule = makeRule(RuleType::domain, RuleAction::block);
    rule.id = "NEW";
    rule.target = "tiktok.com";
    setReply("/rules", 200,
             R"({"rules":[{"id":"OLD","type":"app","target":"example","action":"block","enabled":true},)"
             R"({"id":"NEW","type":"domain","target":"tiktok.com","action":"block","enabled":true}]})");
    onMain([&] {
        vm.ruleAdded(rule);
        // At once: the row, pending, after the state's rows.
        const auto rows = vm.rules();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].id, "NEW");
        EXPECT_EQ(vm.pending("NEW"), Pending::add);
        EXPECT_STREQ(RuleEditorVM::pendingText(Pending::add), "Adding\u2026");
        EXPECT_FALSE(vm.pending("OLD"));
    });
    ASSERT_TRUE(eventually([&] { return !vm.pending("NEW"); }));
    quiet();
    app.queue.sync([&] {
        const auto rows = vm.rules();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].id, "NEW");
        EXPECT_EQ(state->fields().rules.size(), 2u);
    });
    std::size_t fetches = 0;
    for (const auto& e : sent("/rules")) fetches += e.method == "GET" && e.path == "/rules";
    EXPECT_EQ(fetches, 1u);
}

TEST_F(RuleChangesTest, AFailedChangeEndsItsPendingRowWithTheStatesValue) {
    PolicyRule rule = makeRule(RuleType::app, RuleAction::block);
    rule.enabled = true;
    setField({AppState::Field::rules}, [rule](AppState::Fields& f) { f.rules = {rule}; });
    RuleEditorVM& vm = editor();
    app.prompt.setOutcome({Outcome::cancel, ""});
    onMain([&] { vm.toggleRule(rule, false); });
    ASSERT_TRUE(eventually([&] { return daemonError().has_value(); }));
    ASSERT_TRUE(eventually([&] { return !vm.pending(rule.id); }));
    app.queue.sync([&] { EXPECT_TRUE(vm.rules()[0].enabled); });
    EXPECT_TRUE(sent("/rules/toggle").empty());
}

TEST_F(RuleChangesTest, EveryFailureOfEveryChangeEndsInTheAppStatesErrorTextOrTheOpenSheet) {
    const PolicyRule rule = makeRule(RuleType::domain, RuleAction::block);
    struct Change {
        std::string route;
        std::function<void()> send;
        bool inSheet;  // the add-rule sheet shows its own failure
    };
    bool added = false;
    const std::vector<Change> changes = {
        {"/rules/toggle", [&] { editor().toggleRule(rule, false); }, false},
        {"/rules/remove", [&] { editor().deleteRule(rule); }, false},
        {"/rules/add",
         [&] {
             sheet().setTarget("x.com");
             sheet().save([&](const PolicyRule&) { added = true; });
         },
         true},
    };
    const auto sheetError = [&] {
        std::optional<std::string> error;
        app.queue.sync([&] { error = sheet().state().error; });
        return error;
    };
    struct Failure {
        const char* name;
        std::function<void()> arrange;
        std::string text;
        bool reachesRoute;
    };
    const std::vector<Failure> failures = {
        {"prompt cancelled", [&] { app.prompt.setOutcome({Outcome::cancel, ""}); }, "Authorization canceled", false},
        {"prompt failed", [&] { app.prompt.setOutcome({Outcome::fail, "no admin"}); }, "Daemon error (403): no admin",
         false},
        {"daemon refuses",
         [&] {
             app.prompt.setOutcome({Outcome::allow, ""});
             for (const char* path : {"/rules/toggle", "/rules/remove", "/rules/add"}) {
                 setReply(path, 403, "admin authorization required");
             }
         },
         "Daemon error (403): admin authorization required", true},
        {"daemon down",
         [&] { setDaemonDown(true); },
         "connect() failed: 111 \u2014 is mirelaned running?", false},
    };
    for (const auto& failure : failures) {
        failure.arrange();
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(failure.name) + " " + change.route);
            setField({AppState::Field::daemonError}, [](AppState::Fields& f) { f.daemonError.reset(); });
            const std::size_t before = sent(change.route).size();
            onMain(change.send);
            if (change.inSheet) {
                ASSERT_TRUE(eventually([&] { return sheetError().has_value(); }));
                EXPECT_EQ(*sheetError(), failure.text);
                bool canSaveAgain = false;
                app.queue.sync([&] { canSaveAgain = sheet().canSave(); });
                EXPECT_TRUE(canSaveAgain) << "the form stays, ready to send again";
                EXPECT_FALSE(added);
                // Changing the text or the type takes the old failure's text away.
                app.queue.sync([&] { sheet().setTarget("y.com"); });
                EXPECT_FALSE(sheetError());
            } else {
                ASSERT_TRUE(eventually([&] { return daemonError().has_value(); }));
                EXPECT_EQ(*daemonError(), failure.text);
            }
            quiet();
            if (change.inSheet) {
                EXPECT_FALSE(daemonError());
            }
            EXPECT_EQ(sent(change.route).size(), before + (failure.reachesRoute ? 1u : 0u));
        }
    }
}

}  // namespace
}  // namespace mirelane
