#pragma once

#include <filesystem>
#include <vector>

#include "MirelanePlatform/ServiceManager.h"

namespace mirelane {

class ProcessRunner;

// systemd: the daemon runs as the system unit "mirelaned.service"; the app is
// started in the user's own service manager, which carries the session's
// environment (display, bus), as a transient unit.
class LinuxServiceManager final : public ServiceManager {
public:
    static constexpr const char* kDaemonUnit = "mirelaned.service";

    // The folders systemd loads system units from, most specific first.
    static std::vector<std::filesystem::path> standardUnitFolders();

    explicit LinuxServiceManager(ProcessRunner& runner, std::vector<std::filesystem::path> unitFolders =
                                                            standardUnitFolders())
        : runner_(runner), unitFolders_(std::move(unitFolders)) {}

    // systemctl stop --no-block mirelaned.service
    void bootoutSelf() override;
    // systemd-run --user --machine=<name>@.host --no-block --collect --quiet
    //   -- <the app's launcher>
    std::expected<void, std::string> openAppAsUser(uid_t uid, const std::string& appPath) override;
    // The command that starts the app at `appPath`, as an argument vector:
    // "/usr/bin/google-chrome" for a "Google Chrome.app", else the bundle's
    // own program, <appPath>/Contents/MacOS/Mirelane.
    static std::vector<std::string> launcherFor(const std::string& appPath);
    // None: the product's packages are the Mac's; Linux has no installer.
    std::optional<std::vector<std::string>> installerCommand(const std::string& package) const override;
    // systemd-run --unit=<label> --collect --no-block --quiet -- argv
    std::expected<void, std::string> submitOneShot(const std::string& label,
                                                   const std::vector<std::string>& argv) override;
    // systemctl stop --no-block <label>.service
    void removeJob(const std::string& label) override;
    // mirelaned.service in one of the unit folders (a file, or a link to one).
    bool isDaemonInstalled() const override;

private:
    ProcessRunner& runner_;
    std::vector<std::filesystem::path> unitFolders_;
};

}  // namespace mirelane
