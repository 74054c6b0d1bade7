#include "Mirelane/core/MacUsers.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <unicode/utf8.h>

#include "Mirelane/core/AppLog.h"
#include "MirelanePlatform/AccountAdmin.h"
#include "MirelanePlatform/PlatformSet.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxAccountAdmin.h"
#include "MirelanePlatform/sim/SimAccountAdmin.h"
#include "MirelaneSharedCore/UTF8.h"

namespace mirelane {

namespace {

// The tool's output as text: an undecodable output counts as empty, as does
// a tool that could not start.
std::string outputOf(const DirectoryToolRun& run) {
    if (run.launchError || !isValidUTF8(run.output)) return {};
    return run.output;
}

std::string_view trimmed(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto at = text.find(separator);
        const auto piece = text.substr(0, at);
        if (!piece.empty()) out.push_back(piece);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return out;
}

constexpr std::string_view kLineBlanks = " \t\r\n";

}  // namespace

std::vector<std::string> userNamesFrom(std::string_view listOutput) {
    std::vector<std::string> names;
    for (auto piece : pieces(listOutput, '\n')) names.emplace_back(piece);
    return names;
}

std::set<std::string> groupMembersFrom(std::string_view membershipOutput) {
    std::set<std::string> members;
    const auto colon = membershipOutput.find(':');
    if (colon == std::string_view::npos) return members;
    for (auto piece : pieces(membershipOutput.substr(colon + 1), ' ')) {
        const auto name = trimmed(piece, kLineBlanks);
        if (!name.empty()) members.emplace(name);
    }
    return members;
}

bool isLoginShell(std::string_view userShellOutput) {
    std::string text(userShellOutput);
    constexpr std::string_view kKey = "UserShell:";
    for (auto at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at)) text.erase(at, kKey.size());
    const auto shell = trimmed(text, kLineBlanks);
    return shell != "/usr/bin/false" && shell != "/usr/sbin/nologin" && shell != "/dev/null" && shell != "/bin/false";
}

std::string realNameFrom(std::string_view realNameOutput, const std::string& name) {
    std::vector<std::string_view> lines;
    for (auto piece : pieces(realNameOutput, '\n')) lines.push_back(trimmed(piece, " \t"));
    // "RealName:" then the value indented on its own line.
    if (lines.size() >= 2 && !lines[1].empty()) return std::string(lines[1]);
    // "RealName: Emma": a value without blanks on the attribute's line.
    if (lines.size() == 1) {
        const auto colon = lines[0].find(':');
        if (colon != std::string_view::npos) {
            const auto value = trimmed(lines[0].substr(colon + 1), " \t");
            if (!value.empty()) return std::string(value);
        }
    }
    return name;
}

std::set<std::string> adminGroupMembers(AccountAdmin& accounts) {
    return groupMembersFrom(outputOf(accounts.directoryTool({".", "-read", "/Groups/admin", "GroupMembership"})));
}

bool hasLoginShell(AccountAdmin& accounts, const std::string& name) {
    return isLoginShell(outputOf(accounts.directoryTool({".", "-read", "/Users/" + name, "UserShell"})));
}

std::string readRealName(AccountAdmin& accounts, const std::string& name) {
    return realNameFrom(outputOf(accounts.directoryTool({".", "-read", "/Users/" + name, "RealName"})), name);
}

std::expected<std::vector<MacUser>, std::string> readMacUsers(AccountAdmin& accounts, AppLog& log) {
    const auto failure = [&log](const std::string& what, const DirectoryToolRun& run) {
        const std::string why =
            run.launchError ? *run.launchError : "dscl exited with status " + std::to_string(run.exitStatus);
        log.log("enumerateMacUsers: " + what + ": " + why);
        return std::unexpected(what + ": " + why);
    };
    const DirectoryToolRun list = accounts.directoryTool({".", "-list", "/Users"});
    // An unreadable group would make every administrator look standard.
    const DirectoryToolRun group = accounts.directoryTool({".", "-read", "/Groups/admin", "GroupMembership"});
    if (group.launchError || group.exitStatus != 0) return failure("admin group unreadable", group);
    if (list.launchError || list.exitStatus != 0) return failure("accounts unreadable", list);
    const std::vector<std::string> names = userNamesFrom(outputOf(list));
    const std::set<std::string> admins = groupMembersFrom(outputOf(group));
    static const std::set<std::string, std::less<>> kExcluded{"root", "daemon", "nobody", "Guest"};
    std::vector<MacUser> users;
    for (const auto& name : names) {
        if (name.starts_with('_') || kExcluded.contains(name)) continue;
        if (!hasLoginShell(accounts, name)) continue;
        users.push_back({name, readRealName(accounts, name), admins.contains(name)});
    }
    std::sort(users.begin(), users.end(), [](const MacUser& a, const MacUser& b) { return a.username < b.username; });
    return users;
}

std::vector<MacUser> enumerateMacUsers(AccountAdmin& accounts, AppLog& log) {
    return readMacUsers(accounts, log).value_or(std::vector<MacUser>{});
}

namespace {

// The account facility of the process's platform, made once.
AccountAdmin& platformAccounts() {
    static std::once_flag once;
    static std::unique_ptr<AccountAdmin> accounts;
    std::call_once(once, [] {
        const auto kind = platformKindFromSetting();
        if (kind && *kind == PlatformKind::linuxBackends) {
            accounts = std::make_unique<LinuxAccountAdmin>(ProcessRunner::shared());
        } else {
            accounts = std::make_unique<SimAccountAdmin>(SimAccountAdmin::Storage::file);
        }
    });
    return *accounts;
}

}  // namespace

std::vector<MacUser> enumerateMacUsers() { return enumerateMacUsers(platformAccounts(), AppLog::shared()); }

std::expected<std::vector<MacUser>, std::string> readMacUsers() {
    return readMacUsers(platformAccounts(), AppLog::shared());
}

}  // namespace mirelane
