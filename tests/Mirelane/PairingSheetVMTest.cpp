// The pairing sheet's model: the Mac's marketing name and the device name it
// sends, its two states, and the request for a code on each showing against
// a recording daemon exchange (token only when given, failures as the
// alert's text, late replies to a closed sheet dropped).

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "AppTestSupport.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/viewmodels/mainwindow/PairingSheetVM.h"
#include "MirelanePlatform/sim/SimHardwareInfo.h"
#include "support/MacTerms.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using nlohmann::json;
using VM = PairingSheetVM;

// The one model name both QR codes give the machine: a Mac family by its
// "hw.model" prefix, else the platform's word for the machine, never the
// host's name.
TEST(PairingSheetNames, ModelNameByPrefixElseThePlatformsWord) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> table = {
        {"MacBookAir10,1", "MacBook Air"}, {"MacBookPro18,3", "MacBook Pro"}, {"MacBook10,1", "MacBook"},
        {"Macmini9,1", "Mac mini"},        {"MacPro7,1", "Mac Pro"},          {"iMac21,1", "iMac"},
        {"Mac14,2", "Mac"},                {"macmini9,1", "Mac"},             {"PC-1", "Mac"},
        {"", "Mac"},                       {std::nullopt, "Mac"},
        // Up to the first zero byte, as the system value is read.
        {std::string("iMac\0Pro", 8), "iMac"}, {std::string("\0MacPro7,1", 10), "Mac"},
        {std::string("MacBookAir\xFF", 11), "MacBook Air"},
    };
    for (const auto& [value, name] : table) EXPECT_EQ(VM::modelName(value), name) << value.value_or("(unreadable)");
    const testing::WordingFor onLinux(PlatformKind::linuxBackends);
    EXPECT_EQ(VM::modelName(std::string("Standard PC (Q35 + ICH9, 2009)")), "Computer");
    EXPECT_EQ(VM::modelName(std::nullopt), "Computer");
}

TEST(PairingSheetNames, DeviceName) {
    EXPECT_EQ(VM::deviceName(std::string("Kid"), "MacBook Air", std::string("Den")), "Kid's MacBook Air");
    EXPECT_EQ(VM::deviceName(std::string(""), "MacBook Air", std::string("Den")), "Den");
    EXPECT_EQ(VM::deviceName(std::nullopt, "MacBook Air", std::string("Den")), "Den");
    EXPECT_EQ(VM::deviceName(std::nullopt, "MacBook Air", std::nullopt), "MacBook Air");
    EXPECT_EQ(VM::deviceName(std::string(""), "Mac", std::nullopt), "Mac");
}

// A sheet on a driven executor against a recording exchange: /pairing-data
// answers `reply` (or fails while the daemon is down); with `hold` set the
// answer waits until the test releases it.
class PairingSheetTest : public ::testing::Test {
protected:
    PairingSheetTest() {
        root.makeSystemFolders();
        auto environment = app.environment();
        environment.exchange = [this](const DaemonExchange& exchange) -> std::expected<std::string, DaemonClientError> {
            std::unique_lock lock(mutex);
            exchanges.push_back(exchange);
            released.wait(lock, [this] { return !hold; });
            if (exchange.path != "/pairing-data" || !daemonUp) {
                return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{2}});
            }
            if (status != 200) return std::unexpected(DaemonClientError::httpError(status, "admin authorization required"));
            return json{{"pairingData", reply}}.dump();
        };
        client = std::make_unique<DaemonClient>(environment);
        hardware.setHardwareModel("MacBookAir10,1");
        hardware.setLocalizedHostName("Den");
    }
    ~PairingSheetTest() override {
        release();
        app.queue.sync([this] { sheet.reset(); });
        client.reset();
    }

    std::shared_ptr<VM> open(VM::Inputs inputs) {
        inputs.daemonClient = client.get();
        inputs.hardware = &hardware;
        inputs.appLog = &app.log;
        std::shared_ptr<VM> made;
        app.queue.sync([&] {
            made = VM::make(std::move(inputs));
            made->addObserver([this] { ++changes; });
            made->onAppear();
        });
        return made;
    }
    template <class Predicate>
    bool waitFor(const std::shared_ptr<VM>& vm, Predicate predicate) {
        return testing::waitUntil([&] {
            bool held = false;
            app.queue.sync([&] { held = predicate(*vm); });
            return held;
        });
    }
    std::vector<DaemonExchange> sent() {
        std::lock_guard lock(mutex);
        return exchanges;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            hold = false;
        }
        released.notify_all();
    }

    testing::TempRoot root;
    testing::DrivenApp app;
    SimHardwareInfo hardware;
    std::mutex mutex;
    std::condition_variable released;
    bool hold = false;
    std::vector<DaemonExchange> exchanges;
    bool daemonUp = true;
    int status = 200;
    std::string reply = R"({"t":"abc.def.ghi","n":"Kid's MacBook Air"})";
    std::unique_ptr<DaemonClient> client;
    std::shared_ptr<VM> sheet;
    int changes = 0;
};

