// The extensions' diagnostic rows and status report on the simulated
// service: which registered copy a row describes, how its matches are
// decided, what a failed query gives, and the report's exact text.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "Mirelane/AppTestSupport.h"
#include "Mirelane/core/SystemExtensionManager.h"
#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "support/TempRoot.h"

namespace mirelane::testing {
namespace {

using Row = SystemExtensionManager::DiagnosticRow;
using Mode = SimSystemExtensions::Answer::Mode;

std::string infoPlist(const std::string& shortVersion, const std::string& version, const std::string& functional) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleShortVersionString</key><string>" +
           shortVersion + "</string><key>CFBundleVersion</key><string>" + version +
           "</string><key>MLFunctionalVersion</key><string>" + functional +
           "</string><key>CFBundleExecutable</key><string>ext</string></dict></plist>\n";
}

// An extension bundle; without `binary` it has no executable, so no hash.
void stageBundle(const std::filesystem::path& bundle, const std::string& shortVersion, const std::string& version,
                 const std::string& functional, const std::optional<std::string>& binary) {
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    overwriteFile(bundle / "Contents" / "Info.plist", infoPlist(shortVersion, version, functional));
    if (binary) overwriteFile(bundle / "Contents" / "MacOS" / "ext", *binary);
}

SysextProperties entry(const std::string& id, const std::string& shortVersion, const std::string& version,
                       const std::string& path, bool enabled, bool uninstalling = false, bool awaiting = false) {
    SysextProperties p;
    p.identifier = id;
    p.shortVersion = shortVersion;
    p.version = version;
    p.bundlePath = path;
    p.enabled = enabled;
    p.uninstalling = uninstalling;
    p.awaitingApproval = awaiting;
    return p;
}

// Code hashes by bundle folder name; the other questions are not asked here.
class TableCodeSigning final : public CodeSigning {
public:
    std::map<std::string, std::string> hashes;
    std::shared_ptr<const CodeSigningIdentity> identityOfFile(std::string_view) const override { return nullptr; }
    std::shared_ptr<const CodeSigningIdentity> identityOfOpenFile(int) const override { return nullptr; }
    std::optional<ProcessSigningInfo> infoForAuditToken(std::span<const std::uint8_t>) const override {
        return std::nullopt;
    }
    std::optional<std::string> bundleCodeHash(const std::filesystem::path& bundle) const override {
        auto found = hashes.find(bundle.parent_path().filename().string() + "/" + bundle.filename().string());
        if (found == hashes.end()) return std::nullopt;
        return found->second;
    }
};

class SystemExtensionDiagnostics : public ::testing::Test {
protected:
    TempRoot root;
    DrivenApp app;
    SimSystemExtensions sim;
    std::filesystem::path appBundle = Paths::applications() / "Mirelane.app";
    std::shared_ptr<SystemExtensionManager> manager;

