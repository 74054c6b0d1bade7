#include "MirelanePlatform/AppNames.h"

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxDesktopFileBytes = 256u << 10;

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool AppNames::plausibleBundleId(std::string_view id) {
    if (id.empty() || id.front() == '.' || id.size() > 255) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// ---- Sim

std::optional<std::string> SimAppNames::installedName(const std::string& bundleId) const {
    if (const auto text = simcontrol::readScript(kFacility)) {
        const auto script = nlohmann::json::parse(*text, nullptr, false);
        if (script.is_object()) {
            const auto it = script.find(bundleId);
            if (it != script.end() && it->is_string()) return it->get<std::string>();
            return std::nullopt;
        }
        simcontrol::appendLog(kFacility, "script is not a JSON object; ignored");
    }
    std::lock_guard lock(mutex_);
    if (auto it = names_.find(bundleId); it != names_.end()) return it->second;
    return std::nullopt;
}

void SimAppNames::setName(const std::string& bundleId, std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    if (name)
        names_[bundleId] = std::move(*name);
    else
        names_.erase(bundleId);
}

std::optional<AppNames::Application> SimAppNames::application(const std::string& bundleId) const {
    {
        std::lock_guard lock(mutex_);
        if (auto it = applications_.find(bundleId); it != applications_.end()) return it->second;
    }
    const auto name = installedName(bundleId);
    if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
    return Application{std::filesystem::path("/Applications") / (*name + ".app"), *name};
}

void SimAppNames::setApplication(const std::string& bundleId, std::optional<Application> application) {
    std::lock_guard lock(mutex_);
    if (application)
        applications_[bundleId] = std::move(*application);
    else
        applications_.erase(bundleId);
}

// ---- Linux desktop entries

std::vector<std::filesystem::path> DesktopFileAppNames::standardFolders() {
    return {"/usr/local/share/applications", "/usr/share/applications",
            "/var/lib/flatpak/exports/share/applications", "/var/lib/snapd/desktop/applications"};
}

DesktopFileAppNames::DesktopFileAppNames(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}

std::optional<std::string> DesktopFileAppNames::desktopEntryName(std::string_view text) {
    return desktopEntryValue(text, "Name");
}

std::optional<std::string> AppNames::iconName(const Application& application) {
    if (application.path.extension() != ".desktop") return std::nullopt;
    auto text = files::readFile(application.path, kMaxDesktopFileBytes);
    if (!text) return std::nullopt;
    return DesktopFileAppNames::desktopEntryValue(*text, "Icon");
}

std::optional<std::string> DesktopFileAppNames::desktopEntryValue(std::string_view text, std::string_view key) {
    bool inEntry = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || trimmed(line.substr(0, eq)) != key) continue;
        const std::string_view value = trimmed(line.substr(eq + 1));
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> DesktopFileAppNames::installedName(const std::string& bundleId) const {
    if (!plausibleBundleId(bundleId)) return std::nullopt;
    for (const auto& folder : folders_) {
        auto text = files::readFile(folder / (bundleId + ".desktop"), kMaxDesktopFileBytes);
        if (!text) continue;
        return desktopEntryName(*text);
    }
    return std::nullopt;
}

std::optional<AppNames::Application> DesktopFileAppNames::application(const std::string& bundleId) const {
    if (!plausibleBundleId(bundleId)) return std::nullopt;
    for (const auto& folder : folders_) {
        const auto file = folder / (bundleId + ".desktop");
        auto text = files::readFile(file, kMaxDesktopFileBytes);
        if (!text) continue;
        return Application{file, desktopEntryName(*text)};
    }
    return std::nullopt;
}

}  // namespace mirelane
