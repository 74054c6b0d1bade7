#pragma once

#include "MirelanePlatform/UserDirectory.h"

namespace mirelane {

// The machine's account database through the C library: the walk on
// setpwent/getpwent/endpwent (one walk at a time in this process, since the
// walk's cursor is global), the lookups on getpwnam_r and getpwuid_r. Homes
// are the recorded ones.
class PasswdUserDirectory final : public UserDirectory {
public:
    std::vector<UserAccount> allUsers() const override;
    std::optional<UserAccount> byName(std::string_view name) const override;
    std::optional<UserAccount> byUid(uid_t uid) const override;
    std::filesystem::path homeFolder(const UserAccount& account) const override;
};

}  // namespace mirelane
