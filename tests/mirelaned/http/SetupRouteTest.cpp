#include <gtest/gtest.h>

#include <plist/plist.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAccountAdmin.h"
#include "MirelanePlatform/sim/SimBrowserPolicy.h"
#include "MirelanePlatform/sim/SimDnsSettings.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelanePlatform/sim/SimProfileStore.h"
#include "MirelanePlatform/sim/SimServiceManager.h"
#include "mirelaned/protections/ProfileInspector.h"
#include "mirelaned/protections/Uninstall.h"
#include "mirelaned/http/SetupRoute.h"
#include "support/UnixSocketClient.h"

using namespace mirelane;
using namespace mirelane::testing;
using nlohmann::json;

namespace {

const std::string kRefused = R"({"error":"admin authorization required"})";
const std::string kInvalid = R"({"error":"invalid request body"})";

class SetupRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = world.start();
        state->update([this](DaemonState::Fields& f) { f.onSetupCompleted = [this] { ++completedCalls; }; });
        ASSERT_TRUE(server.listen(Paths::daemonSocket()).has_value());
        table.add("POST", "/auth-challenge", AdminProof::none,
                  [this](const HTTPRequest& r) { return auth.handleAuthChallenge(r); });
        services.setBootoutAction([] {});
        teardown = std::make_unique<UninstallTeardown>(UninstallTeardown::Dependencies{
            .state = *state,
            .opLog = *world.opLog,
            .protections = protections,
            .processes = processes,
            .services = services,
            .clock = world.clock,
            .inspector = &inspector,
            .sleep = {},
            .drainOpLog = {},
            .runAfter = [](std::chrono::milliseconds, std::function<void()>) {}});
        registerSetupRoutes(table, SetupRouteServices{*state, protections, auth, *world.opLog,
                                                      [this](const std::optional<std::string>& path, const std::string& reason) {
                                                          return teardown->runUninstall(path, reason);
                                                      }});
        world.opLog->drainAll();
        accounts.addAccount("parent", "Parent", true);
    }

    std::string proof() {
        const auto reply = requestHTTP(Paths::daemonSocket(), "POST", "/auth-challenge");
        const auto body = json::parse(reply.body);
        return body.at("nonce").get<std::string>() + ":" + files::readFile(body.at("path").get<std::string>()).value_or("");
    }

    HTTPReply setup(const json& body, bool withProof = false) {
        const std::string text = body.dump();
        if (withProof) return requestHTTP(Paths::daemonSocket(), "POST", "/setup", text, proof());
        return requestHTTP(Paths::daemonSocket(), "POST", "/setup", text);
    }

    std::vector<std::string> diags() {
        std::vector<std::string> out;
        for (const auto& line : world.opLog->drainAll()) {
            auto j = json::parse(line, nullptr, false);
            if (j.value("kind", "") == "diag_log") out.push_back(j.value("msg", ""));
        }
        return out;
    }

    template <class T>
    T field(T DaemonState::Fields::*member) {
        return state->read([member](const DaemonState::Fields& f) { return f.*member; });
    }

    StateWorld world;
    std::unique_ptr<DaemonState> state;
    std::atomic<int> completedCalls{0};
    SimAccountAdmin accounts;
    SimDnsSettings dns;
    SimBrowserPolicy browser;
    SystemProtections protections{world.clock, SystemProtections::Facilities{&accounts, &dns, &browser, nullptr}};
    SimProfileStore profiles;
    ProfileInspector inspector{profiles, *world.opLog, world.clock};
    SimAppProcesses processes;
    SimServiceManager services;
    std::unique_ptr<UninstallTeardown> teardown;
    AdminAuthorization auth{world.clock};
    DaemonHTTPServer server;
    RouteTable table{server, auth};
};

}  // namespace

