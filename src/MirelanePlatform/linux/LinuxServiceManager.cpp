#include "MirelanePlatform/linux/LinuxServiceManager.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane {

namespace {

std::string trimmedMessage(const ProcessResult& result, const std::string& tool) {
    std::string why = !result.standardError.empty() ? result.standardError : result.standardOutput;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    if (why.empty()) {
        why = result.timedOut ? tool + " did not finish in time" : tool + " exited with status " + std::to_string(result.exitStatus);
    }
    return why;
}

}  // namespace

std::optional<std::string> LinuxServiceManager::unitOfExtension(std::string_view identifier) {
    if (identifier == "local.mirelane.mac.Siftwall") return std::string(kSiftwallUnit);
    if (identifier == "local.mirelane.mac.Execwarden") return std::string(kExecwardenUnit);
    return std::nullopt;
}

void LinuxServiceManager::bootoutSelf() {
    // --no-block queues the stop job and returns: the daemon is still
    // running when this returns, as after a bootout on the Mac.
    (void)runner_.run(ProcessRequest{.argv = {systemctl_, "stop", "--no-block", kDaemonUnit},
                                     .timeout = std::chrono::seconds(10)});
}

std::expected<void, std::string> LinuxServiceManager::systemctl(const std::vector<std::string>& arguments,
                                                                std::chrono::milliseconds limit) const {
    ProcessRequest request{.argv = {systemctl_}, .timeout = limit};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    auto result = runner_.run(request);
    if (!result) return std::unexpected(result.error().message());
    if (!result->succeeded()) return std::unexpected(trimmedMessage(*result, "systemctl"));
    return {};
}

std::expected<std::map<std::string, std::string>, std::string> LinuxServiceManager::showUnit(
    std::string_view unit, const std::vector<std::string>& properties) const {
    std::string wanted;
    for (const auto& property : properties) wanted += (wanted.empty() ? "" : ",") + property;
    ProcessRequest request{.argv = {systemctl_, "show", "--property=" + wanted, "--", std::string(unit)},
                           .timeout = std::chrono::seconds(10)};
    auto result = runner_.run(request);
    if (!result) return std::unexpected(result.error().message());
    if (!result->succeeded()) return std::unexpected(trimmedMessage(*result, "systemctl"));
    std::map<std::string, std::string> values;
    std::string_view text = result->standardOutput;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        values.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    // systemd answers every name, known or not, and prints each property
    // asked for (and only those, empty ones too): a reply without one of
    // them is not its.
    for (const auto& property : properties)
        if (!values.contains(property))
            return std::unexpected("systemctl show gave no " + property + " for " + std::string(unit));
    return values;
}

std::vector<std::string> LinuxServiceManager::launcherFor(const std::string& appPath) {
    // Outside applications the app opens, by their Mac bundle's name: the
    // command their Linux package installs.
    const std::string bundle = std::filesystem::path(appPath).filename().string();
    if (bundle == "Google Chrome.app") return {"/usr/bin/google-chrome"};
    return {appPath + "/Contents/MacOS/Mirelane"};
}

std::expected<void, std::string> LinuxServiceManager::openAppAsUser(uid_t uid, const std::string& appPath) {
    const auto name = Paths::userName(uid);
    if (!name) return std::unexpected("no account with uid " + std::to_string(uid));
    ProcessRequest request{.argv = {"/usr/bin/systemd-run", "--user", "--machine=" + *name + "@.host", "--no-block",
                                    "--collect", "--quiet"},
                           .timeout = std::chrono::seconds(10)};
    const auto launcher = launcherFor(appPath);
    // The product's own app runs on this program's platform and root (the
    // user's manager carries neither).
    if (launcher.front() != "/usr/bin/google-chrome") {
        request.argv.push_back("--setenv=MIRELANE_PLATFORM=linux");
        if (Paths::isSandboxed()) request.argv.push_back("--setenv=MIRELANE_ROOT=" + Paths::root().string());
    }
    request.argv.push_back("--");
    request.argv.insert(request.argv.end(), launcher.begin(), launcher.end());
    auto result = runner_.run(request);
    if (!result) return std::unexpected(result.error().message());
    if (!result->succeeded()) {
        std::string why = result->standardError.empty() ? "systemd-run exited with status " +
                                                               std::to_string(result->exitStatus)
                                                         : result->standardError;
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        return std::unexpected(why);
    }
    return {};
}

