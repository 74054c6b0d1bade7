#include <gtest/gtest.h>

#include <filesystem>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimProfileStore.h"
#include "MirelanePlatform/sim/SimWorkspace.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

std::vector<std::string> storeFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Paths::configurationProfileStore(), ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SimProfileStore, RemovingTheEnrollmentProfileTakesTheProfilesItInstalled) {
    testing::TempRoot root;
    const ConfigurationProfile setup{"local.mirelane.setup.a",
                                     {{"com.apple.mdm", std::string("topic"), std::nullopt, std::nullopt}}};
    for (const auto& p : {setup, ConfigurationProfile{"local.mirelane.policies.p", {}},
                          ConfigurationProfile{"local.mirelane.webfilter.w", {}}, ConfigurationProfile{"com.other", {}}})
        ASSERT_TRUE(SimProfileStore::install(p).has_value());
    SimProfileStore sim;

    auto removed = sim.remove("local.mirelane.setup.a");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->exitStatus, 0);
    EXPECT_EQ(storeFiles(), (std::vector<std::string>{"com.other.plist", "local.mirelane.webfilter.w.plist"}));

    // A profile without an enrollment goes alone; an unknown one is not found.
    ASSERT_TRUE(SimProfileStore::install({"local.mirelane.policies.p", {}}).has_value());
    EXPECT_EQ(sim.remove("local.mirelane.webfilter.w")->exitStatus, 0);
    EXPECT_EQ(storeFiles(), (std::vector<std::string>{"com.other.plist", "local.mirelane.policies.p.plist"}));
    auto missing = sim.remove("local.mirelane.setup.a");
    ASSERT_TRUE(missing.has_value());
    EXPECT_NE(missing->exitStatus, 0);
    EXPECT_NE(missing->output.find("not found"), std::string::npos);
    EXPECT_EQ(sim.removals(), (std::vector<std::string>{"local.mirelane.setup.a", "local.mirelane.webfilter.w",
                                                        "local.mirelane.setup.a"}));
}

TEST(SimProfileStore, AShellScriptCanMakeRemovalAndListingFail) {
    testing::TempRoot root;
    ASSERT_TRUE(SimProfileStore::install({"local.mirelane.setup.a", {}}).has_value());
    ASSERT_TRUE(files::makeDirectories(simcontrol::folder()).has_value());
    ASSERT_TRUE(files::writeFileAtomically(simcontrol::scriptPath(SimProfileStore::kFacility),
                                           R"({"remove": {"exitStatus": 3, "output": "busy"},
                                               "show": {"launchError": "No such file or directory"}})",
                                           0644)
                    .has_value());
    SimProfileStore sim;
    auto removed = sim.remove("local.mirelane.setup.a");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->exitStatus, 3);
    EXPECT_EQ(removed->output, "busy");
    EXPECT_EQ(storeFiles(), (std::vector<std::string>{"local.mirelane.setup.a.plist"}));
    EXPECT_EQ(sim.showConfiguration().error(), "No such file or directory");

    // Without the script the test's own answers hold.
    std::filesystem::remove(simcontrol::scriptPath(SimProfileStore::kFacility));
    sim.setRemoveAnswer(std::unexpected(std::string("cannot start")));
    EXPECT_EQ(sim.remove("local.mirelane.setup.a").error(), "cannot start");
    sim.setRemoveAnswer(std::nullopt);
    EXPECT_EQ(sim.remove("local.mirelane.setup.a")->exitStatus, 0);
    EXPECT_TRUE(storeFiles().empty());
}

// The scripted device management installs what the app opens and, for an
// enrollment, delivers the product's profiles; without its script, or for a
// profile that enrolls nothing, nothing more is installed.
TEST(SimProfileStore, DeviceManagementInstallsAnOpenedEnrollmentAndDeliversItsProfiles) {
    struct Case {
        const char* name;
        std::optional<std::string> script;
        std::string profileText;
        std::vector<std::string> installed;
    };
    const std::string enrollment = "<plist><dict><key>PayloadType</key><string>com.apple.mdm</string></dict></plist>";
    const std::string other = "<plist><dict><key>PayloadType</key><string>com.apple.wifi</string></dict></plist>";
    const std::string script = R"({"approveProfiles": true, "delivers": ["local.mirelane.policies.rules", "local.mirelane.webfilter.rules"]})";
    const Case cases[] = {
        {"no device management", std::nullopt, enrollment, {}},
        {"profiles not approved", R"({"approveProfiles": false, "delivers": ["local.mirelane.policies.rules"]})",
         enrollment, {}},
        {"an enrollment", script, enrollment,
         {"local.mirelane.policies.rules.plist", "local.mirelane.webfilter.rules.plist", "setup.mobileconfig"}},
        {"a profile that enrolls nothing", script, other, {"setup.mobileconfig"}},
        {"a script that is not JSON", std::string("{approve"), enrollment, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        if (c.script) {
            ASSERT_TRUE(files::makeDirectories(simcontrol::folder()).has_value());
            ASSERT_TRUE(files::writeFileAtomically(simcontrol::scriptPath(SimWorkspace::kDeviceManagement), *c.script,
                                                   0644, files::Flush::skip).has_value());
        }
        const auto opened = root.path() / "Downloads" / "setup.mobileconfig";
        ASSERT_TRUE(files::makeDirectories(opened.parent_path()).has_value());
        ASSERT_TRUE(files::writeFileAtomically(opened, c.profileText, 0644, files::Flush::skip).has_value());
        SimWorkspace workspace;
        ASSERT_TRUE(workspace.openFile(opened).has_value());
        EXPECT_EQ(storeFiles(), c.installed);
        // Anything else the app opens installs nothing.
        ASSERT_TRUE(workspace.openFile(root.path() / "Downloads" / "notes.txt").has_value());
        EXPECT_EQ(storeFiles(), c.installed);
    }
}

}  // namespace
}  // namespace mirelane
