// Feed lines through the simulated source, one per case that matters, each
// with its answer line, its event (or none) and, at the end, the counters in
// es-state.json after the next heartbeat.

#include "ExecwardenFixture.h"

#include <set>

#include "MirelaneApple/policy/AppSigners.h"

namespace mirelane::execwarden::testing {
namespace {

using nlohmann::json;

// Policies.
constexpr const char* kLockdown =
    R"~({"blockedTeamIds":[],"lockdownMode":true,"lockdownUID":501,"lockdownAllowlist":["ALLOWTEAM1","/Homework.app/",""]})~";
constexpr const char* kLockdownEveryUser = R"~({"blockedTeamIds":[],"lockdownMode":true})~";
constexpr const char* kLockdownDormant =
    R"~({"blockedTeamIds":["GAMETEAM01"],"lockdownMode":true,"lockdownUID":501,"dormantMode":true,"tamperProtection":true})~";
constexpr const char* kBlocking = R"~({"blockedTeamIds":["GAMETEAM01","TERMTEAM01","EQHXZ8M8AV","MIRELANE01"]})~";
constexpr const char* kBundles =
    R"~({"blockedTeamIds":[],"browserAppPathFragments":[],"blockedBrowserBundleIds":["ORG.Mozilla.Firefox"]})~";
constexpr const char* kTamper = R"~({"blockedTeamIds":[],"tamperProtection":true})~";
constexpr const char* kTamperNoExtra = R"~({"blockedTeamIds":[],"tamperProtection":true,"protectedPathExtra":[]})~";
constexpr const char* kTamperOwnExtra =
    R"~({"blockedTeamIds":[],"tamperProtection":true,"protectedPathExtra":["/Users/kid/Secret"]})~";
constexpr const char* kTamperOff = R"~({"blockedTeamIds":[]})~";

// Callers.
#define KID R"~("process":{"pid":700,"ruid":501,"executable":"/usr/bin/open"})~"
#define OTHER_USER R"~("process":{"pid":701,"ruid":502,"executable":"/usr/bin/open"})~"
#define UNSIGNED R"~("process":{"pid":77,"ruid":501,"executable":"/usr/bin/python3"})~"
#define OWN R"~("process":{"pid":88,"ruid":0,"executable":"{root}/Applications/Mirelane.app/Contents/MacOS/mirelaned","teamId":"MIRELANE01"})~"
#define PLATFORM R"~("process":{"pid":99,"ruid":501,"executable":"/bin/rm","platformBinary":true})~"
#define NO_EXECUTABLE R"~("process":{"pid":66,"ruid":501})~"

#define ASP "{root}/Library/Application Support/Mirelane"
#define DAEMON "{root}/Applications/Mirelane.app/Contents/MacOS/mirelaned"

struct Row {
    const char* name;
    const char* policy;
    const char* line;
    const char* answer;  // the expected answer line
    const char* event;   // the expected event without "t", or nullptr for none
};

const Row kRows[] = {
    // --- Screen-time lockdown -------------------------------------------------
    {"lockdown allows Finder", kLockdown,
     R"~({"kind":"exec","path":"{root}/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder",)~" KID "}",
     R"~({"answer":"allow","kind":"exec"})~", nullptr},
    {"lockdown allows the login window", kLockdown,
     R"~({"kind":"exec","path":"{root}/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow",)~" KID "}",
     R"~({"answer":"allow","kind":"exec"})~", nullptr},
    {"lockdown denies an app in a folder named loginwindow", kLockdown,
     R"~({"kind":"exec","path":"{root}/Users/kid/x/loginwindow/Game.app/Contents/MacOS/Game",)~" KID "}",
     R"~({"answer":"deny","kind":"exec"})~",
     R"~({"cat":"screentime","kind":"block","target":"Game","app":"GAMETEAM01","detail":"launch denied — screen-time lockdown"})~"},
    {"lockdown allows a tool outside an app bundle", kLockdown,
     R"~({"kind":"exec","path":"{root}/usr/bin/ssh",)~" KID "}", R"~({"answer":"allow","kind":"exec"})~", nullptr},
    {"lockdown allows the product's own app", kLockdown,
     R"~({"kind":"exec","path":"{root}/Applications/Mirelane.app/Contents/MacOS/Mirelane",)~" KID "}",
     R"~({"answer":"allow","kind":"exec"})~", nullptr},
    {"lockdown allows an allow-listed Team ID", kLockdown,
     R"~({"kind":"exec","path":"{root}/Applications/Notes.app/Contents/MacOS/Notes",)~" KID "}",
     R"~({"answer":"allow","kind":"exec"})~", nullptr},
    {"lockdown allows an allow-listed path fragment", kLockdown,
     R"~({"kind":"exec","path":"{root}/Applications/Homework.app/Contents/MacOS/Homework",)~" KID "}",
     R"~({"answer":"allow","kind":"exec"})~", nullptr},
    {"lockdown allows another user's launch", kLockdown,
     R"~({"kind":"exec","path":"{root}/Applications/Chess.app/Contents/MacOS/Chess",)~" OTHER_USER "}",
     R"~({"answer":"allow","kind":"exec"})~", nullptr},
    {"lockdown denies the child's app", kLockdown,
     R"~({"kind":"exec","path":"{root}/Applications/Chess.app/Contents/MacOS/Chess",)~" KID "}",
     R"~({"answer":"deny","kind":"exec"})~",
     R"~({"cat":"screentime","kind":"block","target":"Chess","detail":"launch denied — screen-time lockdown"})~"},
    {"lockdown without a uid covers every user", kLockdownEveryUser,
     R"~({"kind":"exec","path":"{root}/Applications/Chess.app/Contents/MacOS/Chess",)~" OTHER_USER "}",
     R"~({"answer":"deny","kind":"exec"})~",
     R"~({"cat":"screentime","kind":"block","target":"Chess","detail":"launch denied — screen-time lockdown"})~"},
    {"dormant mode allows every launch, lockdown and blocked Team ID too", kLockdownDormant,
     R"~({"kind":"exec","path":"{root}/Applications/Game.app/Contents/MacOS/Game",)~" KID "}",
     R"~({"answer":"allow","kind":"exec"})~", nullptr},
    {"dormant mode keeps the tamper guard", kLockdownDormant,
     R"~({"kind":"unlink","path":")~" ASP R"~(/es-state.json",)~" UNSIGNED "}", R"~({"answer":"deny","kind":"unlink"})~",
     R"~({"cat":"tamper","kind":"block","target":")~" ASP R"~(/es-state.json","app":"/usr/bin/python3","detail":"unlink blocked (pid=77)"})~"},

    // --- Unapproved browsers and blocked Team IDs ------------------------------
    {"Chrome signed by Google passes the browser path rule and its blocked Team ID", kBlocking,
     R"~({"kind":"exec","path":"{root}/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",)~" KID "}",
     R"~({"answer":"allow","kind":"exec"})~", nullptr},
    {"a browser under an app root", kBlocking,
     R"~({"kind":"exec","path":"{root}/Applications/Firefox.app/Contents/MacOS/firefox",)~" KID "}",
     R"~({"answer":"deny","kind":"exec"})~",
     R"~({"cat":"browser","kind":"block","target":"Firefox","app":"43AQ936H96","detail":"unapproved browser denied at launch"})~"},
    {"a browser from the downloads folder", kBlocking,
     R"~({"kind":"exec","path":"{root}/Users/kid/Downloads/Firefox.app/Contents/MacOS/firefox",)~" KID "}",
     R"~({"answer":"deny","kind":"exec"})~",
     R"~({"cat":"browser","kind":"block","target":"Firefox","app":"43AQ936H96","detail":"unapproved browser — launched from non-standard location: {root}/Users/kid/Downloads/Firefox.app/Contents/MacOS/firefox"})~"},
    {"a blocked Team ID under an app root carries no detail", kBlocking,
     R"~({"kind":"exec","path":"{root}/Applications/Game.app/Contents/MacOS/Game",)~" KID "}",
     R"~({"answer":"deny","kind":"exec"})~", R"~({"cat":"launch","kind":"block","target":"Game","app":"GAMETEAM01"})~"},
    {"a blocked Team ID elsewhere names the place", kBlocking,
     R"~({"kind":"exec","path":"{root}/Users/kid/Game.app/Contents/MacOS/Game",)~" KID "}",
     R"~({"answer":"deny","kind":"exec"})~",
     R"~({"cat":"launch","kind":"block","target":"Game","app":"GAMETEAM01","detail":"launched from non-standard location: {root}/Users/kid/Game.app/Contents/MacOS/Game"})~"},
    {"an app in a folder under an app root is named with the folder", kBlocking,
     R"~({"kind":"exec","path":"{root}/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal",)~" KID "}",
     R"~({"answer":"deny","kind":"exec"})~",
     R"~({"cat":"launch","kind":"block","target":"Utilities/Terminal","app":"TERMTEAM01"})~"},
    {"the product's own Team ID is never blocked", kBlocking,
     R"~({"kind":"exec","path":"{root}/Applications/Mirelane.app/Contents/MacOS/Mirelane",)~" KID "}",
     R"~({"answer":"allow","kind":"exec"})~", nullptr},
    {"an unsigned program cannot be blocked by Team ID", kBlocking,
     R"~({"kind":"exec","path":"{root}/Applications/Chess.app/Contents/MacOS/Chess",)~" KID "}",
     R"~({"answer":"allow","kind":"exec"})~", nullptr},
    {"a blocked bundle identifier from the signature, mixed case in the policy", kBundles,
     R"~({"kind":"exec","path":"{root}/Users/kid/Downloads/Firefox.app/Contents/MacOS/firefox",)~" KID "}",
     R"~({"answer":"deny","kind":"exec"})~",
     R"~({"cat":"browser","kind":"block","target":"Firefox","app":"43AQ936H96","detail":"{root}/Users/kid/Downloads/Firefox.app/Contents/MacOS/firefox"})~"},
    {"a blocked bundle identifier from Info.plist names it as the app", kBundles,
     R"~({"kind":"exec","path":"{root}/Applications/Firefox Nightly.app/Contents/MacOS/firefox",)~" KID "}",
     R"~({"answer":"deny","kind":"exec"})~",
     R"~({"cat":"browser","kind":"block","target":"Firefox Nightly","app":"org.mozilla.Firefox","detail":"unapproved browser denied at launch (LaunchServices)"})~"},
    {"an empty fragment list leaves browsers to the bundle rule", kBundles,
     R"~({"kind":"exec","path":"{root}/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",)~" KID "}",
     R"~({"answer":"allow","kind":"exec"})~", nullptr},
    {"a launch without a path is allowed", kBlocking, R"~({"kind":"exec",)~" KID "}",
     R"~({"answer":"allow","kind":"exec"})~", nullptr},

    // --- Tamper guard: opens -------------------------------------------------------
    {"a read-only open of a protected file", kTamper,
     R"~({"kind":"open","path":")~" ASP R"~(/es_policy.json","flags":1,)~" UNSIGNED "}",
     R"~({"answer":"flags","flags":4294967295,"kind":"open"})~", nullptr},
    {"a write open of a protected file loses its write flags", kTamper,
     R"~({"kind":"open","path":")~" ASP R"~(/es_policy.json","flags":3,)~" UNSIGNED "}",
     R"~({"answer":"flags","flags":1,"kind":"open"})~",
     R"~({"cat":"tamper","kind":"block","target":")~" ASP R"~(/es_policy.json","app":"/usr/bin/python3","detail":"open(write) blocked (pid=77)"})~"},
    {"truncating counts as writing", kTamper,
     R"~({"kind":"open","path":")~" ASP R"~(/events.jsonl","flags":1027,)~" UNSIGNED "}",
     R"~({"answer":"flags","flags":1,"kind":"open"})~",
     R"~({"cat":"tamper","kind":"block","target":")~" ASP R"~(/events.jsonl","app":"/usr/bin/python3","detail":"open(write) blocked (pid=77)"})~"},
    {"appending counts as writing", kTamper,
     R"~({"kind":"open","path":")~" ASP R"~(/events.jsonl","flags":9,)~" UNSIGNED "}",
     R"~({"answer":"flags","flags":1,"kind":"open"})~",
     R"~({"cat":"tamper","kind":"block","target":")~" ASP R"~(/events.jsonl","app":"/usr/bin/python3","detail":"open(write) blocked (pid=77)"})~"},
    {"the daemon keeps its write flags", kTamper,
     R"~({"kind":"open","path":")~" ASP R"~(/es_policy.json","flags":3,)~" OWN "}",
     R"~({"answer":"flags","flags":4294967295,"kind":"open"})~", nullptr},
    {"a platform binary keeps its write flags", kTamper,
     R"~({"kind":"open","path":")~" ASP R"~(/es_policy.json","flags":3,)~" PLATFORM "}",
     R"~({"answer":"flags","flags":4294967295,"kind":"open"})~", nullptr},
    {"writing an unprotected file", kTamper,
     R"~({"kind":"open","path":"{root}/Users/kid/notes.txt","flags":3,)~" UNSIGNED "}",
     R"~({"answer":"flags","flags":4294967295,"kind":"open"})~", nullptr},
    {"an open without a path", kTamper, R"~({"kind":"open","flags":3,)~" UNSIGNED "}",
     R"~({"answer":"flags","flags":4294967295,"kind":"open"})~", nullptr},
    {"the default extra paths are guarded", kTamper,
     R"~({"kind":"open","path":"{root}/Library/Managed Preferences/com.google.Chrome.plist","flags":2,)~" UNSIGNED "}",
     R"~({"answer":"flags","flags":0,"kind":"open"})~",
     R"~({"cat":"tamper","kind":"block","target":"{root}/Library/Managed Preferences/com.google.Chrome.plist","app":"/usr/bin/python3","detail":"open(write) blocked (pid=77)"})~"},
    {"an empty extra list leaves only the base paths", kTamperNoExtra,
     R"~({"kind":"open","path":"{root}/Library/Managed Preferences/com.google.Chrome.plist","flags":2,)~" UNSIGNED "}",
     R"~({"answer":"flags","flags":4294967295,"kind":"open"})~", nullptr},
    {"the policy's extra paths are guarded", kTamperOwnExtra,
     R"~({"kind":"open","path":"{root}/Users/kid/Secret/diary.txt","flags":3,)~" UNSIGNED "}",
     R"~({"answer":"flags","flags":1,"kind":"open"})~",
     R"~({"cat":"tamper","kind":"block","target":"{root}/Users/kid/Secret/diary.txt","app":"/usr/bin/python3","detail":"open(write) blocked (pid=77)"})~"},

    // --- Tamper guard: renames and deletions ------------------------------------
    {"moving the app bundle away", kTamper,
     R"~({"kind":"rename","path":"{root}/Applications/Mirelane.app","destination":{"type":"newPath","folder":"{root}/Applications","name":"Other.app"},)~" UNSIGNED "}",
     R"~({"answer":"deny","kind":"rename"})~",
     R"~({"cat":"tamper","kind":"block","target":"{root}/Applications/Mirelane.app -> {root}/Applications/Other.app","app":"/usr/bin/python3","detail":"rename blocked (pid=77)"})~"},
    {"moving a file onto the daemon's launchd property list", kTamper,
     R"~({"kind":"rename","path":"{root}/Users/kid/evil.plist","destination":{"type":"existingFile","file":"{root}/Library/LaunchDaemons/local.mirelane.mac.daemon.plist"},)~" UNSIGNED "}",
     R"~({"answer":"deny","kind":"rename"})~",
     R"~({"cat":"tamper","kind":"block","target":"{root}/Users/kid/evil.plist -> {root}/Library/LaunchDaemons/local.mirelane.mac.daemon.plist","app":"/usr/bin/python3","detail":"rename blocked (pid=77)"})~"},
    {"a destination without a path shows as ?", kTamper,
     R"~({"kind":"rename","path":")~" ASP R"~(/es_policy.json","destination":{"type":"existingFile"},)~" NO_EXECUTABLE "}",
     R"~({"answer":"deny","kind":"rename"})~",
     R"~({"cat":"tamper","kind":"block","target":")~" ASP R"~(/es_policy.json -> ?","app":"<unknown>","detail":"rename blocked (pid=66)"})~"},
    {"an unrelated rename", kTamper,
     R"~({"kind":"rename","path":"{root}/Users/kid/a","destination":{"type":"newPath","folder":"{root}/Users/kid","name":"b"},)~" UNSIGNED "}",
     R"~({"answer":"allow","kind":"rename"})~", nullptr},
    {"a platform binary renames a protected file", kTamper,
     R"~({"kind":"rename","path":")~" ASP R"~(/es_policy.json","destination":{"type":"newPath","folder":"/tmp","name":"x"},)~" PLATFORM "}",
     R"~({"answer":"allow","kind":"rename"})~", nullptr},
    {"deleting the state file", kTamper, R"~({"kind":"unlink","path":")~" ASP R"~(/es-state.json",)~" UNSIGNED "}",
     R"~({"answer":"deny","kind":"unlink"})~",
     R"~({"cat":"tamper","kind":"block","target":")~" ASP R"~(/es-state.json","app":"/usr/bin/python3","detail":"unlink blocked (pid=77)"})~"},
    {"deleting the app-group container's policy copy", kTamper,
     R"~({"kind":"unlink","path":"{root}/Library/Group Containers/group.local.mirelane/es_policy.json",)~" UNSIGNED "}",
     R"~({"answer":"deny","kind":"unlink"})~",
     R"~({"cat":"tamper","kind":"block","target":"{root}/Library/Group Containers/group.local.mirelane/es_policy.json","app":"/usr/bin/python3","detail":"unlink blocked (pid=77)"})~"},
    {"a platform binary deletes the state file", kTamper,
     R"~({"kind":"unlink","path":")~" ASP R"~(/es-state.json",)~" PLATFORM "}", R"~({"answer":"allow","kind":"unlink"})~",
     nullptr},
    {"the prefix test is textual: a longer folder name is protected", kTamper,
     R"~({"kind":"unlink","path":"{root}/Library/Application Support/MirelaneExtra/x",)~" UNSIGNED "}",
     R"~({"answer":"deny","kind":"unlink"})~",
     R"~({"cat":"tamper","kind":"block","target":"{root}/Library/Application Support/MirelaneExtra/x","app":"/usr/bin/python3","detail":"unlink blocked (pid=77)"})~"},
    {"the prefix test is case-sensitive", kTamper,
     R"~({"kind":"unlink","path":"{root}/Library/Application Support/mirelane/es-state.json",)~" UNSIGNED "}",
     R"~({"answer":"allow","kind":"unlink"})~", nullptr},
    {"an unlink without a path", kTamper, R"~({"kind":"unlink",)~" UNSIGNED "}", R"~({"answer":"allow","kind":"unlink"})~",
     nullptr},

    // --- Tamper guard: signals ---------------------------------------------------
    {"SIGKILL to the daemon", kTamper,
     R"~({"kind":"signal","signal":9,"target":{"pid":50,"executable":")~" DAEMON R"~("},)~" UNSIGNED "}",
     R"~({"answer":"deny","kind":"signal"})~",
     R"~({"cat":"tamper","kind":"block","target":")~" DAEMON R"~(","app":"/usr/bin/python3","detail":"signal(9) blocked (pid=77)"})~"},
    {"SIGHUP to the daemon", kTamper,
     R"~({"kind":"signal","signal":1,"target":{"pid":50,"executable":")~" DAEMON R"~("},)~" UNSIGNED "}",
     R"~({"answer":"allow","kind":"signal"})~", nullptr},
    {"SIGKILL to an unrelated process", kTamper,
     R"~({"kind":"signal","signal":9,"target":{"pid":51,"executable":"{root}/Applications/Chess.app/Contents/MacOS/Chess"},)~" UNSIGNED "}",
     R"~({"answer":"allow","kind":"signal"})~", nullptr},
    {"SIGSTOP to the content filter", kTamper,
     R"~({"kind":"signal","signal":17,"target":{"pid":52,"executable":"{root}/Applications/Mirelane.app/Contents/PlugIns/Siftwall.appex/Contents/MacOS/Siftwall"},)~" UNSIGNED "}",
     R"~({"answer":"deny","kind":"signal"})~",
     R"~({"cat":"tamper","kind":"block","target":"{root}/Applications/Mirelane.app/Contents/PlugIns/Siftwall.appex/Contents/MacOS/Siftwall","app":"/usr/bin/python3","detail":"signal(17) blocked (pid=77)"})~"},
    {"SIGQUIT to the exec guard from a caller without a path", kTamper,
     R"~({"kind":"signal","signal":3,"target":{"pid":53,"executable":"{root}/Applications/Mirelane.app/Contents/Library/SystemExtensions/x.systemextension/Contents/MacOS/Execwarden"},)~" NO_EXECUTABLE "}",
     R"~({"answer":"deny","kind":"signal"})~",
     R"~({"cat":"tamper","kind":"block","target":"{root}/Applications/Mirelane.app/Contents/Library/SystemExtensions/x.systemextension/Contents/MacOS/Execwarden","app":"<unknown>","detail":"signal(3) blocked (pid=66)"})~"},
    {"SIGTERM from the product itself", kTamper,
     R"~({"kind":"signal","signal":15,"target":{"pid":50,"executable":")~" DAEMON R"~("},)~" OWN "}",
     R"~({"answer":"allow","kind":"signal"})~", nullptr},
    {"a target without a path", kTamper, R"~({"kind":"signal","signal":9,"target":{"pid":50},)~" UNSIGNED "}",
     R"~({"answer":"allow","kind":"signal"})~", nullptr},

    // --- Tamper guard off ----------------------------------------------------------
    {"guard off: writing", kTamperOff,
     R"~({"kind":"open","path":")~" ASP R"~(/es_policy.json","flags":3,)~" UNSIGNED "}",
     R"~({"answer":"flags","flags":4294967295,"kind":"open"})~", nullptr},
    {"guard off: renaming", kTamperOff,
     R"~({"kind":"rename","path":"{root}/Applications/Mirelane.app","destination":{"type":"newPath","folder":"/tmp","name":"x"},)~" UNSIGNED "}",
     R"~({"answer":"allow","kind":"rename"})~", nullptr},
    {"guard off: deleting", kTamperOff, R"~({"kind":"unlink","path":")~" ASP R"~(/es-state.json",)~" UNSIGNED "}",
     R"~({"answer":"allow","kind":"unlink"})~", nullptr},
    {"guard off: killing", kTamperOff,
     R"~({"kind":"signal","signal":9,"target":{"pid":50,"executable":")~" DAEMON R"~("},)~" UNSIGNED "}",
     R"~({"answer":"allow","kind":"signal"})~", nullptr},
};

class DecisionTable : public ExecwardenFixture {
protected:
    void SetUp() override {
        ExecwardenFixture::SetUp();
        program("{root}/Applications/Chess.app/Contents/MacOS/Chess", "chess");
        const json game = {{"teamId", "GAMETEAM01"}, {"signingId", "com.example.game"}};
        program("{root}/Applications/Game.app/Contents/MacOS/Game", "game", game);
        program("{root}/Users/kid/Game.app/Contents/MacOS/Game", "game");
        program("{root}/Users/kid/x/loginwindow/Game.app/Contents/MacOS/Game", "game");
        program("{root}/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal", "terminal",
                json{{"teamId", "TERMTEAM01"}});
        program("{root}/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", "finder");
        program("{root}/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow", "loginwindow");
        program("{root}/usr/bin/ssh", "ssh");
        program("{root}/Applications/Mirelane.app/Contents/MacOS/Mirelane", "mirelane", json{{"teamId", kOwnTeam}});
        program("{root}/Applications/Notes.app/Contents/MacOS/Notes", "notes", json{{"teamId", "ALLOWTEAM1"}});
        program("{root}/Applications/Homework.app/Contents/MacOS/Homework", "homework");
        program("{root}/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "chrome",
                json{{"teamId", "EQHXZ8M8AV"}, {"signingId", "com.google.Chrome"}});
        const json firefox = {{"teamId", "43AQ936H96"}, {"signingId", "org.mozilla.firefox"}};
        program("{root}/Users/kid/Downloads/Firefox.app/Contents/MacOS/firefox", "firefox", firefox);
        program("{root}/Applications/Firefox.app/Contents/MacOS/firefox", "firefox");
        program("{root}/Applications/Firefox Nightly.app/Contents/MacOS/firefox", "nightly");
        mirelane::testing::overwriteFile(
            r("{root}/Applications/Firefox Nightly.app/Contents/Info.plist"),
            R"~(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>org.mozilla.Firefox</string></dict></plist>)~");
    }
};

TEST_F(DecisionTable, EachLineGetsItsAnswerItsEventAndItsCount) {
    std::int64_t launches = 0;
    std::int64_t launchDenials = 0;
    std::optional<std::string> lastDenied;
    std::int64_t lastDeniedAt = -1;
    std::int64_t lastLaunchAt = -1;
    const char* loaded = nullptr;
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        if (loaded != row.policy) {
            policy(row.policy);
            loaded = row.policy;
        }
        const auto before = events().size();
        clock.advance(std::chrono::seconds(7));
        const json line = json::parse(r(row.line));
        EXPECT_EQ(feed(r(row.line)), json::parse(r(row.answer)));

        const auto after = events();
        ASSERT_EQ(after.size(), before + (row.event ? 1 : 0));
        if (row.event) {
            json got = after.back().toJSON();
            EXPECT_EQ(got["t"], toUnixSecondsFloor(clock.now()));
            got.erase("t");
            EXPECT_EQ(got, json::parse(r(row.event)));
        }
        if (line["kind"] == "exec" && line.contains("path")) {
            ++launches;
            lastLaunchAt = toUnixSecondsFloor(clock.now());
            if (row.answer == std::string_view(R"~({"answer":"deny","kind":"exec"})~")) {
                ++launchDenials;
                lastDenied = line["path"].get<std::string>();
                lastDeniedAt = toUnixSecondsFloor(clock.now());
            }
        }
    }
    warden->writeHeartbeat();
    const json state = stateFile();
    EXPECT_EQ(state["authExecTotal"], launches);
    EXPECT_EQ(state["blocksTotal"], launchDenials);  // tamper attempts are not counted
    EXPECT_EQ(state["lastBlockedPath"], *lastDenied);
    EXPECT_EQ(state["lastBlockedAt"], lastDeniedAt);
    EXPECT_EQ(state["lastAuthExecAt"], lastLaunchAt);
}

TEST_F(DecisionTable, TheSameBlockedProgramIsDeniedEveryTime) {
    policy(kBlocking);
    const std::string line = R"~({"kind":"exec","path":"{root}/Applications/Game.app/Contents/MacOS/Game",)~" KID "}";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(feed(line)["answer"], "deny");
    EXPECT_EQ(events().size(), 2u);
    warden->writeHeartbeat();
    EXPECT_EQ(stateFile()["blocksTotal"], 2);
    EXPECT_EQ(stateFile()["authExecTotal"], 2);
}

TEST_F(DecisionTable, ChromeLosesItsExemptionWhenItsContentChanges) {
    policy(kBlocking);
    const std::string line =
        R"~({"kind":"exec","path":"{root}/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",)~" KID "}";
    EXPECT_EQ(feed(line)["answer"], "allow");
    // The same path, now without a valid signature.
    mirelane::testing::overwriteFile(r("{root}/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"),
                                     "chrome, patched");
    EXPECT_EQ(feed(line)["answer"], "deny");
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events().back().cat, "browser");
    EXPECT_FALSE(events().back().app.has_value());
    EXPECT_EQ(events().back().detail, "unapproved browser denied at launch");
}

