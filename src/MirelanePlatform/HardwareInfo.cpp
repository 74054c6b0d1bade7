#include "MirelanePlatform/HardwareInfo.h"

#include <nlohmann/json.hpp>

#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimHardwareInfo.h"

namespace mirelane {

std::string HardwareInfo::osVersionText(const OSVersion& v) {
    return "macOS " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::optional<std::string> SimHardwareInfo::modelIdentifier() const {
    if (const auto text = simcontrol::readScript(kFacility)) {
        const auto script = nlohmann::json::parse(*text, nullptr, false);
        const auto model = script.is_object() ? script.find("model") : script.end();
        if (script.is_object() && model != script.end() && model->is_string()) return model->get<std::string>();
        simcontrol::appendLog(kFacility, "script has no text \"model\"; ignored");
    }
    std::lock_guard lock(mutex_);
    return model_;
}

}  // namespace mirelane
