// Which versions of the two system extensions run, and whether they lag the
// copies inside the installed app.
#include "mirelaned/protections/SysextVersions.h"

#include <gtest/gtest.h>

#include <map>

#include "MirelaneApple/api/DaemonStatus.h"
#include "MirelanePlatform/base/Paths.h"
#include "ProtectionsTestSupport.h"
#include "ProtectionsWorld.h"
#include "SysextTestSupport.h"
#include "mirelaned/protections/SysextProbe.h"
#include "mirelaned/protections/UpdateChecker.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedExtensions;
using testing::extension;
using testing::writeFile;
using testing::writeInfoPlist;

struct VersionsWorld {
    testing::TempRoot root;
    testing::FakeClock clock;
    OpLog opLog{clock};
    ScriptedExtensions extensions;
    SysextProbe probe{extensions, [this](std::string_view t) { diagLog(opLog, t); }};
    SysextVersions versions{SysextVersions::Dependencies{
        .extensions = extensions,
        .probe = probe,
        .opLog = &opLog,
        .timing = {.probeTimeout = 20ms, .probePause = 1ms, .listingLimit = 30s}}};
    std::vector<std::string> seen;

    VersionsWorld() { root.makeSystemFolders(); }

    std::vector<std::string> diags() {
        for (auto& d : testing::diagLines(opLog)) seen.push_back(std::move(d));
        return seen;
    }
    std::size_t count(const std::string& text) {
        const auto all = diags();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
    }
};

TEST(SysextVersions, ComparesDottedVersionsByTheIntegerRule) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> order;
    };
    for (const Case& c : {Case{"1.2", "1.2.0", 0}, Case{"1.10", "1.9", 1}, Case{"2", "10", -1},
                          Case{"1.2a", "1.2", std::nullopt}, Case{"1..2", "1.2", 0}, Case{"+3", "3", 0},
                          Case{"1.99999999999999999999", "1", std::nullopt}, Case{"1.9223372036854775807", "1.1", 1},
                          Case{"1. 2", "1.2", std::nullopt}, Case{"1.+-2", "1.2", std::nullopt},
                          Case{"-1", "0", -1}, Case{"", "0.0", 0}, Case{"1.0-beta", "1.0", std::nullopt}}) {
        EXPECT_EQ(SysextVersions::compareDottedVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    }
    struct Number {
        const char* text;
        std::optional<std::int64_t> value;
    };
    for (const Number& n : {Number{"421", 421}, Number{"+7", 7}, Number{"-7", -7}, Number{"-9223372036854775808", INT64_MIN},
                            Number{"9223372036854775808", std::nullopt}, Number{"+", std::nullopt},
                            Number{"", std::nullopt}, Number{" 1", std::nullopt}, Number{"1 ", std::nullopt},
                            Number{"0x10", std::nullopt}, Number{"++1", std::nullopt}}) {
        EXPECT_EQ(SysextVersions::parseInteger(n.text), n.value) << '"' << n.text << '"';
    }
}

