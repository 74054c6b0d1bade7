// The main window's removal without widgets: the administrator prompt, the
// filter configuration, both extensions and the daemon's removal in order,
// the summary's rows, the failures (each with its text, the steps kept in the
// app log), one removal at a time, and quitting afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <atomic>

#include "Mirelane/core/AppState.h"
#include "Mirelane/core/BundleInfo.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "WindowModelFixture.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using nlohmann::json;
using VM = MainWindowVM;
using Result = SystemExtensionManager::ExtensionDeactivationResult;

constexpr const char* kNonce = testing::kChallengeNonce;
constexpr const char* kDaemonRow =
    "Family DNS reverted · Chrome managed prefs cleared · extension policies disabled · daemon removed";

Result deactivated(const char* name, const char* description = "Deactivated", std::int64_t remaining = 0,
                   std::optional<std::string> error = std::nullopt, bool reboot = false) {
    Result r;
    r.identifier = std::string("local.mirelane.mac.") + name;
    r.name = name;
    r.resultDescription = description;
    r.errorDescription = std::move(error);
    r.requiresReboot = reboot;
    r.remaining = remaining;
    r.succeeded = remaining == 0;
    return r;
}

std::string setupReply(bool success, std::optional<std::string> error, std::optional<std::string> note) {
    SetupResponse response;
    response.success = success;
    response.error = std::move(error);
    response.bundleRemovalNote = std::move(note);
    return *wireJSONEncoder().encode(response);
}

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The removal against a recording exchange: the plain challenge, /setup
// answering `reply`; the filter and the extensions are scripted here.
class UninstallFlow : public testing::WindowModelFixture {
protected:
    UninstallFlow() {
        makeClient([this](const DaemonExchange& e) -> Reply {
            if (e.path.starts_with("/auth-challenge")) return testing::challengeReply();
            if (e.path == "/setup") return reply;
            return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{2}});
        });

        VM::Environment vmEnvironment = testing::windowEnvironment(*state, app.log, defaults);
        vmEnvironment.disableFilter = [this](std::function<void(std::optional<std::string>)> done) {
            ++filterCalls;
            if (holdFilter) {
                heldFilter = std::move(done);
                return;
            }
            done(filterError);
        };
        vmEnvironment.deactivateExtensions = [this] {
            ++deactivations;
            return results;
        };
        vmEnvironment.runInBackground = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
        vmEnvironment.terminate = [this] { ++terminations; };
        start(std::move(vmEnvironment));
    }
    ~UninstallFlow() override { endWindow(); }

    // Presses "Remove" and waits until the removal has ended.
    VM::State removeAndWait() {
        app.queue.sync([&] { vm->confirmUninstall(); });
        EXPECT_TRUE(testing::waitUntil([&] { return !vmState().uninstallInProgress; }));
        app.settle();
        return vmState();
    }
    // The exchanges to exactly `path`.
    std::vector<DaemonExchange> sentTo(const std::string& path) {
        auto matching = sent(path);
        std::erase_if(matching, [&](const DaemonExchange& e) { return e.path != path; });
        return matching;
    }
    std::string appLog() { return fileText(Paths::userAppSupport(::getuid()) / "mirelane-app.log"); }

    std::expected<std::string, DaemonClientError> reply = setupReply(true, std::nullopt, std::string("removed"));
    std::optional<std::string> filterError;
    bool holdFilter = false;
    std::function<void(std::optional<std::string>)> heldFilter;
    std::vector<Result> results = {deactivated("App Launch Guard"), deactivated("Network Filter")};
    int filterCalls = 0;
    std::atomic<int> deactivations = 0;
    int terminations = 0;
};

std::vector<std::tuple<std::string, bool, std::optional<std::string>>> rows(const UninstallSummary& summary) {
    std::vector<std::tuple<std::string, bool, std::optional<std::string>>> out;
    for (const auto& step : summary.steps) out.emplace_back(step.label, step.ok, step.detail);
    return out;
}

