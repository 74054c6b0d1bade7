#include "MirelanePlatform/sim/SimServiceManager.h"

#include <csignal>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

namespace {

std::optional<std::string> scriptedOpenError() {
    const auto text = simcontrol::readScript(SimServiceManager::kFacility);
    if (!text) return std::nullopt;
    const auto script = nlohmann::json::parse(*text, nullptr, false);
    if (!script.is_object()) {
        simcontrol::appendLog(SimServiceManager::kFacility, "script is not a JSON object; ignored");
        return std::nullopt;
    }
    const auto error = script.find("openError");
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
    auto error = scriptedOpenError();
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

int SimServiceManager::bootouts() const {
    std::lock_guard lock(mutex_);
    return bootouts_;
}

std::vector<SimServiceManager::Open> SimServiceManager::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

}  // namespace mirelane
