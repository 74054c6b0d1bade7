// Local accounts, disk encryption and the device-management enrollment probe.

#include <gtest/gtest.h>

#include "MirelanePlatform/ProfileStore.h"
#include "MirelanePlatform/sim/SimAccountAdmin.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimDiskEncryption.h"
#include "MirelanePlatform/sim/SimProfileStore.h"
#include "ProtectionsWorld.h"

namespace mirelane {
namespace {

struct AccountsWorld : testing::ProtectionsWorld {
    SimAccountAdmin accounts;
    SimDiskEncryption disk;
    SimProfileStore profiles;
    SystemProtections p{clock, SystemProtections::Facilities{.accounts = &accounts,
                                                             .disk = &disk,
                                                             .opLog = &opLog,
                                                             .profiles = &profiles}};
};

std::string errorOf(const SystemProtections::Outcome& outcome) { return outcome ? "<success>" : outcome.error().text; }

TEST(Accounts, TheAccountToolsFailuresReadAsTheToolReportsThem) {
    struct Case {
        const char* name;
        AccountToolFailure failure;
        const char* created;  // what createKidAccount answers
        const char* demoted;  // what demoteToStandardAccount answers
    };
    const Case cases[] = {
        {"cannot start", {.launchError = "No such file or directory"},
         "sysadminctl failed to launch: No such file or directory",
         "dseditgroup failed to launch: No such file or directory"},
        {"error output, trimmed", {.exitStatus = 1, .standardError = " \t<dscl_cmd> DS Error: -14120\n\n"},
         "sysadminctl: <dscl_cmd> DS Error: -14120", "dseditgroup: <dscl_cmd> DS Error: -14120"},
        {"blank error output", {.exitStatus = 64, .standardError = " \n"}, "sysadminctl exited with status 64.",
         "dseditgroup exited with status 64."},
        {"error output not UTF-8", {.exitStatus = 2, .standardError = "\xff\xfe broken"},
         "sysadminctl exited with status 2.", "dseditgroup exited with status 2."},
    };
    for (const Case& c : cases) {
        AccountsWorld w;
        w.accounts.addAccount("mum", "Mum", true);
        w.accounts.addAccount("dad", "Dad", true);
        w.accounts.failNext(SimAccountAdmin::Operation::create, c.failure);
        EXPECT_EQ(errorOf(w.p.createKidAccount("Kid", "kid", "abcd")), c.created) << c.name;
        EXPECT_FALSE(w.p.accountExists("kid")) << c.name;
        w.accounts.failNext(SimAccountAdmin::Operation::demote, c.failure);
        EXPECT_EQ(errorOf(w.p.demoteToStandardAccount("dad")), c.demoted) << c.name;
        EXPECT_TRUE(w.p.isAdmin("dad")) << c.name;
    }
}

TEST(Accounts, RootIsNeverTheAdministratorThatIsKept) {
    AccountsWorld w;
    w.accounts.addAccount("root", "System Administrator", true);
    w.accounts.addAccount("kid", "Kid", true);
    w.accounts.addAccount("amy", "Amy", false);
    EXPECT_EQ(w.p.adminUsers(), std::vector<std::string>{"kid"});
    EXPECT_TRUE(w.p.isAdmin("kid"));
    EXPECT_FALSE(w.p.isAdmin("amy"));
    EXPECT_FALSE(w.p.isAdmin("-kid"));

    EXPECT_EQ(errorOf(w.p.demoteToStandardAccount("kid")),
              "Refusing to demote kid: it is the only administrator. Create another admin account first.");
    // A standard account is left as it is: no tool runs.
    EXPECT_EQ(errorOf(w.p.demoteToStandardAccount("amy")), "<success>");
    EXPECT_TRUE(w.accounts.demotions().empty());
    EXPECT_EQ(errorOf(w.p.demoteToStandardAccount("ghost")), "Account ghost does not exist.");
    EXPECT_EQ(errorOf(w.p.demoteToStandardAccount("Kid ")), "Invalid macOS account name.");

    ASSERT_EQ(errorOf(w.p.createAdminAccount("Mum", "mum", "p4ss")), "<success>");
    EXPECT_EQ(w.p.adminUsers(), (std::vector<std::string>{"kid", "mum"}));
    EXPECT_EQ(errorOf(w.p.demoteToStandardAccount("kid")), "<success>");
    EXPECT_EQ(w.accounts.demotions(), std::vector<std::string>{"kid"});
    EXPECT_EQ(w.p.adminUsers(), std::vector<std::string>{"mum"});

    w.accounts.setAdminGroupUnreadable(true);
    EXPECT_TRUE(w.p.adminUsers().empty());
    EXPECT_FALSE(w.p.isAdmin("mum"));
}

TEST(Accounts, ValidatesNamesAndChecksInOrderBeforeAnyToolRuns) {
    AccountsWorld w;
    for (const std::string& name :
         std::vector<std::string>{"a", "kid_2", "amy.b-c", "Kid", "2kids", std::string(63, 'a')})
        EXPECT_TRUE(w.p.validateAccountName(name)) << name;
    for (const std::string& name :
         std::vector<std::string>{"", ".kid", "-kid", "_svc", "kid amy", "kid:0", std::string(64, 'a')})
        EXPECT_EQ(errorOf(w.p.validateAccountName(name)), "Invalid macOS account name.") << name;
    w.accounts.addAccount("amy", "Amy", false);
    // The existence test comes first, whatever else is wrong.
    EXPECT_EQ(errorOf(w.p.createKidAccount("", "amy", "ab")), "An account named amy already exists on this Mac.");
    EXPECT_EQ(errorOf(w.p.createKidAccount("", "kid", "abcd")), "Full name is required.");
    EXPECT_EQ(errorOf(w.p.createKidAccount("Kid", "kid", "abc")), "Password must be at least 4 characters.");
    EXPECT_TRUE(w.accounts.creations().empty());
    // Four characters as a person counts them, not bytes.
    EXPECT_EQ(errorOf(w.p.createKidAccount("Kid", "kid", "\xc3\xa9\xc3\xa9\xc3\xa9")),
              "Password must be at least 4 characters.");
    EXPECT_EQ(errorOf(w.p.createKidAccount("Kid", "kid", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")), "<success>");

    w.accounts.setMisbehaving(true);
    EXPECT_EQ(errorOf(w.p.createKidAccount("Ben", "ben", "abcd")),
              "Created account ben but it ended up in the admin group. Refusing to use it as the kid account.");
    EXPECT_EQ(errorOf(w.p.createAdminAccount("Mum", "mum", "abcd")),
              "Created account mum but it is not in the admin group. Refusing to continue (would leave no admin).");
}

TEST(DiskEncryption, AsksTheEscrowOnlyOfTheBackend) {
    AccountsWorld w;
    EXPECT_FALSE(w.p.fileVaultStatus());
    w.disk.fileVault = true;
    w.disk.escrowed = true;
    EXPECT_TRUE(w.p.fileVaultStatus());
    EXPECT_TRUE(w.p.isBootstrapTokenEscrowed());
    EXPECT_EQ(w.disk.fileVaultQueries, 2);
    EXPECT_EQ(w.disk.escrowQueries, 1);
}

TEST(MDMEnrollment, ReadsTheEnrollmentMarkersOfASuccessfulRunOnly) {
    using Answer = std::expected<ProfileToolOutput, std::string>;
    struct Case {
        const char* name;
        Answer answer;
        std::optional<bool> enrolled;
        std::string raw;
    };
    const Case cases[] = {
        {"enrolled, user approved", ProfileToolOutput{0, "MDM enrollment: Yes (User Approved)\n"}, true,
         "MDM enrollment: Yes (User Approved)"},
        {"several lines, not enrolled",
         ProfileToolOutput{0, "  Enrolled via DEP: No\nMDM enrollment: No\nMDM server: none\n\n"}, false,
         "Enrolled via DEP: No | MDM enrollment: No | MDM server: none"},
        {"failed run with a marker", ProfileToolOutput{1, "MDM enrollment: Yes\n"}, std::nullopt,
         "MDM enrollment: Yes"},
        {"no marker", ProfileToolOutput{0, "profiles: unknown type\n"}, std::nullopt, "profiles: unknown type"},
        {"marker case matters", ProfileToolOutput{0, "mdm enrollment: yes\n"}, std::nullopt, "mdm enrollment: yes"},
        {"output not UTF-8", ProfileToolOutput{0, "MDM enrollment: Yes \xff\n"}, std::nullopt, ""},
        {"tool missing", std::unexpected(std::string("No such file or directory")), std::nullopt,
         "<spawn failed: No such file or directory>"},
    };
    for (const Case& c : cases) {
        const auto status = SystemProtections::readMDMEnrollment(c.answer);
        EXPECT_EQ(status.enrolled, c.enrolled) << c.name;
        EXPECT_EQ(status.raw, c.raw) << c.name;
    }
}

TEST(MDMEnrollment, TheSimHasNoToolUntilScriptedByATestOrItsFile) {
    AccountsWorld w;
    EXPECT_EQ(w.p.mdmEnrollmentStatus(),
              (SystemProtections::MDMEnrollment{std::nullopt, "<spawn failed: No such file or directory>"}));
    w.profiles.setEnrollment(ProfileToolOutput{0, "MDM enrollment: Yes\n"});
    EXPECT_EQ(w.p.mdmEnrollmentStatus().enrolled, true);

    // The file wins while it scripts the enrollment.
    testing::writeFile(simcontrol::scriptPath("profiles"),
                       R"({"enrollment": {"exitStatus": 0, "output": "Enrolled via DEP: No\nMDM enrollment: No\n"}})");
    EXPECT_EQ(w.p.mdmEnrollmentStatus(),
              (SystemProtections::MDMEnrollment{false, "Enrolled via DEP: No | MDM enrollment: No"}));
    testing::writeFile(simcontrol::scriptPath("profiles"), R"({"enrollment": {"launchError": "Permission denied"}})");
    EXPECT_EQ(w.p.mdmEnrollmentStatus().raw, "<spawn failed: Permission denied>");
    testing::writeFile(simcontrol::scriptPath("profiles"), R"({"enrollment": {"exitStatus": "0", "output": "x"}})");
    EXPECT_EQ(w.p.mdmEnrollmentStatus().enrolled, true) << "an unreadable script leaves the test's answer";
    EXPECT_NE(testing::fileContents(simcontrol::logPath("profiles")).find("exitStatus is not an integer"),
              std::string::npos);
    std::filesystem::remove(simcontrol::scriptPath("profiles"));
    EXPECT_EQ(w.p.mdmEnrollmentStatus().enrolled, true);
    EXPECT_EQ(w.profiles.enrollmentQueries(), 6);
}

}  // namespace
}  // namespace mirelane
