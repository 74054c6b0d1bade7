#include "MirelanePlatform/linux/LinuxServiceManager.h"

#include <filesystem>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane {

void LinuxServiceManager::bootoutSelf() {
    // --no-block queues the stop job and returns: the daemon is still
    // running when this returns, as after a bootout on the Mac.
    (void)runner_.run(ProcessRequest{.argv = {"/usr/bin/systemctl", "stop", "--no-block", kDaemonUnit},
                                     .timeout = std::chrono::seconds(10)});
}

std::vector<std::string> LinuxServiceManager::launcherFor(const std::string& appPath) {
    // Outside applications the app opens, by their Mac bundle's name: the
    // command their Linux package installs.
    const std::string bundle = std::filesystem::path(appPath).filename().string();
    if (bundle == "Google Chrome.app") return {"/usr/bin/google-chrome"};
    return {appPath + "/Contents/MacOS/Mirelane"};
}

std::expected<void, std::string> LinuxServiceManager::openAppAsUser(uid_t uid, const std::string& appPath) {
    const auto name = Paths::userName(uid);
    if (!name) return std::unexpected("no account with uid " + std::to_string(uid));
    ProcessRequest request{.argv = {"/usr/bin/systemd-run", "--user", "--machine=" + *name + "@.host", "--no-block",
                                    "--collect", "--quiet", "--"},
                           .timeout = std::chrono::seconds(10)};
    const auto launcher = launcherFor(appPath);
    request.argv.insert(request.argv.end(), launcher.begin(), launcher.end());
    auto result = runner_.run(request);
    if (!result) return std::unexpected(result.error().message());
    if (!result->succeeded()) {
        std::string why = result->standardError.empty() ? "systemd-run exited with status " +
                                                               std::to_string(result->exitStatus)
                                                         : result->standardError;
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        return std::unexpected(why);
    }
    return {};
}

std::optional<std::vector<std::string>> LinuxServiceManager::installerCommand(const std::string&) const {
    return std::nullopt;
}

std::expected<void, std::string> LinuxServiceManager::submitOneShot(const std::string& label,
                                                                    const std::vector<std::string>& argv) {
    if (label.empty() || label.starts_with('-') || argv.empty()) return std::unexpected(std::string("invalid job"));
    ProcessRequest request{.argv = {"/usr/bin/systemd-run", "--unit=" + label, "--collect", "--no-block", "--quiet", "--"},
                           .timeout = std::chrono::seconds(10)};
    request.argv.insert(request.argv.end(), argv.begin(), argv.end());
    auto result = runner_.run(request);
    if (!result) return std::unexpected(result.error().message());
    if (!result->succeeded()) {
        std::string why = result->standardError.empty()
                              ? "systemd-run exited with status " + std::to_string(result->exitStatus)
                              : result->standardError;
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        return std::unexpected(why);
    }
    return {};
}

void LinuxServiceManager::removeJob(const std::string& label) {
    if (label.empty() || label.starts_with('-')) return;
    (void)runner_.run(ProcessRequest{.argv = {"/usr/bin/systemctl", "stop", "--no-block", label + ".service"},
                                     .timeout = std::chrono::seconds(10)});
}

std::vector<std::filesystem::path> LinuxServiceManager::standardUnitFolders() {
    return {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
            "/lib/systemd/system"};
}

bool LinuxServiceManager::isDaemonInstalled() const {
    for (const auto& folder : unitFolders_) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(folder / kDaemonUnit, ec)) return true;
    }
    return false;
}

}  // namespace mirelane