TEST_F(UninstallFlow, RemovesEveryPartInOrderAndSummarisesThenQuits) {
    results = {deactivated("App Launch Guard"), deactivated("Network Filter", "Partial: 1 version(s) remain", 1)};
    const VM::State s = removeAndWait();

    // One plain prompt with the removal's text; its token goes with /setup only.
    ASSERT_EQ(app.prompt.requests().size(), 1u);
    EXPECT_EQ(app.prompt.requests()[0].prompt, VM::kUninstallPrompt);
    const auto challenges = sentTo("/auth-challenge");
    ASSERT_EQ(challenges.size(), 1u);
    const auto setups = sentTo("/setup");
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].method, "POST");
    EXPECT_EQ(setups[0].timeoutSeconds, 60);
    ASSERT_TRUE(setups[0].adminAuth.has_value());
    EXPECT_EQ(*setups[0].adminAuth, std::string(kNonce) + ":plain");
    EXPECT_EQ(json::parse(*setups[0].body, nullptr, false),
              (json{{"action", "uninstall"}, {"appBundlePath", BundleInfo::mainBundlePath().string()}}));
    EXPECT_EQ(filterCalls, 1);
    EXPECT_EQ(deactivations.load(), 1);
    EXPECT_FALSE(s.adminAuthToken.has_value());

    ASSERT_TRUE(s.uninstallSummary.has_value());
    using Row = std::tuple<std::string, bool, std::optional<std::string>>;
    EXPECT_EQ(rows(*s.uninstallSummary),
              (std::vector<Row>{{"Network filter configuration disabled", true, std::nullopt},
                                {"App Launch Guard deactivation", true, std::string("Deactivated")},
                                {"Network Filter deactivation", false, std::string("Partial: 1 version(s) remain")},
                                {kDaemonRow, true, std::nullopt},
                                {"Application bundle removed", true, std::nullopt}}));
    EXPECT_FALSE(s.uninstallSummary->rebootRequired);
    std::set<std::string> ids;
    for (const auto& step : s.uninstallSummary->steps) ids.insert(step.id);
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids.begin()->size(), 36u);
    EXPECT_FALSE(s.uninstallError.has_value());
    EXPECT_FALSE(s.uninstallInProgress);
    EXPECT_TRUE(state->fields().uninstallActive);

    app.queue.sync([&] { vm->quitAfterUninstall(); });
    app.settle();
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(vmState().uninstallSummary.has_value());
    EXPECT_NE(appLog().find(" uninstall: Quit pressed\n"), std::string::npos) << appLog();
}

TEST_F(UninstallFlow, AFailedPromptStopsBeforeAnythingIsTouched) {
    struct Case {
        SimAdminPrompt::Outcome outcome;
        std::optional<std::string> alert;
    };
    const std::vector<Case> cases = {
        {SimAdminPrompt::Outcome::cancel, std::nullopt},
        {SimAdminPrompt::Outcome::fail, std::string("Daemon error (403): wrong password")},
    };
    for (const Case& c : cases) {
        app.prompt.setOutcome({c.outcome, "wrong password"});
        const VM::State s = removeAndWait();
        EXPECT_EQ(s.uninstallError, c.alert);
        EXPECT_FALSE(s.uninstallSummary.has_value());
        EXPECT_FALSE(state->fields().uninstallActive);
        EXPECT_EQ(filterCalls, 0);
        EXPECT_EQ(deactivations.load(), 0);
        EXPECT_TRUE(sentTo("/setup").empty());
        app.queue.sync([&] { vm->dismissAlert(VM::Alert::uninstallError); });
    }
}

TEST_F(UninstallFlow, AFailureAfterThePromptShowsThePrefixAndLogsTheSteps) {
    const DaemonClientError timedOut{DaemonClientError::InvalidResponse{"/setup", 60000, 0, -1, 11, 60}};
    struct Case {
        const char* name;
        std::expected<std::string, DaemonClientError> reply;
        std::string alert;
        bool daemonRow;
    };
    const std::vector<Case> cases = {
        {"refused with a reason", setupReply(false, std::string("DNS: networksetup failed"), std::string("removed")),
         "DNS: networksetup failed", true},
        {"refused without a reason", setupReply(false, std::nullopt, std::nullopt), "unknown error", true},
        {"time-out", std::unexpected(timedOut), timedOut.errorDescription(), false},
        {"daemon error", std::unexpected(DaemonClientError::httpError(500, "teardown busy")),
         "Daemon error (500): teardown busy", false},
    };
    for (const Case& c : cases) {
        reply = c.reply;
        std::filesystem::remove(Paths::userAppSupport(::getuid()) / "mirelane-app.log");
        const VM::State s = removeAndWait();
        EXPECT_EQ(s.uninstallError, std::string(VM::kUninstallErrorPrefix) + c.alert) << c.name;
        EXPECT_FALSE(s.uninstallSummary.has_value()) << c.name;
        EXPECT_FALSE(state->fields().uninstallActive) << c.name;
        const std::string log = appLog();
        for (const char* line : {"uninstall: Network filter configuration disabled ok=true\n",
                                 "uninstall: App Launch Guard deactivation ok=true — Deactivated\n",
                                 "uninstall: Network Filter deactivation ok=true — Deactivated\n"}) {
            EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << line << log;
        }
        EXPECT_EQ(log.find(std::string("uninstall: ") + kDaemonRow + " ok=true\n") != std::string::npos, c.daemonRow)
            << c.name << log;
        EXPECT_EQ(log.find("uninstall: Application bundle removed ok=true\n") != std::string::npos,
                  std::string(c.name) == "refused with a reason")
            << c.name << log;
        app.queue.sync([&] { vm->dismissAlert(VM::Alert::uninstallError); });
    }
    EXPECT_EQ(sentTo("/setup").size(), cases.size());
}

