#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mirelane {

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
