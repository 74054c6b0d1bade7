// The sim account facility with accounts.json as its store: what one
// instance (the daemon's) changes, another (the app's) reads.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/sim/SimAccountAdmin.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "support/TempRoot.h"

using namespace mirelane;
using namespace mirelane::testing;

namespace {

nlohmann::json storeOnDisk() {
    auto text = files::readFile(simcontrol::scriptPath(SimAccountAdmin::kFacility));
    if (!text) return nullptr;
    return nlohmann::json::parse(*text, nullptr, false);
}

}  // namespace

TEST(SimAccountStore, ChangesOfOneInstanceAreWhatAnotherReads) {
    TempRoot root;
    root.makeSystemFolders();
    std::filesystem::create_directories(simcontrol::folder());
    std::ofstream(simcontrol::scriptPath(SimAccountAdmin::kFacility))
        << R"({"anna": {"fullName": "Anna Berg", "administrator": true, "shell": "/bin/zsh"},
              "Zed": {"fullName": "Zed"}})";
    SimAccountAdmin daemon(SimAccountAdmin::Storage::file);
    SimAccountAdmin app(SimAccountAdmin::Storage::file);

    ASSERT_TRUE(daemon.create({"mom", "Mom", "secret", true}));
    ASSERT_TRUE(daemon.demote("anna"));
    const auto disk = storeOnDisk();
    ASSERT_TRUE(disk.is_object());
    EXPECT_EQ(disk["mom"], (nlohmann::json{{"fullName", "Mom"}, {"administrator", true}, {"shell", "/bin/zsh"}}));
    EXPECT_EQ(disk["anna"]["administrator"], false);
    // Members it keeps are kept: no shell stays no shell.
    EXPECT_FALSE(disk["Zed"].contains("shell"));
    // The password never reaches the file.
    EXPECT_EQ(disk.dump().find("secret"), std::string::npos);

    EXPECT_TRUE(app.exists("mom"));
    EXPECT_EQ(app.admins(), (std::optional<std::vector<std::string>>{{"mom"}}));
    const auto list = app.directoryTool({".", "-list", "/Users"});
    EXPECT_EQ(list.output, "Zed\nanna\nmom\n");
    const auto group = app.directoryTool({".", "-read", "/Groups/admin", "GroupMembership"});
    EXPECT_EQ(group.output, "GroupMembership: mom\n");

    // A change written by hand is seen at the next call.
    std::ofstream(simcontrol::scriptPath(SimAccountAdmin::kFacility)) << R"({"dad": {"administrator": true}})";
    EXPECT_FALSE(daemon.exists("mom"));
    EXPECT_EQ(daemon.admins(), (std::optional<std::vector<std::string>>{{"dad"}}));
}

TEST(SimAccountStore, RefusalsChangeNothing) {
    TempRoot root;
    root.makeSystemFolders();
    SimAccountAdmin accounts(SimAccountAdmin::Storage::file);
    // No file yet: no accounts; the system accounts exist all the same.
    EXPECT_FALSE(accounts.exists("kid"));
    EXPECT_TRUE(accounts.exists("root"));
    const auto root_ = accounts.create({"root", "Root", "pass", false});
    ASSERT_FALSE(root_);
    EXPECT_EQ(root_.error(), "sysadminctl: user root already exists");
    EXPECT_FALSE(std::filesystem::exists(simcontrol::scriptPath(SimAccountAdmin::kFacility)));

    ASSERT_TRUE(accounts.create({"kid", "Kid", "pass", false}));
    const auto twice = accounts.create({"kid", "Other", "pass", false});
    ASSERT_FALSE(twice);
    EXPECT_EQ(accounts.accounts().at("kid").fullName, "Kid");
    const auto missing = accounts.demote("ghost");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "dseditgroup: no such user ghost");

    accounts.failNext(SimAccountAdmin::Operation::demote, {.standardError = "DS error\n"});
    EXPECT_FALSE(accounts.demote("kid"));
    EXPECT_EQ(accounts.demotions(), std::vector<std::string>{});

    // A store that is not an object reads as no accounts and is noted.
    std::ofstream(simcontrol::scriptPath(SimAccountAdmin::kFacility)) << "[1,2";
    EXPECT_FALSE(accounts.exists("kid"));
    auto log = files::readFile(simcontrol::logPath(SimAccountAdmin::kFacility));
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("accounts file is not a JSON object"), std::string::npos);
}
