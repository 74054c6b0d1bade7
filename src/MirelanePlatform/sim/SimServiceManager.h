#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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
    // The Mac's: installer -pkg <package> -target / (recorded, never run).
    std::optional<std::vector<std::string>> installerCommand(const std::string& package) const override;
    // Recorded (never run) and written to the log as "submit <label> <argv as
    // a JSON array>"; the script's "submitError" makes it fail.
    std::expected<void, std::string> submitOneShot(const std::string& label,
                                                   const std::vector<std::string>& argv) override;
    void removeJob(const std::string& label) override;
    // The script's "installedVersion" (what a finished install left), or none.
    std::optional<std::string> installedProductVersion() const override;
    // The daemon's launchd property list under the root.
    bool isDaemonInstalled() const override;
    static std::filesystem::path daemonPropertyList();

    struct Job {
        std::string label;
        std::vector<std::string> argv;
        bool operator==(const Job&) const = default;
    };
    // The jobs submitted and not removed since, in order.
    std::vector<Job> jobs() const;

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
    std::vector<Job> jobs_;
};

}  // namespace mirelane
