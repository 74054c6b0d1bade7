#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "MirelanePlatform/AdminPrompt.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/linux/PkexecAdminPrompt.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "support/TempRoot.h"

using namespace mirelane;

namespace {

std::string golden(const std::string& name) {
    return mirelane::testing::fileContents(std::filesystem::path(MIRELANE_SOURCE_DIR) / "tests/MirelanePlatform/golden" / name);
}

}  // namespace

TEST(AdminPromptAppleScript, MatchesTheGoldenScriptWithQuotesInPathAndPrompt) {
    const std::string script = adminPromptAppleScript(
        "/var/run/mirelane/it's/challenge-0123456789abcdef0123456789abcdef",
        "Mirelane wants to \"add a rule\" for Sam.");
    ASSERT_FALSE(golden("admin-prompt-quotes.applescript").empty());
    EXPECT_EQ(script, golden("admin-prompt-quotes.applescript"));
}

TEST(AdminPromptAppleScript, FixedTextIsTwentyTwoSixteenAndThirtyOneCharacters) {
    const std::string script = adminPromptAppleScript("P", "Q");
    const auto p = script.find('P');
    const auto q = script.find('Q');
    EXPECT_EQ(p, 22u);
    EXPECT_EQ(q - p - 1, 16u);
    EXPECT_EQ(script.size() - q - 1, 31u);
    // Nothing but the two quote kinds is escaped: backslashes and other
    // punctuation pass as they are.
    EXPECT_EQ(adminPromptAppleScript("/a\\b", "x\\y$`"),
              "do shell script \"cat '/a\\b'\" with prompt \"x\\y$`\" with administrator privileges");
}

class SimAdminPromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeSystemFolders();
        file = Paths::runDir() / "challenge-x";
        mirelane::testing::overwriteFile(file, "secret-text");
    }
    std::filesystem::path simFile(const std::string& name) const { return Paths::dbDir() / "sim" / name; }

    mirelane::testing::TempRoot root;
    std::filesystem::path file;
    SimAdminPrompt prompt;
};

TEST_F(SimAdminPromptTest, ReadsTheFileAndRecordsPathAndPromptButNotTheSecret) {
    auto text = prompt.readFileAsAdmin(file, "Allow it?");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "secret-text");
    ASSERT_EQ(prompt.requests().size(), 1u);
    EXPECT_EQ(prompt.requests()[0].path, file.string());
    EXPECT_EQ(prompt.requests()[0].prompt, "Allow it?");
    const std::string log = mirelane::testing::fileContents(simFile("admin-prompt.log"));
    EXPECT_NE(log.find("\"outcome\":\"allowed\""), std::string::npos) << log;
    EXPECT_NE(log.find("Allow it?"), std::string::npos);
    EXPECT_EQ(log.find("secret-text"), std::string::npos);
}

TEST_F(SimAdminPromptTest, ScriptedOutcomesFromTestsAndFromTheSimFile) {
    struct Case {
        const char* name;
        std::optional<SimAdminPrompt::Script> script;  // in memory
        std::string fileScript;                          // else this file (empty: none)
        bool allowed;
        AdminPromptError::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"file: cancel", std::nullopt, R"({"outcome":"cancel"})", false, AdminPromptError::Kind::canceled, ""},
        {"file: fail", std::nullopt, R"({"outcome":"fail","message":"no agent"})", false,
         AdminPromptError::Kind::failed, "no agent"},
        {"file: unreadable means allow", std::nullopt, "{not json", true, {}, ""},
        {"memory over file", SimAdminPrompt::Script{SimAdminPrompt::Outcome::cancel, ""}, R"({"outcome":"allow"})",
         false, AdminPromptError::Kind::canceled, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimAdminPrompt sim;
        if (c.script) sim.setOutcome(*c.script);
        std::filesystem::create_directories(simFile("").parent_path());
        mirelane::testing::overwriteFile(simFile("admin-prompt.json"), c.fileScript);
        auto result = sim.readFileAsAdmin(file, "p");
        EXPECT_EQ(result.has_value(), c.allowed);
        if (!result) {
            EXPECT_EQ(result.error().kind, c.kind);
            EXPECT_EQ(result.error().message, c.message);
        }
    }
}

