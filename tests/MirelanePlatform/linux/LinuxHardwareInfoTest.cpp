// The computer's model and name: the sim's defaults and script, and the
// Linux backend over a fake firmware file and machine-info.

#include <gtest/gtest.h>

#include <fstream>

#include "MirelanePlatform/linux/LinuxHardwareInfo.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimHardwareInfo.h"
#include "support/TempRoot.h"

using namespace mirelane;

namespace {

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

TEST(SimHardwareInfo, ModelAndHostNameComeFromTheScriptElseTheDefaults) {
    mirelane::testing::TempRoot root;
    SimHardwareInfo sim;
    EXPECT_EQ(sim.hardwareModel(), std::optional<std::string>("Mac14,2"));
    EXPECT_EQ(sim.localizedHostName(), std::nullopt);
    sim.setLocalizedHostName("Family iMac");
    EXPECT_EQ(sim.localizedHostName(), std::optional<std::string>("Family iMac"));

    write(simcontrol::scriptPath(SimHardwareInfo::kFacility), R"({"model":"Macmini9,1","hostName":"Den Mac"})");
    EXPECT_EQ(sim.hardwareModel(), std::optional<std::string>("Macmini9,1"));
    EXPECT_EQ(sim.localizedHostName(), std::optional<std::string>("Den Mac"));

    // A member of the wrong type is ignored (and logged), not taken as text.
    write(simcontrol::scriptPath(SimHardwareInfo::kFacility), R"({"model":7,"hostName":null})");
    EXPECT_EQ(sim.hardwareModel(), std::optional<std::string>("Mac14,2"));
    EXPECT_EQ(sim.localizedHostName(), std::optional<std::string>("Family iMac"));
    sim.setHardwareModel(std::nullopt);
    EXPECT_EQ(sim.hardwareModel(), std::nullopt);
}

TEST(LinuxHardwareInfo, PrettyHostNameUndoesShellQuoting) {
    const struct {
        const char* text;
        std::optional<std::string> name;
    } cases[] = {
        {"PRETTY_HOSTNAME=\"Ann's laptop\"\nICON_NAME=computer-laptop\n", "Ann's laptop"},
        {"PRETTY_HOSTNAME='Den \"big\" PC'\n", "Den \"big\" PC"},
        {"PRETTY_HOSTNAME=Plain\\ Name\n", "Plain Name"},
        {"PRETTY_HOSTNAME=\"Caf\xC3\xA9 \\\"PC\\\"\"", "Caf\xC3\xA9 \"PC\""},
        {"CHASSIS=desktop\n", std::nullopt},
        {"PRETTY_HOSTNAME=\n", std::nullopt},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"PRETTY_HOSTNAME=old\nPRETTY_HOSTNAME=new\n", "new"},
        {"# PRETTY_HOSTNAME=commented\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LinuxHardwareInfo::prettyHostName(c.text), c.name) << c.text;
    }
}

TEST(LinuxHardwareInfo, ModelIsTheFirmwareProductNameAndTheNameFallsBackToTheHostName) {
    mirelane::testing::TempRoot root;
    const auto folder = root.path() / "facts";
    LinuxHardwareInfo::Sources sources;
    sources.productName = folder / "product_name";
    sources.machineInfo = folder / "machine-info";
    sources.hostName = [] { return std::optional<std::string>("kitchen-pc"); };
    LinuxHardwareInfo info(sources);

    // Nothing readable: no model (the app calls it a Mac), the kernel's name.
    EXPECT_EQ(info.hardwareModel(), std::nullopt);
    EXPECT_EQ(info.localizedHostName(), std::optional<std::string>("kitchen-pc"));

    write(sources.productName, "  \n");
    EXPECT_EQ(info.hardwareModel(), std::nullopt);
    write(sources.productName, "ThinkPad X1 Carbon Gen 9\n");
    EXPECT_EQ(info.hardwareModel(), std::optional<std::string>("ThinkPad X1 Carbon Gen 9"));

    write(sources.machineInfo, "ICON_NAME=computer\n");
    EXPECT_EQ(info.localizedHostName(), std::optional<std::string>("kitchen-pc"));
    write(sources.machineInfo, "PRETTY_HOSTNAME=\"Kitchen PC\"\n");
    EXPECT_EQ(info.localizedHostName(), std::optional<std::string>("Kitchen PC"));

    // The Mac facts Linux lacks are the sim's.
    EXPECT_EQ(info.hardwareUUID(), std::optional<std::string>(SimHardwareInfo::kDefaultUUID));
}
