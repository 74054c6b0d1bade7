#pragma once

#include <map>
#include <mutex>

#include "MirelanePlatform/AdminRights.h"

namespace mirelane {

// An in-memory authorization database, scriptable from tests.
class SimAdminRights final : public AdminRights {
public:
    std::optional<bool> rightExists(std::string_view name) override;
    std::int32_t setRight(std::string_view name, const AdminRightRule& rule) override;

    // Makes the database unreachable (rightExists answers absent).
    void setReachable(bool reachable);
    // The status every later setRight answers (0: success, the right is stored).
    void setSetRightStatus(std::int32_t status);
    std::optional<AdminRightRule> rule(std::string_view name) const;
    int setRightCalls() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, AdminRightRule, std::less<>> rights_;
    bool reachable_ = true;
    std::int32_t status_ = 0;
    int setCalls_ = 0;
};

}  // namespace mirelane