TEST_F(SimAdminPromptTest, AMissingFileIsAFailureWithItsReason) {
    auto result = prompt.readFileAsAdmin(Paths::runDir() / "challenge-gone", "p");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, AdminPromptError::Kind::failed);
    EXPECT_NE(result.error().message.find("No such file"), std::string::npos) << result.error().message;
}

namespace {

class ScriptedRunner final : public ProcessRunner {
public:
    SysResult<ProcessResult> run(const ProcessRequest& request) override {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        if (launchFails) return std::unexpected(SysError{2, "spawn /usr/bin/pkexec"});
        return next;
    }
    std::mutex mutex;
    std::vector<ProcessRequest> requests;
    ProcessResult next;
    bool launchFails = false;
};

}  // namespace

TEST(PkexecAdminPrompt, RunsCatThroughPkexecAsAnArgumentVector) {
    ScriptedRunner runner;
    runner.next.exitStatus = 0;
    runner.next.standardOutput = "0123abcd";
    PkexecAdminPrompt prompt(runner);
    const std::filesystem::path path = "/var/run/mirelane/challenge-it's; rm -rf x";
    auto text = prompt.readFileAsAdmin(path, "Allow \"this\"?");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "0123abcd");
    ASSERT_EQ(runner.requests.size(), 1u);
    EXPECT_EQ(runner.requests[0].argv,
              (std::vector<std::string>{"/usr/bin/pkexec", "/bin/cat", "--", path.string()}));
    EXPECT_FALSE(runner.requests[0].stdinData.has_value());
}

// The installed app's own reader, whose polkit action names the product in
// the dialog, once it is there and executable.
TEST(PkexecAdminPrompt, RunsTheInstalledAppsReaderWhenThereIsOne) {
    mirelane::testing::TempRoot root;
    const auto reader = Paths::under("/Applications/Mirelane.app/Contents/MacOS/admin-check");
    std::filesystem::create_directories(reader.parent_path());
    mirelane::testing::overwriteFile(reader, "#!/bin/sh\n");
    ScriptedRunner runner;
    runner.next.exitStatus = 0;
    PkexecAdminPrompt prompt(runner);
    // Not executable yet: cat.
    ASSERT_TRUE(prompt.readFileAsAdmin("/run/mirelane/challenge-1", "").has_value());
    std::filesystem::permissions(reader, std::filesystem::perms::owner_all);
    ASSERT_TRUE(prompt.readFileAsAdmin("/run/mirelane/challenge-2", "").has_value());
    ASSERT_EQ(runner.requests.size(), 2u);
    EXPECT_EQ(runner.requests[0].argv,
              (std::vector<std::string>{"/usr/bin/pkexec", "/bin/cat", "--", "/run/mirelane/challenge-1"}));
    EXPECT_EQ(runner.requests[1].argv,
              (std::vector<std::string>{"/usr/bin/pkexec", reader.string(), "--", "/run/mirelane/challenge-2"}));
}

TEST(PkexecAdminPrompt, MapsExitStatusesToCancelAndFailure) {
    struct Case {
        const char* name;
        int exitStatus;
        bool timedOut;
        std::string standardError;
        AdminPromptError::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"dismissed", 126, false, "Error executing command as another user: Request dismissed\n",
         AdminPromptError::Kind::canceled, ""},
        {"not authorised, with output", 127, false, "  Error executing command as another user: Not authorized\n\n",
         AdminPromptError::Kind::failed, "Error executing command as another user: Not authorized"},
        {"cat failed, silent", 1, false, "", AdminPromptError::Kind::failed, "authorization failed"},
        {"timed out", -1, true, "", AdminPromptError::Kind::failed, "authorization failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRunner runner;
        runner.next.exitStatus = c.exitStatus;
        runner.next.timedOut = c.timedOut;
        runner.next.standardError = c.standardError;
        PkexecAdminPrompt prompt(runner);
        auto result = prompt.readFileAsAdmin("/x", "p");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().message, c.message);
    }
    ScriptedRunner runner;
    runner.launchFails = true;
    PkexecAdminPrompt prompt(runner);
    auto result = prompt.readFileAsAdmin("/x", "p");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, AdminPromptError::Kind::failed);
    EXPECT_NE(result.error().message.find("spawn /usr/bin/pkexec"), std::string::npos);
}
