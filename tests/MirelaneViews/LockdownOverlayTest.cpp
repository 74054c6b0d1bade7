// The lock screens over a scripted list of displays: which content each
// reason shows, panels that follow the displays while a lockdown lasts and
// none otherwise, the client binding (once), and pictures of the three
// lock screens in build/screens.

#include <gtest/gtest.h>

#include <QLabel>

#include <algorithm>
#include <memory>
#include <tuple>

#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/viewmodels/lockdown/LockdownModel.h"
#include "Mirelane/views/LockdownOverlayController.h"
#include "Mirelane/views/LockdownOverlayView.h"
#include "Mirelane/views/ViewText.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "AppStateSteps.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "support/MacTerms.h"

namespace mirelane {
namespace {

using testing::processUntil;

// Displays a test attaches, moves and detaches.
struct ScreenScript {
    std::vector<LockdownScreen> list;
    std::function<void()> changed;
    void set(std::vector<LockdownScreen> screens) {
        list = std::move(screens);
        if (changed) changed();
    }
};

class ScriptedScreens final : public LockdownScreens {
public:
    explicit ScriptedScreens(std::shared_ptr<ScreenScript> script) : script_(std::move(script)) {}
    std::vector<LockdownScreen> screens() const override { return script_->list; }
    void onChange(std::function<void()> changed) override { script_->changed = std::move(changed); }

private:
    std::shared_ptr<ScreenScript> script_;
};

const LockdownScreen kLeft{1, "left", 0, 0, 1280, 800};
const LockdownScreen kRight{2, "right", 1280, 0, 1024, 768};
const LockdownScreen kAbove{3, "above", 0, -600, 800, 600};

DaemonStatus locked(std::optional<std::string> reason, std::optional<std::int64_t> minutes = std::nullopt) {
    DaemonStatus status;
    status.lockdownActive = true;
    status.lockdownReason = std::move(reason);
    status.lockdownMinutesRemaining = minutes;
    return status;
}

DaemonStatus unlocked() {
    DaemonStatus status;
    status.lockdownReason = "paused";  // a stale reason does not keep it up
    return status;
}

class LockdownOverlay : public ::testing::Test {
protected:
    LockdownOverlay() {
        testing::qtApp();
        script->list = {kLeft, kRight};
        controller = std::make_unique<LockdownOverlayController>(std::make_unique<ScriptedScreens>(script));
    }
    ~LockdownOverlay() override { testing::endAppObjects(controller); }
    // Each panel's geometry, in panel order.
    std::vector<QRect> geometries() const {
        std::vector<QRect> rects;
        for (QWidget* panel : controller->panels()) rects.push_back(panel->geometry());
        return rects;
    }
    static QRect rect(const LockdownScreen& s) { return QRect(s.x, s.y, s.width, s.height); }

    std::shared_ptr<ScreenScript> script = std::make_shared<ScreenScript>();
    std::unique_ptr<LockdownOverlayController> controller;
};

TEST_F(LockdownOverlay, EachReasonShowsItsLockScreenOnEveryDisplay) {
    struct Case {
        std::optional<std::string> reason;
        const char* symbol;
        const char* title;
        const char* message;
    };
    const char* timesUp =
        "You've used up today's screen time. Everything you had open is saved — you'll pick up right where you left "
        "off.";
    const std::vector<Case> cases = {
        {"paused", "pause.circle.fill", "Paused",
         "Your parent paused this Mac. Everything you had open is saved — you'll pick up right where you left off."},
        {"downtime", "moon.stars.fill", "Bedtime",
         "This Mac is paused for now. Everything you had open is saved — you'll pick up right where you left off."},
        {"Paused", "hourglass", "Time's up", timesUp},
        {"budget", "hourglass", "Time's up", timesUp},
        {std::nullopt, "hourglass", "Time's up", timesUp},
    };
    for (const Case& c : cases) {
        const std::string name = c.reason.value_or("<none>");
        controller->update(locked(c.reason));
        ASSERT_EQ(controller->panels().size(), 2u) << name;
        EXPECT_EQ(geometries(), (std::vector<QRect>{rect(kLeft), rect(kRight)})) << name;
        for (LockdownOverlayView* view : controller->views()) {
            EXPECT_EQ(view->symbol()->property("symbol").toString().toStdString(), c.symbol) << name;
            EXPECT_EQ(view->title()->text().toStdString(), c.title) << name;
            EXPECT_EQ(view->message()->text().toStdString(), c.message) << name;
            EXPECT_EQ(view->message()->textFormat(), Qt::PlainText);
        }
        for (QWidget* panel : controller->panels()) {
            EXPECT_TRUE(panel->isVisible()) << name;
            EXPECT_TRUE(panel->isWindow());
            EXPECT_TRUE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
            EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            EXPECT_TRUE(panel->windowFlags().testFlag(Qt::BypassWindowManagerHint));
            EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
            EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
        }
        controller->update(unlocked());
        EXPECT_TRUE(controller->panels().empty()) << name;
    }
}

// The lock names the machine as the platform does: on Debian "this
// computer", never a laptop it may not be.
TEST_F(LockdownOverlay, OnDebianTheLockSaysThisComputer) {
    const testing::WordingFor onLinux(PlatformKind::linuxBackends);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"paused", "Your parent paused this computer. Everything you had open is saved — you'll pick up right where "
                   "you left off."},
        {"downtime", "This computer is paused for now. Everything you had open is saved — you'll pick up right "
                     "where you left off."},
    };
    for (const auto& [reason, message] : cases) {
        controller->update(locked(reason));
        ASSERT_FALSE(controller->views().empty()) << reason;
        for (LockdownOverlayView* view : controller->views()) {
            EXPECT_EQ(view->message()->text().toStdString(), message) << reason;
            EXPECT_TRUE(testing::macTermsIn(view->message()->text().toStdString()).empty()) << reason;
        }
        testing::saveScreenTexts(controller->panels().front(), "lockdown-" + reason + "-linux");
        controller->update(unlocked());
    }
}

