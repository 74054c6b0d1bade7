#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "MirelanePlatform/ServiceManager.h"

namespace mirelane {

class ProcessRunner;

// systemd: the daemon runs as the system unit "mirelaned.service", the
// content filter as "siftwall.service" and the exec guard as
// "execwarden.service" (the units the Debian package installs); the app is
// started in the user's own service manager, which carries the session's
// environment (display, bus), as a transient unit.
class LinuxServiceManager final : public ServiceManager {
public:
    static constexpr const char* kDaemonUnit = "mirelaned.service";
    static constexpr const char* kSiftwallUnit = "siftwall.service";
    static constexpr const char* kExecwardenUnit = "execwarden.service";
    static constexpr const char* kSystemctl = "/usr/bin/systemctl";
    // The Debian package the units come with.
    static constexpr const char* kPackage = "mirelane";

    // The unit of a system extension, by the extension's identifier
    // ("local.mirelane.mac.Siftwall", "local.mirelane.mac.Execwarden").
    static std::optional<std::string> unitOfExtension(std::string_view identifier);

    // The folders systemd loads system units from, most specific first.
    static std::vector<std::filesystem::path> standardUnitFolders();

    explicit LinuxServiceManager(ProcessRunner& runner,
                                 std::vector<std::filesystem::path> unitFolders = standardUnitFolders(),
                                 std::string systemctl = kSystemctl)
        : runner_(runner), unitFolders_(std::move(unitFolders)), systemctl_(std::move(systemctl)) {}

    // systemctl stop --no-block mirelaned.service
    void bootoutSelf() override;
    // systemd-run --user --machine=<name>@.host --no-block --collect --quiet
    //   [--setenv=MIRELANE_PLATFORM=linux [--setenv=MIRELANE_ROOT=<root>]] -- <the app's launcher>
    // (the product's app is given this program's platform and root).
    std::expected<void, std::string> openAppAsUser(uid_t uid, const std::string& appPath) override;
    // The command that starts the app at `appPath`, as an argument vector:
    // "/usr/bin/google-chrome" for a "Google Chrome.app", else the bundle's
    // own program, <appPath>/Contents/MacOS/Mirelane.
    static std::vector<std::string> launcherFor(const std::string& appPath);
    // apt-get install -y <package> for an absolute path to a ".deb" (apt
    // resolves what the new version needs), nothing stopped for it and
    // every enabled unit started after it, as one shell command of one
    // line; none for anything else.
    std::optional<std::vector<std::string>> installerCommand(const std::string& package) const override;
    // systemd-run --unit=<label> --description=<label> --collect --no-block --quiet -- argv
    // (a label of letters, digits, '.', '-' and '_' only)
    std::expected<void, std::string> submitOneShot(const std::string& label,
                                                   const std::vector<std::string>& argv) override;
    // systemctl stop --no-block <label>.service
    void removeJob(const std::string& label) override;
    // What systemd says of mirelaned.service (loaded, or not found); when
    // systemd cannot be asked (not the init system, no systemctl), whether
    // one of the unit folders holds its unit file (a file, or a link to one).
    bool isDaemonInstalled() const override;
    // sudo systemctl restart mirelaned.service
    std::string daemonRestartCommand() const override;
    // ".deb"
    std::string packageSuffix() const override;
    // dpkg-query's version of the mirelane package when dpkg has it
    // installed ("install ok installed"); none otherwise.
    std::optional<std::string> installedProductVersion() const override;
    // sudo apt-get remove mirelane
    std::optional<std::string> packageRemovalCommand() const override;
    // systemctl disable --now siftwall.service execwarden.service, then
    // systemctl disable mirelaned.service.
    std::expected<void, std::string> disableProductServices() override;

    // "systemctl show <unit> --property=..." as its key=value lines; the
    // error (systemctl's trimmed message) when systemd could not be asked.
    std::expected<std::map<std::string, std::string>, std::string> showUnit(
        std::string_view unit, const std::vector<std::string>& properties) const;
    // systemctl <arguments...>: the trimmed message of a failure. An
    // interactive authorisation (polkit's prompt) may take the person a
    // while: such calls pass a longer limit.
    std::expected<void, std::string> systemctl(const std::vector<std::string>& arguments,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    ProcessRunner& runner_;
    std::vector<std::filesystem::path> unitFolders_;
    std::string systemctl_;
};

}  // namespace mirelane