TEST(SysextVersions, RunningBuildsAreTheLastPieceOfEachStateFilesBuild) {
    testing::TempRoot root;
    root.makeSystemFolders();
    const auto filter = Paths::appSupport() / "filter-state.json";
    const auto es = Paths::appSupport() / "es-state.json";
    struct Case {
        const char* content;
        std::optional<std::int64_t> build;
    };
    for (const Case& c : {Case{R"({"build":"a/b/17"})", 17}, Case{R"({"build":"17/"})", 17},
                          Case{R"({"build":"1.0.1/421","bindEpoch":""})", 421}, Case{R"({"build":"17x"})", std::nullopt},
                          Case{R"({"build":"1.0.1/"})", std::nullopt}, Case{R"({"build":"//"})", std::nullopt},
                          Case{R"({"build":17})", std::nullopt}, Case{R"(["build"])", std::nullopt},
                          Case{"not json", std::nullopt}}) {
        writeFile(filter, c.content);
        writeFile(es, R"({"build":"1.0.1/400"})");
        auto builds = SysextVersions::readRunningSysextBuilds();
        EXPECT_EQ(builds["Execwarden"], 400) << c.content;
        const auto it = builds.find("Siftwall");
        EXPECT_EQ(it == builds.end() ? std::nullopt : std::optional(it->second), c.build) << c.content;
    }
    std::filesystem::remove(filter);
    std::filesystem::remove(es);
    EXPECT_TRUE(SysextVersions::readRunningSysextBuilds().empty());
}

TEST(SysextVersions, ExpectedBuildsComeFromTheManifestsMapBeforeItsSingleBuild) {
    using Builds = SysextVersions::BuildMap;
    AvailableUpdate m;
    m.sysextBuild = "430";
    m.sysextBuilds = std::map<std::string, std::string>{};
    EXPECT_EQ(SysextVersions::expectedSysextBuilds(m), Builds{}) << "an empty map expects nothing";
    m.sysextBuilds = std::map<std::string, std::string>{{"Siftwall", "431"}, {"Execwarden", "beta"}};
    EXPECT_EQ(SysextVersions::expectedSysextBuilds(m), (Builds{{"Siftwall", 431}}));
    m.sysextBuilds.reset();
    EXPECT_EQ(SysextVersions::expectedSysextBuilds(m), (Builds{{"Siftwall", 430}, {"Execwarden", 430}}));
    m.sysextBuild = "";
    EXPECT_EQ(SysextVersions::expectedSysextBuilds(m), Builds{});
    m.sysextBuild = "4.3";
    EXPECT_EQ(SysextVersions::expectedSysextBuilds(m), Builds{});
    m.sysextBuild.reset();
    EXPECT_EQ(SysextVersions::expectedSysextBuilds(m), Builds{});
}

TEST(SysextVersions, LagsByFunctionalVersionWhenBothAreKnownElseByBuild) {
    struct Case {
        const char* name;
        // The app's copy of Siftwall: build and functional version (none: no key).
        std::optional<std::string> bundledBuild;
        std::optional<std::string> bundledFunctional;
        std::optional<std::string> runningFunctional;
        std::optional<std::string> stateBuild;  // filter-state.json's "build"
        bool lags;
    };
    const Case cases[] = {
        {"equal functional, lower build", "422", "f00d", "f00d", "1.0.1/421", false},
        {"different functional, equal builds", "421", "f00d", "beef", "1.0.1/421", true},
        {"no functional in the app: by build", "422", std::nullopt, "f00d", "1.0.1/421", true},
        {"no cached functional: by build", "422", "f00d", std::nullopt, "1.0.1/422", false},
        {"no cached functional, lower build", "422", "f00d", std::nullopt, "1.0.1/421", true},
        {"higher running build", "421", std::nullopt, std::nullopt, "1.0.1/500", false},
        {"no state file: nothing known", "422", std::nullopt, std::nullopt, std::nullopt, false},
        {"app build not a number", "42x", std::nullopt, std::nullopt, "1.0.1/1", false},
        {"no app copy", std::nullopt, std::nullopt, "f00d", "1.0.1/1", false},
    };
    for (const auto& c : cases) {
        VersionsWorld w;
        if (c.bundledBuild) {
            std::map<std::string, std::string> keys{{"CFBundleVersion", *c.bundledBuild}};
            if (c.bundledFunctional) keys["MLFunctionalVersion"] = *c.bundledFunctional;
            writeInfoPlist(testing::appCopy("Siftwall"), keys);
        }
        if (c.runningFunctional) w.versions.mergeRunningFunctionalVersions({{"Siftwall", *c.runningFunctional}});
        if (c.stateBuild) writeFile(Paths::appSupport() / "filter-state.json", R"({"build":")" + *c.stateBuild + "\"}");
        EXPECT_EQ(w.versions.sysextsLagBundle(), c.lags) << c.name;
    }
}

