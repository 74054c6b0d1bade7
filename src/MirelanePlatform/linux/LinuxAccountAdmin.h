#pragma once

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

    explicit LinuxAccountAdmin(ProcessRunner& runner);

    std::expected<void, std::string> create(const NewAccount& account) override;
    std::expected<void, std::string> demote(const std::string& name) override;
    bool exists(const std::string& name) override;
    std::optional<std::vector<std::string>> admins() override;
    // From the C library's account database (getpwent; RealName the first
    // item of the comment field) and group "admin", else "sudo", else
    // "wheel" (getgrnam; none of them: no administrators), printed as dscl
    // prints.
    DirectoryToolRun directoryTool(const std::vector<std::string>& arguments) override;

private:
    ProcessRunner& runner_;
};

}  // namespace mirelane
