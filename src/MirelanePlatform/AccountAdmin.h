#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

// How an account tool failed: it could not be started (the error's
// description), or it exited with a non-zero status and this error output.
struct AccountToolFailure {
    std::optional<std::string> launchError;
    int exitStatus = 1;
    std::string standardError;
};

// The text shown for a tool's failure: "<tool> failed to launch: <error>",
// "<tool>: <error output>" (trimmed of white space and line ends at both
// ends), or, when that output is blank or not UTF-8, "<tool> exited with
// status <n>.".
std::string describeAccountToolFailure(std::string_view tool, const AccountToolFailure& failure);

// One answer of the directory service tool (dscl on a Mac): whether it could
// be started, its exit status and its standard output.
struct DirectoryToolRun {
    std::optional<std::string> launchError;
    int exitStatus = 0;
    std::string output;
};

// One account as a directory answer prints it.
struct DirectoryAccount {
    std::string name;
    std::string realName;              // empty: no RealName attribute
    std::optional<std::string> shell;  // none: no UserShell attribute
};

// The answer dscl would print for `arguments` over these accounts and
// administrators (none: the group cannot be read). Understood: ". -list
// /Users", ". -read /Groups/admin GroupMembership", ". -read /Users/<name>
// UserShell" and ". -read /Users/<name> RealName" (a value with blanks on a
// line of its own, indented by a space); anything else is a usage error.
DirectoryToolRun answerDirectoryQuery(const std::vector<DirectoryAccount>& accounts,
                                      const std::optional<std::vector<std::string>>& administrators,
                                      const std::vector<std::string>& arguments);

// The computer's local user accounts, as far as setup changes them: create an
// account (standard or administrator), take an account out of the
// administrators' group, and ask who exists and who administers. Errors are
// the account tool's own text, ready to show.
class AccountAdmin {
public:
    struct NewAccount {
        std::string name;      // short name
        std::string fullName;
        // Reaches the account tool on its standard input only: never on a
        // command line, never in a log.
        std::string password;
        bool administrator = false;
    };

    virtual ~AccountAdmin() = default;

    virtual std::expected<void, std::string> create(const NewAccount& account) = 0;
    // Removes the account from the administrators' group.
    virtual std::expected<void, std::string> demote(const std::string& name) = 0;
    virtual bool exists(const std::string& name) = 0;
    // The administrators' short names; none when the group cannot be read.
    virtual std::optional<std::vector<std::string>> admins() = 0;
    // Asks the local directory node about accounts and groups with dscl's
    // arguments (the first is "."); the answer is printed as dscl prints it.
    virtual DirectoryToolRun directoryTool(const std::vector<std::string>& arguments) = 0;
};

}  // namespace mirelane
