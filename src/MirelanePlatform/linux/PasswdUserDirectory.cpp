#include "MirelanePlatform/linux/PasswdUserDirectory.h"

#include <cerrno>
#include <mutex>
#include <pwd.h>
#include <string>
#include <vector>

namespace mirelane {

namespace {

std::mutex& walkMutex() {
    static std::mutex m;
    return m;
}

UserAccount accountOf(const passwd& pw) {
    return {pw.pw_name ? pw.pw_name : "", pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""};
}

// Runs a reentrant lookup, growing the buffer while it is too small.
template <class Lookup>
std::optional<UserAccount> lookup(Lookup&& call) {
    std::vector<char> buffer(4096);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = call(&pw, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        return accountOf(pw);
    }
}

}  // namespace

std::vector<UserAccount> PasswdUserDirectory::allUsers() const {
    std::lock_guard lock(walkMutex());
    std::vector<UserAccount> accounts;
    ::setpwent();
    while (const passwd* pw = ::getpwent()) {
        if (pw->pw_name && *pw->pw_name) accounts.push_back(accountOf(*pw));
    }
    ::endpwent();
    return accounts;
}

std::optional<UserAccount> PasswdUserDirectory::byName(std::string_view name) const {
    const std::string text(name);
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    return lookup([&](passwd* pw, char* buf, std::size_t size, passwd** found) {
        return ::getpwnam_r(text.c_str(), pw, buf, size, found);
    });
}

std::optional<UserAccount> PasswdUserDirectory::byUid(uid_t uid) const {
    return lookup([&](passwd* pw, char* buf, std::size_t size, passwd** found) {
        return ::getpwuid_r(uid, pw, buf, size, found);
    });
}

std::filesystem::path PasswdUserDirectory::homeFolder(const UserAccount& account) const {
    return account.recordedHome;
}

}  // namespace mirelane
