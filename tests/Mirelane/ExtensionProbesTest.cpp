// The extension probes on a temporary root with a fixed wall clock (file
// times set relative to it), the error classifiers, and the bundle metadata
// reader on Info.plists written by Python's plistlib.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cmath>

#include "Mirelane/core/ExtensionProbes.h"
#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimWorkspace.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane::testing {
namespace {

namespace probes = extensionprobes;

class ExtensionProbesTest : public ::testing::Test {
protected:
    TempRoot root;
    FakeClock clock;

    void SetUp() override { root.makeSystemFolders(); }

    std::filesystem::path support(const std::string& name) { return Paths::appSupport() / name; }
    // Writes the file and dates it `age` seconds before the clock's now.
    void write(const std::string& name, const std::string& text, double age) {
        overwriteFile(support(name), text);
        const double at = toUnixSeconds(clock.now()) - age;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::floor(at));
        times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((at - std::floor(at)) * 1e9);
        ASSERT_EQ(::utimensat(AT_FDCWD, support(name).c_str(), times, 0), 0);
    }
};

TEST_F(ExtensionProbesTest, FilterHeartbeatByAgeAndBinding) {
    struct Case {
        const char* label;
        double age;
        std::optional<std::string> epochFile;  // none: no file
        std::string state;
        bool fresh;          // requireBindEpoch false
        bool freshRequired;  // requireBindEpoch true
    };
    const std::string bound = R"({"bindEpoch":"E-7","build":"1.0.1/421"})";
    const Case cases[] = {
        {"89 s old, bound", 89, "E-7", bound, true, true},
        {"90 s old", 90, "E-7", bound, false, false},
        {"written in the future", -30, "E-7", bound, true, true},
        {"epoch with a trailing newline", 10, "E-7\n", bound, true, true},
        {"no epoch file", 10, std::nullopt, bound, true, false},
        {"empty epoch file", 10, " \n", bound, true, false},
        {"another epoch", 10, "E-8", bound, false, false},
        {"bindEpoch missing", 10, "E-7", R"({"build":"x"})", false, false},
        {"bindEpoch a number", 10, "E-7", R"({"bindEpoch":7})", false, false},
        {"not JSON", 10, "E-7", "{", false, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(support("filter-bind-epoch"));
        if (c.epochFile) overwriteFile(support("filter-bind-epoch"), *c.epochFile);
        write("filter-state.json", c.state, c.age);
        EXPECT_EQ(probes::isFilterHeartbeatFresh(false, clock), c.fresh) << c.label;
        EXPECT_EQ(probes::isFilterHeartbeatFresh(true, clock), c.freshRequired) << c.label;
    }
    std::filesystem::remove(support("filter-state.json"));
    EXPECT_FALSE(probes::isFilterHeartbeatFresh(false, clock));
}

TEST_F(ExtensionProbesTest, HeartbeatFilesAgesAndRunningBuilds) {
    EXPECT_FALSE(probes::isESHeartbeatFresh(clock));
    EXPECT_FALSE(probes::filterBindEpochAge(clock));
    write("es_heartbeat.txt", "1767225511", 89.5);
    EXPECT_TRUE(probes::isESHeartbeatFresh(clock));
    write("es_heartbeat.txt", "1767225510", 90);
    EXPECT_FALSE(probes::isESHeartbeatFresh(clock));
    write("filter-bind-epoch", "E", 12.5);
    EXPECT_DOUBLE_EQ(*probes::filterBindEpochAge(clock), 12.5);

    const auto now = static_cast<std::int64_t>(toUnixSeconds(clock.now()));
    struct Case {
        const char* label;
        std::string state;
        double fileAge;
        std::optional<std::string> build;
    };
    const Case cases[] = {
        {"ts fresh though the file is old", R"({"build":"b1","ts":)" + std::to_string(now - 89) + "}", 500, "b1"},
        {"ts old though the file is fresh", R"({"build":"b1","ts":)" + std::to_string(now - 90) + "}", 1, std::nullopt},
        {"no ts: the file's time, fresh", R"({"build":"b2"})", 30, "b2"},
        {"no ts: the file's time, old", R"({"build":"b2"})", 95, std::nullopt},
        {"ts not a number", R"({"build":"b3","ts":"now"})", 5, "b3"},
        {"build not a string", R"({"build":3})", 5, std::nullopt},
        {"not an object", R"(["build"])", 5, std::nullopt},
    };
    for (const auto& c : cases) {
        write("es-state.json", c.state, c.fileAge);
        EXPECT_EQ(probes::runningBuild(true, clock), c.build) << c.label;
    }
    write("filter-state.json", R"({"build":"f1"})", 3);
    EXPECT_EQ(probes::runningBuild(false, clock), "f1");
}

// What the exec guard reports it cannot watch, only while its state is fresh;
// the member is present only when something is missing.
TEST_F(ExtensionProbesTest, AppBlockingDegradedFromAFreshStateOnly) {
    EXPECT_TRUE(probes::appBlockingDegraded(clock).empty()) << "no file";
    const auto now = static_cast<std::int64_t>(toUnixSeconds(clock.now()));
    const std::string fresh = std::to_string(now - 5);
    struct Case {
        const char* label;
        std::string state;
        std::vector<std::string> degraded;
    };
    const Case cases[] = {
        {"not degraded", R"({"build":"b1","ts":)" + fresh + "}", {}},
        {"one", R"({"appBlockingDegraded":["user namespaces"],"ts":)" + fresh + "}", {"user namespaces"}},
        {"two", R"({"appBlockingDegraded":["user namespaces","memory files"],"ts":)" + fresh + "}",
         {"user namespaces", "memory files"}},
        {"stale", R"({"appBlockingDegraded":["user namespaces"],"ts":)" + std::to_string(now - 90) + "}", {}},
        {"not a list", R"({"appBlockingDegraded":"user namespaces","ts":)" + fresh + "}", {}},
        {"non-strings skipped", R"({"appBlockingDegraded":[3,"memory files"],"ts":)" + fresh + "}", {"memory files"}},
    };
    for (const auto& c : cases) {
        write("es-state.json", c.state, 1);
        EXPECT_EQ(probes::appBlockingDegraded(clock), c.degraded) << c.label;
    }
}

TEST_F(ExtensionProbesTest, MDMProfileBasedSetupOnlyFromABoolean) {
    EXPECT_EQ(probes::isMDMProfileBasedSetup(), std::nullopt) << "no file";
    const std::pair<std::string, std::optional<bool>> cases[] = {
        {"{not json", std::nullopt},
        {R"({"isSetupComplete":true})", std::nullopt},
        {R"({"isMDMProfileBasedSetup":"true"})", std::nullopt},
        {R"({"isMDMProfileBasedSetup":true})", true},
        {R"({"isMDMProfileBasedSetup":false})", false},
    };
    for (const auto& [text, expected] : cases) {
        overwriteFile(support("coordination-state.json"), text);
        EXPECT_EQ(probes::isMDMProfileBasedSetup(), expected) << text;
    }
}

TEST(ExtensionErrorClassifiers, TransientCancellationAndDescriptions) {
    const std::string sysext = kSystemExtensionErrorDomain;
    struct Case {
        SysextError error;
        bool transient;
        bool cancellation;
        std::string label;
        std::string description;
    };
    const Case cases[] = {
        {{sysext, 12, "Request superseded."}, true, false, "requestSuperseded(12)",
         "Request superseded (SystemExtension 12)"},
        {{sysext, 4, "Extension not found"}, true, false, "extensionNotFound(4)",
         "Extension not found (SystemExtension 4)"},
        {{sysext, 1, "The request was replaced by a newer one"}, true, false, "code=1",
         "The request was replaced by a newer one (SystemExtension 1)"},
        {{"OtherDomain", 12, "superseded"}, false, false, "requestSuperseded(12)", "superseded (OtherDomain 12)"},
        {{sysext, 11, "Request canceled."}, false, true, "code=11", "Request canceled (SystemExtension 11)"},
        {{"NSCocoaErrorDomain", 3072, "The user CANCELED it"}, false, true, "code=3072",
         "The user CANCELED it (NSCocoaErrorDomain 3072)"},
        // A bad signature and a failed validation are failures, not cancellations.
        {{sysext, 8, "Code signature invalid."}, false, false, "code=8", "Code signature invalid (SystemExtension 8)"},
        {{sysext, 9, "Validation failed"}, false, false, "code=9", "Validation failed (SystemExtension 9)"},
        {{"NEFilterErrorDomain", 5, " permission denied. "}, false, false, "code=5", "permission denied (NEFilter 5)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probes::isTransientActivationError(c.error), c.transient) << c.error.description;
        EXPECT_EQ(probes::isCancellationError(c.error), c.cancellation) << c.error.description;
        EXPECT_EQ(probes::transientErrorLabel(c.error), c.label) << c.error.description;
        EXPECT_EQ(probes::describeExtensionError(c.error), c.description);
    }
    EXPECT_EQ(probes::describeExtensionError(PlatformError{"NEFilterErrorDomain", 5, "Permission denied."}),
              "Permission denied (NEFilter 5)");
    EXPECT_TRUE(probes::isCancellationError(PlatformError{"X", 1, "Cancelled by user"}));
}

TEST_F(ExtensionProbesTest, ExtensionSettingsLinkGoesThroughTheWorkspace) {
    EXPECT_EQ(probes::extensionSettingsURL(probes::kNetworkExtensionPoint),
              "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier="
              "com.apple.system_extension.network_extension");
    EXPECT_EQ(probes::extensionSettingsURL("a b#c"),
              "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier=a%20b%23c");
    SimWorkspace workspace;
    probes::openExtensionSettings(workspace, probes::kEndpointSecurityExtensionPoint);
    EXPECT_NE(fileContents(simcontrol::logPath("workspace"))
                  .find("openURL x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier="
                        "com.apple.system_extension.endpoint_security"),
              std::string::npos);
}

// ---- Bundle metadata ----

class ExtensionMetadataTest : public ExtensionProbesTest {
protected:
    // Writes <bundle>/Contents/Info.plist with Python's plistlib (`format`
    // "FMT_XML" or "FMT_BINARY") from a Python dictionary literal.
    void plist(const std::filesystem::path& bundle, const std::string& dict, const std::string& format) {
        std::filesystem::create_directories(bundle / "Contents");
        ProcessRequest request;
        request.argv = {"/usr/bin/python3", "-c",
                        "import plistlib,sys\n"
                        "with open(sys.argv[1],'wb') as f: plistlib.dump(" + dict + ", f, fmt=plistlib." + format + ")",
                        (bundle / "Contents" / "Info.plist").string()};
        const auto result = ProcessRunner::shared().run(request);
        ASSERT_TRUE(result && result->succeeded()) << (result ? result->standardError : result.error().message());
    }
};

TEST_F(ExtensionMetadataTest, XMLAndBinaryInfoPlistsReadTheSame) {
    const std::string dict =
        "{'CFBundleVersion':'421','CFBundleShortVersionString':'1.0.1','MLFunctionalVersion':'fv-9',"
        "'CFBundleExecutable':'Siftwall'}";
    const auto xml = root.path() / "x.systemextension";
    const auto binary = root.path() / "b.systemextension";
    plist(xml, dict, "FMT_XML");
    plist(binary, dict, "FMT_BINARY");
    ASSERT_NE(fileContents(binary / "Contents" / "Info.plist").rfind("bplist00", 0), std::string::npos);
    for (const auto& bundle : {xml, binary}) {
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        overwriteFile(bundle / "Contents" / "MacOS" / "Siftwall", "abc");
        const auto m = LocalExtensionMetadata::read(bundle);
        EXPECT_EQ(m.bundleURL, bundle);
        EXPECT_EQ(m.version, "421");
        EXPECT_EQ(m.shortVersion, "1.0.1");
        EXPECT_EQ(m.functionalVersion, "fv-9");
        // SHA-256 of "abc".
        EXPECT_EQ(m.binarySHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
}

TEST_F(ExtensionMetadataTest, MissingOrMistypedKeysAndUnsignedBundles) {
    const auto bundle = root.path() / "e.systemextension";
    plist(bundle, "{'CFBundleShortVersionString':'2.0','MLFunctionalVersion':42,'CFBundleExecutable':'gone'}",
          "FMT_BINARY");
    auto m = LocalExtensionMetadata::read(bundle);
    EXPECT_EQ(m.version, "unknown");
    EXPECT_EQ(m.shortVersion, "2.0");
    EXPECT_EQ(m.functionalVersion, std::nullopt) << "an integer is no functional version";
    EXPECT_EQ(m.binarySHA256, std::nullopt) << "no executable: unsigned";

    overwriteFile(bundle / "Contents" / "Info.plist", "not a plist");
    m = LocalExtensionMetadata::read(bundle);
    EXPECT_EQ(m.version, "unknown");
    EXPECT_EQ(m.shortVersion, "unknown");

    // An executable name that leads out of Contents/MacOS names nothing.
    plist(bundle, "{'CFBundleExecutable':'../Info.plist'}", "FMT_XML");
    EXPECT_EQ(LocalExtensionMetadata::read(bundle).binarySHA256, std::nullopt);
}

TEST_F(ExtensionMetadataTest, BundledCopyOfEachExtensionAndTheCodeHashThroughCodeSigning) {
    const auto app = Paths::applications() / "Mirelane.app";
    const auto execwarden =
        app / "Contents" / "Library" / "SystemExtensions" / "local.mirelane.mac.Execwarden.systemextension";
    plist(execwarden, "{'CFBundleVersion':'422','CFBundleExecutable':'Execwarden'}", "FMT_XML");
    const auto m = bundledMetadata(app, true);
    EXPECT_EQ(m.bundleURL, execwarden);
    EXPECT_EQ(m.version, "422");
    const auto missing = bundledMetadata(app, false);
    EXPECT_EQ(missing.bundleURL.filename(), "local.mirelane.mac.Siftwall.systemextension");
    EXPECT_EQ(missing.version, "unknown");
    EXPECT_EQ(missing.binarySHA256, std::nullopt);

    // A platform that signs answers for the bundle itself.
    struct FixedHash final : CodeSigning {
        std::shared_ptr<const CodeSigningIdentity> identityOfFile(std::string_view) const override { return {}; }
        std::shared_ptr<const CodeSigningIdentity> identityOfOpenFile(int) const override { return {}; }
        std::optional<ProcessSigningInfo> infoForAuditToken(std::span<const std::uint8_t>) const override {
            return std::nullopt;
        }
        std::optional<std::string> bundleCodeHash(const std::filesystem::path& bundle) const override {
            return "cd-" + bundle.filename().string();
        }
    } signing;
    EXPECT_EQ(bundledMetadata(app, true, &signing).binarySHA256, "cd-local.mirelane.mac.Execwarden.systemextension");
}

}  // namespace
}  // namespace mirelane::testing
