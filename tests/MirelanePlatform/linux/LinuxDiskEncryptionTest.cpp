#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "MirelanePlatform/linux/LinuxDiskEncryption.h"
#include "support/TempRoot.h"

using namespace mirelane;

namespace {

namespace fs = std::filesystem;

// A sysfs tree of block devices and a mount table, as the kernel shows them.
struct FakeKernel {
    mirelane::testing::TempDir dir;
    fs::path sys() const { return dir.path() / "sys"; }
    fs::path mountInfo() const { return dir.path() / "mountinfo"; }

    // A block device "name" numbered "maj:min", reached by number and by
    // name; `dmUuid` makes it a device-mapper mapping; `slaves` the devices
    // beneath it.
    void device(const std::string& name, const std::string& number, const std::string& dmUuid = "",
                const std::string& dmName = "", const std::vector<std::string>& slaves = {}) const {
        const fs::path d = sys() / "devices/virtual/block" / name;
        fs::create_directories(d / "slaves");
        std::ofstream(d / "dev") << number << "\n";
        if (!dmUuid.empty()) {
            fs::create_directories(d / "dm");
            std::ofstream(d / "dm/uuid") << dmUuid << "\n";
            std::ofstream(d / "dm/name") << dmName << "\n";
        }
        for (const auto& slave : slaves) fs::create_directory_symlink(sys() / "devices/virtual/block" / slave, d / "slaves" / slave);
        for (const char* folder : {"dev/block", "class/block", "block"}) fs::create_directories(sys() / folder);
        fs::create_directory_symlink(d, sys() / "dev/block" / number);
        fs::create_directory_symlink(d, sys() / "class/block" / name);
        fs::create_directory_symlink(d, sys() / "block" / name);
    }
    void mounts(const std::string& text) const { std::ofstream(mountInfo()) << text; }
    bool encrypted() const { return LinuxDiskEncryption(sys(), mountInfo()).fileVaultEnabled(); }
};

std::string rootMount(const std::string& number, const std::string& source, const std::string& type = "ext4") {
    return "1 0 " + number + " / / rw,relatime shared:1 - " + type + " " + source + " rw\n";
}

}  // namespace

TEST(LinuxDiskEncryption, TheRootDeviceIsEncryptedWhenItIsOrSitsOnlyOnLuksMappings) {
    struct Case {
        const char* name;
        std::function<void(FakeKernel&)> setup;
        bool encrypted;
    };
    const std::string proc = "22 1 0:21 / /proc rw - proc proc rw\n";
    const Case cases[] = {
        {"plain partition", [&](FakeKernel& k) {
             k.device("sda2", "8:2");
             k.mounts(rootMount("8:2", "/dev/sda2") + proc);
         }, false},
        {"LUKS mapping", [&](FakeKernel& k) {
             k.device("sda2", "8:2");
             k.device("dm-0", "254:0", "CRYPT-LUKS2-0c1d2e3f-root_crypt", "root_crypt", {"sda2"});
             k.mounts(rootMount("254:0", "/dev/mapper/root_crypt"));
         }, true},
        {"LVM over LUKS", [&](FakeKernel& k) {
             k.device("sda3", "8:3");
             k.device("dm-0", "254:0", "CRYPT-LUKS1-aabb-sda3_crypt", "sda3_crypt", {"sda3"});
             k.device("dm-1", "254:1", "LVM-Xyz", "vg-root", {"dm-0"});
             k.mounts(proc + rootMount("254:1", "/dev/mapper/vg-root"));
         }, true},
        {"LVM over a plain partition", [&](FakeKernel& k) {
             k.device("sda3", "8:3");
             k.device("dm-1", "254:1", "LVM-Xyz", "vg-root", {"sda3"});
             k.mounts(rootMount("254:1", "/dev/mapper/vg-root"));
         }, false},
        {"LVM over one LUKS and one plain volume", [&](FakeKernel& k) {
             k.device("sda3", "8:3");
             k.device("sdb1", "8:17");
             k.device("dm-0", "254:0", "CRYPT-LUKS2-aabb-sda3_crypt", "sda3_crypt", {"sda3"});
             k.device("dm-1", "254:1", "LVM-Xyz", "vg-root", {"dm-0", "sdb1"});
             k.mounts(rootMount("254:1", "/dev/mapper/vg-root"));
         }, false},
        {"plain dm-crypt without LUKS", [&](FakeKernel& k) {
             k.device("sda2", "8:2");
             k.device("dm-0", "254:0", "CRYPT-PLAIN-root", "root", {"sda2"});
             k.mounts(rootMount("254:0", "/dev/mapper/root"));
         }, false},
        {"btrfs on LUKS, found by its source", [&](FakeKernel& k) {
             k.device("nvme0n1p2", "259:2");
             k.device("dm-0", "254:0", "CRYPT-LUKS2-ccdd-cryptroot", "cryptroot", {"nvme0n1p2"});
             k.mounts(rootMount("0:31", "/dev/mapper/cryptroot", "btrfs"));
         }, true},
        {"the last mount on / is the one in force", [&](FakeKernel& k) {
             k.device("sda2", "8:2");
             k.device("dm-0", "254:0", "CRYPT-LUKS2-0c1d-root_crypt", "root_crypt", {"sda2"});
             k.mounts(rootMount("254:0", "/dev/mapper/root_crypt") + rootMount("8:2", "/dev/sda2"));
         }, false},
        {"overlay root without a device", [&](FakeKernel& k) {
             k.mounts(rootMount("0:45", "overlay", "overlay"));
         }, false},
        {"no mount table", [](FakeKernel&) {}, false},
    };
    for (const Case& c : cases) {
        FakeKernel kernel;
        c.setup(kernel);
        EXPECT_EQ(kernel.encrypted(), c.encrypted) << c.name;
    }
    FakeKernel none;
    EXPECT_FALSE(LinuxDiskEncryption(none.sys(), none.mountInfo()).bootstrapTokenEscrowed());
}
