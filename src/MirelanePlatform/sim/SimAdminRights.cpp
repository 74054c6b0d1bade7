#include "MirelanePlatform/sim/SimAdminRights.h"

namespace mirelane {

std::optional<bool> SimAdminRights::rightExists(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (!reachable_) return std::nullopt;
    return rights_.find(name) != rights_.end();
}

std::int32_t SimAdminRights::setRight(std::string_view name, const AdminRightRule& rule) {
    std::lock_guard lock(mutex_);
    ++setCalls_;
    if (status_ == 0) rights_.insert_or_assign(std::string(name), rule);
    return status_;
}

void SimAdminRights::setReachable(bool reachable) {
    std::lock_guard lock(mutex_);
    reachable_ = reachable;
}

void SimAdminRights::setSetRightStatus(std::int32_t status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

std::optional<AdminRightRule> SimAdminRights::rule(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = rights_.find(name);
    if (it == rights_.end()) return std::nullopt;
    return it->second;
}

int SimAdminRights::setRightCalls() const {
    std::lock_guard lock(mutex_);
    return setCalls_;
}

}  // namespace mirelane
