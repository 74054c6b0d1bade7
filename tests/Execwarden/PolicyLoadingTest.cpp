// es_policy.json: decoding, defaults, the two candidates and the 5-second poll.

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "ExecwardenFixture.h"

namespace mirelane::execwarden::testing {
namespace {

using nlohmann::json;

class PolicyLoading : public ExecwardenFixture {
protected:
    std::filesystem::path supportFile() const { return Paths::appSupport() / "es_policy.json"; }
    std::filesystem::path containerFile() const { return container() / "es_policy.json"; }

    // Sets a file's modification time to a whole number of seconds.
    static void setMtime(const std::filesystem::path& p, std::int64_t seconds) {
        const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    std::size_t loads() const { return log.messages("ES policy loaded from ").size(); }
};

TEST_F(PolicyLoading, WithoutAFileTheDefaultsHold) {
    warden->loadESPolicy();
    const auto p = warden->policy();
    EXPECT_FALSE(p->tamperProtection);
    EXPECT_FALSE(p->dormantMode);
    EXPECT_FALSE(p->lockdownMode);
    EXPECT_TRUE(p->blockedTeamIds.empty());
    EXPECT_TRUE(p->blockedBrowserBundleIds.empty());
    EXPECT_FALSE(p->lockdownUID.has_value());
    EXPECT_EQ(p->browserAppPathFragments,
              (std::vector<std::string>{"/google chrome.app/", "/firefox.app/", "/brave browser.app/",
                                        "/microsoft edge.app/", "/opera.app/", "/vivaldi.app/", "/arc.app/",
                                        "/tor browser.app/"}));
    EXPECT_EQ(p->protectedPaths,
              (std::vector<std::string>{r("{root}/Applications/Mirelane.app"),
                                        r("{root}/Library/Application Support/Mirelane"),
                                        r("{root}/Library/LaunchDaemons/local.mirelane.mac.daemon.plist"),
                                        r("{root}/Library/Group Containers/group.local.mirelane"),
                                        r("{root}/etc/mirelane"),
                                        r("{root}/Library/Managed Preferences/com.google.Chrome.plist"),
                                        r("{root}/Library/Preferences/com.apple.networkextension.plist")}));
    EXPECT_EQ(loads(), 0u);
}

TEST_F(PolicyLoading, AFullPolicyIsLoadedAndLogged) {
    policy(R"({"blockedTeamIds":["B","A","A"],"tamperProtection":true,"dormantMode":false,"lockdownMode":true,
               "lockdownAllowlist":["X","X","/Y/"],"lockdownUID":501,
               "blockedBrowserBundleIds":["ORG.Mozilla.Firefox","org.mozilla.firefox","com.brave.Browser"],
               "browserAppPathFragments":["/Opera.app/"],"protectedPathExtra":["/Users/kid/Secret"],
               "someOtherKey":{"ignored":true}})");
    const auto p = warden->policy();
    EXPECT_EQ(p->blockedTeamIds, (TextSet{"A", "B"}));
    EXPECT_TRUE(p->tamperProtection);
    EXPECT_TRUE(p->lockdownMode);
    EXPECT_EQ(p->lockdownAllowlist, (TextSet{"X", "/Y/"}));
    EXPECT_EQ(p->lockdownUID, 501u);
    EXPECT_EQ(p->blockedBrowserBundleIds, (TextSet{"org.mozilla.firefox", "com.brave.browser"}));
    EXPECT_EQ(p->browserAppPathFragments, std::vector<std::string>{"/opera.app/"});
    ASSERT_EQ(p->protectedPaths.size(), 6u);
    EXPECT_EQ(p->protectedPaths.back(), r("{root}/Users/kid/Secret"));
    EXPECT_EQ(log.messages("ES policy loaded from "),
              std::vector<std::string>{"ES policy loaded from " + supportFile().string() +
                                       ": 2 blocked Team IDs, 2 blocked browser bundle IDs, tamper=true, "
                                       "dormant=false, lockdown=true (allowlist=2, uid=501)"});
    warden->writeHeartbeat();
    EXPECT_EQ(stateFile()["blockedBrowserBundleIds"], json::parse(R"(["com.brave.browser","org.mozilla.firefox"])"));
    EXPECT_EQ(stateFile()["blockedTeamIds"], json::parse(R"(["A","B"])"));
}

TEST_F(PolicyLoading, FilesThatDoNotDecodeAreSkipped) {
    struct Case {
        const char* name;
        const char* text;
        bool loads;
    };
    const Case cases[] = {
        {"blockedTeamIds missing, all else valid", R"({"tamperProtection":true,"dormantMode":true})", false},
        {"an empty blockedTeamIds list", R"({"blockedTeamIds":[]})", true},
        {"a wrong-typed flag", R"({"blockedTeamIds":[],"tamperProtection":"yes"})", false},
        {"a number in a list", R"({"blockedTeamIds":["A",1]})", false},
        {"a negative uid", R"({"blockedTeamIds":[],"lockdownUID":-1})", false},
        {"a uid beyond 32 bits", R"({"blockedTeamIds":[],"lockdownUID":4294967296})", false},
        {"null optionals count as absent", R"({"blockedTeamIds":[],"tamperProtection":null,"lockdownUID":null,"protectedPathExtra":null})", true},
        {"not an object", R"(["blockedTeamIds"])", false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        log.clear();
        // A known policy first; a file that does not decode keeps it.
        policy(R"({"blockedTeamIds":["KEEP"],"tamperProtection":true})");
        policy(c.text);
        EXPECT_EQ(loads(), c.loads ? 2u : 1u);
        EXPECT_EQ(warden->policy()->blockedTeamIds.contains("KEEP"), !c.loads);
        EXPECT_EQ(warden->policy()->tamperProtection, !c.loads);
    }
}

TEST_F(PolicyLoading, NullAndMissingUidBothMeanEveryUser) {
    for (const char* text : {R"({"blockedTeamIds":[],"lockdownUID":null})", R"({"blockedTeamIds":[]})"}) {
        log.clear();
        policy(R"({"blockedTeamIds":[],"lockdownUID":7})");
        policy(text);
        EXPECT_FALSE(warden->policy()->lockdownUID.has_value());
        EXPECT_TRUE(log.messages().back().ends_with("(allowlist=0, uid=all)")) << log.messages().back();
    }
}

TEST_F(PolicyLoading, TheContainerCopyServesWhenTheSupportFileCannot) {
    mirelane::testing::overwriteFile(containerFile(), R"({"blockedTeamIds":["FROMGROUP1"]})");
    struct Case {
        const char* name;
        std::optional<const char*> supportText;  // none: no file
        const char* expected;
    };
    const Case cases[] = {
        {"support file missing", std::nullopt, "FROMGROUP1"},
        {"support file lacks blockedTeamIds", R"({"tamperProtection":true})", "FROMGROUP1"},
        {"support file valid", R"({"blockedTeamIds":["FROMSUPPORT"]})", "FROMSUPPORT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        log.clear();
        std::filesystem::remove(supportFile());
        if (c.supportText) mirelane::testing::overwriteFile(supportFile(), *c.supportText);
        warden->loadESPolicy();
        EXPECT_EQ(warden->policy()->blockedTeamIds, TextSet{c.expected});
        const auto used = std::string(c.expected) == "FROMGROUP1" ? containerFile() : supportFile();
        ASSERT_EQ(loads(), 1u);
        EXPECT_TRUE(log.messages()[0].starts_with("ES policy loaded from " + used.string() + ": ")) << log.messages()[0];
    }
}

// Running as root, the exec guard obeys only a policy that root wrote and
// that no other user could have changed or put in its place; a refused file
// leaves the policy in force.
TEST_F(PolicyLoading, APolicyFileOtherUsersCouldHaveWrittenIsRefusedWhenRunningAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
    const auto file = supportFile();
    const auto folder = file.parent_path();
    const std::string hostile = R"({"blockedTeamIds":[],"tamperProtection":false})";
    struct Case {
        const char* name;
        std::function<void()> plant;  // puts the hostile policy in place
    };
    const std::vector<Case> cases = {
        {"owned by another user",
         [&] {
             mirelane::testing::overwriteFile(file, hostile);
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         }},
        {"writable by others",
         [&] {
             mirelane::testing::overwriteFile(file, hostile);
             ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
         }},
        {"in a folder others may write in",
         [&] {
             mirelane::testing::overwriteFile(file, hostile);
             ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
         }},
        {"a link to root's file elsewhere",
         [&] {
             mirelane::testing::overwriteFile(root.path() / "elsewhere.json", hostile);
             std::filesystem::create_symlink(root.path() / "elsewhere.json", file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        std::filesystem::remove(file);
        policy(R"({"blockedTeamIds":["ONE"],"tamperProtection":true})");
        ASSERT_TRUE(warden->policy()->blockedTeamIds.contains("ONE"));
        log.clear();

        std::filesystem::remove(file);
        c.plant();
        warden->loadESPolicy();
        EXPECT_TRUE(warden->policy()->blockedTeamIds.contains("ONE"));
        EXPECT_TRUE(warden->policy()->tamperProtection);
        EXPECT_EQ(loads(), 0u);
        EXPECT_EQ(log.messages("ES policy: refusing " + file.string()).size(), 1u);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
}

TEST_F(PolicyLoading, ThePollReloadsOnEveryChangeOfTheModificationTime) {
    policy(R"({"blockedTeamIds":["ONE"]})", /*load=*/false);
    setMtime(supportFile(), 1'800'000'000);
    // The first poll always reloads: nothing was seen yet.
    warden->checkPolicyFileMtime();
    EXPECT_EQ(loads(), 1u);
    EXPECT_TRUE(warden->policy()->blockedTeamIds.contains("ONE"));
    // Nothing changed: no reload.
    warden->checkPolicyFileMtime();
    EXPECT_EQ(loads(), 1u);
    // Touched without a change of content: reloaded.
    setMtime(supportFile(), 1'800'000'005);
    warden->checkPolicyFileMtime();
    EXPECT_EQ(loads(), 2u);
    // New content, back-dated: reloaded all the same.
    policy(R"({"blockedTeamIds":["TWO"]})", /*load=*/false);
    setMtime(supportFile(), 1'700'000'000);
    warden->checkPolicyFileMtime();
    EXPECT_EQ(loads(), 3u);
    EXPECT_TRUE(warden->policy()->blockedTeamIds.contains("TWO"));
    // A wrong-typed key in a changed file keeps the previous policy.
    policy(R"({"blockedTeamIds":"THREE"})", /*load=*/false);
    setMtime(supportFile(), 1'700'000'001);
    warden->checkPolicyFileMtime();
    EXPECT_EQ(loads(), 3u);
    EXPECT_TRUE(warden->policy()->blockedTeamIds.contains("TWO"));
}

TEST_F(PolicyLoading, ThePollWatchesTheFirstFileThatExists) {
    // Only the container copy exists: its time decides.
    mirelane::testing::overwriteFile(containerFile(), R"({"blockedTeamIds":["G"]})");
    setMtime(containerFile(), 1'800'000'000);
    warden->checkPolicyFileMtime();
    EXPECT_EQ(loads(), 1u);
    warden->checkPolicyFileMtime();
    EXPECT_EQ(loads(), 1u);
    // Once the support file exists, its time decides, and the loader takes it.
    policy(R"({"blockedTeamIds":["S"]})", /*load=*/false);
    setMtime(supportFile(), 1'800'000'001);
    warden->checkPolicyFileMtime();
    EXPECT_EQ(loads(), 2u);
    EXPECT_TRUE(warden->policy()->blockedTeamIds.contains("S"));
}

TEST_F(PolicyLoading, ADecisionTakesOnePolicyWhileAnotherThreadSwapsThem) {
    // Two policies that differ in both the lockdown and the tamper flag; a
    // decision must never mix them. Under ThreadSanitizer this is also the
    // race check of the swap.
    program("{root}/Applications/Chess.app/Contents/MacOS/Chess", "chess");
    const std::string a = R"({"blockedTeamIds":[],"lockdownMode":true,"tamperProtection":true})";
    const std::string b = R"({"blockedTeamIds":[]})";
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; !done.load(); ++i) {
            mirelane::testing::overwriteFile(supportFile(), i % 2 ? a : b);
            warden->loadESPolicy();
        }
    });
    const std::string exec = r(R"({"kind":"exec","path":"{root}/Applications/Chess.app/Contents/MacOS/Chess","process":{"pid":1,"ruid":501}})");
    for (int i = 0; i < 200; ++i) {
        const auto answer = source->deliverLine(exec);
        EXPECT_TRUE(answer.find("\"allow\"") != std::string::npos || answer.find("\"deny\"") != std::string::npos);
        const auto p = warden->policy();
        EXPECT_EQ(p->lockdownMode, p->tamperProtection);
    }
    done = true;
    swapper.join();
}

}  // namespace
}  // namespace mirelane::execwarden::testing