TEST_F(SetupRouteTest, TheWizardRunsWithoutProofUntilSetupIsComplete) {
    // Bodies that do not decode are refused before any proof is asked for.
    EXPECT_EQ(requestHTTP(Paths::daemonSocket(), "POST", "/setup").body, kInvalid);
    for (const std::string bad : {"{}", "not json", R"({"action":"format"})", R"({"action":"uninstall","mdm":"yes"})"}) {
        const auto reply = requestHTTP(Paths::daemonSocket(), "POST", "/setup", bad);
        EXPECT_EQ(reply.status, 400) << bad;
        EXPECT_EQ(reply.body, kInvalid) << bad;
    }
    for (const char* action : {"createKidAccount", "convertToKidAccount", "uninstall"}) {
        const auto reply = setup({{"action", action}, {"kidAccountUsername", "amy"}, {"kidAccountFullName", "Amy"},
                                  {"kidAccountPassword", "secret"}});
        EXPECT_EQ(reply.status, 403) << action;
        EXPECT_EQ(reply.body, kRefused) << action;
    }
    EXPECT_TRUE(accounts.creations().empty());
    EXPECT_FALSE(field(&DaemonState::Fields::uninstallRequested));

    auto reply = setup({{"action", "installProtections"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"success":true})");
    const std::vector<std::string> family = {"1.1.1.3", "1.0.0.3"};
    EXPECT_EQ(dns.servers(), (std::map<std::string, std::vector<std::string>>{{"Ethernet", family}, {"Wi-Fi", family}}));
    auto written = files::readFile(SystemProtections::chromeManagedPrefsPath());
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, SystemProtections::chromeManagedPrefsPayload({}));
    EXPECT_TRUE(protections.readChromeManagedPrefs());
    EXPECT_EQ(browser.reloadCount(), 1);

    browser.failNext("Managed Preferences is read-only");
    EXPECT_EQ(setup({{"action", "retryBrowserLockdown"}}).body, R"({"error":"Managed Preferences is read-only","success":false})");
    EXPECT_EQ(setup({{"action", "retryBrowserLockdown"}}).body, R"({"success":true})");
    EXPECT_EQ(browser.reloadCount(), 2);
    dns.setFailure("Wi-Fi", "permission denied");
    dns.setFailure("Ethernet", "no such service");
    EXPECT_EQ(json::parse(setup({{"action", "installProtections"}}).body)["error"],
              "DNS set failed: Wi-Fi: permission denied; Ethernet: no such service");

    state->update([](DaemonState::Fields& f) { f.isMDMProfileBasedSetup = true; });
    EXPECT_EQ(setup({{"action", "completeSetup"}, {"mdm", false}}).body, R"({"success":true})");
    EXPECT_TRUE(field(&DaemonState::Fields::isSetupComplete));
    EXPECT_EQ(field(&DaemonState::Fields::isMDMProfileBasedSetup), false);
    EXPECT_EQ(completedCalls.load(), 1);
    EXPECT_EQ(diags(), (std::vector<std::string>{"completeSetup: recorded isMDMProfileBasedSetup=false"}));
    EXPECT_EQ(json::parse(files::readFile(DaemonState::stateFilePath()).value_or("{}"))["isSetupComplete"], true);

    // From now on every action needs the proof.
    for (const char* action : {"completeSetup", "installProtections", "setKidAccount", "retryBrowserLockdown"}) {
        EXPECT_EQ(setup({{"action", action}}).body, kRefused) << action;
    }
    EXPECT_EQ(setup({{"action", "completeSetup"}}, true).body, R"({"success":true})");
    EXPECT_EQ(field(&DaemonState::Fields::isMDMProfileBasedSetup), false);
    EXPECT_TRUE(diags().empty());
    EXPECT_EQ(completedCalls.load(), 2);
}

// Each protection is tried whatever became of the other, and the reply
// names each that failed, so the wizard can say which to go on without.
TEST_F(SetupRouteTest, InstallProtectionsTriesBothAndNamesEachFailure) {
    struct Case {
        const char* name;
        bool browserFails, dnsFails;
        std::optional<std::string> error;  // none: success
    };
    const std::vector<Case> cases = {
        {"both work", false, false, std::nullopt},
        {"browser settings fail", true, false, "Browser settings write failed: Managed Preferences is read-only"},
        {"Family DNS fails", false, true, "DNS set failed: Wi-Fi: permission denied"},
        {"both fail", true, true,
         "Browser settings write failed: Managed Preferences is read-only; DNS set failed: Wi-Fi: permission denied"},
    };
    const std::vector<std::string> family = {"1.1.1.3", "1.0.0.3"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dns.setServices({"Ethernet", "Wi-Fi"});
        dns.changeBehindTheBack("Ethernet", {});
        dns.changeBehindTheBack("Wi-Fi", {});
        dns.setFailure("Wi-Fi", c.dnsFails ? "permission denied" : "");
        if (c.browserFails) browser.failNext("Managed Preferences is read-only");
        const auto body = json::parse(setup({{"action", "installProtections"}}).body);
        if (c.error) EXPECT_EQ(body, (json{{"success", false}, {"error", *c.error}}));
        else EXPECT_EQ(body, (json{{"success", true}}));
        // Family DNS went on wherever it could, the browser settings' fate notwithstanding.
        EXPECT_EQ(dns.servers().at("Ethernet"), family);
        EXPECT_EQ(dns.servers().at("Wi-Fi"), c.dnsFails ? std::vector<std::string>{} : family);
    }
    dns.setFailure("Wi-Fi", "");
}

