#pragma once

#include <expected>
#include <string>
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
};

}  // namespace mirelane