// The browsers as Debian installs them, known by the signer table the
// package keeps (each program of a browser's folder under its browser's
// identity): with the policy the daemon writes (Chrome, and Chromium as
// Chrome, the only browsers allowed), Firefox is refused wherever it runs
// from, Chrome and Chromium start.
TEST_F(DecisionTable, DebiansBrowsersAreKnownByTheSignerTableTheProgramsShare) {
    policy(R"~({"blockedTeamIds":[],"tamperProtection":true,"dormantMode":false,
        "blockedBrowserBundleIds":["org.mozilla.firefox","com.brave.Browser","com.operasoftware.Opera",
                                   "company.thebrowser.Browser","com.microsoft.edgemac"],
        "browserAppPathFragments":["/google chrome.app/","/firefox.app/","/brave browser.app/","/microsoft edge.app/",
                                   "/opera.app/","/vivaldi.app/","/arc.app/","/tor browser.app/"]})~");
    const std::set<std::string> blocked{"org.mozilla.firefox", "com.brave.Browser", "com.operasoftware.Opera",
                                        "company.thebrowser.Browser", "com.microsoft.edgemac"};
    for (const auto& install : linuxBrowserInstalls) {
        const auto* browser = browserSignerOf(install.signingId);
        ASSERT_NE(browser, nullptr) << install.package;
        const json identity{{"teamId", browser->teamId}, {"signingId", install.signingId}};
        const std::string main = "{root}" + std::string(install.executable);
        program(main, std::string(install.package) + " main", identity);
        program("{root}" + std::string(install.folder) + "helper", std::string(install.package) + " helper", identity);
    }
    // A launch by the child; its answer.
    const auto launch = [&](const std::string& path) {
        return feed(R"~({"kind":"exec","path":")~" + path + R"~(",)~" KID "}")["answer"].get<std::string>();
    };
    std::map<std::string, std::string> answers;
    for (const auto& install : linuxBrowserInstalls) {
        SCOPED_TRACE(install.package);
        const bool refused = blocked.contains(std::string(install.signingId));
        const std::string expected = refused ? "deny" : "allow";
        answers[std::string(install.package)] = launch("{root}" + std::string(install.executable));
        EXPECT_EQ(answers[std::string(install.package)], expected);
        EXPECT_EQ(launch("{root}" + std::string(install.folder) + "helper"), expected)
            << "a helper of the browser's folder counts as the browser";
    }
    EXPECT_EQ(answers["firefox-esr"], "deny");
    EXPECT_EQ(answers["google-chrome-stable"], "allow");
    EXPECT_EQ(answers["chromium"], "allow");
    // Firefox copied into the child's home keeps its identity.
    program("{root}/home/kid/ff", "firefox-esr main");
    EXPECT_EQ(launch("{root}/home/kid/ff"), "deny");
    EXPECT_EQ(log.messages("Blocked unapproved browser by bundle ID: ").back(),
              r("Blocked unapproved browser by bundle ID: {root}/home/kid/ff (org.mozilla.firefox)"));
}