TEST_F(SetupRouteTest, SetKidAccountAdoptsOnlyAValidStandardAccount) {
    accounts.addAccount("amy", "Amy A", false);
    accounts.addAccount("ben", "Ben B", false);

    EXPECT_EQ(setup({{"action", "setKidAccount"}}).body, R"({"success":true})");
    EXPECT_EQ(field(&DaemonState::Fields::kidAccountUsername), std::nullopt);

    struct Refusal {
        std::string name;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {"parent", "Account parent is an administrator. Change it to a standard account before continuing Mirelane setup."},
        {"ghost", "Account ghost does not exist."},
        {"-rf", "Invalid macOS account name."},
        {"Amy", "Account Amy does not exist."},  // a valid name, no such account
        {"a b", "Invalid macOS account name."},
        {"../amy", "Invalid macOS account name."},
        {"", "Invalid macOS account name."},
        {"_svc", "Invalid macOS account name."},
        {".hidden", "Invalid macOS account name."},
        {"amy:0", "Invalid macOS account name."},
        {"amy\n", "Invalid macOS account name."},
        {std::string(64, 'a'), "Invalid macOS account name."},
    };
    for (const auto& r : refusals) {
        const auto body = json::parse(setup({{"action", "setKidAccount"}, {"kidAccountUsername", r.name}}).body);
        EXPECT_EQ(body, (json{{"success", false}, {"error", r.error}})) << r.name;
    }
    EXPECT_EQ(field(&DaemonState::Fields::kidAccountUsername), std::nullopt);

    EXPECT_EQ(setup({{"action", "setKidAccount"}, {"kidAccountUsername", "amy"}, {"kidAccountFullName", "Amy"}}).body,
              R"({"success":true})");
    EXPECT_EQ(field(&DaemonState::Fields::kidName), "Amy");
    EXPECT_TRUE(diags().empty());

    // Switching accounts with an empty full name reads the account's own.
    world.runner.answer(0, "RealName:\n Ben Smith\n");
    EXPECT_EQ(setup({{"action", "setKidAccount"}, {"kidAccountUsername", "ben"}, {"kidAccountFullName", ""}}).body,
              R"({"success":true})");
    EXPECT_EQ(field(&DaemonState::Fields::kidAccountUsername), "ben");
    EXPECT_EQ(field(&DaemonState::Fields::kidName), "Ben Smith");
    EXPECT_EQ(field(&DaemonState::Fields::deviceName), std::nullopt);
    EXPECT_EQ(diags(), (std::vector<std::string>{
                           "setKidAccount: resolved kidName='Ben Smith' via dscl (fullName omitted by client)",
                           "setKidAccount: kid account changed (amy \u2192 ben); clearing stale deviceName=<nil>"}));
}

TEST_F(SetupRouteTest, AccountNamesOfTheMacsFormAreTaken) {
    // A letter or digit first, then letters, digits, ".", "_" or "-", 63 at most.
    for (const std::string& name : {std::string("Emma"), std::string("2kids"), std::string("E.van-der_Berg"),
                                    std::string(63, 'k')}) {
        accounts.addAccount(name, "Kid", false);
        const auto body = json::parse(setup({{"action", "setKidAccount"}, {"kidAccountUsername", name}}).body);
        EXPECT_EQ(body, (json{{"success", true}})) << name;
        EXPECT_EQ(field(&DaemonState::Fields::kidAccountUsername), name);
    }
    const auto created = json::parse(setup({{"action", "createKidAccount"},
                                            {"kidAccountUsername", "Noah2"},
                                            {"kidAccountFullName", "Noah"},
                                            {"kidAccountPassword", "abcd"}},
                                           true)
                                         .body);
    EXPECT_EQ(created, (json{{"success", true}}));
}

