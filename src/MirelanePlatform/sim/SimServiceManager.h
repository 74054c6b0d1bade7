#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "MirelanePlatform/ServiceManager.h"

namespace mirelane {

// The service manager of a sandbox. A bootout does what launchd would do to
// the daemon: it sends the process SIGTERM (tests replace that with their own
// action). Opens are recorded, never started. Both are written to
// "services.log" beside the sim scripts; "<root>/var/db/mirelane/sim/services.json"
// can make opens fail: {"openError": "No such file or directory"}.
class SimServiceManager final : public ServiceManager {
public:
    static constexpr const char* kFacility = "services";

    struct Open {
        uid_t uid;
        std::string appPath;
        bool operator==(const Open&) const = default;
    };

    void bootoutSelf() override;
    std::expected<void, std::string> openAppAsUser(uid_t uid, const std::string& appPath) override;

    // What a bootout does instead of signalling the process.
    void setBootoutAction(std::function<void()> action);
    // Opens fail with `error` until cleared (nothing).
    void setOpenError(std::optional<std::string> error);
    int bootouts() const;
    std::vector<Open> opens() const;

private:
    mutable std::mutex mutex_;
    std::function<void()> bootoutAction_;
    std::optional<std::string> openError_;
    int bootouts_ = 0;
    std::vector<Open> opens_;
};

}  // namespace mirelane