// Bedtime says when it ends, in local time; the other lock screens have no end to give.
TEST(LockdownMessage, BedtimeSaysWhenItEnds) {
    using namespace std::chrono;
    const Date sevenUTC = Date(seconds(1781161200));  // 2026-06-11 07:00:00 UTC
    const std::string bedtime = LockdownModel::content(std::string("downtime")).message;
    struct Case {
        std::optional<std::string> reason;
        std::optional<Date> endsAt;
        long offset;
        std::string message;
    };
    const Case cases[] = {
        {"downtime", sevenUTC, 0, bedtime + " Bedtime ends at 07:00."},
        {"downtime", sevenUTC + minutes(5), 2 * 3600, bedtime + " Bedtime ends at 09:05."},
        {"downtime", sevenUTC, -8 * 3600, bedtime + " Bedtime ends at 23:00."},
        {"downtime", std::nullopt, 0, bedtime},
        {"paused", sevenUTC, 0, LockdownModel::content(std::string("paused")).message},
        {"budget", sevenUTC, 0, LockdownModel::content(std::string("budget")).message},
    };
    for (const auto& c : cases) EXPECT_EQ(LockdownModel::message(c.reason, c.endsAt, c.offset), c.message);
}

TEST_F(LockdownOverlay, BedtimeShowsItsEndOnEveryScreen) {
    DaemonStatus status = locked(std::string("downtime"));
    status.lockdownEndsAt = Date(std::chrono::seconds(1781161200));
    controller->update(status);
    ASSERT_EQ(controller->views().size(), 2u);
    for (LockdownOverlayView* view : controller->views()) {
        EXPECT_NE(view->message()->text().toStdString().find(" Bedtime ends at "), std::string::npos)
            << view->message()->text().toStdString();
    }
    controller->update(unlocked());
}

TEST_F(LockdownOverlay, RepeatedStatusesKeepThePanelsAndOnlyAReasonChangeRedraws) {
    controller->update(locked("downtime", 30));
    const std::vector<QWidget*> first = controller->panels();
    ASSERT_EQ(first.size(), 2u);
    const int drawn = controller->views()[0]->redraws();
    for (int i = 0; i < 3; ++i) controller->update(locked("downtime", 30));
    EXPECT_EQ(controller->panels(), first);

    // The minutes alone: followed, nothing redrawn.
    controller->update(locked("downtime", 12));
    EXPECT_EQ(controller->model().minutesRemaining(), 12);
    EXPECT_EQ(controller->views()[0]->redraws(), drawn);

    // A new reason: the same panels, drawn again once.
    controller->update(locked("paused", 12));
    EXPECT_EQ(controller->panels(), first);
    for (LockdownOverlayView* view : controller->views()) {
        EXPECT_EQ(view->title()->text().toStdString(), "Paused");
        EXPECT_EQ(view->redraws(), drawn + 1);
    }
}

