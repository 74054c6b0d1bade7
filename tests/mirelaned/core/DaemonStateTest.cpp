#include "mirelaned/core/DaemonState.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelanePlatform/base/Paths.h"
#include "DaemonStateTestSupport.h"

namespace mirelane {
namespace {

using json = nlohmann::json;
using testing::StateWorld;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// 2026-01-01T00:00:00Z, the fake clock's start (a Thursday).
const std::string kNow = "2026-01-01T00:00:00Z";

// A daemon-state.json with every key, in the form the daemon writes and with
// nothing the migrations would change.
json fullStateFile() {
    return json::parse(R"({
      "isSetupComplete": true,
      "kidName": "Mia",
      "kidAccountUsername": "mia",
      "deviceName": "Study Mac",
      "rules": [
        {"id": "R1", "type": "domain", "target": "example.com", "action": "block",
         "createdAt": "2025-12-30T08:00:00Z", "enabled": true},
        {"id": "R2", "type": "category", "target": "messaging", "action": "block",
         "createdAt": "2025-12-30T08:00:00Z", "enabled": false},
        {"id": "R3", "type": "category", "target": "socialmedia", "action": "block",
         "createdAt": "2025-12-30T08:00:00Z", "enabled": true},
        {"id": "R4", "type": "device", "target": "screenTime", "action": "timeLimit",
         "timeLimit": {"dailyMinutes": 120, "usedMinutes": 0},
         "createdAt": "2025-12-30T08:00:00Z", "enabled": true},
        {"id": "R5", "type": "device", "target": "bedtime", "action": "block",
         "schedule": {"daysOfWeek": [1, 2, 3, 4, 5, 6, 7], "startTime": "21:00", "endTime": "07:00"},
         "createdAt": "2025-12-30T08:00:00Z", "enabled": true},
        {"id": "R6", "type": "domain", "target": "khanacademy.org", "action": "allow",
         "createdAt": "2025-12-30T08:00:00Z", "expiresAt": "2026-01-01T02:00:00Z",
         "except": ["youtube.com"], "enabled": true}
      ],
      "pairedParents": [
        {"publicKeyBase64": "cGFyZW50LWE=", "displayName": "Dad", "avatarEmoji": "🦊"},
        {"publicKeyBase64": "cGFyZW50LWI="}
      ],
      "queuePairs": {
        "cGFyZW50LWE=": {"childToParentQueue": "c2p-a", "parentToChildQueue": "p2c-a",
                         "sharedSecretBase64": "c2VjcmV0LWE="}
      },
      "familyParents": ["cGFyZW50LWE=", "cGFyZW50LWI="],
      "filterDebugDisarmed": false,
      "esDebugDisarmed": true,
      "dnsDebugDisarmed": false,
      "chromePrefsDebugDisarmed": false,
      "competitionMode": false,
      "blocklistVersions": {"gaming": 3, "socialmedia": 7},
      "kidId": "kid-42",
      "policyVersion": 9,
      "aiClassifiedAllowedDomains": ["wikipedia.org"],
      "uninstallRequested": false,
      "wasEnrolled": true,
      "appOpenedForEnrollment": true,
      "lastOpenedBuild": "420",
      "isMDMProfileBasedSetup": true,
      "screenTimeBonusMinutes": 15,
      "screenTimeBonusDay": "2026-01-01"
    })");
}

// Only the keys a reader requires.
json minimalStateFile() {
    return json::parse(R"({
      "isSetupComplete": false, "rules": [], "pairedParents": [],
      "filterDebugDisarmed": false, "esDebugDisarmed": false, "dnsDebugDisarmed": false,
      "chromePrefsDebugDisarmed": false, "competitionMode": false, "blocklistVersions": {}
    })");
}

json rule(const std::string& id, const std::string& type, const std::string& target, const std::string& action,
          bool enabled = true) {
    return json{{"id", id}, {"type", type}, {"target", target}, {"action", action},
                {"createdAt", "2025-12-30T08:00:00Z"}, {"enabled", enabled}};
}