TEST_F(PairingSheetTest, QRStateFetchesWithTheDeviceNameAndTheTokenWhenGiven) {
    sheet = open({.kidName = "Kid", .isPaired = false, .forceShowQR = true, .adminAuth = "n:secret"});
    EXPECT_EQ(sheet->mode(), VM::Mode::qr);
    // With no parent paired there is no other parent to add.
    EXPECT_EQ(sheet->qrTitle(), "Pair with Parent's Phone");
    ASSERT_TRUE(waitFor(sheet, [](const VM& vm) { return vm.pairingQRData().has_value(); }));
    EXPECT_TRUE(sheet->showsCode());
    EXPECT_EQ(*sheet->pairingQRData(), reply);  // byte for byte
    EXPECT_FALSE(sheet->errorMessage());
    ASSERT_EQ(sent().size(), 1u);
    const DaemonExchange request = sent()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.timeoutSeconds, 3);
    EXPECT_EQ(request.adminAuth, std::optional<std::string>("n:secret"));
    EXPECT_EQ(json::parse(*request.body, nullptr, false), (json{{"deviceName", "Kid's MacBook Air"}}));

    // A machine of no Mac family: the platform's word, not the host's name,
    // as the wizard's pairing step names it.
    app.queue.sync([this] { sheet.reset(); });
    hardware.setHardwareModel("Standard PC (Q35 + ICH9, 2009)");
    hardware.setLocalizedHostName("vm");
    {
        const testing::WordingFor onLinux(PlatformKind::linuxBackends);
        sheet = open({.kidName = "Kim Lee", .isPaired = false, .forceShowQR = true});
        ASSERT_TRUE(waitFor(sheet, [](const VM& vm) { return vm.pairingQRData().has_value(); }));
    }
    EXPECT_EQ(json::parse(*sent().back().body, nullptr, false), (json{{"deviceName", "Kim Lee's Computer"}}));
    hardware.setHardwareModel("MacBookAir10,1");
    hardware.setLocalizedHostName("Den");
    {
        std::lock_guard lock(mutex);
        exchanges.erase(exchanges.begin() + 1, exchanges.end());
    }

    // Without a token none is sent; with no kid the computer's name goes.
    app.queue.sync([this] { sheet.reset(); });
    auto second = open({.kidName = std::nullopt, .isPaired = false, .forceShowQR = false});
    EXPECT_EQ(second->qrTitle(), "Pair with Parent's Phone");
    ASSERT_TRUE(waitFor(second, [](const VM& vm) { return vm.pairingQRData().has_value(); }));
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_FALSE(sent()[1].adminAuth);
    EXPECT_EQ(json::parse(*sent()[1].body, nullptr, false), (json{{"deviceName", "Den"}}));
    app.queue.sync([&] { second.reset(); });
    // A further parent while one is paired.
    auto third = open({.kidName = "Kid", .isPaired = true, .forceShowQR = true});
    EXPECT_EQ(third->mode(), VM::Mode::qr);
    EXPECT_EQ(third->qrTitle(), "Add Another Parent");
    ASSERT_TRUE(waitFor(third, [](const VM& vm) { return vm.pairingQRData().has_value(); }));
    app.queue.sync([&] { third.reset(); });
}

