#include "Mirelane/core/MacUsers.h"

#include <set>
#include <string_view>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// The members of the administrator groups.
std::set<std::string, std::less<>> administrators() {
    std::set<std::string, std::less<>> names;
    auto groups = files::readFile(Paths::under("/etc/group"), 4ull << 20);
    if (!groups) return names;
    for (std::string_view line : split(*groups, '\n')) {
        const auto fields = split(line, ':');
        if (fields.size() < 4 || (fields[0] != "admin" && fields[0] != "sudo" && fields[0] != "wheel")) continue;
        for (std::string_view member : split(fields[3], ',')) {
            if (!member.empty()) names.emplace(member);
        }
    }
    return names;
}

}  // namespace

std::vector<MacUser> enumerateMacUsers() {
    std::vector<MacUser> users;
    auto passwd = files::readFile(Paths::under("/etc/passwd"), 4ull << 20);
    if (!passwd) return users;
    const auto admins = administrators();
    for (std::string_view line : split(*passwd, '\n')) {
        const auto fields = split(line, ':');
        if (fields.size() < 7 || fields[0].empty() || fields[0].front() == '_' || fields[0].front() == '#') continue;
        MacUser user;
        user.username = std::string(fields[0]);
        user.fullName = std::string(split(fields[4], ',').front());
        user.isAdmin = admins.contains(fields[0]);
        users.push_back(std::move(user));
    }
    return users;
}

}  // namespace mirelane
