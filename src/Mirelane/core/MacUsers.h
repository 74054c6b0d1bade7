#pragma once

// The Mac's local login accounts, asked of the directory service tool (dscl)
// through the platform's account facility.

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

class AccountAdmin;
class AppLog;

struct MacUser {
    std::string username;  // the short name, as dscl lists it
    std::string fullName;  // the RealName, or the short name when there is none
    bool isAdmin = false;  // a member of the local "admin" group
    bool operator==(const MacUser&) const = default;
};

// The login accounts, sorted by short name (code points, so upper case
// first): names beginning with "_", "root", "daemon", "nobody" and "Guest"
// and accounts whose shell refuses logins are left out. When the admin group
// cannot be read (the tool did not start or failed) the list is empty and the
// reason goes to the app log, so an administrator is never listed as
// standard. A missing tool gives an empty list. Blocks on one tool run per
// question: call it off the app's main executor.
std::vector<MacUser> enumerateMacUsers(AccountAdmin& accounts, AppLog& log);
// The same through the account facility of the process's platform
// (MIRELANE_PLATFORM) and the shared app log.
std::vector<MacUser> enumerateMacUsers();
// The same, telling a list that could not be read (the user list or the
// admin group: the tool did not start or failed) from an empty one; the
// error names what failed and why, and goes to the app log too.
std::expected<std::vector<MacUser>, std::string> readMacUsers(AccountAdmin& accounts, AppLog& log);
std::expected<std::vector<MacUser>, std::string> readMacUsers();

std::set<std::string> adminGroupMembers(AccountAdmin& accounts);
bool hasLoginShell(AccountAdmin& accounts, const std::string& name);
std::string readRealName(AccountAdmin& accounts, const std::string& name);

// The parsers of the tool's outputs.
std::vector<std::string> userNamesFrom(std::string_view listOutput);
std::set<std::string> groupMembersFrom(std::string_view membershipOutput);
bool isLoginShell(std::string_view userShellOutput);
std::string realNameFrom(std::string_view realNameOutput, const std::string& name);

}  // namespace mirelane
