// The gaming domain set: the built-in game sites and the server's gaming
// blocklist, cached by the file's modification time.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MirelaneApple/policy/PolicyDefaults.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateTestSupport.h"

namespace mirelane {
namespace {

using testing::StateWorld;

class GamingDomainSetTest : public ::testing::Test {
protected:
    StateWorld world;
    std::unique_ptr<DaemonState> state = world.start();
    std::filesystem::file_time_type stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);

    // Writes gaming.json with a modification time of its own.
    void writeBlocklist(const std::string& content) {
        const auto path = DaemonState::gamingBlocklistPath();
        StateWorld::write(path, content);
        stamp += std::chrono::seconds(10);
        std::filesystem::last_write_time(path, stamp);
    }
    // The operation log's diag lines about the gaming set.
    std::vector<std::string> diagLines() {
        std::vector<std::string> out;
        for (const std::string& line : world.opLog->drainAll()) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "diag_log" &&
                entry.value("msg", "").starts_with("gamingDomainSet"))
                out.push_back(entry["msg"]);
        }
        return out;
    }
    static std::set<std::string> builtIn() {
        return {defaultGamingSiteDomains.begin(), defaultGamingSiteDomains.end()};
    }
};

TEST_F(GamingDomainSetTest, WithoutTheFileItIsTheBuiltInListAndNothingIsLogged) {
    EXPECT_EQ(state->gamingDomainSet(), builtIn());
    EXPECT_EQ(state->gamingDomainSet().size(), 56u);
    EXPECT_TRUE(diagLines().empty());
}

TEST_F(GamingDomainSetTest, BothFileFormsAddTheirDomainsLowerCased) {
    std::set<std::string> expected = builtIn();
    expected.insert({"mygame.example", "other.example"});
    for (const std::string& content : {std::string(R"(["MyGame.EXAMPLE","other.example","roblox.com"])"),
                                       std::string(R"({"version":4,"domains":["MyGame.EXAMPLE","other.example"]})")}) {
        SCOPED_TRACE(content);
        writeBlocklist(content);
        EXPECT_EQ(state->gamingDomainSet(), expected);
    }
    EXPECT_TRUE(diagLines().empty());
}

TEST_F(GamingDomainSetTest, ABrokenFileFallsBackToTheBuiltInListAndIsLoggedOncePerModificationTime) {
    struct Case {
        std::string content;
        std::string line;  // what the log line says
    };
    for (const Case& c : {Case{R"({"categories":["x.example"]})", "has no domains array"},
                          Case{R"({"domains":["x.example",7]})", "has no domains array"},
                          Case{R"(["x.example",null])", "has no domains array"},
                          Case{R"({"domains":"x.example"})", "has no domains array"},
                          Case{"not json at all", "failed to read/parse"},
                          Case{"42", "failed to read/parse"},
                          Case{R"("x.example")", "failed to read/parse"}}) {
        SCOPED_TRACE(c.content);
        writeBlocklist(c.content);
        EXPECT_EQ(state->gamingDomainSet(), builtIn());
        EXPECT_EQ(state->gamingDomainSet(), builtIn());
        const auto lines = diagLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        // The path (its file name scrubbed like a host name) names the file.
        EXPECT_NE(lines[0].find("/Mirelane/blocklists/"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("— gaming-window freeing falls back to built-in only"), std::string::npos);
    }
}

TEST_F(GamingDomainSetTest, ARewrittenOrRemovedFileIsReadAgain) {
    writeBlocklist(R"(["first.example"])");
    EXPECT_TRUE(state->gamingDomainSet().contains("first.example"));
    // Same modification time: the cache answers, whatever the content.
    const auto path = DaemonState::gamingBlocklistPath();
    StateWorld::write(path, R"(["second.example"])");
    std::filesystem::last_write_time(path, stamp);
    EXPECT_TRUE(state->gamingDomainSet().contains("first.example"));
    writeBlocklist(R"(["second.example"])");
    auto set = state->gamingDomainSet();
    EXPECT_TRUE(set.contains("second.example"));
    EXPECT_FALSE(set.contains("first.example"));
    std::filesystem::remove(path);
    EXPECT_EQ(state->gamingDomainSet(), builtIn());
}

TEST_F(GamingDomainSetTest, TheFileIsReadOnlyForAnOpenGamingWindow) {
    writeBlocklist(R"(["blocked-game.example"])");
    PolicyRule block;
    block.id = "B";
    block.type = PolicyRule::RuleType::domain;
    block.target = "blocked-game.example";
    PolicyRule window = block;
    window.id = "W";
    window.type = PolicyRule::RuleType::category;
    window.target = "gaming";
    window.action = PolicyRule::RuleAction::allow;
    state->update([&](DaemonState::Fields& f) { f.rules = {block}; });
    auto policy = nlohmann::json::parse(state->makePolicySyncPayload()->filterData);
    EXPECT_TRUE(state->read([](const DaemonState::Fields& f) { return f.gamingDomainCache.empty(); }));
    EXPECT_NE(std::ranges::find(policy["blockedDomains"], "blocked-game.example"), policy["blockedDomains"].end());
    state->update([&](DaemonState::Fields& f) { f.rules = {block, window}; });
    policy = nlohmann::json::parse(state->makePolicySyncPayload()->filterData);
    EXPECT_EQ(std::ranges::find(policy["blockedDomains"], "blocked-game.example"), policy["blockedDomains"].end());
}

}  // namespace
}  // namespace mirelane
