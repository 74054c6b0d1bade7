// The pairing step's widgets on the offscreen platform: against a stand-in
// daemon its screens (waiting, code shown, text fallback, the pair-later
// alert, paired) saved as build/screens/wizard-pairing-*.png; against the
// real mirelaned on a temporary root, the code on screen read back by
// zbarimg is exactly the text fallback's text, the daemon's envelope naming
// the kid's Mac.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "AppStateSteps.h"
#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/setupwizard/PairingStep.h"
#include "Mirelane/views/setupwizard/QRCodeView.h"
#include "Mirelane/views/setupwizard/SetupWizardView.h"
#include "MirelaneApple/identity/PairEnvelope.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimHardwareInfo.h"
#include "QrTestSupport.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;
using testing::httpReply;

using testing::contains;

// The wizard's pieces on the Qt main thread, shown on its last step.
struct WizardOnPairing {
    explicit WizardOnPairing(SimHardwareInfo& hardware) {
        client = std::make_unique<DaemonClient>(testing::clientOnMain(prompt, log));
        state = testing::appStateWithoutAccounts(*client, log);
        SetupWizardVM::Environment wizard;
        wizard.appState = state.get();
        wizard.appLog = &log;
        wizard.hardware = &hardware;
        wizard.sendOnboardingEvent = [this](const std::string& event, const std::optional<std::string>&,
                                            const nlohmann::json*) { events.push_back(event); };
        view = std::make_unique<SetupWizardView>(std::make_unique<SetupWizardVM>(std::move(wizard)));
        view->resize(900, 950);
        view->show();
    }
    ~WizardOnPairing() { testing::endAppObjects(view, state, client); }
    PairingStep* goToPairing(std::vector<MacUser> users, std::optional<std::string> selected) {
        SetupWizardVM& model = view->model();
        model.setMacUsers(std::move(users));
        if (selected) model.selectMacUser(*selected);
        model.changeState([&](SetupWizardVM::State& s) {
            s.installMethod = InstallMethod::manual;
            s.currentStep = static_cast<std::int64_t>(model.steps().size()) - 1;
        });
        QApplication::processEvents();
        return dynamic_cast<PairingStep*>(view->stepWidget());
    }

    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    SimAdminPrompt prompt;
    std::vector<std::string> events;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::unique_ptr<SetupWizardView> view;
};

// The code widget as the screen shows it, at a device-pixel ratio of 3, read back.
std::optional<std::string> decodeShown(QWidget* code, const std::filesystem::path& file) {
    if (!testing::grabAt(code, 3).save(QString::fromStdString(file.string()), "PNG")) return std::nullopt;
    return testing::decodeQR(file);
}

class PairingScreens : public ::testing::Test {
protected:
    PairingScreens() {
        testing::qtApp();
        root.makeSystemFolders();
        testing::UnixHttpListener::Options options;
        options.respond = [this](const std::string& raw) {
            if (raw.starts_with("POST /pairing-data ")) {
                std::unique_lock lock(mutex);
                released.wait_for(lock, 10s, [&] { return release; });
                return httpReply(nlohmann::json{{"pairingData", code}}.dump());
            }
            std::lock_guard lock(mutex);
            requests.push_back(raw);
            if (raw.starts_with("GET /managed-state "))
                return httpReply(R"({"installed":false,"topic_matches":false,"identity_matches":false,)"
                                 R"("version_matches":false})");
            return httpReply(R"({"success":true})");
        };
        stub = std::make_unique<testing::UnixHttpListener>(Paths::daemonSocket(), std::move(options));
    }
    ~PairingScreens() override {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        wizard.reset();
    }
    std::vector<std::string> save(const std::string& name) {
        return testing::saveScreenTexts(wizard->view.get(), name);
    }

    testing::TempRoot root;
    testing::TempDir work;
    SimHardwareInfo hardware;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::string code = R"({"t":"eyJhbGciOiJFZERTQSJ9.eyJleHAiOjE3OTk5OTk5OTl9.c2lnbmF0dXJl","n":"Ann Lee's MacBook Air"})";
    std::vector<std::string> requests;
    std::unique_ptr<testing::UnixHttpListener> stub;
    std::unique_ptr<WizardOnPairing> wizard;
};

