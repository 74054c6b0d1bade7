// The Mac's account list: the parsers of dscl's outputs, the enumeration over
// canned answers (what is asked, what is left out, the order), a failing
// group read, the sim's accounts.json, and the Linux backend against getent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/MacUsers.h"
#include "MirelanePlatform/AccountAdmin.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxAccountAdmin.h"
#include "MirelanePlatform/sim/SimAccountAdmin.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string joined(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& a : arguments) out += (out.empty() ? "" : " ") + a;
    return out;
}

// Canned dscl answers by argument line; every question is recorded.
class CannedDirectory final : public AccountAdmin {
public:
    std::expected<void, std::string> create(const NewAccount&) override { return {}; }
    std::expected<void, std::string> demote(const std::string&) override { return {}; }
    bool exists(const std::string&) override { return false; }
    std::optional<std::vector<std::string>> admins() override { return std::nullopt; }
    DirectoryToolRun directoryTool(const std::vector<std::string>& arguments) override {
        asked.push_back(joined(arguments));
        if (missing) return {std::string("No such file or directory"), 127, {}};
        const auto it = answers.find(joined(arguments));
        return it == answers.end() ? DirectoryToolRun{std::nullopt, 181, {}} : it->second;
    }
    std::map<std::string, DirectoryToolRun> answers;
    std::vector<std::string> asked;
    bool missing = false;
};

DirectoryToolRun out(std::string text) { return {std::nullopt, 0, std::move(text)}; }

TEST(MacUsers, ParsersOfTheToolsOutputs) {
    EXPECT_EQ(userNamesFrom("_mbsetupuser\nanna\n\nZed\n"), (std::vector<std::string>{"_mbsetupuser", "anna", "Zed"}));
    EXPECT_EQ(groupMembersFrom("GroupMembership: root emma\n"), (std::set<std::string>{"root", "emma"}));
    EXPECT_EQ(groupMembersFrom("GroupMembership:  root\temma  \n"), (std::set<std::string>{"root\temma"}));
    EXPECT_TRUE(groupMembersFrom("no colon here").empty());
    EXPECT_TRUE(groupMembersFrom("").empty());
    const std::vector<std::pair<std::string, bool>> shells = {
        {"UserShell: /bin/zsh\n", true},        {"UserShell: /usr/bin/false\n", false},
        {"UserShell: /usr/sbin/nologin\n", false}, {"UserShell: /dev/null\n", false},
        {"UserShell: /bin/false", false},        {"", true},
        {"UserShell:\n /bin/false\n", false},    {"UserShell: /bin/false2\n", true},
    };
    for (const auto& [output, login] : shells) EXPECT_EQ(isLoginShell(output), login) << output;
    const std::vector<std::pair<std::string, std::string>> names = {
        {"RealName:\n Emma Smith\n", "Emma Smith"},
        {"RealName: Emma\n", "Emma"},
        {"RealName:\n \t\n", "emma"},
        {"RealName:\n", "emma"},
        {"", "emma"},
        {"RealName:\n Zoë Martin\n", "Zoë Martin"},
    };
    for (const auto& [output, name] : names) EXPECT_EQ(realNameFrom(output, "emma"), name) << output;
}

class MacUsersEnumeration : public ::testing::Test {
protected:
    testing::TempRoot root;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    CannedDirectory directory;
};

TEST_F(MacUsersEnumeration, ListsLoginAccountsSortedByCodePointWithTheirNamesAndAdministrators) {
    directory.answers = {
        {". -list /Users", out("_mbsetupuser\nroot\ndaemon\nnobody\nGuest\nguest\nanna\nZed\nnoshell\nfalse\nnologin\n")},
        {". -read /Groups/admin GroupMembership", out("GroupMembership: root anna\n")},
        {". -read /Users/guest UserShell", out("UserShell: /bin/zsh\n")},
        {". -read /Users/anna UserShell", out("UserShell: /bin/zsh\n")},
        {". -read /Users/Zed UserShell", out("UserShell: /bin/bash\n")},
        {". -read /Users/false UserShell", out("UserShell: /usr/bin/false\n")},
        {". -read /Users/nologin UserShell", out("UserShell: /usr/sbin/nologin\n")},
        {". -read /Users/anna RealName", out("RealName:\n Anna Berg\n")},
        {". -read /Users/Zed RealName", out("RealName: Zed\n")},
        {". -read /Users/noshell RealName", out("RealName:\n Emma Smith\n")},
    };
    EXPECT_EQ(enumerateMacUsers(directory, log), (std::vector<MacUser>{{"Zed", "Zed", false},
                                                                       {"anna", "Anna Berg", true},
                                                                       {"guest", "guest", false},
                                                                       {"noshell", "Emma Smith", false}}));
    // Two listing runs, one shell read per name past the exclusions, one
    // name read per kept account.
    EXPECT_EQ(directory.asked.size(), 2u + 6u + 4u);
    for (const auto& question : directory.asked) {
        EXPECT_EQ(question.find("_mbsetupuser"), std::string::npos);
        EXPECT_EQ(question.find("/Users/root"), std::string::npos);
        EXPECT_EQ(question.find("/Users/Guest"), std::string::npos);
    }
}