json fileJSON(const std::filesystem::path& p) { return json::parse(StateWorld::contents(p)); }

std::vector<std::string> ruleKeys(const DaemonState& state) {
    return state.read([](const DaemonState::Fields& f) {
        std::vector<std::string> out;
        for (const auto& r : f.rules)
            out.push_back(std::string(wireText(r.type)) + "|" + std::string(wireText(r.action)) + "|" + r.target +
                          (r.enabled ? "" : "|off"));
        return out;
    });
}

class DaemonStateTest : public ::testing::Test {
protected:
    testing::ScopedTimeZone tz{"UTC"};
    StateWorld world;
};

// ------------------------------------------------------------------ start-up

TEST_F(DaemonStateTest, StartsFreshWithoutAStateFile) {
    auto state = world.start();

    EXPECT_TRUE(world.log.has(LogLevel::info, "no persisted state at " + StateWorld::statePath().string()));
    EXPECT_THAT(ruleKeys(*state), UnorderedElementsAre("category|block|messaging", "category|block|socialmedia"));
    state->read([&](const DaemonState::Fields& f) {
        EXPECT_FALSE(f.isSetupComplete);
        EXPECT_FALSE(f.kidName.has_value());
        EXPECT_TRUE(f.pairedParents.empty());
        EXPECT_TRUE(f.savedQueuePairs.empty());
        EXPECT_FALSE(f.competitionMode);
        EXPECT_EQ(f.connectionStatus, "disconnected");
        EXPECT_EQ(f.policyVersion, 0);
        for (const auto& r : f.rules) {
            EXPECT_EQ(r.id.size(), 36u);
            EXPECT_EQ(r.id, [&] { std::string u = r.id; for (auto& c : u) c = static_cast<char>(std::toupper(c)); return u; }());
            EXPECT_EQ(r.createdAt, world.clock.now());
            EXPECT_FALSE(r.expiresAt || r.schedule || r.timeLimit || r.except);
        }
        // A new device key, saved 0600.
        ASSERT_TRUE(f.keyPair.has_value());
        EXPECT_TRUE(world.log.has(LogLevel::info,
                                  "generated new device key: " + f.keyPair->publicKeyBase64().substr(0, 16) + "..."));
    });
    EXPECT_EQ(StateWorld::mode(DaemonState::deviceKeyPath()), 0600u);

    // Nothing saved during construction; the coordination file written.
    EXPECT_FALSE(std::filesystem::exists(StateWorld::statePath()));
    ASSERT_TRUE(std::filesystem::exists(StateWorld::coordinationPath()));
    EXPECT_EQ(StateWorld::mode(StateWorld::coordinationPath()), 0644u);
    EXPECT_TRUE(world.log.has(LogLevel::info, "DaemonState loaded: setup=false rules=2 parents=0 kid=nil"));
}

TEST_F(DaemonStateTest, KeepsTheDeviceKeyAcrossStarts) {
    std::string first = world.start()->read([](const DaemonState::Fields& f) { return f.keyPair->publicKeyBase64(); });
    world.log.clear();
    std::string second = world.start()->read([](const DaemonState::Fields& f) { return f.keyPair->publicKeyBase64(); });
    EXPECT_EQ(first, second);
    EXPECT_FALSE(world.log.has(LogLevel::info, "generated new device key"));
}

TEST_F(DaemonStateTest, AKeyFileOfTheWrongLengthIsKeptAsideAndReplaced) {
    StateWorld::write(DaemonState::deviceKeyPath(), std::string(31, 'k'));
    auto state = world.start();
    const std::string key = state->read([](const DaemonState::Fields& f) { return f.keyPair->publicKeyBase64(); });
    EXPECT_TRUE(world.log.has(LogLevel::info, "generated new device key: " + key.substr(0, 16) + "..."));
    EXPECT_TRUE(world.log.has(LogLevel::error, "device key file unusable"));
    EXPECT_EQ(std::filesystem::file_size(DaemonState::deviceKeyPath()), 32u);
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(DaemonState::deviceKeyPath().parent_path()))
        kept = kept || (e.path().filename().string().starts_with("device.key.bad-") &&
                        StateWorld::contents(e.path()) == std::string(31, 'k'));
    EXPECT_TRUE(kept);
}

