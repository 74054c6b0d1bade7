// The main window's parents strip and key popover, its header badge, its
// gear menu and its pairing sheet on the offscreen platform, drawn to
// build/screens/parents-*.png, gear-*.png and pairing-sheet-*.png; the QR
// screenshot read back with zbarimg against a stand-in daemon.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolButton>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/mainwindow/AppMenuView.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "Mirelane/views/mainwindow/PairingSheetView.h"
#include "Mirelane/views/mainwindow/ParentsStrip.h"
#include "Mirelane/views/setupwizard/QRCodeView.h"
#include "MirelaneApple/identity/PairEnvelope.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/sim/SimHardwareInfo.h"
#include "QrTestSupport.h"
#include "AppStateSteps.h"
#include "QtTestApp.h"
#include "RealDaemon.h"
#include "ScreenShots.h"
#include "WindowFixture.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::httpReply;
using testing::processUntil;
using nlohmann::json;
using F = AppState::Field;
using A = AppMenuEntry::Action;

// A pairing text with bytes beyond ASCII, as a daemon's envelope may hold.
const std::string kPairingText = R"({"t":"eyJhbGciOiJFZERTQSJ9.eyJ2IjoxfQ.c2ln","n":"Zoë’s MacBook Air"})";
// An Ed25519 key in base64, and one longer than four lines at 320 points.
const std::string kKeyA = "o4TqM0cZ3kz8q1mC9xJ6Tq0L7y5fP2W3rV8sK1nB4hU=";
const std::string kLongKey(400, 'Q');

using testing::contains;

class ParentsAndSheet : public testing::WindowFixture {
protected:
    ParentsAndSheet() {
        hardware.setHardwareModel("MacBookAir10,1");
        hardware.setLocalizedHostName("Den");
        makeState();
    }
    ~ParentsAndSheet() override { endWindow(); }
    MainView& makeView() {
        MainWindowVM::Environment environment = modelEnvironment();
        environment.hardware = &hardware;
        return showWindow(std::move(environment), QSize(900, 700));
    }
    // The classes carry no meta-object of their own: found by name.
    ParentsStrip* strip() const { return dynamic_cast<ParentsStrip*>(view->findChild<QWidget*>("parentsStripContent")); }

    SimHardwareInfo hardware;
};

TEST_F(ParentsAndSheet, StripOfUnnamedParentsAndTheKeyPopover) {
    MainView& main = makeView();
    EXPECT_FALSE(main.findChild<QWidget*>("parentsStrip")->isVisible());
    setFields({F::isPaired, F::pairedParents}, [](auto& f) {
        f.isPaired = true;
        f.pairedParents = {{kKeyA, std::nullopt, std::nullopt}, {kLongKey, std::string(""), std::nullopt}};
    });
    ASSERT_NE(strip(), nullptr);
    EXPECT_TRUE(main.findChild<QWidget*>("parentsStrip")->isVisible());
    auto texts = save(strip(), "parents-strip-unnamed");
    for (const char* text : {"Paired with:", "Parent 1", "Parent 2", "👤"}) EXPECT_TRUE(contains(texts, text)) << text;
    ASSERT_EQ(strip()->badges().size(), 2u);
    for (QPushButton* badge : strip()->badges()) EXPECT_EQ(badge->toolTip(), "Click to view Ed25519 public key");

    // A click selects the key and opens its popover over the badge.
    QTest::mouseClick(strip()->badges()[0], Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return strip() && strip()->popover() && strip()->popover()->isVisible(); }));
    EXPECT_EQ(main.model().state().selectedParentKey, kKeyA);
    ParentKeyPopover* popover = strip()->popover();
    texts = save(popover, "parents-key-popover");
    for (const char* text : {"👤", "Parent 1", "Public key", "Copy"}) EXPECT_TRUE(contains(texts, text)) << text;
    EXPECT_EQ(popover->keyText()->toPlainText().toStdString(), kKeyA);
    EXPECT_TRUE(popover->keyText()->textInteractionFlags() & Qt::TextSelectableByMouse);

    // Copy leaves exactly the key: earlier contents, of any kind, are gone.
    auto* earlier = new QMimeData;
    earlier->setHtml("<b>old</b>");
    earlier->setText("old");
    QGuiApplication::clipboard()->setMimeData(earlier);
    QTest::mouseClick(popover->copyButton(), Qt::LeftButton);
    const QMimeData* now = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->text().toStdString(), kKeyA);
    EXPECT_FALSE(now->hasHtml());

    // Closing the popover clears the selection.
    popover->close();
    ASSERT_TRUE(processUntil([&] { return !main.model().state().selectedParentKey.has_value(); }));
    EXPECT_TRUE(strip() && !strip()->popover());

    // A long key: four lines on screen at 320 points, copied whole.
    QTest::mouseClick(strip()->badges()[1], Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return strip() && strip()->popover() && strip()->popover()->isVisible(); }));
    QTextEdit* key = strip()->popover()->keyText();
    EXPECT_EQ(key->width(), ParentKeyPopover::kKeyWidth);
    const QTextBlock block = key->document()->firstBlock();
    const double top = key->document()->documentLayout()->blockBoundingRect(block).top();
    ASSERT_GT(block.layout()->lineCount(), 4);
    EXPECT_GE(key->height() + 0.5, top + block.layout()->lineAt(3).rect().bottom());  // four lines show
    EXPECT_LT(key->height(), top + block.layout()->lineAt(4).rect().bottom());       // the fifth does not
    QTest::mouseClick(strip()->popover()->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), kLongKey);

    // The list changes but the parent stays: the popover stays open.
    setFields({F::pairedParents}, [](auto& f) { f.pairedParents.push_back({"k3", std::string("Gran"), std::string("🌷")}); });
    ASSERT_TRUE(processUntil([&] { return strip() && strip()->popover() && strip()->popover()->isVisible(); }));
    EXPECT_EQ(main.model().state().selectedParentKey, kLongKey);
    // Its parent leaves the list: the popover closes with it.
    setFields({F::pairedParents}, [](auto& f) { f.pairedParents.erase(f.pairedParents.begin() + 1); });
    EXPECT_FALSE(main.model().state().selectedParentKey);
    ASSERT_TRUE(processUntil([&] { return strip() && !strip()->popover(); }));
    EXPECT_EQ(strip()->badges().size(), 2u);
}

