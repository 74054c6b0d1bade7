#pragma once

// Placeholder until the setup wizard is built: the machine's local accounts
// from the platform's user directory (<root>/etc/passwd), which the wizard's
// own listing will replace.

#include <string>
#include <vector>

namespace mirelane {

struct MacUser {
    std::string username;  // the short name
    std::string fullName;  // possibly empty
    bool isAdmin = false;
    bool operator==(const MacUser&) const = default;
};

// The local accounts: full name = the first comma-separated item of the
// comment field; names beginning with "_" are service accounts and left out;
// administrators are the members of the "admin", "sudo" or "wheel" group.
// Blocks on file reads: call it off the app's main executor. Nothing when the
// directory cannot be read.
std::vector<MacUser> enumerateMacUsers();

}  // namespace mirelane
