#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace mirelane {

class ProfileStore;

// What the daemon compares of its setup profile.
struct MirelaneProfileSnapshot {
    std::string identifier;                    // PayloadIdentifier
    std::optional<std::string> topic;          // Topic of the first device-management payload
    std::optional<std::string> identitySHA256; // SHA-256 (lower-case hex) of the first identity payload's data
};

// A device-management enrollment that is not the product's own.
struct OtherMDMEnrollment {
    std::string profileIdentifier;
    std::string topic;
    std::optional<std::string> serverURL;
};

// Reads the installed configuration profiles and the app's own copy of its
// setup profile.
//
// MINIMAL FORM: what the managed-state route asks of it. The protections
// subsystem replaces it with the whole inspector (signed profiles, the
// detection summary it logs on change); keep these names and meanings.
class ProfileInspector {
public:
    static constexpr const char* kSetupPrefix = "local.mirelane.setup.";
    static constexpr const char* kPoliciesPrefix = "local.mirelane.policies.";
    static constexpr const char* kWebFilterPrefix = "local.mirelane.webfilter.";

    // `bundledProfile` defaults to the app's MirelaneSetup.mobileconfig.
    explicit ProfileInspector(ProfileStore& store, std::optional<std::filesystem::path> bundledProfile = std::nullopt);

    std::expected<std::optional<MirelaneProfileSnapshot>, std::string> installedSetupProfileSnapshot();
    // Nothing when the file is missing or has no text PayloadIdentifier; an
    // error when it cannot be read or is not a property list (a CMS-signed
    // copy is not read by this form).
    std::expected<std::optional<MirelaneProfileSnapshot>, std::string> bundledSetupProfileSnapshot();
    std::expected<bool, std::string> isPoliciesProfileInstalled();
    std::expected<bool, std::string> isWebContentFilterProfileInstalled();
    std::expected<std::optional<OtherMDMEnrollment>, std::string> detectOtherMDMEnrollment();

    static std::filesystem::path defaultBundledProfilePath();

private:
    std::expected<bool, std::string> anyWithPrefix(const char* prefix);

    ProfileStore& store_;
    std::filesystem::path bundledProfile_;
};

}  // namespace mirelane
