#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace mirelane {

// The system's service manager (launchd on the Mac): the daemon's own job and
// the apps started in a user's session.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // Takes the daemon's own job out of the service manager, which stops it
    // and does not start it again ("launchctl bootout system/<label>").
    // Returns without waiting; a tool that cannot start is ignored.
    virtual void bootoutSelf() = 0;
    // Opens the app bundle at `appPath` in the session of user `uid`
    // ("launchctl asuser <uid> /usr/bin/open -a <appPath>") without waiting
    // for it; the error says why it could not be started.
    virtual std::expected<void, std::string> openAppAsUser(uid_t uid, const std::string& appPath) = 0;

    // The system's command that installs the product package at `package`
    // (the path one argument, never a shell); none where the system has no
    // installer for it.
    virtual std::optional<std::vector<std::string>> installerCommand(const std::string& package) const = 0;
    // Hands `argv` to the service manager as a one-shot job named `label`
    // that runs outside the daemon ("launchctl submit -l <label> -- argv");
    // returns once it is submitted. The error says why it was not.
    virtual std::expected<void, std::string> submitOneShot(const std::string& label,
                                                           const std::vector<std::string>& argv) = 0;
    // Removes the job named `label` left from an earlier submission
    // ("launchctl remove <label>"); nothing when there is none.
    virtual void removeJob(const std::string& label) = 0;
    // Whether the daemon's service definition is installed (on the Mac its
    // launchd property list); a definition that cannot be looked at counts
    // as absent.
    virtual bool isDaemonInstalled() const = 0;

    // The command a person runs in a terminal to start the installed daemon
    // again, as one line of text.
    virtual std::string daemonRestartCommand() const {
        return "sudo launchctl kickstart -k system/local.mirelane.mac.daemon";
    }
    // The version of the product the system's package manager says is
    // installed, in the packages' version form; none where it keeps no such
    // record or cannot be asked (the running release then tells).
    virtual std::optional<std::string> installedProductVersion() const { return std::nullopt; }
    // The file name ending the system's installer expects of a product
    // package (".pkg" on the Mac).
    virtual std::string packageSuffix() const { return ".pkg"; }
    // Where the product was installed by the system's package manager, the
    // command that removes it (the package's files are the package
    // manager's: nothing else removes them); none elsewhere.
    virtual std::optional<std::string> packageRemovalCommand() const { return std::nullopt; }
    // Stops every service of the product but the daemon's own and keeps
    // each from starting again, the daemon's included (its stop is the
    // bootout). Nothing where the services are jobs that uninstalling
    // removes. The error says which could not be stopped or disabled.
    virtual std::expected<void, std::string> disableProductServices() { return {}; }
};

}  // namespace mirelane