TEST(SysextVersions, ReadsTheAppsCopiesAndSkipsUnusableOnes) {
    VersionsWorld w;
    EXPECT_TRUE(w.versions.readBundledSysextVersions().empty()) << "no SystemExtensions folder in the app";
    EXPECT_FALSE(w.versions.sysextsLagBundle());

    writeInfoPlist(testing::appCopy("Siftwall"), {{"CFBundleVersion", "+422"}, {"MLFunctionalVersion", "abc"}});
    writeFile(testing::appCopy("Execwarden") / "Contents" / "Info.plist", "<plist><array/></plist>");
    auto bundled = w.versions.readBundledSysextVersions();
    EXPECT_EQ(bundled, (std::map<std::string, SysextVersions::BundledInfo>{{"Siftwall", {422, "abc"}}}));

    // An empty dictionary, an empty build and a functional version that is
    // not text.
    writeInfoPlist(testing::appCopy("Execwarden"), {});
    EXPECT_EQ(w.versions.readBundledSysextVersions().count("Execwarden"), 0u);
    writeInfoPlist(testing::appCopy("Execwarden"), {{"CFBundleVersion", ""}});
    EXPECT_EQ(w.versions.readBundledSysextVersions().count("Execwarden"), 0u);
    writeFile(testing::appCopy("Execwarden") / "Contents" / "Info.plist",
              testing::infoPlistText({{"CFBundleVersion", "7"}}, "<key>MLFunctionalVersion</key><integer>5</integer>"));
    bundled = w.versions.readBundledSysextVersions();
    EXPECT_EQ(bundled["Execwarden"], (SysextVersions::BundledInfo{7, std::nullopt}));
}

TEST(SysextVersions, ConfirmedFlagStaysWhileLaggingAndIsClearedOnceCaughtUp) {
    VersionsWorld w;
    const auto flag = SysextVersions::confirmedFlagPath();
    EXPECT_FALSE(w.versions.isSysextApprovalPending());

    writeInfoPlist(testing::appCopy("Execwarden"), {{"CFBundleVersion", "422"}});
    writeFile(Paths::appSupport() / "es-state.json", R"({"build":"1.0.1/421"})");
    SysextVersions::setSysextApprovalConfirmedFlag(true);
    ASSERT_TRUE(std::filesystem::exists(flag));
    EXPECT_TRUE(w.versions.isSysextApprovalPending());
    EXPECT_TRUE(std::filesystem::exists(flag));

    writeFile(Paths::appSupport() / "es-state.json", R"({"build":"1.0.1/422"})");
    EXPECT_FALSE(w.versions.isSysextApprovalPending());
    EXPECT_FALSE(std::filesystem::exists(flag));
    EXPECT_FALSE(w.versions.isSysextApprovalPending());
    EXPECT_EQ(w.count("sysext approval confirmed flag cleared \u2014 sysexts caught up"), 1u);

    // Through the update checker's entry, which reads the registered tracking.
    SysextVersions::setSysextApprovalConfirmedFlag(true);
    SysextVersions::setProcessWide(&w.versions);
    writeFile(Paths::appSupport() / "es-state.json", R"({"build":"1.0.1/420"})");
    EXPECT_TRUE(UpdateChecker::sysextsLagBundle());
    EXPECT_TRUE(UpdateChecker::isSysextApprovalPending());
    SysextVersions::setProcessWide(nullptr);
    EXPECT_FALSE(UpdateChecker::isSysextApprovalPending()) << "nothing is known without the tracking";
}

