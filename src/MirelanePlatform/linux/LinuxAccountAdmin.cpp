#include "MirelanePlatform/linux/LinuxAccountAdmin.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "MirelanePlatform/base/Paths.h"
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

std::string_view blankTrimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// A number as login.defs writes it (decimal, 0x hex or 0 octal, as the
// shadow tools read it); none for anything else.
std::optional<uid_t> loginDefsNumber(std::string_view text) {
    const std::string value(text);
    if (value.empty() || value.front() == '-') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 0);
    if (errno != 0 || end != value.c_str() + value.size() || n > static_cast<uid_t>(-1)) return std::nullopt;
    return static_cast<uid_t>(n);
}

// Programs that refuse a session or end it at once: an account with one of
// them is a service's, whatever the shells file lists.
bool refusesLogin(std::string_view shell) {
    const std::string_view name = shell.substr(shell.rfind('/') + 1);
    return shell.empty() || name == "nologin" || name == "false" || name == "true" || name == "sync" ||
           name == "halt" || name == "shutdown" || shell == "/dev/null";
}

}  // namespace

LinuxAccountAdmin::PeopleFilter LinuxAccountAdmin::PeopleFilter::read() {
    PeopleFilter filter;
    if (std::ifstream defs(Paths::under("/etc/login.defs")); defs) {
        std::string line;
        while (std::getline(defs, line)) {
            const std::string_view text = blankTrimmed(line);
            if (text.empty() || text.front() == '#') continue;
            const auto gap = text.find_first_of(" \t");
            if (gap == std::string_view::npos) continue;
            const std::string_view key = text.substr(0, gap);
            const auto value = loginDefsNumber(blankTrimmed(text.substr(gap)));
            if (!value) continue;
            if (key == "UID_MIN") filter.minUid = *value;
            if (key == "UID_MAX") filter.maxUid = *value;
        }
    }
    if (std::ifstream shells(Paths::under("/etc/shells")); shells) {
        filter.shells.emplace();
        std::string line;
        while (std::getline(shells, line)) {
            const std::string_view text = blankTrimmed(line);
            if (!text.empty() && text.front() == '/') filter.shells->emplace(text);
        }
    }
    return filter;
}

bool LinuxAccountAdmin::PeopleFilter::admits(uid_t uid, std::string_view shell) const {
    if (uid < minUid || uid > maxUid || refusesLogin(shell)) return false;
    return !shells || shells->contains(shell);
}

LinuxAccountAdmin::LinuxAccountAdmin(ProcessRunner& runner, std::filesystem::path passwdFile)
    : runner_(runner), passwdFile_(std::move(passwdFile)) {}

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
    // Only people are offered as a child's or a parent's account: the
    // system's own accounts ("sync", a database's) are no one to protect.
    const PeopleFilter people = PeopleFilter::read();
    const auto take = [&](const passwd& entry) {
        DirectoryAccount account;
        account.name = entry.pw_name ? entry.pw_name : "";
        const std::string shell = entry.pw_shell ? entry.pw_shell : "";
        if (account.name.empty() || !people.admits(entry.pw_uid, shell)) return;
        const std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
        account.realName = gecos.substr(0, gecos.find(','));
        account.shell = shell;
        accounts.push_back(std::move(account));
    };
    if (!passwdFile_.empty()) {
        if (FILE* file = std::fopen(passwdFile_.c_str(), "re")) {
            std::lock_guard lock(walking);
            while (const passwd* entry = ::fgetpwent(file)) take(*entry);
            std::fclose(file);
        }
    }
    {
        std::lock_guard lock(walking);
        if (passwdFile_.empty()) {
            ::setpwent();
            while (const passwd* entry = ::getpwent()) take(*entry);
            ::endpwent();
        }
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
