// The kid-account step's widgets on the offscreen platform, driven with
// QTest input, against the real mirelaned on a temporary root whose sim
// account store starts with "Zed" (standard) and "anna" (administrator "Anna
// Berg"). Pictures go to build/screens/kid-account-*.png.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/setupwizard/SetupWizardView.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAccountAdmin.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/sim/SimConsoleSession.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimWorkspace.h"
#include "AppStateSteps.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;
using nlohmann::json;

#ifdef MIRELANED_BINARY

using testing::contains;
using testing::fileContents;

// Texts one per line, for a failure's message.
std::string oneText(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += text + "\n";
    return out;
}

json accountsOnDisk() {
    return json::parse(fileContents(simcontrol::scriptPath(SimAccountAdmin::kFacility)), nullptr, false);
}

class KidAccountStep : public ::testing::Test {
protected:
    KidAccountStep() {
        testing::qtApp();
        root.makeSystemFolders();
        std::filesystem::create_directories(simcontrol::folder());
        std::ofstream(simcontrol::scriptPath(SimAccountAdmin::kFacility))
            << R"({"Zed": {"fullName": "Zed", "administrator": false, "shell": "/bin/zsh"},
                  "anna": {"fullName": "Anna Berg", "administrator": true, "shell": "/bin/zsh"}})";
    }
    ~KidAccountStep() override { testing::endAppObjects(view, state, client); }

    void startDaemon() {
        daemon = std::make_unique<testing::DaemonProcess>(MIRELANED_BINARY, root.path(), work.path() / "daemon.err");
        ASSERT_TRUE(processUntil([] { return std::filesystem::exists(Paths::daemonSocket()); })) << daemon->errorOutput();
    }

    // The wizard on the kid-account step of `route`.
    SetupWizardView& openStep(InstallMethod route) {
        if (!daemon) startDaemon();
        auto environment = testing::clientOnMain(prompt, log);
        const auto socket = Paths::daemonSocket();
        // Every exchange is kept, then sent to the daemon as usual.
        environment.exchange = [this, socket](const DaemonExchange& exchange) {
            {
                std::lock_guard lock(mutex);
                exchanges.push_back(exchange);
            }
            return DaemonClient::sendBlocking(socket, exchange.method, exchange.path, exchange.body, exchange.adminAuth,
                                              exchange.timeoutSeconds);
        };
        client = std::make_unique<DaemonClient>(environment);
        AppState::Environment stateEnvironment;
        stateEnvironment.appLog = &log;
        state = std::make_unique<AppState>(*client, stateEnvironment);
        // The daemon's picture as the app's poll would have it.
        bool refreshed = false;
        client->refreshStatus([&] { refreshed = true; });
        EXPECT_TRUE(processUntil([&] { return refreshed; }));
        SetupWizardVM::Environment wizard;
        wizard.appState = state.get();
        wizard.appLog = &log;
        wizard.workspace = &workspace;
        wizard.console = &console;
        wizard.userDefaults = &defaults;
        wizard.sendOnboardingEvent = [](const std::string&, const std::optional<std::string>&, const json*) {};
        if (listAccounts) wizard.listMacUsers = listAccounts;
        view = std::make_unique<SetupWizardView>(std::make_unique<SetupWizardVM>(std::move(wizard)));
        view->resize(900, 1100);
        view->show();
        QTest::mouseClick(view->nextButton(), Qt::LeftButton);  // welcome
        EXPECT_TRUE(processUntil([&] { return model().currentStepValue() == SetupStep::setupMethod; }));
        model().selectInstallMethod(route);
        QTest::mouseClick(view->nextButton(), Qt::LeftButton);
        EXPECT_TRUE(processUntil([&] { return model().currentStepValue() == SetupStep::kidAccount; }));
        // The loading placeholder loads the list, and goes once it answered.
        EXPECT_TRUE(processUntil([&] {
            const auto& s = model().state();
            return s.accountList != SetupWizardVM::State::AccountList::unknown && !s.macUsersLoading;
        }));
        QApplication::processEvents();
        return *view;
    }

    SetupWizardVM& model() { return view->model(); }
    template <class W>
    W* find(const char* name) {
        W* widget = view->findChild<W*>(name);
        return widget && widget->isVisible() ? widget : nullptr;
    }
    void click(const char* name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
        QApplication::processEvents();
    }
    void type(const char* field, const QString& text) {
        auto* edit = find<QLineEdit>(field);
        ASSERT_NE(edit, nullptr) << field;
        QTest::keyClicks(edit, text);
        QApplication::processEvents();
    }
    void clear(const char* field) {
        auto* edit = find<QLineEdit>(field);
        ASSERT_NE(edit, nullptr) << field;
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_Backspace);
        QApplication::processEvents();
    }
    std::vector<std::string> texts() {
        QApplication::processEvents();
        return visibleTexts(view.get());
    }
    void save(const std::string& name) {
        testing::saveScreen(view.get(), "kid-account-" + name);
    }
    std::vector<json> setupBodies(const std::string& action) {
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto& e : exchanges) {
            if (e.path != "/setup" || !e.body) continue;
            json body = json::parse(*e.body, nullptr, false);
            if (body.value("action", "") == action) out.push_back(std::move(body));
        }
        return out;
    }
    bool idle() { return !model().state().isProcessing; }
    void writeAccounts(const json& accounts) {
        std::ofstream(simcontrol::scriptPath(SimAccountAdmin::kFacility), std::ios::trunc) << accounts.dump();
    }
    // The account list's answers, when the test plays them.
    std::function<std::expected<std::vector<MacUser>, std::string>()> listAccounts;

    testing::TempRoot root;
    testing::TempDir work;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    SimAdminPrompt prompt;
    SimWorkspace workspace;
    SimConsoleSession console;
    UserDefaults defaults{root.path() / "defaults.json"};
    std::mutex mutex;
    std::vector<DaemonExchange> exchanges;
    std::unique_ptr<testing::DaemonProcess> daemon;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::unique_ptr<SetupWizardView> view;
};

