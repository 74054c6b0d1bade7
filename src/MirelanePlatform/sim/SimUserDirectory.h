#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "MirelanePlatform/UserDirectory.h"

namespace mirelane {

// The simulated Mac's account database: <root>/etc/passwd in the passwd(5)
// form (name:password:uid:gid:gecos:home:shell), read at every call, so a
// sandbox's users exist only there. Lines that do not have the seven fields
// or whose ids are not decimal numbers are skipped; a missing file is an
// empty database. Homes are /Users/<name> under the root, whatever the entry
// records.
class SimUserDirectory final : public UserDirectory {
public:
    std::vector<UserAccount> allUsers() const override;
    std::optional<UserAccount> byName(std::string_view name) const override;
    std::optional<UserAccount> byUid(uid_t uid) const override;
    std::filesystem::path homeFolder(const UserAccount& account) const override;

    // The entries of one passwd(5) text, in order.
    static std::vector<UserAccount> parse(std::string_view text);
    // <root>/etc/passwd
    static std::filesystem::path databasePath();
};

}  // namespace mirelane
