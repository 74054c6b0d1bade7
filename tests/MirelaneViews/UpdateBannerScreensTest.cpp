// The update banner's widgets on the offscreen platform against a stand-in
// daemon: idle, downloading (the reply held), opening the installer, and the
// error of a refused download. Pictures go to build/screens/banner-*.png.

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest/QTest>

#include <algorithm>

#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/mainwindow/UpdateBannerView.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimWorkspace.h"
#include "AppStateSteps.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"

namespace mirelane {
namespace {

using testing::httpReply;
using testing::processUntil;
using Phase = BannerVM::Phase;

using testing::contains;

class BannerScreens : public ::testing::Test {
protected:
    BannerScreens() {
        testing::qtApp();
        root.makeSystemFolders();
        client = std::make_unique<DaemonClient>(testing::clientOnMain(prompt, log));
        AvailableUpdate update;
        update.version = "1.2.0";
        update.build = "512";
        update.sizeBytes = 52'400'000;
        BannerVM::Environment banner;
        banner.daemonClient = client.get();
        banner.workspace = &workspace;
        view = std::make_unique<UpdateBannerView>(std::make_unique<BannerVM>(update, banner));
        view->resize(760, 64);
        view->show();
    }
    ~BannerScreens() override {
        if (stub) stub->releaseHeld();
        testing::endAppObjects(view, stub, client);
    }
    void serve(testing::UnixHttpListener::Options options) {
        stub.reset();
        stub = std::make_unique<testing::UnixHttpListener>(Paths::daemonSocket(), std::move(options));
    }
    std::vector<std::string> save(const std::string& name) { return testing::saveScreenTexts(view.get(), name); }

    testing::TempRoot root;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    SimAdminPrompt prompt;
    SimWorkspace workspace;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<testing::UnixHttpListener> stub;
    std::unique_ptr<UpdateBannerView> view;
};

TEST_F(BannerScreens, IdleDownloadingThenOpeningTheInstaller) {
    auto texts = save("banner-idle");
    EXPECT_TRUE(contains(texts, "Update available \u2014 1.2.0 (build 512)"));
    EXPECT_TRUE(contains(texts, "Click Install to download (52.4 MB) and run the Installer."));
    EXPECT_EQ(view->button()->text(), "Install");
    EXPECT_TRUE(view->button()->isEnabled());
    EXPECT_FALSE(view->spinner()->isVisible());

    const auto cache = Paths::under("/Library/Caches/Mirelane/updates");
    std::filesystem::create_directories(cache);
    const auto package = cache / "Mirelane-1.2.0.pkg";
    testing::overwriteFile(package, "xar!");
    testing::UnixHttpListener::Options options;
    options.hold = true;
    options.reply = httpReply("200 OK", R"({"success":true,"path":")" + package.string() + R"(","sizeBytes":4})");
    serve(std::move(options));
    QTest::mouseClick(view->button(), Qt::LeftButton);
    ASSERT_TRUE(stub->waitForConnections(1));
    texts = save("banner-downloading");
    EXPECT_EQ(view->phase(), Phase::downloading);
    EXPECT_TRUE(contains(texts, "Downloading\u2026"));
    EXPECT_TRUE(view->spinner()->isVisible());
    EXPECT_FALSE(view->button()->isEnabled());

    stub->releaseHeld();
    ASSERT_TRUE(processUntil([&] { return view->phase() == Phase::openingInstaller; }));
    texts = save("banner-opening-installer");
    EXPECT_TRUE(contains(texts, "Opening Installer\u2026"));
    EXPECT_FALSE(view->button()->isEnabled());
    EXPECT_FALSE(view->spinner()->isVisible());
    const std::string logged = testing::fileContents(simcontrol::logPath("workspace"));
    EXPECT_EQ(logged.substr(logged.find(' ') + 1), "openFile " + package.string() + "\n");
}

TEST_F(BannerScreens, RefusedDownloadShowsTheErrorInRed) {
    testing::UnixHttpListener::Options options;
    options.reply = httpReply("409 Conflict", R"({"error":"no update available"})");
    serve(std::move(options));
    QTest::mouseClick(view->button(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return view->model().errorMessage().has_value(); }));
    const auto texts = save("banner-error");
    // A sentence for the parent; the daemon's text is the tooltip.
    EXPECT_TRUE(contains(texts, "No update is available right now: this Mirelane is the newest."));
    EXPECT_EQ(view->detail()->toolTip().toStdString(), "Couldn't download update: Daemon error (409): no update available");
    EXPECT_TRUE(view->detail()->property("error").toBool());
    EXPECT_EQ(view->button()->text(), "Install");
    EXPECT_TRUE(view->button()->isEnabled());
    // Pressing again clears the red line at once.
    QTest::mouseClick(view->button(), Qt::LeftButton);
    EXPECT_FALSE(view->detail()->property("error").toBool());
    EXPECT_EQ(view->detail()->text().toStdString(), "Click Install to download (52.4 MB) and run the Installer.");
    ASSERT_TRUE(processUntil([&] { return view->model().errorMessage().has_value(); }));
}

}  // namespace
}  // namespace mirelane
