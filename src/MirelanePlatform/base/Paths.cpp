#include "MirelanePlatform/base/Paths.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace mirelane {

namespace {
std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}
std::optional<std::filesystem::path>& overrideRoot() {
    static std::optional<std::filesystem::path> p;
    return p;
}

std::optional<passwd> lookupUser(uid_t uid, std::vector<char>& buffer, std::string* name) {
    passwd pw{};
    passwd* result = nullptr;
    buffer.resize(16384);
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
        return std::nullopt;
    }
    if (name) *name = pw.pw_name ? pw.pw_name : "";
    return pw;
}
}  // namespace

std::filesystem::path Paths::root() {
    {
        std::lock_guard lock(overrideMutex());
        if (overrideRoot()) return *overrideRoot();
    }
    const char* env = std::getenv("MIRELANE_ROOT");
    if (env && *env) return std::filesystem::path(env);
    return "/";
}

bool Paths::rootIs(const path& p) {
    {
        std::lock_guard lock(overrideMutex());
        if (overrideRoot()) return overrideRoot()->native() == p.native();
    }
    const char* env = std::getenv("MIRELANE_ROOT");
    if (env && *env) return p.native() == env;
    return p.native() == "/";
}

bool Paths::isSandboxed() {
    return root() != std::filesystem::path("/");
}

void Paths::setRootForTesting(const path& root) {
    std::lock_guard lock(overrideMutex());
    if (root.empty()) {
        overrideRoot().reset();
    } else {
        overrideRoot() = root;
    }
}

namespace {
struct FolderMapping {
    std::string_view mac;
    std::string_view debian;
};
// The one table of the installed Linux layout (see Paths::debianPath).
constexpr FolderMapping kDebianFolders[] = {
    {"/Library/Application Support/Mirelane", "/var/lib/mirelane"},
    {"/var/db/mirelane", "/var/lib/mirelane/db"},
    {"/Library/Group Containers", "/var/lib/mirelane/group-containers"},
    {"/Library/Caches/Mirelane", "/var/cache/mirelane"},
    {"/var/run/mirelane", "/run/mirelane"},
    {"/Library/Logs/Mirelane", "/var/log/mirelane"},
    // The daemon's readable log goes with the other logs, not with its state.
    {"/Library/Application Support/Mirelane/mirelaned.log", "/var/log/mirelane/mirelaned.log"},
    {"/etc/mirelane", "/etc/mirelane"},
    {"/Applications/Mirelane.app", "/usr/lib/mirelane/Mirelane.app"},
    {"/Library/LaunchDaemons/local.mirelane.mac.daemon.plist", "/lib/systemd/system/mirelaned.service"},
};
}  // namespace

bool Paths::usesDebianFolders() {
    {
        std::lock_guard lock(overrideMutex());
        if (overrideRoot()) return false;
    }
    const char* root = std::getenv("MIRELANE_ROOT");
    if (root && *root) return false;
    const char* platform = std::getenv("MIRELANE_PLATFORM");
    return platform && std::string_view(platform) == "linux";
}

std::filesystem::path Paths::debianPath(std::string_view absolute) {
    const FolderMapping* best = nullptr;
    for (const auto& mapping : kDebianFolders) {
        if (!absolute.starts_with(mapping.mac)) continue;
        if (absolute.size() > mapping.mac.size() && absolute[mapping.mac.size()] != '/') continue;
        if (!best || mapping.mac.size() > best->mac.size()) best = &mapping;
    }
    if (!best) return std::filesystem::path(absolute);
    return std::filesystem::path(std::string(best->debian) + std::string(absolute.substr(best->mac.size())));
}

std::filesystem::path Paths::under(std::string_view absolute) {
    if (usesDebianFolders()) return debianPath(absolute);
    std::string_view rel = absolute;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return root() / std::filesystem::path(rel);
}

std::filesystem::path Paths::appSupport() { return under("/Library/Application Support/Mirelane"); }
std::filesystem::path Paths::systemLogs() { return under("/Library/Logs/Mirelane"); }
std::filesystem::path Paths::runDir() { return under("/var/run/mirelane"); }
std::filesystem::path Paths::daemonSocket() { return runDir() / "mirelaned.sock"; }
std::filesystem::path Paths::daemonLog() { return under("/Library/Application Support/Mirelane/mirelaned.log"); }
std::filesystem::path Paths::dbDir() { return under("/var/db/mirelane"); }
std::filesystem::path Paths::eventsFile() { return appSupport() / "events.jsonl"; }
std::filesystem::path Paths::applications() { return under("/Applications"); }
std::filesystem::path Paths::appBundle() { return under("/Applications/Mirelane.app"); }
std::filesystem::path Paths::launchDaemons() { return under("/Library/LaunchDaemons"); }
std::filesystem::path Paths::daemonJob() { return under("/Library/LaunchDaemons/local.mirelane.mac.daemon.plist"); }
std::filesystem::path Paths::codeSignerTable() { return under("/etc/mirelane/code-signers.json"); }
std::filesystem::path Paths::configurationProfileStore() { return under("/var/db/ConfigurationProfiles/Store"); }
std::filesystem::path Paths::machineRunDir() { return "/run"; }

std::optional<std::string> Paths::userName(uid_t uid) {
    std::vector<char> buffer;
    std::string name;
    if (!lookupUser(uid, buffer, &name) || name.empty()) return std::nullopt;
    return name;
}

std::filesystem::path Paths::homeOf(uid_t uid) {
    if (isSandboxed()) {
        if (uid == 0) return under("/var/root");
        auto name = userName(uid);
        return under("/Users") / (name ? *name : "uid" + std::to_string(uid));
    }
    std::vector<char> buffer;
    auto pw = lookupUser(uid, buffer, nullptr);
    if (pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
    if (uid == 0) return "/var/root";
    auto name = userName(uid);
    return std::filesystem::path("/Users") / (name ? *name : "uid" + std::to_string(uid));
}

namespace {
// A Linux home has no Library: the app's files go to the XDG base
// directories, <base>/mirelane. The variable speaks only for the user it was
// set for, and only as an absolute path; else the XDG Base Directory default
// under the home.
std::filesystem::path xdgFolder(uid_t uid, const char* variable, const char* underHome) {
    if (uid == ::getuid()) {
        const char* base = std::getenv(variable);
        if (base && *base == '/') return std::filesystem::path(base) / "mirelane";
    }
    return Paths::homeOf(uid) / underHome / "mirelane";
}
}  // namespace

std::filesystem::path Paths::libraryOf(uid_t uid) { return homeOf(uid) / "Library"; }
std::filesystem::path Paths::userAppSupport(uid_t uid) {
    if (usesDebianFolders()) return xdgFolder(uid, "XDG_DATA_HOME", ".local/share");
    return libraryOf(uid) / "Application Support" / "Mirelane";
}
std::filesystem::path Paths::userPreferences(uid_t uid) {
    if (usesDebianFolders()) return xdgFolder(uid, "XDG_CONFIG_HOME", ".config") / "local.mirelane.mac.json";
    return libraryOf(uid) / "Preferences" / "local.mirelane.mac.json";
}
std::filesystem::path Paths::userLogs(uid_t uid) {
    if (usesDebianFolders()) return xdgFolder(uid, "XDG_STATE_HOME", ".local/state");
    return libraryOf(uid) / "Logs" / "Mirelane";
}
std::filesystem::path Paths::appLog(uid_t uid) {
    if (!usesDebianFolders()) return userAppSupport(uid) / "mirelane-app.log";
    return userLogs(uid) / "mirelane-app.log";
}

}  // namespace mirelane
