#include "MirelanePlatform/sim/SimWorkspace.h"

#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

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
    return {};
}

std::expected<void, std::string> SimWorkspace::shareFile(const std::filesystem::path& file) {
    simcontrol::appendLog("workspace", "shareFile " + printable(file.string()));
    return {};
}

}  // namespace mirelane