TEST_F(SetupRouteTest, CreateKidAccountNeedsProofAndPassesThePasswordOnlyToTheAccountTool) {
    struct Case {
        json request;
        std::string error;
    };
    const std::vector<Case> refused = {
        {{{"kidAccountUsername", "kid"}, {"kidAccountFullName", "Kid"}}, "Missing username, full name, or password."},
        {{{"kidAccountUsername", "kid"}, {"kidAccountFullName", "Kid"}, {"kidAccountPassword", "abc"}},
         "Password must be at least 4 characters."},
        {{{"kidAccountUsername", "kid"}, {"kidAccountFullName", ""}, {"kidAccountPassword", "abcd"}}, "Full name is required."},
        {{{"kidAccountUsername", "-oops"}, {"kidAccountFullName", "Kid"}, {"kidAccountPassword", "abcd"}},
         "Invalid macOS account name."},
        {{{"kidAccountUsername", "parent"}, {"kidAccountFullName", "P"}, {"kidAccountPassword", "abcd"}},
         "An account named parent already exists on this Mac."},
    };
    for (auto c : refused) {
        c.request["action"] = "createKidAccount";
        const auto body = json::parse(setup(c.request, true).body);
        EXPECT_EQ(body, (json{{"success", false}, {"error", c.error}})) << c.request.dump();
    }
    EXPECT_TRUE(accounts.creations().empty());

    accounts.failNext(SimAccountAdmin::Operation::create, {.standardError = "DS error\n"});
    auto body = json::parse(setup({{"action", "createKidAccount"}, {"kidAccountUsername", "kid"},
                                   {"kidAccountFullName", "Kid"}, {"kidAccountPassword", "hunter22"}},
                                  true)
                                .body);
    EXPECT_EQ(body["error"], "sysadminctl: DS error");

    const std::string password = "correct horse 42";
    EXPECT_EQ(setup({{"action", "createKidAccount"}, {"kidAccountUsername", "kid"}, {"kidAccountFullName", "Kid"},
                     {"kidAccountPassword", password}},
                    true)
                  .body,
              R"({"success":true})");
    ASSERT_EQ(accounts.creations().size(), 1u);
    EXPECT_EQ(accounts.creations()[0].password, password);
    EXPECT_FALSE(accounts.creations()[0].administrator);
    EXPECT_EQ(field(&DaemonState::Fields::kidAccountUsername), "kid");
    EXPECT_EQ(field(&DaemonState::Fields::kidName), std::nullopt);
    const auto messages = diags();
    EXPECT_EQ(messages.back(), "createKidAccount: created standard account kid");
    for (const auto& m : messages) EXPECT_EQ(m.find("hunter22"), std::string::npos) << m;
    for (const auto& m : messages) EXPECT_EQ(m.find(password), std::string::npos) << m;
    EXPECT_EQ(files::readFile(DaemonState::stateFilePath()).value_or("").find(password), std::string::npos);
}

TEST_F(SetupRouteTest, ConvertToKidAccountDemotesTheChildAndAsksForTheParentsLogin) {
    accounts.addAccount("kid", "Kid", true);
    EXPECT_EQ(json::parse(setup({{"action", "convertToKidAccount"}}, true).body)["error"], "Missing kid account.");
    EXPECT_EQ(json::parse(setup({{"action", "convertToKidAccount"}, {"kidAccountUsername", "ghost"}}, true).body)["error"],
              "Account ghost does not exist.");

    // Without all three parent fields nothing is created; "parent" remains,
    // so the demotion goes through.
    accounts.setAdminGroupUnreadable(false);
    SimAccountAdmin::Account kidBefore = accounts.accounts().at("kid");
    ASSERT_TRUE(kidBefore.administrator);
    accounts.failNext(SimAccountAdmin::Operation::demote, {.standardError = "  Operation not permitted\n"});
    auto body = json::parse(
        setup({{"action", "convertToKidAccount"}, {"kidAccountUsername", "kid"}, {"parentAccountUsername", "mum"}}, true).body);
    EXPECT_EQ(body["error"], "Demoting kid failed: dseditgroup: Operation not permitted");
    EXPECT_TRUE(accounts.creations().empty());
    EXPECT_EQ(diags(), (std::vector<std::string>{
                           "convertToKidAccount: no parent fields \u2014 Settings-handoff demote-only",
                           "convertToKidAccount: demote failed: dseditgroup: Operation not permitted"}));

    const auto reply = setup({{"action", "convertToKidAccount"},
                              {"kidAccountUsername", "kid"},
                              {"kidAccountFullName", "Kiddo"},
                              {"parentAccountUsername", "mum"},
                              {"parentAccountFullName", "Mum"},
                              {"parentAccountPassword", "p4ssword"}},
                             true);
    EXPECT_EQ(json::parse(reply.body), (json{{"success", true}, {"requiresParentLogin", true}}));
    ASSERT_EQ(accounts.creations().size(), 1u);
    EXPECT_EQ(accounts.creations()[0].name, "mum");
    EXPECT_TRUE(accounts.creations()[0].administrator);
    EXPECT_FALSE(accounts.accounts().at("kid").administrator);
    EXPECT_EQ(field(&DaemonState::Fields::kidAccountUsername), "kid");
    EXPECT_EQ(field(&DaemonState::Fields::kidName), "Kiddo");
    EXPECT_EQ(diags(), (std::vector<std::string>{"convertToKidAccount: created parent admin mum",
                                                 "convertToKidAccount: demoted kid to standard",
                                                 "convertToKidAccount: success; setup must continue from new admin mum"}));
}