TEST(SysextVersions, EmptyAnswersLogTheirStateOnceAndFallBackAfterTheSecondExtension) {
    VersionsWorld w;
    w.extensions.answers["local.mirelane.mac.Siftwall"] = testing::found({});
    w.extensions.answers["local.mirelane.mac.Execwarden"] = testing::found({});
    w.extensions.listing = "0 extension(s)\n";
    w.versions.refreshFunctionalVersions();
    EXPECT_EQ(w.extensions.calls(), (std::vector<std::string>{"request local.mirelane.mac.Siftwall",
                                                                "request local.mirelane.mac.Execwarden", "listing"}));
    w.versions.refreshFunctionalVersions();
    EXPECT_EQ(w.count("sysext-state Siftwall: no registered entries"), 1u);
    EXPECT_EQ(w.count("sysext-state Execwarden: no registered entries"), 1u);
    EXPECT_TRUE(w.versions.runningFunctionalVersions().empty());

    // A change of state is logged, once.
    w.extensions.answers["local.mirelane.mac.Siftwall"] = testing::found({extension("Siftwall", "421", true)});
    w.versions.refreshFunctionalVersions();
    w.versions.refreshFunctionalVersions();
    EXPECT_EQ(w.count("sysext-state Siftwall: v=1.0.1/421 enabled=true awaitingApproval=false uninstalling=false"), 1u);
}

TEST(SysextVersions, TheEnabledEntrySuppliesTheVersionBesideOneAwaitingApproval) {
    VersionsWorld w;
    auto awaiting = extension("Siftwall", "422", false, "/Library/SystemExtensions/NEW/");
    awaiting.awaitingApproval = true;
    const auto old = extension("Siftwall", "421", true, "/Library/SystemExtensions/OLD/");
    writeInfoPlist(Paths::under(awaiting.bundlePath), {{"MLFunctionalVersion", "new-functional"}});
    writeInfoPlist(Paths::under(old.bundlePath), {{"MLFunctionalVersion", "old-functional"}});
    w.extensions.answers["local.mirelane.mac.Siftwall"] = testing::found({awaiting, old});
    auto gone = extension("Execwarden", "421", true, "/Library/SystemExtensions/GONE/");
    gone.uninstalling = true;
    w.extensions.answers["local.mirelane.mac.Execwarden"] = testing::found({gone});
    w.versions.refreshFunctionalVersions();
    EXPECT_EQ(w.versions.runningFunctionalVersions(),
              (SysextVersions::VersionMap{{"Siftwall", "old-functional"}}));
    EXPECT_EQ(w.count("sysext-state Siftwall: v=1.0.1/422 enabled=false awaitingApproval=true uninstalling=false | "
                      "v=1.0.1/421 enabled=true awaitingApproval=false uninstalling=false"),
              1u);
    // Execwarden had no usable entry: the listing was asked once.
    EXPECT_EQ(w.extensions.calls().back(), "listing");

    // A later refresh that reads nothing keeps what was read before.
    w.extensions.answers["local.mirelane.mac.Siftwall"] = testing::found({});
    w.versions.refreshFunctionalVersions();
    EXPECT_EQ(w.versions.runningFunctionalVersions().at("Siftwall"), "old-functional");
}

