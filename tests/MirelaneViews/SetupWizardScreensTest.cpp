// The setup wizard's widgets on the offscreen platform, against a stand-in
// daemon on a temporary root: welcome, the setup-method step with Quick
// Setup selected, the same with the other-enrollment banner, and the error
// panel. Pictures go to build/screens/wizard-*.png.

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/setupwizard/SetupWizardView.h"
#include "Mirelane/views/setupwizard/WizardSteps.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "AppStateSteps.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;
using testing::httpReply;

using testing::contains;

class WizardScreens : public ::testing::Test {
protected:
    WizardScreens() {
        testing::qtApp();
        root.makeSystemFolders();
        testing::UnixHttpListener::Options options;
        options.respond = [this](const std::string& raw) {
            std::lock_guard lock(mutex);
            return httpReply(raw.starts_with("GET /managed-state ") ? managedState : R"({"ok":true})");
        };
        stub = std::make_unique<testing::UnixHttpListener>(Paths::daemonSocket(), std::move(options));
        client = std::make_unique<DaemonClient>(testing::clientOnMain(prompt, log));
        state = testing::appStateWithoutAccounts(*client, log, {.skipExtensionsUpdate = true});
    }
    ~WizardScreens() override { testing::endAppObjects(view, state, client); }

    SetupWizardView& makeView() {
        SetupWizardVM::Environment environment;
        environment.appState = state.get();
        environment.appLog = &log;
        environment.sendOnboardingEvent = [](const std::string&, const std::optional<std::string>&,
                                             const nlohmann::json*) {};
        view = std::make_unique<SetupWizardView>(std::make_unique<SetupWizardVM>(std::move(environment)));
        view->resize(900, 950);
        view->show();
        // The appearance's refresh.
        EXPECT_TRUE(processUntil([&] { return view->model().state().managedState.has_value(); }));
        return *view;
    }
    std::vector<std::string> save(const std::string& name) { return testing::saveScreenTexts(view.get(), name); }

    testing::TempRoot root;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    SimAdminPrompt prompt;
    std::mutex mutex;
    std::string managedState =
        R"({"installed":false,"topic_matches":false,"identity_matches":false,"version_matches":false})";
    std::unique_ptr<testing::UnixHttpListener> stub;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::unique_ptr<SetupWizardView> view;
};

TEST_F(WizardScreens, Welcome) {
    SetupWizardView& wizard = makeView();
    const auto texts = save("wizard-welcome");
    for (const char* text : {"Welcome to Mirelane",
                             "Smart boundaries for their Mac. This short wizard sets up the protections your child "
                             "can't simply turn off.",
                             "A separate parent account", "A configuration profile", "Pair with your iPhone", "Next"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_FALSE(contains(texts, "Back"));
    // The app's icon heads the screen: its blue ground beside the symbol.
    const auto* icon = wizard.findChild<QLabel*>("appIcon");
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isVisible());
    const QImage picture = icon->pixmap().toImage();
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.pixelColor(picture.width() / 8, picture.height() / 2), QColor(0, 88, 184));
    EXPECT_FALSE(contains(texts, "Back"));
    EXPECT_FALSE(wizard.findChild<QWidget*>("progressHeader")->isVisible());
    EXPECT_FALSE(wizard.findChild<QWidget*>("errorPanel")->isVisible());
    EXPECT_TRUE(wizard.nextButton()->isEnabled());
    EXPECT_TRUE(wizard.nextButton()->property("prominent").toBool());
}

TEST_F(WizardScreens, AScrollBarOnlyWhenTheStepIsTallerThanTheWindow) {
    // A Mac with many accounts: the kid-account step's list is taller than the wizard.
    std::string accounts = R"({"parent":{"fullName":"Pat Lee","administrator":true,"shell":"/bin/zsh"})";
    for (int i = 0; i < 16; ++i) {
        accounts += std::string(",\"user") + std::to_string(i) + "\":{\"fullName\":\"User " +
                    std::to_string(i) + "\",\"administrator\":false,\"shell\":\"/bin/zsh\"}";
    }
    std::filesystem::create_directories(simcontrol::folder());
    testing::overwriteFile(simcontrol::scriptPath("accounts"), accounts + "}");
    SetupWizardView& wizard = makeView();
    auto* scroll = wizard.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    QApplication::processEvents();
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    wizard.nextButton()->click();
    ASSERT_TRUE(processUntil([&] { return !wizard.model().state().managedStateInFlight; }));
    wizard.nextButton()->click();
    ASSERT_EQ(wizard.model().currentStepValue(), SetupStep::kidAccount);
    ASSERT_TRUE(processUntil([&] { return wizard.model().state().macUsers.size() == 17; }));
    // The list arrives from the listing's thread: its rows are laid out over a few rounds of events.
    EXPECT_TRUE(processUntil([&] { return scroll->verticalScrollBar()->isVisible(); }));
    save("wizard-kid-account-many-accounts");
}