TEST_F(KidAccountStep, CreatesAStandardAccountThenNextRegistersItOnce) {
    SetupWizardView& wizard = openStep(InstallMethod::mdm);
    ASSERT_NE(find<QPushButton>("accountRow-anna"), nullptr);
    // "Zed" before "anna": code points, upper case first.
    const auto rows = wizard.findChild<QWidget*>("accountList")->findChildren<QPushButton*>();
    std::vector<std::string> order;
    for (auto* row : rows) {
        if (row->objectName().startsWith("accountRow-")) order.push_back(row->objectName().toStdString());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"accountRow-Zed", "accountRow-anna"}));
    EXPECT_EQ(find<QPushButton>("accountRow-Zed")->findChild<QLabel*>("adminBadge"), nullptr);
    auto* badge = find<QPushButton>("accountRow-anna")->findChild<QLabel*>("adminBadge");
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->text().toStdString(), "Admin");
    EXPECT_FALSE(wizard.nextButton()->isEnabled());

    // A cancelled password dialog shows nothing and gives the button back.
    click("createDisclosure");
    type("createFullName", "Emma Smith");
    EXPECT_EQ(find<QLineEdit>("createUsername")->text().toStdString(), "emmasmith");
    type("createPassword", "abc");
    EXPECT_TRUE(contains(texts(), "Password must be at least 4 characters."));
    save("create-form-message");
    type("createPassword", "d");
    prompt.setOutcome({SimAdminPrompt::Outcome::cancel, {}});
    click("createAccountButton");
    ASSERT_TRUE(processUntil([&] { return prompt.requests().size() == 1 && idle(); }));
    EXPECT_FALSE(model().state().errorMessage.has_value());
    EXPECT_TRUE(find<QPushButton>("createAccountButton")->isEnabled());
    EXPECT_TRUE(setupBodies("createKidAccount").empty());
    EXPECT_EQ(prompt.requests()[0].prompt, SetupWizardVM::kAdminPrompt);

    // Allowed: the daemon creates the account, which is selected; the form empties.
    prompt.setOutcome({SimAdminPrompt::Outcome::allow, {}});
    click("createAccountButton");
    ASSERT_TRUE(processUntil([&] { return model().state().selectedUser == "emmasmith" && idle(); }))
        << daemon->errorOutput();
    EXPECT_EQ(prompt.requests().size(), 2u);
    const json disk = accountsOnDisk();
    ASSERT_TRUE(disk.contains("emmasmith")) << disk.dump();
    EXPECT_EQ(disk["emmasmith"]["administrator"], false);
    EXPECT_EQ(disk["emmasmith"]["fullName"], "Emma Smith");
    for (const char* field : {"createFullName", "createUsername", "createPassword"}) {
        EXPECT_TRUE(find<QLineEdit>(field)->text().isEmpty()) << field;
    }
    ASSERT_TRUE(processUntil([&] { return find<QPushButton>("accountRow-emmasmith") != nullptr; }));
    EXPECT_TRUE(contains(texts(), "Standard account selected \u2014 click Next to continue."));
    // The request carried the three fields and the token; the token is gone after it.
    const auto created = setupBodies("createKidAccount");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["kidAccountUsername"], "emmasmith");
    EXPECT_EQ(created[0]["kidAccountPassword"], "abcd");
    EXPECT_FALSE(model().state().setupAdminToken.has_value());

    // A refused creation shows the daemon's error and keeps the form.
    type("createFullName", "Root");
    clear("createUsername");
    type("createUsername", "root");
    type("createPassword", "abcd");
    click("createAccountButton");
    ASSERT_TRUE(processUntil([&] { return idle() && model().state().errorMessage.has_value(); }));
    EXPECT_EQ(*model().state().errorMessage, "An account named root already exists on this Mac.");
    EXPECT_EQ(wizard.findChild<QLabel*>("errorText")->text().toStdString(),
              "An account named root already exists on this Mac.");
    EXPECT_EQ(find<QLineEdit>("createUsername")->text().toStdString(), "root");
    EXPECT_EQ(model().state().selectedUser, "emmasmith");
    EXPECT_EQ(prompt.requests().size(), 3u);

    // Next twice: one registration, one step.
    const auto step = model().state().currentStep;
    ASSERT_TRUE(wizard.nextButton()->isEnabled());
    QTest::mouseClick(wizard.nextButton(), Qt::LeftButton);
    QTest::mouseClick(wizard.nextButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return model().state().currentStep == step + 1; })) << daemon->errorOutput();
    processUntil([] { return false; }, 300ms);
    EXPECT_EQ(model().state().currentStep, step + 1);
    const auto registered = setupBodies("setKidAccount");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0], (json{{"action", "setKidAccount"},
                                   {"kidAccountUsername", "emmasmith"},
                                   {"kidAccountFullName", "Emma Smith"}}));
    {
        std::lock_guard lock(mutex);
        for (const auto& e : exchanges) {
            if (e.body && e.body->find("setKidAccount") != std::string::npos) {
                EXPECT_FALSE(e.adminAuth.has_value());
            }
        }
    }
    auto status = DaemonClient::sendBlocking(Paths::daemonSocket(), "GET", "/status", std::nullopt, std::nullopt, 3);
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(*status, nullptr, false).value("kidAccountUsername", ""), "emmasmith") << *status;
}

