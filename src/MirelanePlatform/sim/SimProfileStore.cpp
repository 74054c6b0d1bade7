#include "MirelanePlatform/sim/SimProfileStore.h"

namespace mirelane {

std::expected<std::vector<ConfigurationProfile>, std::string> SimProfileStore::installedProfiles() {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return profiles_;
}

void SimProfileStore::setProfiles(std::vector<ConfigurationProfile> profiles) {
    std::lock_guard lock(mutex_);
    profiles_ = std::move(profiles);
}

void SimProfileStore::setFailure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

}  // namespace mirelane