TEST_F(SetupRouteTest, DemotingTheOnlyAdministratorIsRefused) {
    SimAccountAdmin lone;
    lone.addAccount("kid", "Kid", true);
    SystemProtections p{world.clock, SystemProtections::Facilities{&lone, &dns, &browser, nullptr}};
    auto r = p.demoteToStandardAccount("kid");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "Refusing to demote kid: it is the only administrator. Create another admin account first.");
    EXPECT_TRUE(lone.demotions().empty());
    lone.setAdminGroupUnreadable(true);
    lone.addAccount("amy", "Amy", false);
    EXPECT_FALSE(p.useExistingKidAccount("amy").has_value());  // unknown is never taken for standard
}

TEST_F(SetupRouteTest, UninstallRemovesOnlyTheProductsOwnBundle) {
    namespace fs = std::filesystem;
    const fs::path apps = Paths::applications();
    const fs::path bundle = apps / "Mirelane.app";
    fs::create_directories(bundle / "Contents");
    const fs::path elsewhere = Paths::under("/Users/amy/Mirelane.app");
    fs::create_directories(elsewhere);
    fs::create_directories(apps / "Other.app");
    fs::create_directory_symlink(elsewhere, apps / "Linked.app");

    struct Case {
        std::string path;
        std::string note;
    };
    const std::vector<Case> cases = {
        {elsewhere.string(), "skipped:not in /Applications"},
        {(apps / "Other.app").string(), "skipped:not the Mirelane app bundle"},
        {(apps / "Linked.app").string(), "skipped:not the Mirelane app bundle"},
        {"Applications/Mirelane.app", "skipped:not in /Applications"},
        {(apps / "Mirelane.app" / "Contents").string(), "skipped:not in /Applications"},
    };
    for (const auto& c : cases) EXPECT_EQ(removeAppBundle(c.path), c.note) << c.path;
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::exists(bundle));

    // A link named like the bundle is not followed.
    const fs::path moved = Paths::under("/Users/amy/Real.app");
    fs::rename(bundle, moved);
    fs::create_directory_symlink(moved, bundle);
    EXPECT_EQ(removeAppBundle(bundle.string()), "skipped:not the Mirelane app bundle");
    EXPECT_TRUE(fs::exists(moved / "Contents"));
    fs::remove(bundle);
    fs::rename(moved, bundle);

    state->update([](DaemonState::Fields& f) { f.isSetupComplete = true; });
    const auto reply = setup({{"action", "uninstall"}, {"appBundlePath", (apps / ".." / "Applications" / "Mirelane.app/").string()}}, true);
    EXPECT_EQ(json::parse(reply.body), (json{{"success", true}, {"bundleRemovalNote", "removed"}}));
    EXPECT_FALSE(fs::exists(bundle));
    // A teardown that succeeded clears the request with setup.
    EXPECT_FALSE(field(&DaemonState::Fields::uninstallRequested));
    EXPECT_FALSE(field(&DaemonState::Fields::isSetupComplete));

    // Once it succeeded it is not run again: success, nothing done, no note.
    world.opLog->drainAll();
    EXPECT_EQ(setup({{"action", "uninstall"}, {"appBundlePath", bundle.string()}}, true).body, R"({"success":true})");
    std::vector<std::string> uninstallLines;
    for (const auto& l : diags())
        if (l.starts_with("uninstall:")) uninstallLines.push_back(l);
    EXPECT_EQ(uninstallLines,
              (std::vector<std::string>{"uninstall: already in progress — skipping duplicate trigger (app-initiated)"}));
}