TEST_F(DaemonStateTest, RestoresEveryPersistedFieldAndWritesTheSameFileBack) {
    const json original = fullStateFile();
    StateWorld::write(StateWorld::statePath(), original.dump(2));
    auto state = world.start();

    state->read([&](const DaemonState::Fields& f) {
        EXPECT_TRUE(f.isSetupComplete);
        EXPECT_EQ(f.kidName, "Mia");
        EXPECT_EQ(f.kidAccountUsername, "mia");
        EXPECT_EQ(f.deviceName, "Study Mac");
        ASSERT_EQ(f.rules.size(), 6u);
        EXPECT_EQ(f.rules[5].except, std::vector<std::string>{"youtube.com"});
        ASSERT_EQ(f.pairedParents.size(), 2u);
        EXPECT_EQ(f.pairedParents[0].displayName, "Dad");
        EXPECT_EQ(f.pairedParents[0].avatarEmoji, "🦊");
        ASSERT_EQ(f.savedQueuePairs.count("cGFyZW50LWE="), 1u);
        EXPECT_EQ(f.savedQueuePairs.at("cGFyZW50LWE=").childToParentQueue, "c2p-a");
        EXPECT_THAT(f.familyParents, UnorderedElementsAre("cGFyZW50LWE=", "cGFyZW50LWI="));
        EXPECT_TRUE(f.esDebugDisarmed);
        EXPECT_FALSE(f.filterDebugDisarmed || f.dnsDebugDisarmed || f.chromePrefsDebugDisarmed);
        EXPECT_EQ(f.blocklistVersions, (std::map<std::string, std::int64_t>{{"gaming", 3}, {"socialmedia", 7}}));
        EXPECT_EQ(f.kidId, "kid-42");
        EXPECT_EQ(f.policyVersion, 9);
        EXPECT_THAT(f.aiClassifiedAllowedDomains, ElementsAre("wikipedia.org"));
        EXPECT_FALSE(f.uninstallRequested);
        EXPECT_TRUE(f.wasEnrolled);
        EXPECT_TRUE(f.appOpenedForEnrollment);
        EXPECT_EQ(f.lastOpenedBuild, "420");
        EXPECT_EQ(f.isMDMProfileBasedSetup, true);
        EXPECT_EQ(f.screenTimeBonusMinutes, 15);
        EXPECT_EQ(f.screenTimeBonusDay, "2026-01-01");
        // The last policy build holds the enabled domain block.
        EXPECT_THAT(f.cachedBlockedDomains, ::testing::Contains("example.com"));
        // The temporary allow expires in two hours: its timer is armed.
        EXPECT_TRUE(f.allowExpiryTimer != nullptr);
    });
    EXPECT_TRUE(world.log.has(LogLevel::info, "DaemonState loaded: setup=true rules=6 parents=2 kid=Mia"));

    state->saveState();
    EXPECT_EQ(fileJSON(StateWorld::statePath()), original);
    EXPECT_EQ(StateWorld::mode(StateWorld::statePath()), 0600u);
    EXPECT_TRUE(StateWorld::filesStartingWith("daemon-state.json.bad-").empty());
}

