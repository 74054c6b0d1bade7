#include "MirelanePlatform/HardwareInfo.h"

#include <unistd.h>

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

std::string SimHardwareInfo::localizedHostName() const {
    if (const auto text = simcontrol::readScript(kFacility)) {
        const auto script = nlohmann::json::parse(*text, nullptr, false);
        const auto name = script.is_object() ? script.find("hostName") : script.end();
        if (script.is_object() && name != script.end() && name->is_string()) return name->get<std::string>();
    }
    {
        std::lock_guard lock(mutex_);
        if (hostName_) return *hostName_;
    }
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace mirelane
