#include "MirelanePlatform/linux/LinuxAccountAdmin.h"

#include <grp.h>
#include <pwd.h>

#include <map>
#include <mutex>

#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane {

namespace {

// The tools, kept as data.
const std::map<std::string, std::string>& tools() {
    static const std::map<std::string, std::string> table = {
        {"useradd", "/usr/sbin/useradd"}, {"chpasswd", "/usr/sbin/chpasswd"}, {"usermod", "/usr/sbin/usermod"},
        {"gpasswd", "/usr/bin/gpasswd"},  {"getent", "/usr/bin/getent"},
    };
    return table;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The tool's result, or the text of its failure to start.
std::expected<ProcessResult, std::string> run(ProcessRunner& runner, const std::string& tool,
                                              std::vector<std::string> args, std::optional<std::string> input = {}) {
    ProcessRequest request;
    request.argv = {tools().at(tool)};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.stdinData = std::move(input);
    auto result = runner.run(request);
    if (!result) return std::unexpected(describeAccountToolFailure(tool, {.launchError = result.error().message()}));
    return *result;
}

std::expected<void, std::string> check(ProcessRunner& runner, const std::string& tool, std::vector<std::string> args,
                                       std::optional<std::string> input = {}) {
    auto result = run(runner, tool, std::move(args), std::move(input));
    if (!result) return std::unexpected(result.error());
    if (result->succeeded()) return {};
    return std::unexpected(describeAccountToolFailure(
        tool, {.exitStatus = result->exitStatus, .standardError = result->standardError}));
}

}  // namespace

LinuxAccountAdmin::LinuxAccountAdmin(ProcessRunner& runner) : runner_(runner) {}

std::expected<void, std::string> LinuxAccountAdmin::create(const NewAccount& account) {
    // "--" ends the options: a name can never be read as one.
    if (auto r = check(runner_, "useradd", {"-m", "-c", account.fullName, "--", account.name}); !r) return r;
    if (auto r = check(runner_, "chpasswd", {}, account.name + ":" + account.password + "\n"); !r) return r;
    if (account.administrator) return check(runner_, "usermod", {"-a", "-G", kAdminGroup, "--", account.name});
    return {};
}

std::expected<void, std::string> LinuxAccountAdmin::demote(const std::string& name) {
    return check(runner_, "gpasswd", {"-d", name, kAdminGroup});
}

bool LinuxAccountAdmin::exists(const std::string& name) {
    auto result = run(runner_, "getent", {"passwd", "--", name});
    return result && result->succeeded();
}

std::optional<std::vector<std::string>> LinuxAccountAdmin::admins() {
    auto result = run(runner_, "getent", {"group", kAdminGroup});
    if (!result || !result->succeeded()) return std::nullopt;
    // sudo:x:27:amy,ben
    const std::string line = trimmed(result->standardOutput);
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::vector<std::string> names;
    std::size_t start = colon + 1;
    while (start < line.size()) {
        auto end = line.find(',', start);
        if (end == std::string::npos) end = line.size();
        if (end > start) names.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

DirectoryToolRun LinuxAccountAdmin::directoryTool(const std::vector<std::string>& arguments) {
    // getpwent and getgrnam keep process-wide state: one walk at a time.
    static std::mutex walking;
    std::vector<DirectoryAccount> accounts;
    // No administrators' group at all: nobody administers through one.
    std::optional<std::vector<std::string>> administrators = std::vector<std::string>{};
    {
        std::lock_guard lock(walking);
        ::setpwent();
        while (const passwd* entry = ::getpwent()) {
            DirectoryAccount account;
            account.name = entry->pw_name ? entry->pw_name : "";
            if (account.name.empty()) continue;
            const std::string gecos = entry->pw_gecos ? entry->pw_gecos : "";
            account.realName = gecos.substr(0, gecos.find(','));
            if (entry->pw_shell && *entry->pw_shell) account.shell = std::string(entry->pw_shell);
            accounts.push_back(std::move(account));
        }
        ::endpwent();
        for (const char* group : {"admin", "sudo", "wheel"}) {
            const ::group* found = ::getgrnam(group);
            if (!found) continue;
            for (char** member = found->gr_mem; member && *member; ++member) administrators->emplace_back(*member);
            break;
        }
    }
    return answerDirectoryQuery(accounts, administrators, arguments);
}

}  // namespace mirelane