TEST_F(UninstallFlow, AFilterFailureAndAPendingRestartStillEndInASummary) {
    filterError = "configuration is locked";
    results = {deactivated("App Launch Guard", "Deactivated (reboot required)", 0, std::nullopt, true),
               deactivated("Network Filter", "Failed after 1 attempt(s) — 1 version(s) remain", 1,
                           std::string("authorization denied"))};
    reply = setupReply(true, std::nullopt, std::nullopt);
    const VM::State s = removeAndWait();
    ASSERT_TRUE(s.uninstallSummary.has_value());
    using Row = std::tuple<std::string, bool, std::optional<std::string>>;
    EXPECT_EQ(rows(*s.uninstallSummary),
              (std::vector<Row>{{"Network filter configuration", false, std::string("configuration is locked")},
                                {"App Launch Guard deactivation", true, std::string("Deactivated (reboot required)")},
                                {"Network Filter deactivation", false, std::string("authorization denied")},
                                {kDaemonRow, true, std::nullopt}}));
    EXPECT_TRUE(s.uninstallSummary->rebootRequired);
    EXPECT_EQ(VM::summarySubtitle(true), "Restart this Mac to finish removing system extensions.");
    EXPECT_EQ(VM::summaryClosingLine(true), "Restart before reinstalling Mirelane.");
    EXPECT_EQ(VM::summarySubtitle(false), "All protections have been disabled.");
    EXPECT_EQ(VM::summaryClosingLine(false), "Mirelane has been fully removed.");

    // Closed without quitting: the window is back to normal.
    app.queue.sync([&] { vm->closeUninstallSummary(); });
    app.settle();
    EXPECT_FALSE(state->fields().uninstallActive);
    EXPECT_EQ(terminations, 0);
}

TEST_F(UninstallFlow, ASecondRemoveWhileOneRunsIsIgnored) {
    holdFilter = true;
    app.queue.sync([&] { vm->confirmUninstall(); });
    ASSERT_TRUE(testing::waitUntil([&] {
        bool held = false;
        app.queue.sync([&] { held = static_cast<bool>(heldFilter); });
        return held;
    }));
    EXPECT_TRUE(vmState().uninstallInProgress);
    EXPECT_TRUE(state->fields().uninstallActive);
    app.queue.sync([&] { vm->confirmUninstall(); });
    app.queue.sync([&] { heldFilter(std::nullopt); });
    ASSERT_TRUE(testing::waitUntil([&] { return vmState().uninstallSummary.has_value(); }));
    app.settle();
    EXPECT_EQ(app.prompt.requests().size(), 1u);
    EXPECT_EQ(filterCalls, 1);
    EXPECT_EQ(sentTo("/setup").size(), 1u);
}

TEST(UninstallRows, TheBundleNoteBecomesItsRow) {
    struct Case {
        std::optional<std::string> note;
        std::optional<std::tuple<std::string, bool, std::optional<std::string>>> row;
    };
    const std::vector<Case> cases = {
        {"removed", {{"Application bundle removed", true, std::nullopt}}},
        {"skipped: not in /Applications ", {{"Application bundle removal skipped", false, " not in /Applications "}}},
        {"skipped:", {{"Application bundle removal skipped", false, ""}}},
        {"failed:Permission denied", {{"Application bundle removal failed", false, "Permission denied"}}},
        {"busy", {{"Application bundle removal: busy", false, std::nullopt}}},
        {"Removed", {{"Application bundle removal: Removed", false, std::nullopt}}},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto step = VM::bundleRemovalStep(c.note);
        ASSERT_EQ(step.has_value(), c.row.has_value()) << c.note.value_or("<none>");
        if (!step) continue;
        EXPECT_EQ(std::make_tuple(step->label, step->ok, step->detail), *c.row) << *c.note;
    }
}

TEST(UninstallRows, AnExtensionIsRemovedOnlyWithoutErrorAndWithNothingLeft) {
    struct Case {
        Result result;
        bool ok;
        std::optional<std::string> detail;
    };
    const std::vector<Case> cases = {
        {deactivated("Network Filter"), true, "Deactivated"},
        {deactivated("Network Filter", "Deactivated (reboot required)", 0, std::nullopt, true), true,
         "Deactivated (reboot required)"},
        {deactivated("Network Filter", "Partial: 1 version(s) remain", 1), false, "Partial: 1 version(s) remain"},
        {deactivated("Network Filter", "Deactivated", 0, std::string("extension not found")), false,
         "extension not found"},
    };
    for (const Case& c : cases) {
        const UninstallStep step = VM::deactivationStep(c.result);
        EXPECT_EQ(step.label, "Network Filter deactivation");
        EXPECT_EQ(step.ok, c.ok) << c.result.resultDescription;
        EXPECT_EQ(step.detail, c.detail);
    }
}

}  // namespace
}  // namespace mirelane