TEST_F(DaemonStateTest, AFileWithOnlyTheRequiredKeysLoadsWithDefaults) {
    StateWorld::write(StateWorld::statePath(), minimalStateFile().dump());
    auto state = world.start();
    EXPECT_FALSE(world.log.has(LogLevel::error, "loadState decode failed"));
    state->read([](const DaemonState::Fields& f) {
        EXPECT_TRUE(f.savedQueuePairs.empty());
        EXPECT_TRUE(f.familyParents.empty());
        EXPECT_TRUE(f.aiClassifiedAllowedDomains.empty());
        EXPECT_EQ(f.policyVersion, 0);
        EXPECT_FALSE(f.uninstallRequested || f.wasEnrolled || f.appOpenedForEnrollment);
        EXPECT_FALSE(f.isMDMProfileBasedSetup.has_value());
        EXPECT_EQ(f.screenTimeBonusMinutes, 0);
    });
}

TEST_F(DaemonStateTest, MigrationsRewriteLegacyRules) {
    json file = minimalStateFile();
    file["rules"] = json::array({
        rule("W1", "domain", "www.Example.com", "block"),
        rule("W2", "domain", "  news.org\n", "block"),
        rule("W3", "domain", "WWW.games.net", "allow"),
        rule("C1", "domain", "Mixed.Org", "block"),      // differs only in case: unchanged
        rule("D1", "domain", "mixed.org", "block"),      // same key as C1: dropped
        rule("D2", "domain", "mixed.org", "allow"),      // another action: kept
        rule("M1", "category", "Messaging", "allow", false),  // names messaging: no seed
    });
    file["rules"][0]["except"] = json::array({"a.example.com"});
    StateWorld::write(StateWorld::statePath(), file.dump());

    auto state = world.start();

    EXPECT_THAT(ruleKeys(*state),
                ElementsAre("domain|block|example.com", "domain|block|news.org", "domain|allow|games.net",
                            "domain|block|Mixed.Org", "domain|allow|mixed.org", "category|allow|Messaging|off",
                            "category|block|socialmedia"));
    state->read([](const DaemonState::Fields& f) {
        EXPECT_EQ(f.rules[0].id, "W1");
        EXPECT_FALSE(f.rules[0].except.has_value()) << "the exception list does not carry over";
        EXPECT_EQ(f.rules[1].id, "W2");
    });
    EXPECT_TRUE(world.log.has(LogLevel::info, "migrated 3 www.X domain rule(s) to apex"));
    EXPECT_TRUE(world.log.has(LogLevel::info, "deduped rules: 6 (was 7)"));

    // The www migration saved; dedupe and seeding did not (the next save carries them).
    const json saved = fileJSON(StateWorld::statePath());
    ASSERT_EQ(saved["rules"].size(), 7u);
    EXPECT_EQ(saved["rules"][0]["target"], "example.com");
    EXPECT_EQ(saved["rules"][4]["id"], "D1");
}

TEST_F(DaemonStateTest, SeedsOnlyTheMissingDefaultCategories) {
    json file = minimalStateFile();
    file["rules"] = json::array({rule("S1", "category", "socialmedia", "block", false)});
    StateWorld::write(StateWorld::statePath(), file.dump());
    auto state = world.start();
    // A deleted "messaging" rule comes back; a disabled "socialmedia" one stays disabled.
    EXPECT_THAT(ruleKeys(*state), ElementsAre("category|block|socialmedia|off", "category|block|messaging"));
    EXPECT_EQ(fileJSON(StateWorld::statePath())["rules"].size(), 1u) << "seeding does not save";
}

TEST_F(DaemonStateTest, BlockedAppsHoldTheTeamIdsOfAppBlockRules) {
    json file = minimalStateFile();
    file["rules"] = json::array({
        rule("A1", "app", "Roblox", "block", false),          // disabled still counts
        rule("A2", "app", "Discord", "allow"),                // not a block
        rule("A3", "app", "Some Unknown Tool", "block"),      // outside the catalogue
        rule("A4", "app", "Steam", "block"),
    });
    StateWorld::write(StateWorld::statePath(), file.dump());
    auto state = world.start();
    state->read([](const DaemonState::Fields& f) {
        EXPECT_THAT(f.blockedApps, UnorderedElementsAre("2CFABCH843", "MXGJJ98X76"));
    });
}