TEST_F(LockdownOverlay, PanelsFollowTheDisplaysWhileLocked) {
    controller->update(locked("paused"));
    const std::vector<QWidget*> first = controller->panels();
    ASSERT_EQ(first.size(), 2u);

    // Attached: a panel at once, the others kept.
    script->set({kLeft, kRight, kAbove});
    ASSERT_EQ(controller->panels().size(), 3u);
    EXPECT_EQ(controller->panels()[0], first[0]);
    EXPECT_EQ(controller->panels()[1], first[1]);
    EXPECT_EQ(geometries(), (std::vector<QRect>{rect(kLeft), rect(kRight), rect(kAbove)}));
    EXPECT_EQ(controller->views()[2]->title()->text().toStdString(), "Paused");

    // Moved and resized: followed by the same panel.
    LockdownScreen moved = kRight;
    moved.x = 1920;
    moved.width = 1600;
    moved.height = 900;
    script->set({kLeft, moved, kAbove});
    EXPECT_EQ(controller->panels()[1], first[1]);
    EXPECT_EQ(geometries(), (std::vector<QRect>{rect(kLeft), rect(moved), rect(kAbove)}));

    // Detached: its panel goes, the others stay.
    script->set({kLeft, kAbove});
    EXPECT_EQ(geometries(), (std::vector<QRect>{rect(kLeft), rect(kAbove)}));
    EXPECT_EQ(controller->panels()[0], first[0]);

    // All gone, then one back: covered again while the lockdown lasts.
    script->set({});
    EXPECT_TRUE(controller->panels().empty());
    script->set({kRight});
    EXPECT_EQ(geometries(), (std::vector<QRect>{rect(kRight)}));

    // Once it is over, display changes make no panels.
    controller->update(std::nullopt);
    script->set({kLeft, kRight});
    EXPECT_TRUE(controller->panels().empty());
}

TEST_F(LockdownOverlay, AnInactiveOrMissingStatusTakesEveryPanelDown) {
    const std::vector<std::pair<const char*, std::optional<DaemonStatus>>> cases = {{"inactive", unlocked()},
                                                                                     {"none", std::nullopt}};
    for (const auto& [name, status] : cases) {
        controller->update(locked("budget", 5));
        ASSERT_EQ(controller->panels().size(), 2u) << name;
        controller->update(status);
        EXPECT_TRUE(controller->panels().empty()) << name;
        controller->update(status);
        EXPECT_TRUE(controller->panels().empty()) << name;
        EXPECT_EQ(controller->model().minutesRemaining(), std::nullopt) << name;
    }
    EXPECT_EQ(controller->model().reason(), std::nullopt);
}

// A client whose /status is what the test last set.
struct StatusClient {
    explicit StatusClient(std::string status) : reply(std::make_shared<std::string>(std::move(status))) {
        DaemonClient::Environment environment;
        environment.executor = std::make_shared<QtMainExecutor>();
        environment.adminPrompt = &prompt;
        environment.exchange = [reply = reply](const DaemonExchange& e) -> std::expected<std::string, DaemonClientError> {
            if (e.path == "/status") return *reply;
            return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{2}});
        };
        client = std::make_unique<DaemonClient>(environment);
    }
    ~StatusClient() { testing::endAppObjects(client); }
    void refresh() { testing::refreshOnce(*client); }
    std::shared_ptr<std::string> reply;
    SimAdminPrompt prompt;
    std::unique_ptr<DaemonClient> client;
};

std::string encoded(const DaemonStatus& status) { return *wireJSONEncoder().encode(status); }

TEST_F(LockdownOverlay, BindsOnceAndFollowsThatClientsStatus) {
    StatusClient first(encoded(locked("downtime")));
    first.refresh();  // a status held before binding counts
    StatusClient second(encoded(unlocked()));
    controller->bind(*first.client);
    EXPECT_TRUE(controller->isBound());
    ASSERT_TRUE(processUntil([&] { return controller->panels().size() == 2; }));
    EXPECT_EQ(controller->views()[0]->title()->text().toStdString(), "Bedtime");

    controller->bind(*second.client);
    second.refresh();
    QApplication::processEvents();
    EXPECT_EQ(controller->panels().size(), 2u);

    *first.reply = encoded(unlocked());
    first.refresh();
    EXPECT_TRUE(controller->panels().empty());
}

TEST_F(LockdownOverlay, PicturesOfTheThreeLockScreens) {
    script->list = {{1, "one", 0, 0, 1024, 640}};
    for (const auto& [reason, file, title] :
         std::vector<std::tuple<const char*, const char*, const char*>>{{"paused", "lockdown-paused", "Paused"},
                                                                       {"downtime", "lockdown-bedtime", "Bedtime"},
                                                                       {"budget", "lockdown-times-up", "Time's up"}}) {
        controller->update(locked(reason));
        ASSERT_EQ(controller->panels().size(), 1u);
        QWidget* panel = controller->panels()[0];
        QApplication::processEvents();
        const auto texts = testing::saveScreenTexts(panel, file);
        EXPECT_NE(std::find(texts.begin(), texts.end(), title), texts.end()) << file;
    }
}

}  // namespace
}  // namespace mirelane
