#pragma once

#include "MirelanePlatform/ServiceManager.h"

namespace mirelane {

class ProcessRunner;

// systemd: the daemon runs as the system unit "mirelaned.service"; the app is
// started in the user's own service manager, which carries the session's
// environment (display, bus), as a transient unit.
class LinuxServiceManager final : public ServiceManager {
public:
    static constexpr const char* kDaemonUnit = "mirelaned.service";

    explicit LinuxServiceManager(ProcessRunner& runner) : runner_(runner) {}

    // systemctl stop --no-block mirelaned.service
    void bootoutSelf() override;
    // systemd-run --user --machine=<name>@.host --no-block --collect --quiet
    //   -- <appPath>/Contents/MacOS/Mirelane
    std::expected<void, std::string> openAppAsUser(uid_t uid, const std::string& appPath) override;

private:
    ProcessRunner& runner_;
};

}  // namespace mirelane