// The pair-later text sends the parent here: a phone that cannot scan gets
// the code through the clipboard, byte for byte, as in the wizard.
TEST_F(PairingSheetTest, TheCodeCanBeCopiedOnceItIsShown) {
    std::vector<std::string> copied;
    VM::Inputs inputs{.kidName = "Kid", .isPaired = false, .forceShowQR = true};
    inputs.copyText = [&copied](const std::string& text) { copied.push_back(text); };
    sheet = open(std::move(inputs));
    app.queue.sync([&] {
        // Nothing to copy before the code arrives.
        if (!sheet->showsCode()) sheet->copyCode();
    });
    ASSERT_TRUE(waitFor(sheet, [](const VM& vm) { return vm.showsCode(); }));
    EXPECT_EQ(copied, std::vector<std::string>{});
    app.queue.sync([&] {
        EXPECT_EQ(sheet->copyButtonLabel(), VM::kCopyOffer);
        sheet->copyCode();
        EXPECT_EQ(sheet->copyButtonLabel(), "Copied \u2014 paste it on your phone");
    });
    EXPECT_EQ(copied, std::vector<std::string>{reply});
}

TEST_F(PairingSheetTest, PairedStateStillFetchesAndShowsTheAlertOverItself) {
    status = 403;
    sheet = open({.kidName = "Kid", .isPaired = true, .forceShowQR = false});
    EXPECT_EQ(sheet->mode(), VM::Mode::paired);
    EXPECT_EQ(sheet->qrTitle(), "Pair with Parent's Phone");
    ASSERT_TRUE(waitFor(sheet, [](const VM& vm) { return vm.errorMessage().has_value(); }));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(*sheet->errorMessage(), "Failed to generate pairing code: Daemon error (403): admin authorization required");
    EXPECT_EQ(sheet->errorAlertMessage(), *sheet->errorMessage());
    EXPECT_EQ(sheet->errorAlertButtons(), std::vector<std::string>{"OK"});
    EXPECT_FALSE(sheet->showsCode());
    app.queue.sync([this] { sheet->dismissError(); });
    EXPECT_FALSE(sheet->errorMessage());
    EXPECT_EQ(sheet->errorAlertMessage(), "");
}

TEST_F(PairingSheetTest, DaemonDownKeepsTheIndicatorAndNamesTheConnectionError) {
    daemonUp = false;
    sheet = open({.isPaired = false, .forceShowQR = false, .adminAuth = "n:secret-token"});
    ASSERT_TRUE(waitFor(sheet, [](const VM& vm) { return vm.errorMessage().has_value(); }));
    EXPECT_EQ(*sheet->errorMessage(), "Failed to generate pairing code: connect() failed: 2 — is mirelaned running?");
    app.queue.sync([this] { sheet->dismissError(); });
    EXPECT_FALSE(sheet->showsCode());  // the progress indicator stays; nothing is retried
    app.settle();
    EXPECT_EQ(sent().size(), 1u);
    // The failure is logged; the token never is.
    const std::string logged = testing::fileContents(Paths::userAppSupport(::getuid()) / "mirelane-app.log");
    EXPECT_NE(logged.find("no pairing code"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("secret-token"), std::string::npos) << logged;
}

TEST_F(PairingSheetTest, AnEmptyCodeIsNoErrorAndShowsNoCode) {
    reply = "";
    sheet = open({.isPaired = false, .forceShowQR = true});
    ASSERT_TRUE(waitFor(sheet, [](const VM& vm) { return vm.pairingQRData().has_value(); }));
    EXPECT_FALSE(sheet->showsCode());
    EXPECT_FALSE(sheet->errorMessage());
}

TEST_F(PairingSheetTest, AReplyAfterTheSheetClosedIsDropped) {
    hold = true;
    sheet = open({.isPaired = false, .forceShowQR = true, .adminAuth = "t"});
    ASSERT_TRUE(testing::waitUntil([&] { return sent().size() == 1; }));
    // The sheet closes and its view lets go of the model; the request still holds it.
    std::weak_ptr<VM> weak = sheet;
    app.queue.sync([this] {
        sheet->close();
        sheet.reset();
    });
    EXPECT_FALSE(weak.expired());
    const int before = changes;
    release();
    ASSERT_TRUE(testing::waitUntil([&] { return weak.expired(); }));
    app.settle();
    EXPECT_EQ(changes, before);

    // A reopened sheet starts empty and asks again.
    {
        std::lock_guard lock(mutex);
        hold = true;
    }
    sheet = open({.isPaired = false, .forceShowQR = true});
    app.queue.sync([this] { EXPECT_FALSE(sheet->pairingQRData()); });
    release();
    ASSERT_TRUE(waitFor(sheet, [](const VM& vm) { return vm.pairingQRData().has_value(); }));
    EXPECT_EQ(sent().size(), 2u);
}

}  // namespace
}  // namespace mirelane
