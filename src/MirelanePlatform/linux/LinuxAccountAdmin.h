#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "MirelanePlatform/AccountAdmin.h"

namespace mirelane {

class ProcessRunner;

// Local accounts through the shadow tools: useradd creates the account,
// chpasswd sets its password (read from its standard input, never from the
// command line), usermod and gpasswd add it to or remove it from the
// administrators' group ("sudo"), getent answers who exists and who
// administers. Errors read "<tool> failed to launch: <error>",
// "<tool>: <error output>" or "<tool> exited with status <n>.".
class LinuxAccountAdmin final : public AccountAdmin {
public:
    static constexpr const char* kAdminGroup = "sudo";

    // Which accounts belong to people: a user ID in UID_MIN..UID_MAX of
    // /etc/login.defs (1000..60000 when the file or the key is missing) and
    // a login shell listed in /etc/shells (both read under the Paths root).
    // Service accounts (uid below the range, "nobody" above it) and accounts
    // whose shell refuses or ends the session (nologin, false, sync...) are
    // never people, even where the shells file lists such a program.
    struct PeopleFilter {
        uid_t minUid = 1000;
        uid_t maxUid = 60000;
        // None: the shells file could not be read, so any shell but the
        // refusing ones passes.
        std::optional<std::set<std::string, std::less<>>> shells;

        static PeopleFilter read();
        bool admits(uid_t uid, std::string_view shell) const;
    };

    // `passwdFile` empty: the accounts are the C library's (every source of
    // the name service); else that file's entries (passwd(5) format).
    explicit LinuxAccountAdmin(ProcessRunner& runner, std::filesystem::path passwdFile = {});

    std::expected<void, std::string> create(const NewAccount& account) override;
    std::expected<void, std::string> demote(const std::string& name) override;
    bool exists(const std::string& name) override;
    std::optional<std::vector<std::string>> admins() override;
    // From the C library's account database (getpwent; RealName the first
    // item of the comment field), people's accounts only (PeopleFilter), and
    // group "admin", else "sudo", else "wheel" (getgrnam; none of them: no
    // administrators), printed as dscl prints.
    DirectoryToolRun directoryTool(const std::vector<std::string>& arguments) override;

private:
    ProcessRunner& runner_;
    std::filesystem::path passwdFile_;
};

}  // namespace mirelane
