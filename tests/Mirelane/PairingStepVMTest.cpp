// The pairing step without widgets: the model names, the device name sent
// to the daemon, the kid's name adopted, the fetch on every appearance and
// its failure, the text fallback, pair later, and the paired screen's line,
// against a recording client on driven time.

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "AppStateSupport.h"
#include "AppTestSupport.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/viewmodels/mainwindow/PairingSheetVM.h"
#include "Mirelane/viewmodels/setupwizard/PairingStepVM.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "MirelanePlatform/sim/SimHardwareInfo.h"
#include "support/MacTerms.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct SentEvent {
    std::string event;
    std::optional<std::string> step;
};

class PairingStepTest : public ::testing::Test {
protected:
    PairingStepTest() {
        root.makeSystemFolders();
        auto environment = app.environment();
        environment.exchange = [this](const DaemonExchange& exchange) -> std::expected<std::string, DaemonClientError> {
            std::lock_guard lock(mutex);
            exchanges.push_back(exchange);
            if (exchange.path == "/pairing-data") {
                if (pairingStatus != 200) return std::unexpected(DaemonClientError::httpError(pairingStatus, pairingError));
                return json{{"pairingData", pairingData}}.dump();
            }
            if (exchange.path == "/setup") return std::string(R"({"success":true})");
            return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{2}});
        };
        client = std::make_unique<DaemonClient>(environment);
        state = testing::appStateWithoutAccounts(*client, app.log);
        state->addObserver([this](AppState::Field field) {
            if (field == AppState::Field::kidName) ++kidNameWrites;
        });
        SetupWizardVM::Environment wizard;
        wizard.appState = state.get();
        wizard.appLog = &app.log;
        wizard.hardware = &hardware;
        wizard.sendOnboardingEvent = [this](const std::string& event, const std::optional<std::string>& step,
                                            const json*) {
            std::lock_guard lock(mutex);
            events.push_back({event, step});
        };
        vm = std::make_unique<SetupWizardVM>(std::move(wizard));
        step = std::make_unique<PairingStepVM>(*vm, [this](const std::string& code) { copied.push_back(code); });
    }
    ~PairingStepTest() override {
        app.queue.sync([this] {
            step.reset();
            vm.reset();
        });
        state.reset();
        client.reset();
    }

    template <class Work>
    void onMain(Work work) {
        app.queue.sync([&] { work(); });
    }
    void setUsers(std::vector<MacUser> users, std::optional<std::string> selected) {
        onMain([&] {
            vm->setMacUsers(std::move(users));
            if (selected) vm->selectMacUser(*selected);
        });
    }
    void setFields(std::vector<AppState::Field> which, std::function<void(AppState::Fields&)> change) {
        onMain([&] { state->update(std::move(which), std::move(change)); });
        app.settle();
    }
    std::vector<DaemonExchange> sent(const std::string& path) {
        std::lock_guard lock(mutex);
        std::vector<DaemonExchange> out;
        for (const auto& e : exchanges)
            if (e.path == path) out.push_back(e);
        return out;
    }
    std::vector<std::string> eventNames() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events) {
            EXPECT_EQ(e.step, std::optional<std::string>("pairing")) << e.event;
            out.push_back(e.event);
        }
        return out;
    }
    // Appears and waits until the fetch it started has been applied.
    void appearAndWait() {
        const std::size_t before = sent("/pairing-data").size();
        onMain([&] { step->onPairingStepAppear(); });
        ASSERT_TRUE(testing::waitUntil([&] { return sent("/pairing-data").size() > before; }, 10s));
        // The reply is applied on the executor after the exchange returns.
        for (int i = 0; i < 50; ++i) app.settle();
    }
    SetupWizardVM::State wizardState() {
        SetupWizardVM::State s;
        onMain([&] { s = vm->state(); });
        return s;
    }

    testing::TempRoot root;
    testing::DrivenApp app;
    SimHardwareInfo hardware;
    std::mutex mutex;
    std::string pairingData = "ML1:opaque-pairing-token";
    std::int64_t pairingStatus = 200;
    std::string pairingError;
    std::vector<DaemonExchange> exchanges;
    std::vector<SentEvent> events;
    std::vector<std::string> copied;
    int kidNameWrites = 0;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::unique_ptr<SetupWizardVM> vm;
    std::unique_ptr<PairingStepVM> step;
};