TEST_F(KidAccountStep, ConvertsAnAdministratorWithTheParentForm) {
    SetupWizardView& wizard = openStep(InstallMethod::manual);
    click("accountRow-anna");
    ASSERT_NE(find<QWidget>("parentForm"), nullptr);
    EXPECT_TRUE(contains(texts(), "Anna Berg is an administrator account"));
    EXPECT_FALSE(find<QPushButton>("convertButton")->isEnabled());
    type("parentFullName", "Mom");
    EXPECT_EQ(find<QLineEdit>("parentUsername")->text().toStdString(), "mom");
    type("parentPassword", "mom1");
    save("chooser-admin-parent-form");
    ASSERT_TRUE(find<QPushButton>("convertButton")->isEnabled());
    click("convertButton");
    ASSERT_TRUE(processUntil([&] { return model().state().conversionComplete; })) << daemon->errorOutput();
    EXPECT_EQ(prompt.requests().size(), 1u);
    const json disk = accountsOnDisk();
    EXPECT_EQ(disk["mom"]["administrator"], true) << disk.dump();
    EXPECT_EQ(disk["mom"]["fullName"], "Mom");
    EXPECT_EQ(disk["anna"]["administrator"], false);
    const auto sent = setupBodies("convertToKidAccount");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (json{{"action", "convertToKidAccount"},
                             {"kidAccountUsername", "anna"},
                             {"kidAccountFullName", "Anna Berg"},
                             {"parentAccountUsername", "mom"},
                             {"parentAccountFullName", "Mom"},
                             {"parentAccountPassword", "mom1"}}));
    const auto shown = texts();
    EXPECT_TRUE(contains(shown, "Parent account created"));
    EXPECT_TRUE(contains(shown, "Administrator account \u201Cmom\u201D was created."));
    EXPECT_TRUE(contains(shown, "Anna Berg's account is now a standard account \u2014 all its data was kept."));
    EXPECT_FALSE(wizard.nextButton()->isEnabled());
    EXPECT_TRUE(model().state().parentPassword.empty());
    EXPECT_EQ(state->fields().kidAccountUsername, "anna");
    save("completion");

    click("goToLoginButton");
    EXPECT_NE(fileContents(simcontrol::logPath(SimConsoleSession::kFacility)).find("showLoginWindow"), std::string::npos);
}

