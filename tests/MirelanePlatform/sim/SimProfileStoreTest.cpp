#include <gtest/gtest.h>

#include <filesystem>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimProfileStore.h"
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

}  // namespace
}  // namespace mirelane
