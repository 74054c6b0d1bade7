#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class OpLog;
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

// An error of the inspector. Its own errors carry a code: -1 (bytes that are
// no profile), -100 (still installed after a removal the tool reported
// done) or the profiles tool's exit status; errors passed on from the file
// system, the property-list parser or the start of the tool carry 0.
struct ProfileInspectorError {
    int code = 0;
    std::string text;
    const std::string& description() const { return text; }
};

// An owned property-list dictionary in the shape of a configuration profile
// (PayloadIdentifier, PayloadContent: a list of payload dictionaries).
class ProfileDictionary {
public:
    // Takes ownership of a libplist dictionary node (plist_t).
    explicit ProfileDictionary(void* dictionary);
    ProfileDictionary(ProfileDictionary&&) noexcept = default;
    ProfileDictionary& operator=(ProfileDictionary&&) noexcept = default;

    // The value of `key` when it is text.
    std::optional<std::string> text(const char* key) const;
    std::optional<std::string> identifier() const { return text("PayloadIdentifier"); }
    // The libplist node (plist_t), owned by this object.
    void* node() const { return node_.get(); }

private:
    std::unique_ptr<void, void (*)(void*)> node_;
};

// The daemon's read-and-remove view of the installed configuration profiles:
// reads the system's profile store (the profiles tool when the store cannot
// be listed), snapshots the installed and the shipped setup profile, notices
// another device-management enrollment and removes profiles.
//
// Thread-safe: it keeps no state across calls but the last detection
// summary, which its mutex guards.
class ProfileInspector {
public:
    static constexpr const char* kSetupPrefix = "local.mirelane.setup.";
    static constexpr const char* kPoliciesPrefix = "local.mirelane.policies.";
    static constexpr const char* kWebFilterPrefix = "local.mirelane.webfilter.";

    struct Options {
        // The store folder; Paths::configurationProfileStore() when empty.
        std::filesystem::path storeRoot;
        // The app's own setup profile; defaultBundledProfilePath() when empty.
        std::filesystem::path bundledProfilePath;
    };

    ProfileInspector(ProfileStore& store, OpLog& opLog, const Clock& clock, Options options = {});

    // Every installed profile: the store, else the tool.
    std::expected<std::vector<ProfileDictionary>, ProfileInspectorError> loadInstalledProfiles();
    // The store's profiles in listing order; nothing when the folder is
    // missing or cannot be listed.
    std::optional<std::vector<ProfileDictionary>> loadProfilesFromStore();
    // The tool's listing, normalised into profile dictionaries; empty when
    // its output is missing or malformed; an error only when it cannot start.
    std::expected<std::vector<ProfileDictionary>, ProfileInspectorError> loadProfilesFromCLI();

    // The identifiers of the installed product profiles, in load order.
    std::expected<std::vector<std::string>, ProfileInspectorError> installedProfileIdentifiers();
    std::expected<bool, ProfileInspectorError> isPoliciesProfileInstalled();
    std::expected<bool, ProfileInspectorError> isWebcontentFilterProfileInstalled();
    std::expected<std::optional<MirelaneProfileSnapshot>, ProfileInspectorError> inspectMirelaneProfile();
    std::expected<std::optional<MirelaneProfileSnapshot>, ProfileInspectorError> inspectBundledProfile();
    std::expected<std::optional<OtherMDMEnrollment>, ProfileInspectorError> detectOtherMDMEnrollment();
    std::expected<void, ProfileInspectorError> removeProfile(const std::string& identifier);

    // A profile's bytes: a property list (XML or binary), else the content
    // of a CMS-signed message holding one.
    static std::expected<ProfileDictionary, ProfileInspectorError> decodeProfileData(std::string_view bytes);
    static MirelaneProfileSnapshot snapshotOf(const ProfileDictionary& profile);
    static bool isProductProfile(std::string_view identifier);

    static std::filesystem::path defaultBundledProfilePath();
    const std::filesystem::path& storeRoot() const { return storeRoot_; }

private:
    std::expected<bool, ProfileInspectorError> anyInstalledWithPrefix(std::string_view prefix);
    std::optional<MirelaneProfileSnapshot> shippedSnapshotQuietly();
    void writeDetectionSummary(const std::string& summary, std::size_t installed, std::size_t foreign, bool conflict);
    long long millisecondsSince(MonoTime start) const;

    ProfileStore& store_;
    OpLog& opLog_;
    const Clock& clock_;
    std::filesystem::path storeRoot_;
    std::filesystem::path bundledProfilePath_;

    std::mutex summaryMutex_;
    std::string lastDetectionSummary_;  // guarded by summaryMutex_
};

}  // namespace mirelane