TEST_F(ParentsAndSheet, HeaderBadge) {
    MainView& main = makeView();
    // Paired, the list not yet known: the seal and "Paired".
    setFields({F::isPaired}, [](auto& f) { f.isPaired = true; });
    auto* badge = main.findChild<QWidget*>("parentBadges");
    ASSERT_NE(badge, nullptr);
    EXPECT_TRUE(badge->isVisible());
    EXPECT_EQ(testing::textsAndSymbols(badge), (std::vector<std::string>{"[checkmark.seal.fill]", "Paired"}));

    setFields({F::pairedParents}, [](auto& f) {
        f.pairedParents = {{"a", std::string("<i>Mum</i>"), std::string("🦊")}, {"b", {}, {}}, {"c", {}, {}}};
    });
    badge = main.findChild<QWidget*>("parentBadges");
    save(badge, "parents-header-badge-plus2");
    EXPECT_EQ(testing::textsAndSymbols(badge),
              (std::vector<std::string>{"[checkmark.seal.fill]", "🦊", "<i>Mum</i>", "+2"}));
    for (QLabel* label : badge->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    // One parent: no pill.
    setFields({F::pairedParents}, [](auto& f) { f.pairedParents.resize(1); });
    EXPECT_EQ(testing::textsAndSymbols(main.findChild<QWidget*>("parentBadges")),
              (std::vector<std::string>{"[checkmark.seal.fill]", "🦊", "<i>Mum</i>"}));
    // Not paired: no badge.
    setFields({F::isPaired}, [](auto& f) { f.isPaired = false; });
    EXPECT_FALSE(main.findChild<QWidget*>("parentBadges")->isVisibleTo(&main));
}

std::vector<std::string> shownItems(QMenu* menu) {
    std::vector<std::string> items;
    for (QAction* action : menu->actions()) {
        if (!action->isVisible()) continue;
        items.push_back(action->isSeparator() ? "---" : shownButtonText(action->text()) + (action->isEnabled() ? "" : " (off)"));
    }
    return items;
}

TEST_F(ParentsAndSheet, GearMenuBothWays) {
    // A daemon whose update check answers only when the test lets it.
    std::mutex mutex;
    int checks = 0;
    bool answer = false;
    testing::UnixHttpListener::Options options;
    options.respond = [&](const std::string& raw) {
        if (raw.starts_with("POST /update/check")) {
            {
                std::lock_guard lock(mutex);
                ++checks;
            }
            while (true) {
                {
                    std::lock_guard lock(mutex);
                    if (answer) break;
                }
                std::this_thread::sleep_for(5ms);
            }
            return httpReply(R"({"connectionStatus":"connected","isSetupComplete":true})");
        }
        return httpReply("404 Not Found", R"({"error":"no"})");
    };
    testing::UnixHttpListener stub(Paths::daemonSocket(), std::move(options));
    MainView& main = makeView();
    auto* menu = dynamic_cast<AppMenuView*>(main.gearButton()->menu());
    ASSERT_NE(menu, nullptr);
    menu->popup(main.gearButton()->mapToGlobal(QPoint(0, main.gearButton()->height())));
    QApplication::processEvents();
    save(menu, "gear-menu");
    EXPECT_EQ(shownItems(menu), (std::vector<std::string>{"Check for Updates…", "Help & Support", "---",
                                                           "About Mirelane", "---", "Uninstall Mirelane…"}));
    EXPECT_TRUE(menu->action(A::uninstall)->property("destructive").toBool());
    EXPECT_EQ(menu->action(A::helpAndSupport)->data().toString(), "questionmark.circle");

    // Chosen twice quickly: one request, "Checking…" disabled meanwhile.
    menu->action(A::checkForUpdates)->trigger();
    menu->action(A::checkForUpdates)->trigger();
    QApplication::processEvents();
    EXPECT_EQ(menu->action(A::checkForUpdates)->text(), "Checking…");
    EXPECT_FALSE(menu->action(A::checkForUpdates)->isEnabled());
    ASSERT_TRUE(processUntil([&] {
        std::lock_guard lock(mutex);
        return checks == 1;
    }));
    menu->hide();
    menu->popup(main.gearButton()->mapToGlobal(QPoint(0, main.gearButton()->height())));
    save(menu, "gear-menu-checking");
    menu->hide();
    {
        std::lock_guard lock(mutex);
        answer = true;
    }
    // The outcome comes as an alert; the entry is free again at once.
    ASSERT_TRUE(processUntil([&] { return main.alertBox(MainWindowVM::Alert::updateCheck) != nullptr; }));
    EXPECT_EQ(menu->action(A::checkForUpdates)->text(), "Check for Updates…");
    EXPECT_TRUE(menu->action(A::checkForUpdates)->isEnabled());
    std::lock_guard lock(mutex);
    EXPECT_EQ(checks, 1);
}

TEST_F(ParentsAndSheet, GearMenuWithAKnownUpdateAndItsEntries) {
    MainView& main = makeView();
    setFields({F::availableUpdate}, [](auto& f) {
        AvailableUpdate update;
        update.version = "2.1";
        update.build = "210";
        f.availableUpdate = update;
    });
    auto* menu = dynamic_cast<AppMenuView*>(main.gearButton()->menu());
    ASSERT_NE(menu, nullptr);
    menu->popup(main.gearButton()->mapToGlobal(QPoint(0, main.gearButton()->height())));
    QApplication::processEvents();
    save(menu, "gear-menu-update-known");
    EXPECT_EQ(shownItems(menu), (std::vector<std::string>{"Help & Support", "---", "About Mirelane", "---",
                                                           "Uninstall Mirelane…"}));
    menu->hide();
    // The uninstall entry asks for the confirmation only.
    menu->action(A::uninstall)->trigger();
    QApplication::processEvents();
    EXPECT_TRUE(main.model().state().showUninstallConfirm);
    EXPECT_NE(main.alertBox(MainWindowVM::Alert::uninstallConfirm), nullptr);
}

// The sheet over a stand-in daemon whose /pairing-data answers `pairing`.
class PairingSheetScreens : public ParentsAndSheet {
protected:
    void serve(std::string status, std::string body) {
        testing::UnixHttpListener::Options options;
        options.respond = [this, status, body](const std::string& raw) {
            std::lock_guard lock(mutex);
            requests.push_back(raw);
            return httpReply(status, body);
        };
        stub = std::make_unique<testing::UnixHttpListener>(Paths::daemonSocket(), std::move(options));
    }
    PairingSheetView* openSheet(std::optional<std::string> kid, bool paired, bool force, std::optional<std::string> token) {
        PairingSheetVM::Inputs inputs;
        inputs.daemonClient = client.get();
        inputs.kidName = std::move(kid);
        inputs.isPaired = paired;
        inputs.forceShowQR = force;
        inputs.adminAuth = std::move(token);
        inputs.hardware = &hardware;
        inputs.appLog = &log;
        sheet = std::make_unique<PairingSheetView>(PairingSheetVM::make(std::move(inputs)));
        sheet->show();
        return sheet.get();
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return requests;
    }
    ~PairingSheetScreens() override { testing::endAppObjects(sheet, stub); }

    std::mutex mutex;
    std::vector<std::string> requests;
    std::unique_ptr<testing::UnixHttpListener> stub;
    std::unique_ptr<PairingSheetView> sheet;
};

TEST_F(PairingSheetScreens, QRStateShowsTheDaemonsTextByteForByte) {
    if (!testing::haveZbarimg()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    serve("200 OK", json{{"pairingData", kPairingText}}.dump());
    PairingSheetView* s = openSheet("Kid", true, true, "nonce:proof");
    // The indicator until the reply, then the code.
    EXPECT_TRUE(s->progress() != nullptr);
    ASSERT_TRUE(processUntil([&] { return s->qrCode() != nullptr; }));
    EXPECT_FALSE(s->progress()->isVisible());
    EXPECT_EQ(s->qrCode()->size(), QSize(200, 200));
    EXPECT_GE(s->width(), 360);
    EXPECT_GE(s->height(), 420);
    // Nothing overlaps the code.
    const QRect code(s->qrCode()->mapTo(s, QPoint(0, 0)), s->qrCode()->size());
    const QRect cancel(s->cancelButton()->mapTo(s, QPoint(0, 0)), s->cancelButton()->size());
    EXPECT_FALSE(code.intersects(cancel));
    EXPECT_TRUE(s->rect().contains(cancel));
    QApplication::processEvents();
    const auto texts = save(s, "pairing-sheet-qr");
    for (const char* text : {"Add Another Parent", "Open Mirelane on your iPhone and scan this QR code.", "Cancel"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    {
        const testing::ScreenFile file(testing::screensFolder() / "pairing-sheet-qr-x2.png");
        ASSERT_TRUE(testing::grabAt(s, 2).save(QString::fromStdString(file.path().string()), "PNG"));
        EXPECT_EQ(testing::decodeQR(file.path()), kPairingText);
    }
    // A phone that cannot scan: the code goes to the clipboard, and the sheet
    // says where to paste it.
    ASSERT_NE(s->copyButton(), nullptr);
    EXPECT_TRUE(s->copyButton()->isVisible());
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(s->copyButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), kPairingText);
    const auto copiedTexts = save(s, "pairing-sheet-copied");
    for (const char* text : {"Copied \u2014 paste it on your phone", "Cancel"}) {
        EXPECT_TRUE(contains(copiedTexts, text)) << text;
    }
    EXPECT_TRUE(s->findChild<QLabel*>("pairingTextHint")->isVisible());

    std::vector<std::string> sent;
    for (const auto& raw : received()) {
        if (raw.starts_with("POST /pairing-data")) sent.push_back(raw);
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].starts_with("POST /pairing-data "));
    EXPECT_NE(sent[0].find("X-Admin-Auth: nonce:proof"), std::string::npos);
    EXPECT_EQ(json::parse(sent[0].substr(sent[0].find("\r\n\r\n") + 4), nullptr, false),
              (json{{"deviceName", "Kid's MacBook Air"}}));

    // Cancel closes the sheet.
    QTest::mouseClick(s->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(s->isVisible());
    EXPECT_TRUE(s->model().isClosed());
}

// The link for a phone that cannot scan keeps clear of the code and its
// quiet zone (the light margin scanners need, four modules wide) whatever the
// code's size: a daemon's long code makes the code grow, and the sheet with it.
TEST_F(PairingSheetScreens, TheCopyLinkStaysOutOfTheQuietZone) {
    for (const std::size_t length : {kPairingText.size(), std::size_t{900}}) {
        std::string text = kPairingText;
        text.resize(length, 'x');
        serve("200 OK", json{{"pairingData", text}}.dump());
        PairingSheetView* s = openSheet("Kid", true, true, "nonce:proof");
        ASSERT_TRUE(processUntil([&] { return s->qrCode() != nullptr && s->copyButton()->isVisible(); }));
        QApplication::processEvents();
        const QRect code(s->qrCode()->mapTo(s, QPoint(0, 0)), s->qrCode()->size());
        const QRect copy(s->copyButton()->mapTo(s, QPoint(0, 0)), s->copyButton()->size());
        const QRect cancel(s->cancelButton()->mapTo(s, QPoint(0, 0)), s->cancelButton()->size());
        // The code's frame holds its quiet zone: the link starts below it,
        // with the sheet's spacing between.
        EXPECT_FALSE(copy.intersects(code)) << length;
        EXPECT_GE(copy.top() - code.bottom(), 12) << length;
        EXPECT_GE(cancel.top() - copy.bottom(), 12) << length;
        EXPECT_FALSE(copy.intersects(cancel)) << length;
        EXPECT_TRUE(s->rect().contains(copy)) << length;
        EXPECT_TRUE(s->rect().contains(cancel)) << length;
        save(s, "pairing-sheet-qr-" + std::to_string(length));
        testing::endAppObjects(sheet, stub);
    }
}

TEST_F(PairingSheetScreens, PairedStateFetchesToo) {
    serve("200 OK", json{{"pairingData", kPairingText}}.dump());
    PairingSheetView* s = openSheet(std::nullopt, true, false, std::nullopt);
    const auto texts = save(s, "pairing-sheet-paired");
    for (const char* text : {"Paired", "The parent iPhone is now linked to this Mac.", "Done"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_EQ(s->qrCode(), nullptr);
    // The first fetch, however many events the screenshot's checks ran
    // before. The app's log lines reach the same socket (a change of the
    // daemon's reachability, say), so the fetch is picked out by its route.
    auto fetches = [&] {
        std::vector<std::string> sent;
        for (const auto& raw : received())
            if (raw.starts_with("POST /pairing-data ")) sent.push_back(raw);
        return sent;
    };
    ASSERT_TRUE(processUntil([&] { return !fetches().empty(); }));
    const std::string first = fetches()[0];
    EXPECT_EQ(first.find("X-Admin-Auth"), std::string::npos);
    EXPECT_EQ(json::parse(first.substr(first.find("\r\n\r\n") + 4), nullptr, false), (json{{"deviceName", "Den"}}));
    QTest::mouseClick(s->doneButton(), Qt::LeftButton);
    EXPECT_FALSE(s->isVisible());
}

TEST_F(PairingSheetScreens, TheErrorAlertOverThePairedStateAndWithTheDaemonDown) {
    serve("403 Forbidden", R"({"error":"admin <authorization> required"})");
    PairingSheetView* s = openSheet(std::nullopt, true, false, std::nullopt);
    ASSERT_TRUE(processUntil([&] { return s->errorAlert() != nullptr; }));
    QMessageBox* alert = s->errorAlert();
    EXPECT_EQ(alert->text(), "Pairing Error");
    EXPECT_TRUE(alert->informativeText().startsWith("This needs an administrator's approval."))
        << alert->informativeText().toStdString();
    EXPECT_EQ(alert->detailedText().toStdString(),
              "Failed to generate pairing code: Daemon error (403): admin <authorization> required");
    for (QLabel* label : alert->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    save(alert, "pairing-sheet-alert");
    alert->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(processUntil([&] { return s->errorAlert() == nullptr; }));
    EXPECT_FALSE(s->model().errorMessage());
    EXPECT_TRUE(s->isVisible());

    // No daemon at all: the client's connection text; the indicator stays after OK.
    stub.reset();
    s = openSheet(std::nullopt, false, false, std::nullopt);
    EXPECT_TRUE(contains(visibleTexts(s), "Pair with Parent's Phone"));
    ASSERT_TRUE(processUntil([&] { return s->errorAlert() != nullptr; }));
    EXPECT_TRUE(s->errorAlert()->informativeText().startsWith("Mirelane can't reach its background service"))
        << s->errorAlert()->informativeText().toStdString();
    EXPECT_EQ(s->errorAlert()->detailedText().toStdString(),
              "Failed to generate pairing code: connect() failed: 2 — is mirelaned running?");
    s->errorAlert()->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(processUntil([&] { return s->errorAlert() == nullptr; }));
    EXPECT_TRUE(s->progress()->isVisible());
    EXPECT_EQ(s->qrCode(), nullptr);
    EXPECT_TRUE(contains(visibleTexts(s), "Generating pairing code…"));
}

TEST_F(PairingSheetScreens, AnEmptyCodeKeepsTheIndicatorWithoutAlert) {
    serve("200 OK", json{{"pairingData", ""}}.dump());
    PairingSheetView* s = openSheet(std::nullopt, false, true, std::nullopt);
    ASSERT_TRUE(processUntil([&] { return s->model().pairingQRData().has_value(); }));
    QApplication::processEvents();
    EXPECT_EQ(s->qrCode(), nullptr);
    EXPECT_EQ(s->errorAlert(), nullptr);
    EXPECT_TRUE(s->progress()->isVisible());
}

#if defined(MIRELANED_BINARY) && defined(MIRELANE_CLIENT_BINARY)

// The window against the real mirelaned with setup complete, on a simulated
// MacBook Air with no kid named and no host name: the sheet sends "MacBook Air".
class WithTheDaemon : public testing::WithRealDaemon<ParentsAndSheet> {
protected:
    void startDaemon() {
        hardware.setLocalizedHostName(std::nullopt);
        ASSERT_TRUE(startRealDaemon());
        ASSERT_TRUE(testing::setupCompleted(root.path()));
    }
};

TEST_F(WithTheDaemon, PairingActionOpensTheSheetWithTheDaemonsEnvelope) {
    if (!testing::haveZbarimg()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    startDaemon();
    MainView& main = makeView();
    refresh();
    ASSERT_TRUE(state->fields().isSetupComplete);
    QTest::mouseClick(main.pairButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return main.pairingSheet() != nullptr; })) << daemon->errorOutput();
    auto* sheet = dynamic_cast<PairingSheetView*>(main.pairingSheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title()->text(), "Pair with Parent's Phone");
    ASSERT_TRUE(processUntil([&] { return sheet->qrCode() != nullptr || sheet->errorAlert() != nullptr; }))
        << daemon->errorOutput();
    ASSERT_EQ(sheet->errorAlert(), nullptr) << sheet->errorAlert()->informativeText().toStdString();
    QApplication::processEvents();
    const auto file = work.path() / "sheet.png";
    ASSERT_TRUE(testing::grabAt(sheet, 2).save(QString::fromStdString(file.string()), "PNG"));
    const auto decoded = testing::decodeQR(file);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *sheet->model().pairingQRData());
    const auto envelope = PairEnvelope::decode(*decoded);
    ASSERT_TRUE(envelope) << *decoded;
    EXPECT_EQ(envelope->deviceName(), std::optional<std::string>("MacBook Air"));
    EXPECT_EQ(sheet->model().deviceName(), "MacBook Air");
    sheet->cancelButton()->click();
    ASSERT_TRUE(processUntil([&] { return main.pairingSheet() == nullptr; }));
    EXPECT_FALSE(main.model().state().adminAuthToken);
}

TEST_F(WithTheDaemon, GearMenuCheckShowsItsOutcomeUntilDismissed) {
    // From the main page, the details hidden: the outcome still shows.
    startDaemon();
    MainView& main = makeView();
    refresh();
    auto* menu = dynamic_cast<AppMenuView*>(main.gearButton()->menu());
    ASSERT_NE(menu, nullptr);
    QAction* check = menu->action(A::checkForUpdates);
    check->trigger();
    QApplication::processEvents();
    EXPECT_EQ(check->text(), "Checking…");
    EXPECT_FALSE(check->isEnabled());
    ASSERT_TRUE(processUntil([&] { return main.alertBox(MainWindowVM::Alert::updateCheck) != nullptr; }, 30s))
        << daemon->errorOutput();
    QMessageBox* outcome = main.alertBox(MainWindowVM::Alert::updateCheck);
    // A parent's sentence (from a sandbox root nothing is contacted).
    EXPECT_EQ(outcome->informativeText().toStdString(), *main.model().state().updateCheckLabel);
    EXPECT_EQ(outcome->informativeText().toStdString().find("contacting"), std::string::npos);
    EXPECT_EQ(check->text(), "Check for Updates…");
    EXPECT_TRUE(check->isEnabled());
    // It stays until dismissed.
    QTest::qWait(500);
    EXPECT_EQ(main.alertBox(MainWindowVM::Alert::updateCheck), outcome);
    outcome->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(processUntil([&] { return main.alertBox(MainWindowVM::Alert::updateCheck) == nullptr; }));
    EXPECT_FALSE(main.model().state().updateCheckLabel);
}

#endif

}  // namespace
}  // namespace mirelane
