#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace mirelane {

// One entry of the local account database.
struct UserAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    // The home folder recorded in the entry (may be empty).
    std::string recordedHome;
};

// The local account database: a walk from start to end, and the lookups by
// name and by uid. The readers of users' data (open tabs, usage) take their
// users from here.
class UserDirectory {
public:
    virtual ~UserDirectory() = default;

    // Every entry in the database's order.
    virtual std::vector<UserAccount> allUsers() const = 0;
    virtual std::optional<UserAccount> byName(std::string_view name) const = 0;
    virtual std::optional<UserAccount> byUid(uid_t uid) const = 0;
    // The folder the system treats as the account's home: the Mac's
    // /Users/<name> under the filesystem root for the simulated Mac, the
    // recorded home on a real Linux root.
    virtual std::filesystem::path homeFolder(const UserAccount& account) const = 0;
};

}  // namespace mirelane