std::string deviceNameSent(const DaemonExchange& exchange) {
    const json body = json::parse(exchange.body.value_or(""), nullptr, false);
    return body.is_object() && body.contains("deviceName") && body["deviceName"].is_string()
               ? body["deviceName"].get<std::string>()
               : std::string("(none)");
}

TEST_F(PairingStepTest, StandardKidOnAMacMiniNamesTheDeviceAndAdoptsTheKidsName) {
    hardware.setHardwareModel("Macmini9,1");
    hardware.setLocalizedHostName("Den Mac");
    setUsers({{"admin", "Parent Admin", true}, {"ann", "Ann Lee", false}}, "ann");
    appearAndWait();
    const auto requests = sent("/pairing-data");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(*requests[0].body, R"({"deviceName":"Ann Lee's Mac mini"})");
    EXPECT_EQ(requests[0].adminAuth, std::nullopt);
    EXPECT_EQ(state->fields().kidName, std::optional<std::string>("Ann Lee"));
    EXPECT_EQ(kidNameWrites, 1);

    // Each appearance fetches again, whatever is held; the same name is not written again.
    appearAndWait();
    EXPECT_EQ(sent("/pairing-data").size(), 2u);
    EXPECT_EQ(kidNameWrites, 1);
    // A differing name is written.
    setFields({AppState::Field::kidName}, [](AppState::Fields& f) { f.kidName = "Annie"; });
    const int afterOwnWrite = kidNameWrites;
    appearAndWait();
    EXPECT_EQ(kidNameWrites, afterOwnWrite + 1);
    EXPECT_EQ(state->fields().kidName, std::optional<std::string>("Ann Lee"));
}

TEST_F(PairingStepTest, DeviceNameFallsBackToTheHostThenTheModel) {
    hardware.setHardwareModel("MacBookPro18,3");
    hardware.setLocalizedHostName("Family Laptop");
    const MacUser admin{"admin", "Parent Admin", true};
    const MacUser kid{"kid", "Kim Park", false};
    const MacUser unnamed{"tom", "", false};
    struct Case {
        const char* name;
        std::vector<MacUser> users;
        std::optional<std::string> selected;
        std::optional<std::string> kidAccount;
        std::optional<std::string> hostName;
        std::string expected;
    } cases[] = {
        {"administrator selected, no kid account", {admin, kid}, "admin", std::nullopt, "Family Laptop", "Family Laptop"},
        {"administrator selected, the kid account lends its name", {admin, kid}, "admin", "kid", "Family Laptop",
         "Kim Park's MacBook Pro"},
        {"nothing selected, the kid account's name", {admin, kid}, std::nullopt, "kid", "Family Laptop",
         "Kim Park's MacBook Pro"},
        {"the kid account is an administrator", {admin, kid}, std::nullopt, "admin", "Family Laptop", "Family Laptop"},
        {"the kid account is not listed", {admin}, std::nullopt, "kid", "Family Laptop", "Family Laptop"},
        {"an empty full name", {unnamed}, "tom", std::nullopt, "Family Laptop", "Family Laptop"},
        {"no host name either", {admin}, "admin", std::nullopt, std::nullopt, "MacBook Pro"},
    };
    // The name the main window's pairing sheet gives the same machine: the
    // parent's phone sees one name whichever QR code it scans.
    const auto sheetName = [this](const std::optional<std::string>& kidName) {
        return PairingSheetVM::deviceName(kidName, PairingSheetVM::modelName(hardware.hardwareModel()),
                                          hardware.localizedHostName());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hardware.setLocalizedHostName(c.hostName);
        setFields({AppState::Field::kidAccountUsername, AppState::Field::kidName}, [&](AppState::Fields& f) {
            f.kidAccountUsername = c.kidAccount;
            f.kidName.reset();
        });
        onMain([&] {
            vm->changeState([](SetupWizardVM::State& s) { s.selectedUser.reset(); });
            vm->setMacUsers(c.users);
            if (c.selected) vm->selectMacUser(*c.selected);
        });
        appearAndWait();
        EXPECT_EQ(deviceNameSent(sent("/pairing-data").back()), c.expected);
        // Only a kid's full name is adopted.
        const bool named = c.expected.find("'s ") != std::string::npos;
        EXPECT_EQ(state->fields().kidName.has_value(), named);
        EXPECT_EQ(sheetName(state->fields().kidName), c.expected);
    }
    // A machine of no Mac family, as a Debian desktop is: the platform's
    // word in both, never the host's name as a model.
    const testing::WordingFor onLinux(PlatformKind::linuxBackends);
    hardware.setHardwareModel("Standard PC (Q35 + ICH9, 2009)");
    hardware.setLocalizedHostName("vm");
    setFields({AppState::Field::kidAccountUsername, AppState::Field::kidName}, [&](AppState::Fields& f) {
        f.kidAccountUsername = "kid";
        f.kidName.reset();
    });
    onMain([&] {
        vm->changeState([](SetupWizardVM::State& s) { s.selectedUser.reset(); });
        vm->setMacUsers({admin, kid});
    });
    appearAndWait();
    EXPECT_EQ(deviceNameSent(sent("/pairing-data").back()), "Kim Park's Computer");
    EXPECT_EQ(sheetName(state->fields().kidName), "Kim Park's Computer");
}

TEST_F(PairingStepTest, FetchKeepsExactBytesAndAFailureKeepsTheEarlierCode) {
    // Opaque text: multi-byte characters and a trailing blank kept as they are.
    pairingData = "ML1:\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xB1 ";
    appearAndWait();
    auto s = wizardState();
    EXPECT_EQ(s.pairingQRData, std::optional<std::string>(pairingData));
    EXPECT_FALSE(s.errorMessage);
    EXPECT_EQ(eventNames(), std::vector<std::string>{"pair_qr_shown"});
    EXPECT_TRUE(step->showsCode());

    {
        std::lock_guard lock(mutex);
        pairingStatus = 500;
        pairingError = "no identity";
    }
    appearAndWait();
    s = wizardState();
    EXPECT_EQ(s.errorMessage, std::optional<std::string>("Failed to generate pairing code: Daemon error (500): no identity"));
    EXPECT_EQ(s.pairingQRData, std::optional<std::string>(pairingData));
    EXPECT_EQ(eventNames(), std::vector<std::string>{"pair_qr_shown"});
}

TEST_F(PairingStepTest, FailureWithNoCodeLeavesTheProgress) {
    {
        std::lock_guard lock(mutex);
        pairingStatus = 403;
        pairingError = "admin authorization required";
    }
    appearAndWait();
    const auto s = wizardState();
    EXPECT_FALSE(s.pairingQRData);
    EXPECT_FALSE(step->showsCode());
    EXPECT_EQ(s.errorMessage,
              std::optional<std::string>("Failed to generate pairing code: Daemon error (403): admin authorization required"));
    // A failure: the logs explain it.
    onMain([&] { EXPECT_TRUE(vm->errorOffersLogs()); });
}

TEST_F(PairingStepTest, TextButtonTogglesAndReportsEveryPress) {
    // The QR is the way; the fallback is a code to copy, never one to read off the screen.
    onMain([&] {
        EXPECT_EQ(step->textButtonLabel(), "Can't scan? Copy a pairing code instead");
        step->toggleTextFallback();
        // Open, but nothing to show before data arrives.
        EXPECT_FALSE(step->textFallbackCode());
    });
    appearAndWait();
    onMain([&] {
        EXPECT_EQ(step->textButtonLabel(), "Hide pairing code");
        EXPECT_EQ(step->textFallbackCode(), std::optional<std::string>(pairingData));
        EXPECT_EQ(step->copyButtonLabel(), "Copy pairing code");
        step->copyPairingCode(*step->textFallbackCode());
        EXPECT_EQ(step->copyButtonLabel(), "Copied \u2014 paste it on your phone");
        step->toggleTextFallback();
        EXPECT_FALSE(step->textFallbackCode());
        EXPECT_EQ(step->textButtonLabel(), "Can't scan? Copy a pairing code instead");
        // Opened again, it offers the copy afresh.
        step->toggleTextFallback();
        EXPECT_EQ(step->copyButtonLabel(), "Copy pairing code");
        step->toggleTextFallback();
        // Bytes that are not UTF-8 never show as text.
        vm->changeState([](SetupWizardVM::State& s) {
            s.pairingQRData = std::string("ab\xC3", 3);
            s.showPairingTextFallback = true;
        });
        EXPECT_FALSE(step->textFallbackCode());
    });
    EXPECT_EQ(eventNames(),
              (std::vector<std::string>{"pair_text_fallback_opened", "pair_qr_shown", "pair_text_fallback_opened",
                                        "pair_text_fallback_opened", "pair_text_fallback_opened"}));
    EXPECT_EQ(copied, std::vector<std::string>{pairingData});
}

TEST_F(PairingStepTest, PairLaterCompletesSetupWithTheRoutesMdmFlag) {
    const struct {
        std::optional<InstallMethod> method;
        bool mdm;
    } cases[] = {{std::nullopt, false}, {InstallMethod::manual, false}, {InstallMethod::mdm, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mdm ? "mdm" : "not mdm");
        onMain([&] {
            vm->changeState([&](SetupWizardVM::State& s) { s.installMethod = c.method; });
            step->pairLaterClicked();
            EXPECT_TRUE(step->confirmingPairLater());
            step->stayHere();
            EXPECT_FALSE(step->confirmingPairLater());
            step->pairLaterClicked();
        });
        const std::size_t before = sent("/setup").size();
        onMain([&] {
            step->pairLaterConfirmed();
            EXPECT_FALSE(step->confirmingPairLater());
        });
        ASSERT_TRUE(testing::waitUntil([&] { return sent("/setup").size() > before; }, 10s));
        const auto request = sent("/setup").back();
        EXPECT_EQ(json::parse(*request.body), (json{{"action", "completeSetup"}, {"mdm", c.mdm}}));
        EXPECT_EQ(request.adminAuth, std::nullopt);
        ASSERT_TRUE(testing::waitUntil([&] { return state->fields().isSetupComplete; }, 10s));
        setFields({AppState::Field::isSetupComplete}, [](AppState::Fields& f) { f.isSetupComplete = false; });
    }
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"pair_later_clicked", "pair_later_clicked", "pair_later_confirmed",
                                                      "pair_later_clicked", "pair_later_clicked", "pair_later_confirmed",
                                                      "pair_later_clicked", "pair_later_clicked", "pair_later_confirmed"}));
}