TEST_F(DecisionTable, DenialsAreLoggedWithTheirLines) {
    policy(kLockdown);
    feed(R"~({"kind":"exec","path":"{root}/Applications/Chess.app/Contents/MacOS/Chess",)~" KID "}");
    policy(kBlocking);
    feed(R"~({"kind":"exec","path":"{root}/Applications/Game.app/Contents/MacOS/Game",)~" KID "}");
    feed(R"~({"kind":"exec","path":"{root}/Users/kid/Downloads/Firefox.app/Contents/MacOS/firefox",)~" KID "}");
    policy(kBundles);
    feed(R"~({"kind":"exec","path":"{root}/Applications/Firefox Nightly.app/Contents/MacOS/firefox",)~" KID "}");
    policy(kTamper);
    feed(R"~({"kind":"signal","signal":9,"target":{"pid":50,"executable":")~" DAEMON R"~("},)~" UNSIGNED "}");
    EXPECT_EQ(log.messages("Lockdown-denied launch: "),
              std::vector<std::string>{r("Lockdown-denied launch: {root}/Applications/Chess.app/Contents/MacOS/Chess")});
    EXPECT_EQ(log.messages("Blocked app: "),
              std::vector<std::string>{r("Blocked app: {root}/Applications/Game.app/Contents/MacOS/Game (Team ID: GAMETEAM01)")});
    EXPECT_EQ(log.messages("Blocked unapproved browser: "),
              std::vector<std::string>{r("Blocked unapproved browser: {root}/Users/kid/Downloads/Firefox.app/Contents/MacOS/firefox")});
    EXPECT_EQ(log.messages("Blocked unapproved browser by bundle ID: "),
              std::vector<std::string>{r("Blocked unapproved browser by bundle ID: {root}/Applications/Firefox Nightly.app/Contents/MacOS/firefox (org.mozilla.Firefox)")});
    const auto tamper = log.messages("Tamper blocked: ");
    ASSERT_EQ(tamper.size(), 1u);
    EXPECT_EQ(tamper[0], r("Tamper blocked: signal(9) on " DAEMON " by pid=77 caller=/usr/bin/python3"));
    for (const auto& rec : log.records()) {
        if (rec.message.starts_with("Tamper blocked")) {
            EXPECT_EQ(rec.level, LogLevel::error);
        }
        EXPECT_EQ(rec.subsystem, "local.mirelane.mac.Execwarden");
    }
}

}  // namespace
}  // namespace mirelane::execwarden::testing
