#include "MirelanePlatform/HardwareInfo.h"

#include <nlohmann/json.hpp>

#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimHardwareInfo.h"

namespace mirelane {

std::string HardwareInfo::osVersionText(const OSVersion& v) {
    return "macOS " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::optional<std::string> HardwareInfo::platformUUIDFromIORegOutput(std::string_view output) {
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.find("IOPlatformUUID") == std::string_view::npos) continue;
        const std::size_t marker = line.find("= \"");
        if (marker == std::string_view::npos || marker + 3 >= line.size()) continue;
        const std::string_view rest = line.substr(marker + 3);
        const std::size_t quote = rest.find('"');
        if (quote == std::string_view::npos) continue;
        return std::string(rest.substr(0, quote));
    }
    return std::nullopt;
}

std::optional<std::string> SimHardwareInfo::hardwareUUID() const {
    if (const auto text = simcontrol::readScript(kFacility)) {
        const auto script = nlohmann::json::parse(*text, nullptr, false);
        const auto ioreg = script.is_object() ? script.find("ioreg") : script.end();
        if (script.is_object() && ioreg != script.end() && ioreg->is_string())
            return platformUUIDFromIORegOutput(ioreg->get<std::string>());
    }
    std::lock_guard lock(mutex_);
    return uuid_;
}

namespace {

// The script's text member `key`: absent when there is no script, the member
// is missing or it is not a text (a wrong type is logged).
std::optional<std::string> scriptedText(std::string_view key) {
    const auto text = simcontrol::readScript(SimHardwareInfo::kFacility);
    if (!text) return std::nullopt;
    const auto script = nlohmann::json::parse(*text, nullptr, false);
    if (!script.is_object()) return std::nullopt;
    const auto it = script.find(key);
    if (it == script.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    simcontrol::appendLog(SimHardwareInfo::kFacility,
                          "script's \"" + std::string(key) + "\" is not a text; ignored");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> SimHardwareInfo::hardwareModel() const {
    if (auto model = scriptedText("model")) return model;
    std::lock_guard lock(mutex_);
    return hardwareModel_;
}

std::optional<std::string> SimHardwareInfo::localizedHostName() const {
    if (auto name = scriptedText("hostName")) return name;
    std::lock_guard lock(mutex_);
    return hostName_;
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