TEST_F(PairingStepTest, PairedScreenNeedsAParentAndShowsTheFirst) {
    using Parent = AppState::PairedParentInfo;
    const struct {
        const char* name;
        bool paired;
        std::vector<Parent> parents;
        std::optional<std::string> emoji;
        std::optional<std::string> line;  // none: the unpaired screen
    } cases[] = {
        {"not paired", false, {{"k1", "Mum", "\xF0\x9F\x91\xA9"}}, std::nullopt, std::nullopt},
        {"paired without parents", true, {}, std::nullopt, std::nullopt},
        {"no name, no emoji", true, {{"k1", std::nullopt, std::nullopt}}, std::nullopt, "Parent"},
        {"an empty emoji", true, {{"k1", "Dad", ""}}, std::nullopt, "Dad"},
        {"an empty name stays empty", true, {{"k1", "", "\xF0\x9F\x91\xA8"}}, "\xF0\x9F\x91\xA8", ""},
        {"the first of two", true, {{"k1", "Mum", "\xF0\x9F\x91\xA9"}, {"k2", "Dad", std::nullopt}},
         "\xF0\x9F\x91\xA9", "Mum"},
    };
    int renders = 0;
    onMain([&] { vm->addObserver([&] { ++renders; }); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = renders;
        setFields({AppState::Field::isPaired, AppState::Field::pairedParents}, [&](AppState::Fields& f) {
            f.isPaired = c.paired;
            f.pairedParents = c.parents;
        });
        std::optional<PairingStepVM::PairedParentLine> line;
        onMain([&] { line = step->pairedParent(); });
        // A change of the list alone redraws the step too.
        EXPECT_GT(renders, before);
        ASSERT_EQ(line.has_value(), c.line.has_value());
        if (!line) continue;
        EXPECT_EQ(line->name, *c.line);
        EXPECT_EQ(line->emoji, c.emoji);
    }
}

}  // namespace
}  // namespace mirelane