TEST_F(DaemonStateTest, EveryStartDropsVPNDetectedEvents) {
    const std::string kept1 = R"({"t":1767225000,"cat":"vpn","kind":"allowed","target":"Tunnel"})";
    const std::string dropped = R"({"t":1767225001,"cat":"vpn","kind":"detected","target":"Tunnel"})";
    const std::string kept2 = R"({"t":1767225002,"cat":"web","kind":"block","target":"example.com"})";
    const std::string notAnEvent = "not an event";
    StateWorld::write(Paths::eventsFile(), kept1 + "\n" + dropped + "\n" + kept2 + "\n" + dropped + "\n" + notAnEvent + "\n");

    world.start();

    const std::string after = StateWorld::contents(Paths::eventsFile());
    EXPECT_EQ(after.find("\"detected\""), std::string::npos);
    EXPECT_NE(after.find("\"allowed\""), std::string::npos);
    EXPECT_NE(after.find("example.com"), std::string::npos);
    EXPECT_NE(after.find(notAnEvent), std::string::npos);
}

TEST_F(DaemonStateTest, CompetitionWindowFollowsTheStoredExpiry) {
    struct Case {
        const char* name;
        bool storedFlag;
        std::optional<std::string> expiry;
        bool on;
        bool hasExpiry;
        bool timer;
    } cases[] = {
        {"past expiry", true, "2025-12-31T23:59:59Z", false, false, false},
        {"expiry now", true, kNow, false, false, false},
        {"future expiry, flag off", false, "2026-01-01T01:00:00Z", true, true, true},
        {"flag on without expiry", true, std::nullopt, true, false, false},
        {"flag off without expiry", false, std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        json file = minimalStateFile();
        file["competitionMode"] = c.storedFlag;
        if (c.expiry) file["competitionModeExpiresAt"] = *c.expiry;
        StateWorld::write(StateWorld::statePath(), file.dump());
        auto state = world.start();
        state->read([&](const DaemonState::Fields& f) {
            EXPECT_EQ(f.competitionMode, c.on) << c.name;
            EXPECT_EQ(f.competitionModeExpiresAt.has_value(), c.hasExpiry) << c.name;
            EXPECT_EQ(f.competitionExpiryTimer != nullptr, c.timer) << c.name;
        });
    }
}

TEST_F(DaemonStateTest, ResolvesAMissingChildNameFromTheAccount) {
    json file = minimalStateFile();
    file["kidAccountUsername"] = "mia";
    file["deviceName"] = "Old Mac";
    StateWorld::write(StateWorld::statePath(), file.dump());
    world.runner.answer(0, "RealName:\n  Mia Park\n");

    auto state = world.start();

    ASSERT_EQ(world.runner.calls().size(), 1u);
    EXPECT_EQ(world.runner.calls()[0],
              (std::vector<std::string>{"/usr/bin/dscl", ".", "-read", "/Users/mia", "RealName"}));
    state->read([](const DaemonState::Fields& f) {
        EXPECT_EQ(f.kidName, "Mia Park");
        EXPECT_FALSE(f.deviceName.has_value());
    });
    EXPECT_TRUE(world.log.has(LogLevel::info,
                              "init migration: kidName resolved to 'Mia Park' from account 'mia'; cleared stale "
                              "deviceName"));
    const json saved = fileJSON(StateWorld::statePath());
    EXPECT_EQ(saved["kidName"], "Mia Park");
    EXPECT_FALSE(saved.contains("deviceName"));
}

TEST_F(DaemonStateTest, LeavesTheChildNameAloneWhenTheLookupFails) {
    json file = minimalStateFile();
    file["kidAccountUsername"] = "mia";
    file["deviceName"] = "Old Mac";
    StateWorld::write(StateWorld::statePath(), file.dump());
    world.runner.answer(56, "");  // dscl: no such record

    auto state = world.start();
    state->read([](const DaemonState::Fields& f) {
        EXPECT_FALSE(f.kidName.has_value());
        EXPECT_EQ(f.deviceName, "Old Mac");
    });
    EXPECT_EQ(fileJSON(StateWorld::statePath()), file) << "no save";
}

TEST(DaemonStateRealName, ParsesTheDirectoryOutput) {
    struct Case {
        const char* output;
        std::optional<std::string> name;
    } cases[] = {
        {"RealName: Mia Park\n", "Mia Park"},
        {"RealName:\t Mia Park \t\n", "Mia Park"},
        {"RealName:\n Mia Park\n", "Mia Park"},
        {"RealName:\n\t\n", std::nullopt},
        {"RealName:", std::nullopt},
        {"NFSHomeDirectory: /Users/mia\nRealName:\n  Mia\n", "Mia"},
        {"Name: mia\n", std::nullopt},
        {"", std::nullopt},
        {" RealName: Mia\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DaemonState::parseRealName(c.output), c.name) << c.output;
}

// -------------------------------------------------------- undecodable files

TEST_F(DaemonStateTest, AnUndecodableFileIsKeptAsideAndTheDaemonStartsFresh) {
    json missingKey = fullStateFile();
    missingKey.erase("blocklistVersions");
    json fraction = fullStateFile();
    fraction["rules"][0]["createdAt"] = "2025-12-30T08:00:00.500Z";
    json badRuleType = fullStateFile();
    badRuleType["rules"][3]["type"] = "website";
    json wrongType = fullStateFile();
    wrongType["isSetupComplete"] = "yes";
    json badQueuePair = fullStateFile();
    badQueuePair["queuePairs"]["cGFyZW50LWE="].erase("sharedSecretBase64");
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"not JSON", "{\"isSetupComplete\": tr"},
        {"required key missing", missingKey.dump(2)},
        {"date with a fraction", fraction.dump(2)},
        {"rule type outside the set", badRuleType.dump(2)},
        {"wrong JSON type", wrongType.dump(2)},
        {"incomplete queue pair", badQueuePair.dump(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& old : StateWorld::filesStartingWith("daemon-state.json")) std::filesystem::remove(old);
        world.log.clear();
        StateWorld::write(StateWorld::statePath(), c.content);

        auto state = world.start();
        const auto errors = world.log.stateLines(LogLevel::error, "loadState decode failed: ");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].ends_with(" -- starting fresh")) << errors[0];
        EXPECT_THAT(ruleKeys(*state), UnorderedElementsAre("category|block|messaging", "category|block|socialmedia"));
        state->read([](const DaemonState::Fields& f) {
            EXPECT_FALSE(f.isSetupComplete);
            EXPECT_TRUE(f.pairedParents.empty());
        });
        // Untouched until the next save...
        EXPECT_EQ(StateWorld::contents(StateWorld::statePath()), c.content);
        EXPECT_TRUE(std::filesystem::exists(StateWorld::coordinationPath()));

        // ...which keeps it aside before writing a complete file.
        state->saveState();
        const auto kept = StateWorld::filesStartingWith("daemon-state.json.bad-");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(StateWorld::contents(kept[0]), c.content);
        EXPECT_EQ(kept[0].filename().string(),
                  "daemon-state.json.bad-" + std::to_string(toUnixSecondsFloor(world.clock.now())));
        EXPECT_TRUE(daemonStateJSONDecoder().decode<DaemonState::PersistedState>(
                        StateWorld::contents(StateWorld::statePath())).has_value());
        EXPECT_TRUE(world.log.has(LogLevel::notice, "kept the unreadable state file as daemon-state.json.bad-"));

        // Only once: later saves overwrite as usual.
        state->saveState();
        EXPECT_EQ(StateWorld::filesStartingWith("daemon-state.json.bad-").size(), 1u);
    }
}

