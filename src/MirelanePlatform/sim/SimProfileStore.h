#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "MirelanePlatform/ProfileStore.h"

namespace mirelane {

// One payload of a profile that the sim installs.
struct ProfilePayload {
    std::string type;                      // PayloadType, e.g. "com.apple.mdm"
    std::optional<std::string> topic;      // Topic (device-management payloads)
    std::optional<std::string> serverURL;  // ServerURL (device-management payloads)
    std::optional<std::string> content;    // PayloadContent as data (identity payloads)
};

struct ConfigurationProfile {
    std::string identifier;  // PayloadIdentifier
    std::vector<ProfilePayload> payloads;
};

// The profiles tool of a computer without device management (Linux has
// none): the installed profiles are the files of the store folder under the
// root, which tests and shell users fill (install() writes one; any property
// list or signed profile dropped there counts too).
//
// - showConfiguration(): the tool wrote nothing (an empty listing) unless
//   scripted.
// - remove(identifier): deletes the store files whose profile carries that
//   identifier (plain or wrapped under "ConfigurationProfile", property list
//   or CMS-signed). Removing a profile that holds a device-management payload
//   ends the enrollment, so the profiles the enrollment installed (the
//   "local.mirelane.policies." ones) go with it, as the system's cascade
//   would. No match: exit status 1 and "... not found".
// - enrollmentStatus(): undetermined (no tool) unless scripted.
//
// A shell user scripts answers in "<root>/var/db/mirelane/sim/profiles.json",
// read at each call; they win over what a test set:
//   "enrollment": {"exitStatus": 0, "output": "Enrolled via DEP: No\nMDM enrollment: Yes (User Approved)\n"}
//   "enrollment": {"launchError": "No such file or directory"}
//   "show":       {"exitStatus": 0, "output": "<plist text>"}   or {"launchError": ...}
//   "remove":     {"exitStatus": 1, "output": "profiles: busy"} or {"launchError": ...}
// Removals are written to profiles.log beside it.
class SimProfileStore final : public ProfileStore {
public:
    static constexpr const char* kFacility = "profiles";
    // What a missing tool answers.
    static constexpr const char* kToolAbsent = "No such file or directory";
    static constexpr const char* kEnrollmentInstalledPrefix = "local.mirelane.policies.";

    std::expected<ProfileToolOutput, std::string> showConfiguration() override;
    std::expected<ProfileToolOutput, std::string> remove(const std::string& identifier) override;
    std::expected<ProfileToolOutput, std::string> enrollmentStatus() override;

    // Writes `profile` into the store as an XML property list named after its
    // identifier (folders created); the error says why it could not.
    static std::expected<void, std::string> install(const ConfigurationProfile& profile);

    // The listing from now on.
    void setShowConfiguration(std::expected<ProfileToolOutput, std::string> answer);
    // Every removal from now on answers this instead of removing (nothing:
    // remove for real again).
    void setRemoveAnswer(std::optional<std::expected<ProfileToolOutput, std::string>> answer);
    // The enrollment report from now on: the tool's output, or the
    // description of its failure to start.
    void setEnrollment(std::expected<ProfileToolOutput, std::string> answer);

    int enrollmentQueries() const;
    int listings() const;
    // The identifiers asked to be removed, in order.
    std::vector<std::string> removals() const;

private:
    mutable std::mutex mutex_;
    std::expected<ProfileToolOutput, std::string> show_{ProfileToolOutput{}};
    std::optional<std::expected<ProfileToolOutput, std::string>> removeAnswer_;
    std::expected<ProfileToolOutput, std::string> enrollment_{std::unexpected(std::string(kToolAbsent))};
    int enrollmentQueries_ = 0;
    int listings_ = 0;
    std::vector<std::string> removals_;
};

}  // namespace mirelane
