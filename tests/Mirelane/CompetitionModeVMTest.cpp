// Competition Mode's card and tasks against a fake daemon on driven time:
// the card chosen from the state, what start and stop send behind the
// single-use token, how their failures show, and the transition ending on
// the status, including the cases where no change of the mode ever comes.

#include <gtest/gtest.h>

#include "DashboardChangesSupport.h"
#include "Mirelane/viewmodels/dashboard/CompetitionModeVM.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Card = CompetitionModeVM::Card;
using Outcome = SimAdminPrompt::Outcome;
using F = AppState::Field;

TEST(CompetitionCard, TheThreeCardsAndTheirTexts) {
    const Date now = fromUnixSeconds(1'767'225'600);  // 00:00 UTC
    auto transition = CompetitionModeVM::cardFor(std::string("starting"), true, now + 6h, now, "en_GB");
    EXPECT_EQ(transition.card, Card::transition);
    EXPECT_EQ(transition.title, "Starting Competition Mode\u2026");
    EXPECT_EQ(transition.detail, "Relaxing the content filter and app-launch blocking \u2014 this takes a moment to "
                                 "reach every enforcement layer.");
    EXPECT_EQ(transition.badge, "Starting\u2026");
    EXPECT_FALSE(transition.button);
    EXPECT_STREQ(transition.icon, "trophy.fill");

    auto stopping = CompetitionModeVM::cardFor(std::string("stopping"), false, std::nullopt, now, "en_GB");
    EXPECT_EQ(stopping.title, "Restoring protections\u2026");
    EXPECT_EQ(stopping.detail, "Reloading policies across all extensions and closing any blocked apps that slipped "
                               "in during Competition Mode.");
    EXPECT_EQ(stopping.badge, "Rearming\u2026");

    auto active = CompetitionModeVM::cardFor(std::nullopt, true, now + 6h, now + 1min + 30s, "en_GB");
    EXPECT_EQ(active.card, Card::active);
    EXPECT_EQ(active.title, "Competition Mode is ON");
    EXPECT_EQ(active.detail, "Content filtering and app blocking paused until 06:00 \u00B7 rearms in 5 hrs, 58 mins");
    EXPECT_EQ(active.button, "Rearm now");
    EXPECT_FALSE(active.fullHeightDetail);
    EXPECT_STREQ(active.tint, "orange");

    // On without a known end, and off: the start card.
    for (bool mode : {true, false}) {
        auto start = CompetitionModeVM::cardFor(std::nullopt, mode, mode ? std::nullopt : std::optional(now + 1h),
                                                now, "en_GB");
        EXPECT_EQ(start.card, Card::start);
        EXPECT_EQ(start.title, "Competition Mode");
        EXPECT_EQ(start.detail, "Pause content filtering and app blocking for 6 hours \u2014 tournament, exam, or "
                                "family movie night. Family DNS, SafeSearch, and browser lockdown stay on. Mirelane "
                                "rearms itself automatically.");
        EXPECT_EQ(start.button, "Start (6 hours)");
        EXPECT_STREQ(start.icon, "trophy");
        EXPECT_STREQ(start.tint, "secondary");
    }
}

TEST(CompetitionCard, CountdownInHoursAndMinutesNeverNegative) {
    EXPECT_EQ(CompetitionModeVM::timeLeftText(6h, "en_GB"), "6 hrs, 0 mins");
    EXPECT_EQ(CompetitionModeVM::timeLeftText(59min + 59s, "en_GB"), "59 mins");
    EXPECT_EQ(CompetitionModeVM::timeLeftText(-5s, "en_GB"), "0 mins");
    EXPECT_EQ(CompetitionModeVM::timeOfDayText(fromUnixSeconds(1'767'225'600 + 13 * 3600 + 5 * 60), "en_GB"), "13:05");
    EXPECT_EQ(CompetitionModeVM::startPrompt(6),
              "Starting Competition Mode will pause content filtering and app blocking for 6 hours so tools like "
              "Discord and Google Chat work unrestricted. Family DNS, SafeSearch, and browser lockdown stay on. "
              "Mirelane will rearm itself automatically at the end. Confirm you're the parent.");
}

class CompetitionTest : public testing::DashboardChangesFixture {
protected:
    CompetitionModeVM& vm() {
        if (!vm_) {
            app.queue.sync([&] {
                vm_ = std::make_unique<CompetitionModeVM>(CompetitionModeVM::Environment{state.get(), &app.clock, "en_GB"});
                vm_->addObserver([this] { ++renders; });
            });
        }
        return *vm_;
    }
    void destroyModels() override {
        app.queue.sync([&] { vm_.reset(); });
    }
    CompetitionModeVM::State vmState() {
        CompetitionModeVM::State copy;
        app.queue.sync([&] { copy = vm_->state(); });
        return copy;
    }
    Card card() {
        Card c{};
        app.queue.sync([&] { c = vm_->card().card; });
        return c;
    }
    std::optional<std::string> transitioning() { return vmState().transitioning; }
    // Runs the driven timers (the polls, the transition's limit) due within
    // `until` from now, in order; the clock stops at the last one run.
    void runTimersFor(std::chrono::milliseconds until) {
        const auto end = app.clock.monotonicNow() + until;
        for (;;) {
            const auto pending = app.sleep.pendingDelays();
            if (pending.empty() || app.clock.monotonicNow() + pending.front() > end) break;
            if (!app.sleep.runNext(2s)) break;
            quiet();
        }
    }

    std::unique_ptr<CompetitionModeVM> vm_;
    int renders = 0;
};

TEST_F(CompetitionTest, StartSendsSixHoursBehindTheTokenAndTheStatusEndsTheTransition) {
    CompetitionModeVM& model = vm();
    onMain([&] { model.start(); });
    ASSERT_TRUE(eventually([&] { return !sent("/disarm").empty(); }));
    EXPECT_EQ(transitioning(), "starting");
    EXPECT_EQ(card(), Card::transition);
    const auto posts = sent("/disarm");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(*posts[0].body, R"({"durationMinutes":360,"enabled":true})");
    EXPECT_EQ(posts[0].adminAuth, std::string(kNonce) + ":proof");
    EXPECT_EQ(posts[0].timeoutSeconds, 3);
    ASSERT_EQ(app.prompt.requests().size(), 1u);
    EXPECT_EQ(app.prompt.requests()[0].prompt, CompetitionModeVM::startPrompt(6));
    EXPECT_EQ(sent("/auth-challenge?session").size(), 0u);

    // The fast polling starts at once; its statuses still say off.
    ASSERT_TRUE(eventually([&] { return !sent("/status").empty(); }));
    quiet();
    EXPECT_EQ(transitioning(), "starting");
    // The daemon's status then reports it on, ending six hours ahead.
    setStatus(true, app.clock.now() + 6h);
    runTimersFor(600ms);
    ASSERT_TRUE(eventually([&] { return !transitioning(); }));
    EXPECT_EQ(card(), Card::active);
    std::string detail;
    app.queue.sync([&] { detail = vm_->card().detail; });
    EXPECT_EQ(detail, "Content filtering and app blocking paused until 06:00 \u00B7 rearms in 5 hrs, 59 mins");
    EXPECT_FALSE(vmState().showError);
}

TEST_F(CompetitionTest, StopSendsOnlyEnabledFalseAndEndsWhenTheStatusSaysOff) {
    setStatus(true, app.clock.now() + 6h);
    setField({F::competitionMode, F::competitionModeExpiresAt}, [this](AppState::Fields& f) {
        f.competitionMode = true;
        f.competitionModeExpiresAt = app.clock.now() + 6h;
    });
    CompetitionModeVM& model = vm();
    EXPECT_EQ(card(), Card::active);
    onMain([&] { model.stop(); });
    ASSERT_TRUE(eventually([&] { return !sent("/disarm").empty(); }));
    EXPECT_EQ(*sent("/disarm")[0].body, R"({"enabled":false})");
    EXPECT_EQ(app.prompt.requests()[0].prompt, CompetitionModeVM::kStopPrompt);
    quiet();
    EXPECT_EQ(transitioning(), "stopping");
    setStatus(false, std::nullopt);
    runTimersFor(600ms);
    ASSERT_TRUE(eventually([&] { return !transitioning(); }));
    EXPECT_EQ(card(), Card::start);
}

TEST_F(CompetitionTest, CancelIsSilentAndADownDaemonShowsInThePageOrTheWindow) {
    CompetitionModeVM& model = vm();
    app.prompt.setOutcome({Outcome::cancel, ""});
    onMain([&] { model.start(); });
    ASSERT_TRUE(eventually([&] { return app.prompt.requests().size() == 1; }));
    quiet();
    EXPECT_TRUE(sent("/disarm").empty());
    EXPECT_FALSE(vmState().showError);
    EXPECT_FALSE(transitioning());
    EXPECT_FALSE(daemonError());

    // The daemon refusing the token with 401 is as silent.
    app.prompt.setOutcome({Outcome::allow, ""});
    setReply("/disarm", 401, "admin authorization required");
    onMain([&] { model.start(); });
    ASSERT_TRUE(eventually([&] { return sent("/disarm").size() == 1; }));
    quiet();
    EXPECT_FALSE(vmState().showError);
    EXPECT_FALSE(transitioning());
    EXPECT_FALSE(daemonError());

    setDaemonDown(true);
    onMain([&] { model.start(); });
    ASSERT_TRUE(eventually([&] { return vm_->state().showError; }));
    EXPECT_EQ(vmState().errorMessage, "connect() failed: 111 \u2014 is mirelaned running?");
    EXPECT_FALSE(transitioning());
    EXPECT_FALSE(daemonError());  // a failed start uses the page's alert only
    onMain([&] { model.dismissError(); });
    EXPECT_FALSE(vmState().showError);

    onMain([&] { model.stop(); });
    ASSERT_TRUE(eventually([&] { return daemonError().has_value(); }));
    EXPECT_EQ(*daemonError(), "connect() failed: 111 \u2014 is mirelaned running?");
    EXPECT_FALSE(vmState().showError);  // a failed stop goes to the window's alert
    EXPECT_FALSE(transitioning());
}

TEST_F(CompetitionTest, ATransitionWhoseTargetIsAlreadyReportedEndsAfterThePost) {
    // On without an end time: the start card; starting finds it on already.
    setStatus(true, std::nullopt);
    setField({F::competitionMode}, [](AppState::Fields& f) { f.competitionMode = true; });
    CompetitionModeVM& model = vm();
    EXPECT_EQ(card(), Card::start);
    onMain([&] { model.start(); });
    ASSERT_TRUE(eventually([&] { return !sent("/disarm").empty(); }));
    ASSERT_TRUE(eventually([&] { return !transitioning(); }));
    // A status fetched before the change below must not land after it.
    quiet();

    // The mode expires while the stop's prompt is up: the status turns off
    // before the stop is even authorised, and no later change will come.
    // The daemon's status says off from the stop on: the poll the stop's
    // post starts may ask for it at once.
    setStatus(true, app.clock.now() + 1h);
    setField({F::competitionModeExpiresAt}, [this](AppState::Fields& f) { f.competitionModeExpiresAt = app.clock.now() + 1h; });
    EXPECT_EQ(card(), Card::active);
    onMain([&] {
        model.stop();
        setStatus(false, std::nullopt);
        state->update({F::competitionMode, F::competitionModeExpiresAt}, [](AppState::Fields& f) {
            f.competitionMode = false;
            f.competitionModeExpiresAt.reset();
        });
    });
    ASSERT_TRUE(eventually([&] { return sent("/disarm").size() == 2; }));
    ASSERT_TRUE(eventually([&] { return !transitioning(); }));
    EXPECT_EQ(card(), Card::start);
}

TEST_F(CompetitionTest, ATransitionTheStatusNeverConfirmsEndsTenSecondsAfterThePost) {
    CompetitionModeVM& model = vm();
    // The daemon accepts the start but its status keeps saying off.
    onMain([&] { model.start(); });
    ASSERT_TRUE(eventually([&] { return !sent("/disarm").empty(); }));
    quiet();
    const auto posted = app.clock.monotonicNow();
    runTimersFor(9500ms);
    EXPECT_EQ(transitioning(), "starting");
    runTimersFor(std::chrono::duration_cast<std::chrono::milliseconds>(posted + 10s - app.clock.monotonicNow()));
    ASSERT_TRUE(eventually([&] { return !transitioning(); }));
    EXPECT_EQ(app.clock.monotonicNow() - posted, 10s);
    EXPECT_EQ(card(), Card::start);  // the card follows the status
    EXPECT_FALSE(vmState().showError);

    // A status that flips the mode while nothing is pending starts no transition.
    setField({F::competitionMode}, [](AppState::Fields& f) { f.competitionMode = true; });
    EXPECT_FALSE(transitioning());
}

}  // namespace
}  // namespace mirelane
