#pragma once

#include <mutex>
#include <optional>

#include "MirelanePlatform/ProfileStore.h"

namespace mirelane {

// Installed profiles and the enrollment report, scripted by tests; no
// profiles at first, and no profiles tool to ask about enrollment (Linux has
// no device management), so the enrollment is undetermined.
//
// A shell user scripts the enrollment in "<root>/var/db/mirelane/sim/profiles.json",
// read at each call; it wins over what a test set:
//   "enrollment": {"exitStatus": 0, "output": "Enrolled via DEP: No\nMDM enrollment: Yes (User Approved)\n"}
//   "enrollment": {"launchError": "No such file or directory"}
class SimProfileStore final : public ProfileStore {
public:
    static constexpr const char* kFacility = "profiles";
    // What a missing tool answers.
    static constexpr const char* kToolAbsent = "No such file or directory";

    std::expected<std::vector<ConfigurationProfile>, std::string> installedProfiles() override;
    std::expected<ProfileToolOutput, std::string> enrollmentStatus() override;

    void setProfiles(std::vector<ConfigurationProfile> profiles);
    // Listing fails with `text` until cleared (nothing).
    void setFailure(std::optional<std::string> text);
    // The enrollment report from now on: the tool's output, or the
    // description of its failure to start.
    void setEnrollment(std::expected<ProfileToolOutput, std::string> answer);
    int enrollmentQueries() const;

private:
    mutable std::mutex mutex_;
    std::vector<ConfigurationProfile> profiles_;
    std::optional<std::string> failure_;
    std::expected<ProfileToolOutput, std::string> enrollment_{std::unexpected(std::string(kToolAbsent))};
    int enrollmentQueries_ = 0;
};

}  // namespace mirelane
