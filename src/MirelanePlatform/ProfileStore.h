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

// The configuration profiles installed on the computer.
class ProfileStore {
public:
    virtual ~ProfileStore() = default;
    // Every installed profile; the error text when they cannot be listed.
    virtual std::expected<std::vector<ConfigurationProfile>, std::string> installedProfiles() = 0;
};

}  // namespace mirelane