TEST_F(WizardScreens, SetupMethodWithQuickSelected) {
    SetupWizardView& wizard = makeView();
    wizard.nextButton()->click();
    // The step's appearance preselects Quick Setup and refreshes.
    ASSERT_TRUE(processUntil([&] { return !wizard.model().state().managedStateInFlight; }));
    const auto texts = save("wizard-setup-method");
    for (const char* text : {"Step 1 of 6", "Choose setup style", "Choose your setup style", "Quick Setup",
                             "Recommended", "Manual Setup", "One approval", "Seven approvals", "Back", "Next"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_FALSE(contains(texts, "This Mac is already enrolled with another MDM"));
    auto* step = dynamic_cast<SetupMethodStep*>(wizard.stepWidget());
    ASSERT_NE(step, nullptr);
    EXPECT_TRUE(step->card(InstallMethod::mdm)->isSelected());
    EXPECT_FALSE(step->card(InstallMethod::manual)->isSelected());
    // Ten segments on the manual list, six on the quick one.
    step->card(InstallMethod::manual)->click();
    QApplication::processEvents();
    EXPECT_TRUE(contains(visibleTexts(&wizard), "Step 1 of 10"));
    const auto segments = wizard.findChild<QWidget*>("progressHeader")->findChildren<QFrame*>("segment");
    ASSERT_EQ(segments.size(), 10u);
    EXPECT_TRUE(segments[0]->property("filled").toBool());
    EXPECT_FALSE(segments[1]->property("filled").toBool());
    EXPECT_TRUE(step->card(InstallMethod::manual)->isSelected());
}

TEST_F(WizardScreens, SetupMethodWithTheOtherEnrollmentBanner) {
    managedState = R"({"installed":false,"topic_matches":false,"identity_matches":false,"version_matches":false,)"
                   R"("other_mdm":{"profile_identifier":"com.school","topic":"T","server_url":"<b>X</b>"}})";
    SetupWizardView& wizard = makeView();
    wizard.nextButton()->click();
    ASSERT_TRUE(processUntil([&] { return !wizard.model().state().managedStateInFlight; }));
    const auto texts = save("wizard-setup-method-other-mdm");
    EXPECT_TRUE(contains(texts, "This Mac is already enrolled with another MDM"));
    auto* step = dynamic_cast<SetupMethodStep*>(wizard.stepWidget());
    ASSERT_NE(step, nullptr);
    // The name shows as the characters it holds, the fixed part in bold.
    QTextDocument document;
    document.setHtml(step->bannerDetail()->text());
    EXPECT_EQ(document.toPlainText().toStdString(),
              "Managed by <b>X</b>. macOS allows only one MDM per Mac, so the Mirelane profile can't install here.");
    EXPECT_NE(step->bannerDetail()->text().toStdString().find("<b>&lt;b&gt;X&lt;/b&gt;</b>"), std::string::npos);
    EXPECT_FALSE(wizard.nextButton()->isEnabled());
    EXPECT_TRUE(wizard.nextButton()->property("prominent").toBool());
    step->card(InstallMethod::manual)->click();
    QApplication::processEvents();
    EXPECT_TRUE(wizard.nextButton()->isEnabled());
}

// On a 1366 x 768 screen (a desktop's panel and the title bar take about
// 70 pixels of its height) the wizard fits at its smallest, Next in view
// and reachable on every step of the long route.
TEST_F(WizardScreens, TheSmallestWizardFitsA1366By768ScreenWithNextInView) {
    SetupWizardView& wizard = makeView();
    const QSize smallest = wizard.minimumSizeHint().expandedTo(wizard.minimumSize());
    EXPECT_LE(smallest.width(), 1366);
    EXPECT_LE(smallest.height(), 768 - 70);
    wizard.resize(smallest);
    wizard.model().changeState([](SetupWizardVM::State& s) { s.installMethod = InstallMethod::manual; });
    for (std::size_t i = 0; i < wizard.model().steps().size(); ++i) {
        wizard.model().changeState([i](SetupWizardVM::State& s) { s.currentStep = static_cast<std::int64_t>(i); });
        QApplication::processEvents();
        ASSERT_TRUE(testing::settleLayouts(&wizard));
        const QRect next(wizard.nextButton()->mapTo(&wizard, QPoint(0, 0)), wizard.nextButton()->size());
        EXPECT_TRUE(QRect(QPoint(0, 0), wizard.size()).contains(next)) << i;
        EXPECT_TRUE(wizard.nextButton()->isVisible()) << i;
    }
}

TEST_F(WizardScreens, ErrorPanel) {
    SetupWizardView& wizard = makeView();
    wizard.nextButton()->click();
    ASSERT_TRUE(processUntil([&] { return !wizard.model().state().managedStateInFlight; }));
    wizard.nextButton()->click();
    ASSERT_EQ(wizard.model().currentStepValue(), SetupStep::kidAccount);
    // The button is held on this step; the action itself reports the missing account.
    EXPECT_FALSE(wizard.nextButton()->isEnabled());
    wizard.model().advance();
    QApplication::processEvents();
    const auto texts = save("wizard-error-panel");
    for (const char* text : {"Please select a standard user account", "Kid's account"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    // A choice to change: no logs offered with it.
    EXPECT_FALSE(contains(texts, "Export Logs"));
    EXPECT_FALSE(contains(texts, "Open Logs"));
    EXPECT_TRUE(wizard.findChild<QWidget*>("errorPanel")->isVisible());
    auto* error = wizard.findChild<QLabel*>("errorText");
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    EXPECT_TRUE(error->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Back keeps the message until the next Next.
    wizard.backButton()->click();
    QApplication::processEvents();
    EXPECT_TRUE(wizard.findChild<QWidget*>("errorPanel")->isVisible());
}

}  // namespace
}  // namespace mirelane
