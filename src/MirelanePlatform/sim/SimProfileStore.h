#pragma once

#include <mutex>
#include <optional>

#include "MirelanePlatform/ProfileStore.h"

namespace mirelane {

// Installed profiles scripted by tests; none at first.
class SimProfileStore final : public ProfileStore {
public:
    std::expected<std::vector<ConfigurationProfile>, std::string> installedProfiles() override;

    void setProfiles(std::vector<ConfigurationProfile> profiles);
    // Listing fails with `text` until cleared (nothing).
    void setFailure(std::optional<std::string> text);

private:
    mutable std::mutex mutex_;
    std::vector<ConfigurationProfile> profiles_;
    std::optional<std::string> failure_;
};

}  // namespace mirelane