TEST_F(KidAccountStep, FileVaultWithoutEscrowHandsOffToSystemSettings) {
    std::ofstream(simcontrol::scriptPath("disk-encryption")) << R"({"fileVaultEnabled":true,"bootstrapTokenEscrowed":false})";
    openStep(InstallMethod::manual);
    ASSERT_TRUE(processUntil([&] { return model().state().fvStatus.has_value(); }));
    click("accountRow-anna");
    ASSERT_NE(find<QWidget>("settingsHandoff"), nullptr);
    EXPECT_EQ(find<QWidget>("parentForm"), nullptr);
    EXPECT_TRUE(contains(texts(), "FileVault is on"));
    EXPECT_FALSE(find<QPushButton>("handoffContinueButton")->isEnabled());
    save("settings-handoff");
    click("handoffOpenButton");
    EXPECT_NE(fileContents(simcontrol::logPath("workspace")).find(SetupWizardVM::kUsersAndGroupsURL), std::string::npos);
    ASSERT_TRUE(find<QPushButton>("handoffContinueButton")->isEnabled());

    // The parent made an administrator in System Settings.
    json disk = accountsOnDisk();
    disk["dad"] = {{"fullName", "Dad"}, {"administrator", true}, {"shell", "/bin/zsh"}};
    std::ofstream(simcontrol::scriptPath(SimAccountAdmin::kFacility)) << disk.dump();
    click("handoffContinueButton");
    ASSERT_TRUE(processUntil([&] { return model().state().conversionComplete; })) << daemon->errorOutput();
    EXPECT_EQ(accountsOnDisk()["anna"]["administrator"], false);
    const auto sent = setupBodies("convertToKidAccount");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (json{{"action", "convertToKidAccount"},
                             {"kidAccountUsername", "anna"},
                             {"kidAccountFullName", "Anna Berg"}}));
    // The list was read again before the request: dad is listed.
    const auto& users = model().state().macUsers;
    EXPECT_TRUE(std::ranges::any_of(users, [](const MacUser& u) { return u.username == "dad" && u.isAdmin; }));
    EXPECT_TRUE(contains(texts(), "Your new administrator account was created."));
    EXPECT_EQ(find<QLabel>("fileVaultNote"), nullptr);
}

TEST_F(KidAccountStep, AlreadySetScreenWhenTheDaemonKnowsAStandardKid) {
    json disk = accountsOnDisk();
    disk["lily"] = {{"fullName", "Lily Berg"}, {"administrator", false}, {"shell", "/bin/zsh"}};
    std::ofstream(simcontrol::scriptPath(SimAccountAdmin::kFacility)) << disk.dump();
    startDaemon();
    const auto registered =
        DaemonClient::sendBlocking(Paths::daemonSocket(), "POST", "/setup",
                                   std::string(R"({"action":"setKidAccount","kidAccountUsername":"lily"})"), std::nullopt, 3);
    ASSERT_TRUE(registered) << registered.error().errorDescription();
    ASSERT_NE(registered->find("\"success\":true"), std::string::npos) << *registered;
    openStep(InstallMethod::mdm);
    ASSERT_TRUE(processUntil([&] { return find<QWidget>("kidAccountAlreadySet") != nullptr; }));
    // The name the app state holds: the account's full name once looked up.
    ASSERT_TRUE(processUntil([&] { return contains(texts(), "Lily Berg's account is set up as a standard account."); }));
    EXPECT_TRUE(view->nextButton()->isEnabled());
    save("already-set");
    const auto step = model().state().currentStep;
    QTest::mouseClick(view->nextButton(), Qt::LeftButton);
    EXPECT_EQ(model().state().currentStep, step + 1);
    EXPECT_TRUE(setupBodies("setKidAccount").empty());
}