    static std::string installedPath(const std::string& folder, const std::string& id) {
        return "/Library/SystemExtensions/" + folder + "/" + id + ".systemextension";
    }
    std::filesystem::path bundledPath(const std::string& id) const {
        return appBundle / "Contents" / "Library" / "SystemExtensions" / (id + ".systemextension");
    }
    void stageApp(const std::optional<std::string>& binary = std::string("extension binary 421")) {
        for (const char* id : {kSiftwallIdentifier, kExecwardenIdentifier})
            stageBundle(bundledPath(id), "1.0.1", "421", "fv-421-0123456789abcdef", binary);
    }
    void stageInstalled(const std::string& folder, const std::string& id, const std::string& shortVersion,
                        const std::string& version, const std::string& binary) {
        stageBundle(Paths::under(installedPath(folder, id)), shortVersion, version, "fv-" + version, binary);
    }
    void start(const CodeSigning* signing = nullptr) {
        SystemExtensionManager::Environment env;
        env.executor = app.executor;
        env.extensions = &sim;
        env.sleepClock = &app.sleep;
        env.clock = &app.clock;
        env.appLog = &app.log;
        env.appBundle = appBundle;
        env.codeSigning = signing;
        env.runningBuild = [](bool) { return std::nullopt; };
        manager = SystemExtensionManager::create(std::move(env));
    }
    void TearDown() override {
        if (manager) manager->shutdown();
        sim.waitForDeliveries();
        app.settleAnswers();
    }
    // The report with this build's stamps and the temporary root named.
    std::string report() {
        std::string text = manager->statusReport();
        auto replace = [&](const std::string& from, const std::string& to) {
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        };
        replace("appCommit=" + SystemExtensionManager::buildCommit(), "appCommit=<commit>");
        replace("appBuildTime=" + SystemExtensionManager::buildTimeText(), "appBuildTime=<time>");
        replace(root.path().string(), "<root>");
        return text;
    }
};

TEST(DiagnosticRowStatus, FirstRuleThatHoldsWins) {
    struct Case {
        bool registered, uninstalling, awaiting, enabled, versionMatches, hashMatches;
        const char* text;
    };
    const Case cases[] = {
        {false, true, true, true, true, true, "not registered"},
        {true, true, true, true, true, true, "pending uninstall (restart needed)"},
        {true, false, true, false, true, true, "awaiting user approval"},
        {true, false, false, false, true, true, "registered, disabled"},
        {true, false, false, true, true, true, "up to date"},
        {true, false, false, true, true, false, "update pending \u2014 restart Mac to apply"},
        {true, false, false, true, false, true, "update pending \u2014 restart Mac to apply"},
    };
    for (const Case& c : cases) {
        Row row;
        if (c.registered) row.installedShortVersion = "1.0.1";
        row.isUninstalling = c.uninstalling;
        row.isAwaitingApproval = c.awaiting;
        row.isEnabled = c.enabled;
        row.versionMatches = c.versionMatches;
        row.hashMatches = c.hashMatches;
        EXPECT_EQ(row.statusText(), c.text);
    }
}

TEST_F(SystemExtensionDiagnostics, EnabledEntryListedAfterUninstallingOneIsChosen) {
    stageApp();
    stageInstalled("OLD", kSiftwallIdentifier, "1.0.0", "400", "old binary");
    stageInstalled("NEW", kSiftwallIdentifier, "1.0.1", "421", "extension binary 421");
    sim.setExtensions({entry(kSiftwallIdentifier, "1.0.0", "400", installedPath("OLD", kSiftwallIdentifier), false, true),
                       entry(kSiftwallIdentifier, "1.0.1", "421", installedPath("NEW", kSiftwallIdentifier), true)});
    start();
    const auto rows = manager->diagnosticRows();
    ASSERT_EQ(rows.size(), 2u);
    const Row& filter = rows[0];
    EXPECT_EQ(filter.identifier, kSiftwallIdentifier);
    EXPECT_EQ(filter.name, "Network Filter");
    EXPECT_EQ(filter.installedShortVersion, "1.0.1");
    EXPECT_EQ(filter.installedBuildNumber, "421");
    EXPECT_EQ(filter.installedFunctionalShort, "fv-421");
    EXPECT_TRUE(filter.isEnabled);
    EXPECT_FALSE(filter.isUninstalling);
    EXPECT_TRUE(filter.versionMatches);
    EXPECT_TRUE(filter.hashMatches);
    EXPECT_EQ(filter.statusText(), "up to date");
    // The app copy's forms: versions, 12-character hash and functional version.
    const auto digest = CodeSigning::bundleExecutableDigest(bundledPath(kSiftwallIdentifier));
    ASSERT_TRUE(digest);
    EXPECT_EQ(filter.bundledShortVersion, "1.0.1");
    EXPECT_EQ(filter.bundledBuildNumber, "421");
    EXPECT_EQ(filter.bundledHashShort, digest->substr(0, 12));
    EXPECT_EQ(filter.installedHashShort, digest->substr(0, 12));
    EXPECT_EQ(filter.bundledFunctionalShort, "fv-421-01234");

    const Row& guard = rows[1];
    EXPECT_EQ(guard.identifier, kExecwardenIdentifier);
    EXPECT_EQ(guard.name, "App Launch Guard");
    EXPECT_FALSE(guard.installedShortVersion);
    EXPECT_FALSE(guard.installedHashShort);
    EXPECT_FALSE(guard.isEnabled || guard.isAwaitingApproval || guard.isUninstalling || guard.versionMatches ||
                 guard.hashMatches);
    EXPECT_EQ(guard.statusText(), "not registered");
    EXPECT_NE(filter.id, guard.id);
    EXPECT_NE(manager->diagnosticRows()[0].id, filter.id);

    // The report lists both copies, the row only one.
    const std::string text = report();
    EXPECT_NE(text.find("  installed version=1.0.0/400 "), std::string::npos) << text;
    EXPECT_NE(text.find("  installed version=1.0.1/421 "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n\u26a0 Pending removal flag set: Mirelane system extension removal is waiting for a "
                               "restart. Restart this Mac before reinstalling Mirelane."))
        << text;
}

TEST_F(SystemExtensionDiagnostics, LoneUninstallingEntryIsPendingUninstall) {
    stageApp();
    stageInstalled("OLD", kExecwardenIdentifier, "1.0.1", "421", "extension binary 421");
    sim.setExtensions({entry(kExecwardenIdentifier, "1.0.1", "421", installedPath("OLD", kExecwardenIdentifier), false,
                             true)});
    start();
    const auto rows = manager->diagnosticRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[1].isUninstalling);
    EXPECT_EQ(rows[1].installedShortVersion, "1.0.1");
    EXPECT_EQ(rows[1].statusText(), "pending uninstall (restart needed)");
}

