#include "MirelanePlatform/linux/LinuxHardwareInfo.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace mirelane {

namespace {

std::optional<std::string> fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// One shell-style value: quoted runs with their quotes removed (backslash
// escapes inside double quotes and outside quotes), up to an unquoted blank.
std::string unquoted(std::string_view value) {
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else out += c;
        } else if (quote == '"') {
            if (c == '"') quote = 0;
            else if (c == '\\' && i + 1 < value.size()) out += value[++i];
            else out += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\' && i + 1 < value.size()) {
            out += value[++i];
        } else if (c == ' ' || c == '\t' || c == '#') {
            break;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> kernelHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

}  // namespace

LinuxHardwareInfo::LinuxHardwareInfo(Sources sources) : sources_(std::move(sources)) {}

std::optional<std::string> LinuxHardwareInfo::hardwareModel() const {
    const auto text = fileText(sources_.productName);
    if (!text) return std::nullopt;
    std::string model = trimmed(*text);
    if (model.empty()) return std::nullopt;
    return model;
}

std::optional<std::string> LinuxHardwareInfo::localizedHostName() const {
    if (const auto text = fileText(sources_.machineInfo)) {
        if (auto pretty = prettyHostName(*text)) return pretty;
    }
    return sources_.hostName ? sources_.hostName() : kernelHostName();
}

std::optional<std::string> LinuxHardwareInfo::prettyHostName(std::string_view machineInfo) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < machineInfo.size()) {
        std::size_t end = machineInfo.find('\n', start);
        if (end == std::string_view::npos) end = machineInfo.size();
        const std::string line = trimmed(machineInfo.substr(start, end - start));
        start = end + 1;
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!line.starts_with(key)) continue;
        // The last assignment wins, as when the file is sourced.
        found = unquoted(std::string_view(line).substr(key.size()));
    }
    if (!found || found->empty()) return std::nullopt;
    return found;
}

}  // namespace mirelane
