#include "MirelanePlatform/sim/SimWorkspace.h"

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimProfileStore.h"

namespace mirelane {

namespace {

// A profile is small; a larger file is not one.
constexpr std::uint64_t kMaxProfileBytes = 1ull << 20;

// The scripted device management's answer to a configuration profile opened
// by the app: install it and, for an enrollment, the profiles delivered.
void approveProfile(const std::filesystem::path& file) {
    const auto text = simcontrol::readScript(SimWorkspace::kDeviceManagement);
    if (!text) return;
    const auto script = nlohmann::json::parse(*text, nullptr, false);
    if (!script.is_object()) return;
    const auto approve = script.find("approveProfiles");
    if (approve == script.end() || !approve->is_boolean() || !approve->get<bool>()) return;
    const auto content = files::readFile(file, kMaxProfileBytes);
    if (!content) {
        simcontrol::appendLog(SimWorkspace::kDeviceManagement, "cannot read " + SimWorkspace::printable(file.string()));
        return;
    }
    const auto target = Paths::configurationProfileStore() / file.filename();
    if (!files::makeDirectories(target.parent_path()) ||
        !files::writeFileAtomically(target, *content, 0600, files::Flush::skip)) {
        simcontrol::appendLog(SimWorkspace::kDeviceManagement, "cannot install " + SimWorkspace::printable(target.string()));
        return;
    }
    simcontrol::appendLog(SimWorkspace::kDeviceManagement, "installed " + SimWorkspace::printable(file.filename().string()));
    // Only an enrollment brings the server's profiles.
    if (content->find("com.apple.mdm") == std::string::npos) return;
    const auto delivers = script.find("delivers");
    if (delivers == script.end() || !delivers->is_array()) return;
    for (const auto& identifier : *delivers) {
        if (!identifier.is_string()) continue;
        const std::string id = identifier.get<std::string>();
        const auto installed = SimProfileStore::install({id, {}});
        simcontrol::appendLog(SimWorkspace::kDeviceManagement,
                              (installed ? "delivered " : "cannot deliver ") + SimWorkspace::printable(id));
    }
}

}  // namespace

std::string SimWorkspace::printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::expected<void, std::string> SimWorkspace::openURL(const std::string& url) {
    simcontrol::appendLog("workspace", "openURL " + printable(url));
    return {};
}

std::expected<void, std::string> SimWorkspace::openFile(const std::filesystem::path& file) {
    simcontrol::appendLog("workspace", "openFile " + printable(file.string()));
    if (file.extension() == ".mobileconfig") approveProfile(file);
    return {};
}

std::expected<void, std::string> SimWorkspace::shareFile(const std::filesystem::path& file) {
    simcontrol::appendLog("workspace", "shareFile " + printable(file.string()));
    return {};
}

}  // namespace mirelane