std::optional<std::vector<std::string>> LinuxServiceManager::installerCommand(const std::string& package) const {
    // apt takes a path as a package file only when it is one ("./x.deb",
    // "/x.deb"); anything else would be looked up as a package name.
    if (!package.starts_with('/') || !package.ends_with(".deb") || package.size() <= 5) return std::nullopt;
    // Nothing stops for the install: the filter keeps deciding (apt's own
    // downloads pass through it), and the guard keeps judging launches: the
    // package's scripts let dpkg's writes to the product's files through it
    // (the package manager's window) and hand it over to the new program in
    // place. Every enabled unit is started afterwards, whatever became of
    // the install (one it left stopped, an older package's scripts that
    // stopped them, an install that failed before it configured). The
    // package and systemctl are arguments, never part of the script, which
    // is one line: systemd keeps the command in the transient unit's file,
    // read again at every daemon-reload (the package's own scripts run one).
    static constexpr const char* kScript =
        "/usr/bin/apt-get install -y -q \"$2\"; status=$?; "
        "for unit in mirelaned.service siftwall.service execwarden.service; do "
        "\"$1\" --quiet is-enabled \"$unit\" && \"$1\" start \"$unit\"; "
        "done; exit $status";
    return std::vector<std::string>{"/bin/sh", "-c", kScript, "mirelane-update", systemctl_, package};
}

std::string LinuxServiceManager::daemonRestartCommand() const {
    return std::string("sudo systemctl restart ") + kDaemonUnit;
}

std::string LinuxServiceManager::packageSuffix() const { return ".deb"; }

std::optional<std::string> LinuxServiceManager::installedProductVersion() const {
    ProcessRequest request{.argv = {"/usr/bin/dpkg-query", "--show", "--showformat=${Status}\t${Version}", kPackage},
                           .timeout = std::chrono::seconds(10)};
    request.maxOutputBytes = 4096;
    const auto result = runner_.run(request);
    if (!result || !result->succeeded()) return std::nullopt;
    const std::string& out = result->standardOutput;
    const auto tab = out.find('\t');
    // Only a package dpkg has finished installing counts; one half-installed
    // or left with its configuration only does not.
    if (tab == std::string::npos || out.substr(0, tab) != "install ok installed") return std::nullopt;
    std::string version = out.substr(tab + 1);
    while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
    if (version.empty()) return std::nullopt;
    return version;
}

std::optional<std::string> LinuxServiceManager::packageRemovalCommand() const {
    return std::string("sudo apt-get remove ") + kPackage;
}

std::expected<void, std::string> LinuxServiceManager::disableProductServices() {
    std::string errors;
    if (auto stopped = systemctl({"disable", "--now", kSiftwallUnit, kExecwardenUnit}); !stopped) {
        errors = std::string(kSiftwallUnit) + ", " + kExecwardenUnit + ": " + stopped.error();
    }
    if (auto disabled = systemctl({"disable", kDaemonUnit}); !disabled) {
        errors += (errors.empty() ? "" : "; ") + std::string(kDaemonUnit) + ": " + disabled.error();
    }
    if (!errors.empty()) return std::unexpected(errors);
    return {};
}

std::expected<void, std::string> LinuxServiceManager::submitOneShot(const std::string& label,
                                                                    const std::vector<std::string>& argv) {
    // A label is one word of a unit's name: nothing systemd would have to
    // escape in the unit's file.
    const bool plain = std::ranges::all_of(label, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
    if (label.empty() || label.starts_with('-') || !plain || argv.empty())
        return std::unexpected(std::string("invalid job"));
    // Named by its label: unnamed, systemd-run names the unit by its command
    // line, which PID 1 writes into the unit's file unescaped, a line break
    // of a script and all (every daemon-reload then reads its lines as
    // settings: "Unknown key", "Missing '='").
    ProcessRequest request{.argv = {"/usr/bin/systemd-run", "--unit=" + label, "--description=" + label, "--collect",
                                    "--no-block", "--quiet", "--"},
                           .timeout = std::chrono::seconds(10)};
    request.argv.insert(request.argv.end(), argv.begin(), argv.end());
    auto result = runner_.run(request);
    if (!result) return std::unexpected(result.error().message());
    if (!result->succeeded()) {
        std::string why = result->standardError.empty()
                              ? "systemd-run exited with status " + std::to_string(result->exitStatus)
                              : result->standardError;
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        return std::unexpected(why);
    }
    return {};
}

void LinuxServiceManager::removeJob(const std::string& label) {
    if (label.empty() || label.starts_with('-')) return;
    (void)runner_.run(ProcessRequest{.argv = {systemctl_, "stop", "--no-block", label + ".service"},
                                     .timeout = std::chrono::seconds(10)});
}

std::vector<std::filesystem::path> LinuxServiceManager::standardUnitFolders() {
    return {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
            "/lib/systemd/system"};
}

bool LinuxServiceManager::isDaemonInstalled() const {
    if (const auto shown = showUnit(kDaemonUnit, {"LoadState"})) return shown->at("LoadState") != "not-found";
    for (const auto& folder : unitFolders_) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(folder / kDaemonUnit, ec)) return true;
    }
    return false;
}

}  // namespace mirelane
