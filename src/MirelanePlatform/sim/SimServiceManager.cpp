#include "MirelanePlatform/sim/SimServiceManager.h"

#include <csignal>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

namespace {

std::optional<std::string> scriptedText(const char* key) {
    const auto text = simcontrol::readScript(SimServiceManager::kFacility);
    if (!text) return std::nullopt;
    const auto script = nlohmann::json::parse(*text, nullptr, false);
    if (!script.is_object()) {
        simcontrol::appendLog(SimServiceManager::kFacility, "script is not a JSON object; ignored");
        return std::nullopt;
    }
    const auto error = script.find(key);
    if (error == script.end() || !error->is_string()) return std::nullopt;
    return error->get<std::string>();
}

}  // namespace

void SimServiceManager::bootoutSelf() {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        ++bootouts_;
        action = bootoutAction_;
    }
    simcontrol::appendLog(kFacility, "bootout system/local.mirelane.mac.daemon");
    if (action) {
        action();
        return;
    }
    ::kill(::getpid(), SIGTERM);
}

std::expected<void, std::string> SimServiceManager::openAppAsUser(uid_t uid, const std::string& appPath) {
    auto error = scriptedText("openError");
    {
        std::lock_guard lock(mutex_);
        if (!error) error = openError_;
        if (!error) opens_.push_back({uid, appPath});
    }
    if (error) {
        simcontrol::appendLog(kFacility, "open " + appPath + " as uid " + std::to_string(uid) + " failed: " + *error);
        return std::unexpected(*error);
    }
    simcontrol::appendLog(kFacility, "open " + appPath + " as uid " + std::to_string(uid));
    return {};
}

void SimServiceManager::setBootoutAction(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    bootoutAction_ = std::move(action);
}

void SimServiceManager::setOpenError(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    openError_ = std::move(error);
}

std::optional<std::vector<std::string>> SimServiceManager::installerCommand(const std::string& package) const {
    return std::vector<std::string>{"/usr/sbin/installer", "-pkg", package, "-target", "/"};
}

std::expected<void, std::string> SimServiceManager::submitOneShot(const std::string& label,
                                                                  const std::vector<std::string>& argv) {
    const std::string line = "submit " + label + " " +
                             nlohmann::json(argv).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto error = scriptedText("submitError")) {
        simcontrol::appendLog(kFacility, line + " failed: " + *error);
        return std::unexpected(*error);
    }
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({label, argv});
    }
    simcontrol::appendLog(kFacility, line);
    return {};
}

std::optional<std::string> SimServiceManager::installedProductVersion() const {
    return scriptedText("installedVersion");
}

void SimServiceManager::removeJob(const std::string& label) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        removed = std::erase_if(jobs_, [&](const Job& j) { return j.label == label; }) > 0;
    }
    if (removed) simcontrol::appendLog(kFacility, "remove " + label);
}

std::vector<SimServiceManager::Job> SimServiceManager::jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
}

int SimServiceManager::bootouts() const {
    std::lock_guard lock(mutex_);
    return bootouts_;
}

std::vector<SimServiceManager::Open> SimServiceManager::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

std::filesystem::path SimServiceManager::daemonPropertyList() {
    return Paths::daemonJob();
}

bool SimServiceManager::isDaemonInstalled() const {
    std::error_code ec;
    return std::filesystem::is_regular_file(daemonPropertyList(), ec);
}

}  // namespace mirelane