// ------------------------------------------------------------------- saving

TEST_F(DaemonStateTest, SavesEmptyCollectionsAndLeavesAbsentValuesOut) {
    auto state = world.start();
    state->saveState();
    const json saved = fileJSON(StateWorld::statePath());
    EXPECT_EQ(saved["pairedParents"], json::array());
    EXPECT_EQ(saved["queuePairs"], json::object());
    EXPECT_EQ(saved["familyParents"], json::array());
    EXPECT_EQ(saved["aiClassifiedAllowedDomains"], json::array());
    EXPECT_EQ(saved["policyVersion"], 0);
    EXPECT_EQ(saved["screenTimeBonusMinutes"], 0);
    for (const char* key : {"uninstallRequested", "wasEnrolled", "appOpenedForEnrollment"})
        EXPECT_EQ(saved[key], false) << key;
    for (const char* key : {"kidName", "kidAccountUsername", "deviceName", "competitionModeExpiresAt", "kidId",
                            "lastOpenedBuild", "isMDMProfileBasedSetup", "screenTimeBonusDay"})
        EXPECT_FALSE(saved.contains(key)) << key;
    // Pretty-printed, keys sorted, no nulls.
    const std::string text = StateWorld::contents(StateWorld::statePath());
    EXPECT_NE(text.find("\n  \"aiClassifiedAllowedDomains\""), std::string::npos);
    EXPECT_LT(text.find("\"blocklistVersions\""), text.find("\"chromePrefsDebugDisarmed\""));
    EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST_F(DaemonStateTest, WritesDatesInWholeSecondsAndRestoresTheMode) {
    auto state = world.start();
    state->update([&](DaemonState::Fields& f) {
        f.competitionMode = true;
        f.competitionModeExpiresAt = world.clock.now() + std::chrono::milliseconds(90'750);
    });
    std::filesystem::permissions(StateWorld::coordinationPath(), std::filesystem::perms::owner_all);
    state->saveState();
    std::filesystem::permissions(StateWorld::statePath(), std::filesystem::perms::all);
    state->saveState();
    EXPECT_EQ(StateWorld::mode(StateWorld::statePath()), 0600u);
    EXPECT_EQ(StateWorld::mode(StateWorld::coordinationPath()), 0644u);
    EXPECT_EQ(fileJSON(StateWorld::statePath())["competitionModeExpiresAt"], "2026-01-01T00:01:30Z");
    // And the file reads back.
    world.log.clear();
    auto again = world.start();
    EXPECT_FALSE(world.log.has(LogLevel::error, "loadState"));
}

TEST_F(DaemonStateTest, AFailedSaveIsReportedAndLeavesTheCoordinationFileAlone) {
    auto state = world.start();
    ASSERT_TRUE(state->saveState());
    const std::string coordination = StateWorld::contents(StateWorld::coordinationPath());
    ASSERT_FALSE(coordination.empty());
    // A folder where the state file should be: the rename cannot replace it.
    std::filesystem::remove(StateWorld::statePath());
    std::filesystem::create_directories(StateWorld::statePath());
    world.clock.advance(std::chrono::seconds(30));
    const auto saved = state->saveState();
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
    EXPECT_TRUE(world.log.has(LogLevel::error, "saveState failed: "));
    // The app is not told of a state that is not on disk.
    EXPECT_EQ(StateWorld::contents(StateWorld::coordinationPath()), coordination);
    const auto lines = world.opLog->recentLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("saveState failed: "), std::string::npos) << lines.back();
}

TEST_F(DaemonStateTest, CoordinationFileSummarisesTheState) {
    auto state = world.start();
    state->update([](DaemonState::Fields& f) {
        f.isSetupComplete = true;
        f.kidName = "Mia";
        f.pairedParents = {DaemonParentInfo{"a", "Mum", std::nullopt}, DaemonParentInfo{"b", std::nullopt, "🐻"}};
        f.chromePrefsDebugDisarmed = true;
        f.competitionMode = true;
        f.competitionModeExpiresAt = fromUnixSeconds(1'767'229'200);  // 01:00
    });
    world.clock.advance(std::chrono::seconds(5));
    state->saveCoordinationState();
    const json c = fileJSON(StateWorld::coordinationPath());
    EXPECT_EQ(c, json::parse(R"({
      "isSetupComplete": true, "uninstallRequested": false, "wasEnrolled": false,
      "appOpenedForEnrollment": false, "kidName": "Mia", "isPaired": true, "pairedParentCount": 2,
      "pairedParentDisplayNames": ["Mum"], "competitionMode": true,
      "competitionModeExpiresAt": "2026-01-01T01:00:00Z", "anyDebugDisarmed": true,
      "marketingVersion": "1.0.1", "buildNumber": "421", "writtenAt": "2026-01-01T00:00:05Z"
    })"));

    state->update([](DaemonState::Fields& f) {
        f.pairedParents.clear();
        f.chromePrefsDebugDisarmed = false;
        f.isMDMProfileBasedSetup = false;
    });
    state->saveCoordinationState();
    const json d = fileJSON(StateWorld::coordinationPath());
    EXPECT_EQ(d["isPaired"], false);
    EXPECT_EQ(d["pairedParentCount"], 0);
    EXPECT_EQ(d["pairedParentDisplayNames"], json::array());
    EXPECT_EQ(d["anyDebugDisarmed"], false);
    EXPECT_EQ(d["isMDMProfileBasedSetup"], false);
}

TEST_F(DaemonStateTest, ConcurrentChangesAndSavesLeaveTheLastSnapshotOnDisk) {
    auto state = world.start();
    constexpr int kThreads = 4;
    constexpr int kRounds = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                state->update([&](DaemonState::Fields& f) {
                    f.policyVersion += 1;
                    f.familyParents.insert("p" + std::to_string(t) + "-" + std::to_string(i));
                });
                state->saveState();
                (void)state->statusSnapshot();
                for (int n = 0; n < 3; ++n) state->recordPendingUnenforced("parent", "cmd");
            }
        });
    for (auto& th : threads) th.join();
    const json saved = fileJSON(StateWorld::statePath());
    EXPECT_EQ(saved["policyVersion"], kThreads * kRounds);
    EXPECT_EQ(saved["familyParents"].size(), static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_EQ(state->takePendingUnenforced().size(), DaemonState::pendingUnenforcedCap);
}

