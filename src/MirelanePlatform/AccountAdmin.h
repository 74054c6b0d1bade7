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
};

}  // namespace mirelane