// A Mac with no account to pick, then one whose list cannot be read: each
// says so in a sentence with what to do, and Refresh asks again. Next stays
// off until a standard account is listed and picked.
TEST_F(KidAccountStep, NoAccountsSaysSoAndRefreshListsTheOneAddedLater) {
    writeAccounts(json::object());
    SetupWizardView& wizard = openStep(InstallMethod::mdm);
    ASSERT_TRUE(processUntil([&] { return find<QWidget>("accountListNotice") != nullptr; }));
    const auto shown = texts();
    EXPECT_TRUE(contains(shown, "This Mac has no account your child could use yet.")) << oneText(shown);
    EXPECT_TRUE(contains(shown, "Create a standard account for your child below, or add one in System Settings "
                                "\u2192 Users & Groups and then click Refresh."));
    EXPECT_FALSE(contains(shown, "Loading accounts..."));
    // The way on is in view: the create form is open, Refresh and Users & Groups are there.
    EXPECT_NE(find<QWidget>("createForm"), nullptr);
    EXPECT_NE(find<QPushButton>("openUsersButton"), nullptr);
    ASSERT_NE(find<QPushButton>("refreshButton"), nullptr);
    EXPECT_TRUE(find<QPushButton>("refreshButton")->isEnabled());
    EXPECT_FALSE(wizard.nextButton()->isEnabled());
    save("no-accounts");

    writeAccounts({{"emma", {{"fullName", "Emma"}, {"administrator", false}, {"shell", "/bin/zsh"}}}});
    click("refreshButton");
    ASSERT_TRUE(processUntil([&] { return find<QPushButton>("accountRow-emma") != nullptr; }));
    EXPECT_EQ(find<QWidget>("accountListNotice"), nullptr);
    click("accountRow-emma");
    EXPECT_TRUE(wizard.nextButton()->isEnabled());
}

TEST_F(KidAccountStep, AnUnreadableListSaysSoAndRefreshAsksAgain) {
    std::atomic<int> asked{0};
    listAccounts = [&asked]() -> std::expected<std::vector<MacUser>, std::string> {
        if (++asked == 1) return std::unexpected("admin group unreadable: dscl exited with status 56");
        return std::vector<MacUser>{{"Zed", "Zed", false}};
    };
    SetupWizardView& wizard = openStep(InstallMethod::manual);
    ASSERT_TRUE(processUntil([&] { return find<QWidget>("accountListNotice") != nullptr; }));
    const auto shown = texts();
    EXPECT_TRUE(contains(shown, "Mirelane couldn't read the accounts on this Mac.")) << oneText(shown);
    EXPECT_TRUE(contains(shown, "Click Refresh to try again. If this keeps happening, restart the Mac and open "
                                "Mirelane again."));
    // The tool's words are for the log, not the parent.
    for (const auto& text : shown) EXPECT_EQ(text.find("dscl"), std::string::npos) << text;
    EXPECT_FALSE(wizard.nextButton()->isEnabled());
    save("accounts-unreadable");
    click("refreshButton");
    ASSERT_TRUE(processUntil([&] { return find<QPushButton>("accountRow-Zed") != nullptr; }));
    EXPECT_EQ(find<QWidget>("accountListNotice"), nullptr);
    EXPECT_EQ(asked.load(), 2);
}

#else
TEST(KidAccountStep, NeedsTheDaemon) { GTEST_SKIP() << "built without the daemon's path"; }
#endif

}  // namespace
}  // namespace mirelane