TEST_F(PairingScreens, WaitingCodeTextFallbackPairLaterAndPaired) {
    if (!testing::haveZbarimg()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    hardware.setHardwareModel("MacBookAir10,1");
    wizard = std::make_unique<WizardOnPairing>(hardware);
    PairingStep* step = wizard->goToPairing({{"ann", "Ann Lee", false}}, "ann");
    ASSERT_NE(step, nullptr);

    // Waiting: the reply is held back.
    auto texts = save("wizard-pairing-waiting");
    for (const char* text : {"Step 10 of 10", "Pair with phone", "Pair with Parent's Phone",
                             "Open Mirelane on your iPhone and scan this QR code. You can also do this later from the app.",
                             "Generating pairing code\u2026", "Waiting for your phone\u2026",
                             "Don't have the iPhone app yet?", "Scan to install Mirelane", "Finish", "Back"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_EQ(step->pairingCode(), nullptr);
    EXPECT_FALSE(step->textBox()->isVisible());
    // The phone-app code is there from the start, at 80 points.
    EXPECT_EQ(step->appPageCode()->size(), QSize(80, 80));
    EXPECT_EQ(decodeShown(step->appPageCode(), work.path() / "app.png"),
              std::optional<std::string>("https://mirelane.app/iphone"));

    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(processUntil([&] { return step->pairingCode() && step->pairingCode()->isVisible(); }));
    texts = save("wizard-pairing-code");
    EXPECT_FALSE(contains(texts, "Generating pairing code\u2026"));
    EXPECT_TRUE(contains(texts, "Waiting for your phone\u2026"));
    EXPECT_EQ(step->pairingCode()->size(), QSize(200, 200));
    EXPECT_EQ(decodeShown(step->pairingCode(), work.path() / "code.png"), std::optional<std::string>(code));

    QTest::mouseClick(step->textButton(), Qt::LeftButton);
    texts = save("wizard-pairing-text");
    EXPECT_TRUE(step->textBox()->isVisible());
    // A button puts the code on the clipboard; the code itself is not shown.
    EXPECT_TRUE(contains(texts, "Copy pairing code"));
    EXPECT_FALSE(contains(texts, code));
    EXPECT_TRUE(step->textBox()->findChildren<QPlainTextEdit*>().isEmpty());
    EXPECT_NE(step->textButton()->text().toStdString().find("Hide pairing code"), std::string::npos);
    QTest::mouseClick(step->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), code);
    texts = save("wizard-pairing-text-copied");
    EXPECT_TRUE(contains(texts, "Copied \u2014 paste it on your phone"));

    QTest::mouseClick(step->pairLaterButton(), Qt::LeftButton);
    texts = save("wizard-pairing-pair-later");
    EXPECT_TRUE(step->alert()->isVisible());
    for (const char* text : {"Pair later from the menu bar?", "Pair later", "Stay here"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    QTest::mouseClick(step->alertStayHere(), Qt::LeftButton);
    EXPECT_FALSE(step->alert()->isVisible());
    QTest::mouseClick(step->pairLaterButton(), Qt::LeftButton);
    QTest::mouseClick(step->alertPairLater(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] {
        std::lock_guard lock(mutex);
        return std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
            return r.starts_with("POST /setup ") && r.find(R"({"action":"completeSetup","mdm":false})") != std::string::npos;
        });
    }));
    EXPECT_FALSE(step->alert()->isVisible());

    wizard->state->update({AppState::Field::isPaired, AppState::Field::pairedParents}, [](AppState::Fields& f) {
        f.isPaired = true;
        f.pairedParents = {{"a2V5", "Mum", "\xF0\x9F\x91\xA9"}};
    });
    ASSERT_TRUE(processUntil([&] { return step->pairedScreen()->isVisible(); }));
    texts = save("wizard-pairing-paired");
    for (const char* text : {"Paired successfully", "Mum", "\xF0\x9F\x91\xA9",
                             "Your phone can now see this Mac and adjust rules. Click Finish to wrap up setup."}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_FALSE(step->unpairedScreen()->isVisible());
    const std::vector<std::string> expected{"pair_qr_shown", "pair_text_fallback_opened", "pair_later_clicked",
                                            "pair_later_clicked", "pair_later_confirmed", "pair_complete"};
    std::vector<std::string> pairing;
    for (const auto& e : wizard->events)
        if (e.starts_with("pair_")) pairing.push_back(e);
    EXPECT_EQ(pairing, expected);
}

#if defined(MIRELANED_BINARY)
TEST(PairingWithTheDaemon, CodeOnScreenIsTheTextFallbackAndTheDaemonsEnvelope) {
    testing::qtApp();
    if (!testing::haveZbarimg()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    testing::TempRoot root;
    root.makeSystemFolders();
    testing::TempDir work;
    std::filesystem::create_directories(simcontrol::folder());
    std::ofstream(simcontrol::scriptPath(SimHardwareInfo::kFacility)) << R"({"model":"Macmini9,1"})";
    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), work.path() / "daemon.err");

    SimHardwareInfo hardware;
    WizardOnPairing wizard(hardware);
    // The daemon may still be starting: appear again until a code arrives.
    PairingStep* step = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        step = wizard.goToPairing({{"ann", "Ann Lee", false}}, "ann");
        ASSERT_NE(step, nullptr);
        if (processUntil([&] { return step->pairingCode() != nullptr; }, 2s)) break;
        wizard.view->model().goBack();
        QApplication::processEvents();
    }
    ASSERT_NE(step->pairingCode(), nullptr) << daemon.errorOutput();
    QTest::mouseClick(step->textButton(), Qt::LeftButton);
    ASSERT_TRUE(step->textBox()->isVisible());
    QTest::mouseClick(step->copyButton(), Qt::LeftButton);
    const std::string text = QGuiApplication::clipboard()->text().toStdString();

    const auto decoded = decodeShown(step->pairingCode(), work.path() / "daemon-code.png");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, text);
    EXPECT_EQ(wizard.view->model().state().pairingQRData, std::optional<std::string>(text));
    const auto envelope = PairEnvelope::decode(*decoded);
    ASSERT_TRUE(envelope) << *decoded;
    EXPECT_EQ(envelope->deviceName(), std::optional<std::string>("Ann Lee's Mac mini"));
    EXPECT_FALSE(envelope->jwt().empty());
    EXPECT_EQ(wizard.state->fields().kidName, std::optional<std::string>("Ann Lee"));
}
#endif

}  // namespace
}  // namespace mirelane
