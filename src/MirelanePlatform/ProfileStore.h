#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mirelane {

// One payload of an installed configuration profile, as far as the daemon
// reads them.
struct ProfilePayload {
    std::string type;                      // PayloadType, e.g. "com.apple.mdm"
    std::optional<std::string> topic;      // Topic (device-management payloads)
    std::optional<std::string> serverURL;  // ServerURL (device-management payloads)
    std::optional<std::string> content;    // PayloadContent when it is data (identity payloads)
};

struct ConfigurationProfile {
    std::string identifier;  // PayloadIdentifier
    std::vector<ProfilePayload> payloads;
};

// What the profiles tool answered: its exit status and its standard output
// and standard error as one stream, as it wrote them.
struct ProfileToolOutput {
    int exitStatus = 0;
    std::string output;
};

// The configuration profiles installed on the computer, and the computer's
// device-management enrollment.
class ProfileStore {
public:
    virtual ~ProfileStore() = default;
    // Every installed profile; the error text when they cannot be listed.
    virtual std::expected<std::vector<ConfigurationProfile>, std::string> installedProfiles() = 0;
    // The enrollment report ("profiles status -type enrollment"); the error
    // is the description of why the tool could not be started.
    virtual std::expected<ProfileToolOutput, std::string> enrollmentStatus() = 0;
};

}  // namespace mirelane
