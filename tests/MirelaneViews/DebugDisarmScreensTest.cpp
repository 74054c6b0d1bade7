// The debug disarm sheet's widgets on the offscreen platform, against a
// stand-in daemon on a temporary root: every layer protected; the filter and
// Chrome disarmed with a restart pending and the lockdown error; the profile
// installed; the Chrome restart prompt; the error alert. Pictures go to
// build/screens/disarm-*.png.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/debugdisarm/DebugDisarmSheet.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/sim/SimServiceManager.h"
#include "MirelanePlatform/sim/SimWorkspace.h"
#include "AppStateSteps.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "support/MacTerms.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"
// The simulated process table names a member signals(), which Qt's keyword
// macro would rewrite; nothing below uses the keyword.
#undef signals
#include "MirelanePlatform/sim/SimAppProcesses.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;
using testing::httpReply;
using Layer = DisarmVM::Layer;
using Field = AppState::Field;

using testing::contains;
std::size_t count(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

class DisarmScreens : public ::testing::Test {
protected:
    DisarmScreens() {
        testing::qtApp();
        root.makeSystemFolders();
        testing::UnixHttpListener::Options options;
        options.respond = [this](const std::string& raw) {
            std::lock_guard lock(mutex);
            if (raw.starts_with("GET /managed-state ")) {
                return httpReply("200 OK", R"({"installed":)" + std::string(installed ? "true" : "false") +
                                               R"(,"topic_matches":true,"identity_matches":true,"version_matches":true})");
            }
            if (raw.starts_with("POST /debug-disarm ")) return disarmReply;
            return httpReply("404 Not Found", R"({"error":"not found"})");
        };
        stub = std::make_unique<testing::UnixHttpListener>(Paths::daemonSocket(), std::move(options));
        client = std::make_unique<DaemonClient>(testing::clientOnMain(prompt, log));
        // The extensions' launch update left out: the sheet is what is tested.
        state = testing::appStateWithoutAccounts(*client, log, {.skipExtensionsUpdate = true});
    }
    ~DisarmScreens() override { testing::endAppObjects(sheet, state, client); }

    DebugDisarmSheet& open() {
        DisarmVM::Environment environment;
        environment.appState = state.get();
        environment.adminAuth = "session-token";
        environment.processes = &processes;
        environment.services = &services;
        environment.workspace = &workspace;
        environment.uid = 501;
        sheet = std::make_unique<DebugDisarmSheet>(std::make_unique<DisarmVM>(std::move(environment)));
        sheet->show();
        // The opening's profile question.
        EXPECT_TRUE(stub->waitForRequests(1));
        return *sheet;
    }
    void change(std::function<void(AppState::Fields&)> edit) {
        bool done = false;
        state->update({Field::filterDebugDisarmed, Field::chromeRestartPending, Field::browserLockdownError},
                      std::move(edit));
        state->update({}, [&done](AppState::Fields&) { done = true; });
        ASSERT_TRUE(processUntil([&] { return done; }));
        QApplication::processEvents();
    }
    std::vector<std::string> save(QWidget* widget, const std::string& name) {
        return testing::saveScreenTexts(widget, name);
    }
    std::vector<std::string> disarmRequests() {
        std::vector<std::string> out;
        for (const auto& raw : stub->requests()) {
            if (raw.starts_with("POST /debug-disarm ")) out.push_back(raw.substr(raw.find("\r\n\r\n") + 4));
        }
        return out;
    }

    testing::TempRoot root;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    SimAdminPrompt prompt;
    SimAppProcesses processes;
    SimServiceManager services;
    SimWorkspace workspace;
    std::mutex mutex;
    bool installed = false;
    std::string disarmReply = httpReply("200 OK", R"({"success":true})");
    std::unique_ptr<testing::UnixHttpListener> stub;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::unique_ptr<DebugDisarmSheet> sheet;
};

TEST_F(DisarmScreens, AllProtected) {
    DebugDisarmSheet& view = open();
    EXPECT_EQ(view.size(), QSize(520, 560));
    const auto texts = save(&view, "disarm-all-protected");
    for (const char* text : {"Debug: Disarm Protections", "Content filter (network)",
                             "App-launch blocking (Endpoint Security)", "Family DNS", "Chrome managed preferences",
                             "MDM configuration profile", "ABSENT", "Re-arm all", "Done"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_EQ(count(texts, "PROTECTED"), 4u);
    EXPECT_FALSE(view.findChild<QLabel*>("lockdownError")->isVisible());
    EXPECT_FALSE(contains(texts, "Open Profiles in System Settings"));
    EXPECT_FALSE(view.rearmAllButton()->isEnabled());
    EXPECT_TRUE(view.doneButton()->isDefault());
    for (const auto& row : DisarmVM::rows()) {
        EXPECT_TRUE(view.layerSwitch(row.layer)->isChecked()) << row.layerName;
        EXPECT_EQ(view.layerSwitch(row.layer)->toolTip(), "Armed");
    }
}

TEST_F(DisarmScreens, FilterAndChromeDisarmedWithARestartPending) {
    DebugDisarmSheet& view = open();
    change([](AppState::Fields& f) {
        f.filterDebugDisarmed = true;
        f.chromePrefsDebugDisarmed = true;
        f.chromeRestartPending = true;
        f.anyDebugDisarmed = true;
        f.browserLockdownError = "Browser lockdown failed.";
    });
    const auto texts = save(&view, "disarm-filter-chrome-pending");
    EXPECT_EQ(count(texts, "DISARMED"), 1u);
    EXPECT_EQ(count(texts, "PENDING"), 1u);
    EXPECT_EQ(count(texts, "PROTECTED"), 2u);
    EXPECT_TRUE(contains(texts, "\u26A0 Pending \u2014 Chrome must restart for this to apply"));
    EXPECT_TRUE(contains(texts, "\u26A0 Browser lockdown failed."));
    EXPECT_TRUE(view.rearmAllButton()->isEnabled());
    EXPECT_FALSE(view.layerSwitch(Layer::filter)->isChecked());
    EXPECT_EQ(view.layerSwitch(Layer::filter)->toolTip(), "DISARMED \u2014 toggle on to re-arm");
    EXPECT_FALSE(view.layerSwitch(Layer::chromePrefs)->isChecked());
    EXPECT_TRUE(view.layerSwitch(Layer::dns)->isChecked());
}

// Family DNS armed but off as the daemon finds it: OFF, not PROTECTED, with
// what brings it back, on Debian what to install.
TEST_F(DisarmScreens, FamilyDNSOffOnDebian) {
    const testing::WordingFor onLinux(PlatformKind::linuxBackends);
    DebugDisarmSheet& view = open();
    change([](AppState::Fields& f) { f.isFamilyDNSHealthy = false; });
    const auto texts = save(&view, "disarm-family-dns-off-linux");
    EXPECT_EQ(count(texts, "OFF"), 1u);
    EXPECT_EQ(count(texts, "PROTECTED"), 3u);
    EXPECT_TRUE(contains(texts, "\u26A0 " + phrase(Phrase::familyDNSStaysOff)));
    EXPECT_NE(phrase(Phrase::familyDNSStaysOff).find("sudo apt install network-manager"), std::string::npos);
    EXPECT_TRUE(view.layerSwitch(Layer::dns)->isChecked());
}

TEST_F(DisarmScreens, ProfileInstalled) {
    {
        std::lock_guard lock(mutex);
        installed = true;
    }
    DebugDisarmSheet& view = open();
    ASSERT_TRUE(processUntil([&] { return view.model().mdmInstalled(); }));
    const auto texts = save(&view, "disarm-profile-installed");
    EXPECT_TRUE(contains(texts, "INSTALLED"));
    EXPECT_TRUE(contains(texts, "Open Profiles in System Settings"));
    EXPECT_TRUE(contains(texts, "Re-check"));
    EXPECT_TRUE(contains(texts, DisarmVM::kProfileInstalled));
}

TEST_F(DisarmScreens, ChromeRestartPrompt) {
    DebugDisarmSheet& view = open();
    change([](AppState::Fields& f) { f.chromeRestartPending = true; });
    // Turning Chrome's switch off: one request; the switch stays off at once, pending, until the status moves.
    view.layerSwitch(Layer::chromePrefs)->click();
    EXPECT_FALSE(view.layerSwitch(Layer::chromePrefs)->isChecked());
    EXPECT_TRUE(view.model().pending(Layer::chromePrefs));
    EXPECT_EQ(view.model().rowBadge(Layer::chromePrefs).text, "PENDING");
    ASSERT_TRUE(processUntil([&] { return view.chromePrompt() != nullptr; }));
    EXPECT_EQ(disarmRequests(), std::vector<std::string>{R"({"disarmed":true,"layer":"chromePrefs"})"});
    QMessageBox* box = view.chromePrompt();
    const auto texts = save(box, "disarm-chrome-prompt");
    EXPECT_EQ(box->windowTitle(), "Restart Chrome?");
    EXPECT_EQ(box->text().toStdString(), DisarmVM::kChromePromptMessage);
    EXPECT_TRUE(contains(texts, "Restart now"));
    EXPECT_TRUE(contains(texts, "I'll do it myself"));
    // "I'll do it myself" closes it and nothing restarts.
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == "I'll do it myself") button->click();
    }
    ASSERT_TRUE(processUntil([&] { return view.chromePrompt() == nullptr; }));
    EXPECT_FALSE(view.model().showChromeRestartPrompt());
    EXPECT_TRUE(processes.signals().empty());
    EXPECT_TRUE(state->fields().chromeRestartPending);
}

TEST_F(DisarmScreens, ErrorAlert) {
    {
        std::lock_guard lock(mutex);
        disarmReply = httpReply("403 Forbidden", R"({"error":"admin authorization required"})");
    }
    DebugDisarmSheet& view = open();
    view.layerSwitch(Layer::filter)->click();
    ASSERT_TRUE(processUntil([&] { return view.errorAlert() != nullptr; }));
    QMessageBox* box = view.errorAlert();
    save(box, "disarm-error-alert");
    // The title inside too (a window manager may draw no title bar), a
    // sentence for the parent, the daemon's text as the details.
    EXPECT_EQ(box->windowTitle(), "Mirelane Error");
    EXPECT_EQ(box->text(), "Mirelane Error");
    EXPECT_TRUE(box->informativeText().startsWith("This needs an administrator's approval."));
    EXPECT_EQ(box->detailedText(), "Daemon error (403): admin authorization required");
    EXPECT_TRUE(view.layerSwitch(Layer::filter)->isChecked());
    box->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(processUntil([&] { return !state->fields().daemonError.has_value(); }));
    ASSERT_TRUE(processUntil([&] { return view.errorAlert() == nullptr; }));
}

}  // namespace
}  // namespace mirelane