TEST_F(MacUsersEnumeration, AnUnreadableGroupOrMissingToolListsNobody) {
    directory.answers = {{". -list /Users", out("anna\n")},
                         {". -read /Groups/admin GroupMembership", {std::nullopt, 56, {}}}};
    EXPECT_TRUE(enumerateMacUsers(directory, log).empty());
    EXPECT_NE(fileText(log.path()).find("enumerateMacUsers: admin group unreadable: dscl exited with status 56"),
              std::string::npos)
        << fileText(log.path());
    directory.missing = true;
    EXPECT_TRUE(enumerateMacUsers(directory, log).empty());
    EXPECT_NE(fileText(log.path()).find("enumerateMacUsers: admin group unreadable: No such file or directory"),
              std::string::npos);
    // Told apart from an empty list: what failed and why.
    EXPECT_EQ(readMacUsers(directory, log), std::unexpected(std::string("admin group unreadable: No such file or directory")));
    directory.missing = false;
    directory.answers = {{". -list /Users", {std::nullopt, 64, {}}}, {". -read /Groups/admin GroupMembership", out("")}};
    EXPECT_EQ(readMacUsers(directory, log), std::unexpected(std::string("accounts unreadable: dscl exited with status 64")));
    directory.answers = {{". -list /Users", out("")}, {". -read /Groups/admin GroupMembership", out("")}};
    EXPECT_EQ(readMacUsers(directory, log), std::vector<MacUser>{});
    directory.missing = true;
    EXPECT_TRUE(adminGroupMembers(directory).empty());
    EXPECT_TRUE(hasLoginShell(directory, "anna"));
    EXPECT_EQ(readRealName(directory, "anna"), "anna");
}

TEST_F(MacUsersEnumeration, SimAnswersFromMemoryAndItsAccountsFile) {
    SimAccountAdmin sim;
    sim.addAccount("kid", "Kid Person", false);
    std::filesystem::create_directories(simcontrol::folder());
    std::ofstream(simcontrol::scriptPath("accounts"))
        << R"({"Zed": {"fullName": "Zed", "administrator": false, "shell": "/bin/zsh"},)"
           R"( "anna": {"fullName": "Anna Berg", "administrator": true, "shell": "/bin/zsh"},)"
           R"( "_www": {"shell": "/usr/bin/false"}, "svc": {"shell": "/usr/bin/false"}, "bare": {}})";
    EXPECT_EQ(enumerateMacUsers(sim, log), (std::vector<MacUser>{{"Zed", "Zed", false},
                                                                 {"anna", "Anna Berg", true},
                                                                 {"bare", "bare", false},
                                                                 {"kid", "Kid Person", false}}));
    EXPECT_EQ(sim.directoryTool({".", "-read", "/Users/anna", "RealName"}).output, "RealName:\n Anna Berg\n");
    EXPECT_EQ(sim.directoryTool({".", "-read", "/Users/Zed", "RealName"}).output, "RealName: Zed\n");
    EXPECT_EQ(sim.directoryTool({".", "-read", "/Users/nobody", "RealName"}).exitStatus, 56);
    sim.setAdminGroupUnreadable(true);
    EXPECT_TRUE(enumerateMacUsers(sim, log).empty());
}

TEST_F(MacUsersEnumeration, LinuxBackendMatchesGetent) {
    ProcessRequest passwd;
    passwd.argv = {"getent", "passwd"};
    auto listing = ProcessRunner::shared().run(passwd);
    if (!listing || !listing->succeeded()) GTEST_SKIP() << "getent is not available";
    std::set<std::string> admins;
    for (const char* group : {"admin", "sudo", "wheel"}) {
        ProcessRequest read;
        read.argv = {"getent", "group", group};
        auto line = ProcessRunner::shared().run(read);
        if (!line || !line->succeeded()) continue;
        std::string members = line->standardOutput.substr(line->standardOutput.rfind(':') + 1);
        std::stringstream in(members);
        for (std::string name; std::getline(in, name, ',');) {
            while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
            if (!name.empty()) admins.insert(name);
        }
        break;
    }
    std::vector<MacUser> expected;
    const auto people = LinuxAccountAdmin::PeopleFilter::read();
    std::stringstream lines(listing->standardOutput);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
        if (line.ends_with(':')) fields.emplace_back();
        if (fields.size() < 7 || fields[0].empty() || fields[0].starts_with('_')) continue;
        if (fields[0] == "root" || fields[0] == "daemon" || fields[0] == "nobody" || fields[0] == "Guest") continue;
        const std::string& shell = fields[6];
        if (shell == "/usr/bin/false" || shell == "/usr/sbin/nologin" || shell == "/dev/null" || shell == "/bin/false") {
            continue;
        }
        // People only: the machine's user-ID range and login shells.
        if (!people.admits(static_cast<uid_t>(std::stoul(fields[2])), shell)) continue;
        std::string real = fields[4].substr(0, fields[4].find(','));
        if (real.empty() || real.find_first_not_of(" \t") == std::string::npos) real = fields[0];
        expected.push_back({fields[0], real, admins.contains(fields[0])});
    }
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.username < b.username; });
    LinuxAccountAdmin backend(ProcessRunner::shared());
    EXPECT_EQ(enumerateMacUsers(backend, log), expected);
}

}  // namespace
}  // namespace mirelane