TEST_F(DaemonStateTest, PendingUnenforcedHoldsAtMostAHundredEntries) {
    auto state = world.start();
    for (int i = 0; i < 105; ++i) state->recordPendingUnenforced("parent-" + std::to_string(i), "s");
    auto taken = state->takePendingUnenforced();
    ASSERT_EQ(taken.size(), 100u);
    EXPECT_EQ(taken.front().first, "parent-0");
    EXPECT_EQ(taken.back().first, "parent-99");
    EXPECT_TRUE(state->takePendingUnenforced().empty());
}

// The usage cache starts at the distant past: the first read must fill it
// (without overflowing the age computation), later reads within its lifetime
// reuse it, and a read after it refills it.
TEST_F(DaemonStateTest, UsageCacheFillsOnFirstReadAndRefreshesAfterItsLifetime) {
    auto state = world.start();
    auto cachedAt = [&] { return state->withUsageCache([](DaemonState::UsageCache& c) { return c.usageCacheAt; }); };
    const double ttl = state->withUsageCache([](DaemonState::UsageCache& c) { return c.usageCacheTTL; });
    ASSERT_EQ(cachedAt(), Date::min());

    state->appUsageMinutesToday();
    const Date first = world.clock.now();
    EXPECT_EQ(cachedAt(), first);

    world.clock.advance(std::chrono::duration<double>(ttl / 2));
    state->appUsageMinutesToday();
    EXPECT_EQ(cachedAt(), first);

    world.clock.advance(std::chrono::duration<double>(ttl));
    state->appUsageMinutesToday();
    EXPECT_EQ(cachedAt(), world.clock.now());
}

}  // namespace
}  // namespace mirelane