TEST_F(SystemExtensionDiagnostics, HashesCompareWholeAndAMissingOneNeverMatches) {
    struct Case {
        std::optional<std::string> bundled;
        std::optional<std::string> installed;
        bool matches;
        const char* bundledShort;
        const char* installedShort;
        const char* status;
    };
    const Case cases[] = {
        // Same first 12 characters, different later: no match.
        {"0123456789abAAAA", "0123456789abBBBB", false, "0123456789ab", "0123456789ab",
         "update pending \u2014 restart Mac to apply"},
        {"0123456789abAAAA", "0123456789abAAAA", true, "0123456789ab", "0123456789ab", "up to date"},
        // The app's copy has no hash: the versions match, the hashes cannot.
        {std::nullopt, "0123456789abAAAA", false, "missing", "0123456789ab",
         "update pending \u2014 restart Mac to apply"},
        {"short", std::nullopt, false, "short", "missing", "update pending \u2014 restart Mac to apply"},
    };
    stageApp();
    stageInstalled("NEW", kSiftwallIdentifier, "1.0.1", "421", "any");
    sim.setExtensions({entry(kSiftwallIdentifier, "1.0.1", "421", installedPath("NEW", kSiftwallIdentifier), true)});
    TableCodeSigning signing;
    start(&signing);
    for (const Case& c : cases) {
        signing.hashes.clear();
        if (c.bundled) signing.hashes["SystemExtensions/" + std::string(kSiftwallIdentifier) + ".systemextension"] = *c.bundled;
        if (c.installed) signing.hashes["NEW/" + std::string(kSiftwallIdentifier) + ".systemextension"] = *c.installed;
        const Row row = manager->diagnosticRows()[0];
        EXPECT_TRUE(row.versionMatches);
        EXPECT_EQ(row.hashMatches, c.matches) << c.bundled.value_or("-") << " " << c.installed.value_or("-");
        EXPECT_EQ(row.bundledHashShort, c.bundledShort);
        EXPECT_EQ(row.installedHashShort, c.installedShort);
        EXPECT_EQ(row.statusText(), c.status);
        // The report says the same per copy.
        const std::string text = report();
        EXPECT_NE(text.find(std::string(" hashMatch=") + (c.matches ? "true" : "false") + " installedPath=/Library/"),
                  std::string::npos)
            << text;
    }
}

TEST_F(SystemExtensionDiagnostics, FailedQueryIsNotRegisteredAndReportedAsSuch) {
    stageApp();
    SimSystemExtensions::Answer failing;
    failing.mode = Mode::fail;
    failing.error = "The service is not available.";
    sim.setAnswer(failing);
    start();
    for (const Row& row : manager->diagnosticRows()) {
        EXPECT_EQ(row.statusText(), "not registered");
        EXPECT_FALSE(row.installedShortVersion || row.installedBuildNumber || row.installedHashShort ||
                     row.installedFunctionalShort);
        EXPECT_FALSE(row.isEnabled || row.isAwaitingApproval || row.isUninstalling || row.versionMatches ||
                     row.hashMatches);
        EXPECT_EQ(row.bundledShortVersion, "1.0.1");
    }
    const std::string text = report();
    EXPECT_NE(text.find("\n  installed: query failed (The service is not available.)\n--- App Launch Guard"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("\nPending removal: none")) << text;
}

TEST_F(SystemExtensionDiagnostics, ReportOfAFixedRegistryMatchesGolden) {
    stageApp();
    // Execwarden's app copy has no executable, so no hash.
    std::filesystem::remove(bundledPath(kExecwardenIdentifier) / "Contents" / "MacOS" / "ext");
    stageInstalled("A1", kSiftwallIdentifier, "1.0.0", "400", "old binary");
    stageInstalled("B2", kSiftwallIdentifier, "1.0.1", "421", "extension binary 421");
    sim.setExtensions({entry(kSiftwallIdentifier, "1.0.0", "400", installedPath("A1", kSiftwallIdentifier), false, false,
                             true),
                       entry(kSiftwallIdentifier, "1.0.1", "421", installedPath("B2", kSiftwallIdentifier), true),
                       entry(kExecwardenIdentifier, "1.0.1", "421", installedPath("C3", kExecwardenIdentifier), true)});
    start();
    const std::string golden = fileContents(std::filesystem::path(MIRELANE_SOURCE_DIR) /
                                            "tests/Mirelane/golden/sysext-status-report.txt");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(report(), golden);
}

}  // namespace
}  // namespace mirelane::testing
