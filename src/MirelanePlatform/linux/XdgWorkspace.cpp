#include "MirelanePlatform/linux/XdgWorkspace.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimWorkspace.h"

namespace mirelane {

namespace {
bool isWebPage(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

// `program`'s path in a folder of PATH where it is an executable file.
std::optional<std::string> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "";
    while (!folders.empty()) {
        const auto end = folders.find(':');
        const std::string folder(folders.substr(0, end));
        folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
        if (folder.empty() || folder.front() != '/') continue;
        const std::string candidate = folder + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}
}  // namespace

std::expected<void, std::string> XdgWorkspace::openUsersSettings() {
    std::vector<std::vector<std::string>> panels{{"gnome-control-center", "user-accounts"}, {"kcmshell6", "kcm_users"}};
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop && std::string_view(desktop).find("KDE") != std::string_view::npos) std::swap(panels[0], panels[1]);
    for (auto& panel : panels) {
        const auto program = onPath(panel.front());
        if (!program) continue;
        panel.front() = *program;
        ProcessRequest request;
        request.argv = {"systemd-run", "--user", "--collect", "--quiet", "--"};
        request.argv.insert(request.argv.end(), panel.begin(), panel.end());
        request.timeout = std::chrono::seconds(10);
        auto result = runner_.run(request);
        if (!result) return std::unexpected("systemd-run could not be started: " + result.error().message());
        if (!result->succeeded())
            return std::unexpected("systemd-run failed with status " + std::to_string(result->exitStatus));
        return {};
    }
    return std::unexpected("no users settings (gnome-control-center, kcmshell6) installed");
}

std::expected<void, std::string> XdgWorkspace::openURL(const std::string& url) {
    if (url == kUsersSettingsURL) return openUsersSettings();
    if (!isWebPage(url)) return SimWorkspace().openURL(url);
    ProcessRequest request;
    // "--" is not understood by xdg-open; a URL that starts with "http" cannot
    // be taken for an option anyway.
    request.argv = {"xdg-open", url};
    request.timeout = std::chrono::seconds(10);
    auto result = runner_.run(request);
    if (!result) return std::unexpected("xdg-open could not be started: " + result.error().message());
    if (!result->succeeded()) return std::unexpected("xdg-open failed with status " + std::to_string(result->exitStatus));
    return {};
}

std::expected<void, std::string> XdgWorkspace::openFile(const std::filesystem::path& file) {
    // Absolute, so the argument can never be taken for an option.
    if (!file.is_absolute()) return std::unexpected("not an absolute path: " + file.string());
    ProcessRequest request;
    request.argv = {"xdg-open", file.string()};
    request.timeout = std::chrono::seconds(10);
    auto result = runner_.run(request);
    if (!result) return std::unexpected("xdg-open could not be started: " + result.error().message());
    if (!result->succeeded()) return std::unexpected("xdg-open failed with status " + std::to_string(result->exitStatus));
    return {};
}

namespace {
// A file URI with every byte outside the unreserved set and "/" escaped, so
// dbus-send's list syntax (which splits at commas) sees one element.
std::string fileURI(const std::filesystem::path& file) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : file.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}
}  // namespace

std::expected<void, std::string> XdgWorkspace::shareFile(const std::filesystem::path& file) {
    if (!file.is_absolute()) return std::unexpected("not an absolute path: " + file.string());
    ProcessRequest show;
    show.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                 "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                 "array:string:" + fileURI(file), "string:"};
    show.timeout = std::chrono::seconds(10);
    if (auto shown = runner_.run(show); shown && shown->succeeded()) return {};
    return openFile(file.parent_path());
}

}  // namespace mirelane