TEST(SysextVersions, FallbackCountsOnlyTheLineThatIsActivatedEnabled) {
    VersionsWorld w;
    // The probe never answers: three attempts each, then the listing.
    w.extensions.answers.clear();
    w.extensions.listing =
        "2 extension(s)\n"
        "*\t*\tABCDE12345\tlocal.mirelane.mac.Siftwall (1.0.1/421)\tSiftwall\t[activated enabled]\n"
        " \t \tABCDE12345\tlocal.mirelane.mac.Execwarden (1.0.1/421)\tExecwarden\t[activated waiting for user]\n";
    for (const char* key : {"Siftwall", "Execwarden"})
        writeInfoPlist(Paths::under("/Library/SystemExtensions/A1/local.mirelane.mac." + std::string(key) +
                                    ".systemextension"),
                       {{"MLFunctionalVersion", std::string("fv-") + key}});
    w.versions.refreshFunctionalVersions();
    EXPECT_EQ(w.versions.runningFunctionalVersions(), (SysextVersions::VersionMap{{"Siftwall", "fv-Siftwall"}}));
    const auto calls = w.extensions.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "request local.mirelane.mac.Siftwall"), 3);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "listing"), 1);
    EXPECT_EQ(w.count("refreshFunctionalVersions: XPC for Execwarden failed after 3 attempts (timeout) \u2014 will "
                      "try shellout fallback"),
              1u);

    // The identifier must be followed by " (": another extension whose
    // identifier begins the same does not count.
    w.extensions.listing = "local.mirelane.mac.SiftwallHelper (1.0) [activated enabled]\n";
    EXPECT_TRUE(w.versions.runningSysextFunctionalVersionsViaShellout().empty());
    // A listing that could not be made says nothing.
    w.extensions.listing = std::unexpected("systemextensionsctl did not finish in time.");
    EXPECT_TRUE(w.versions.runningSysextFunctionalVersionsViaShellout().empty());
}

TEST(SysextVersions, FallbackTakesTheNewestCopyAndKeepsTheFirstListedOnATie) {
    VersionsWorld w;
    w.extensions.listing = "*\t*\tABCDE12345\tlocal.mirelane.mac.Execwarden (1.0.1/421)\tExecwarden\t[activated enabled]\n";
    // Without the folder: the line and no version.
    EXPECT_TRUE(w.versions.runningSysextFunctionalVersionsViaShellout().empty());
    const auto lines = w.diags();
    ASSERT_FALSE(lines.empty());
    // (The scrubber takes the operation's 42-letter name for an encoded run.)
    EXPECT_NE(lines.back().find(": contentsOfDirectory /Library/SystemExtensions failed for Execwarden: "),
              std::string::npos)
        << lines.back();

    auto copy = [](const std::string& entry) {
        return Paths::under("/Library/SystemExtensions/" + entry + "/local.mirelane.mac.Execwarden.systemextension");
    };
    writeInfoPlist(copy("B"), {{"MLFunctionalVersion", "from-B"}});
    writeInfoPlist(copy("A"), {{"MLFunctionalVersion", "from-A"}});
    writeInfoPlist(copy("C"), {{"MLFunctionalVersion", "from-C"}});
    std::filesystem::create_directories(Paths::under("/Library/SystemExtensions/D"));  // no copy inside
    const Date t = w.clock.now();
    testing::setModified(copy("A") / "Contents" / "Info.plist", t);
    testing::setModified(copy("B") / "Contents" / "Info.plist", t + 10s);
    testing::setModified(copy("C") / "Contents" / "Info.plist", t + 10s);
    EXPECT_EQ(w.versions.runningSysextFunctionalVersionsViaShellout(),
              (SysextVersions::VersionMap{{"Execwarden", "from-B"}}));
    testing::setModified(copy("C") / "Contents" / "Info.plist", t + 11s);
    EXPECT_EQ(w.versions.runningSysextFunctionalVersionsViaShellout(),
              (SysextVersions::VersionMap{{"Execwarden", "from-C"}}));
}

TEST(SysextVersions, TimerRefreshesAtOnceAndAgainEachInterval) {
    VersionsWorld w;
    w.extensions.answers["local.mirelane.mac.Siftwall"] = testing::found({});
    w.extensions.answers["local.mirelane.mac.Execwarden"] = testing::found({});
    w.versions.startFunctionalVersionRefresh(50ms);
    for (int i = 0; i < 400 && w.extensions.listingCount() < 3; ++i) std::this_thread::sleep_for(5ms);
    w.versions.waitForRefreshes();
    EXPECT_GE(w.extensions.listingCount(), 3);
    EXPECT_EQ(w.count("sysext-state Siftwall: no registered entries"), 1u);
}

}  // namespace
}  // namespace mirelane
