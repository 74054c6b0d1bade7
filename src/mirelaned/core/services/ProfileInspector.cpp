#include "mirelaned/core/services/ProfileInspector.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/ProfileStore.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxProfileBytes = 4u << 20;

std::optional<std::string> identityHash(const std::optional<std::string>& content) {
    if (!content) return std::nullopt;
    const auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(content->data()), content->size()));
    return crypto::hex(crypto::ByteView(digest.data(), digest.size()));
}

MirelaneProfileSnapshot snapshotOf(const ConfigurationProfile& profile) {
    MirelaneProfileSnapshot snapshot{profile.identifier, std::nullopt, std::nullopt};
    for (const auto& payload : profile.payloads) {
        if (!snapshot.topic && payload.type == "com.apple.mdm" && payload.topic) snapshot.topic = payload.topic;
        if (!snapshot.identitySHA256 && payload.type == "com.apple.security.pkcs12" && payload.content) {
            snapshot.identitySHA256 = identityHash(payload.content);
        }
    }
    return snapshot;
}

std::optional<std::string> stringAt(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string out(value);
    free(value);
    return out;
}

std::optional<std::string> dataAt(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
    char* value = nullptr;
    uint64_t length = 0;
    plist_get_data_val(node, &value, &length);
    if (!value) return std::string();
    std::string out(value, length);
    free(value);
    return out;
}

}  // namespace

ProfileInspector::ProfileInspector(ProfileStore& store, std::optional<std::filesystem::path> bundledProfile)
    : store_(store), bundledProfile_(bundledProfile.value_or(defaultBundledProfilePath())) {}

std::filesystem::path ProfileInspector::defaultBundledProfilePath() {
    return Paths::applications() / "Mirelane.app/Contents/Resources/MirelaneSetup.mobileconfig";
}

std::expected<std::optional<MirelaneProfileSnapshot>, std::string> ProfileInspector::installedSetupProfileSnapshot() {
    auto profiles = store_.installedProfiles();
    if (!profiles) return std::unexpected(profiles.error());
    for (const auto& profile : *profiles) {
        if (profile.identifier.starts_with(kSetupPrefix)) return snapshotOf(profile);
    }
    return std::optional<MirelaneProfileSnapshot>();
}

std::expected<std::optional<MirelaneProfileSnapshot>, std::string> ProfileInspector::bundledSetupProfileSnapshot() {
    std::error_code ec;
    if (!std::filesystem::exists(bundledProfile_, ec)) return std::optional<MirelaneProfileSnapshot>();
    auto data = files::readFile(bundledProfile_, kMaxProfileBytes);
    if (!data) return std::unexpected(data.error().message());
    plist_t root = nullptr;
    plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
    if (!root) return std::unexpected("the bundled setup profile is not a property list");
    std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return std::unexpected("the bundled setup profile is not a dictionary");
    auto identifier = stringAt(root, "PayloadIdentifier");
    if (!identifier) return std::optional<MirelaneProfileSnapshot>();
    ConfigurationProfile profile{*identifier, {}};
    plist_t content = plist_dict_get_item(root, "PayloadContent");
    if (content && plist_get_node_type(content) == PLIST_ARRAY) {
        for (uint32_t i = 0; i < plist_array_get_size(content); ++i) {
            plist_t item = plist_array_get_item(content, i);
            if (!item || plist_get_node_type(item) != PLIST_DICT) continue;
            profile.payloads.push_back({stringAt(item, "PayloadType").value_or(""), stringAt(item, "Topic"),
                                        stringAt(item, "ServerURL"), dataAt(item, "PayloadContent")});
        }
    }
    return snapshotOf(profile);
}

std::expected<bool, std::string> ProfileInspector::anyWithPrefix(const char* prefix) {
    auto profiles = store_.installedProfiles();
    if (!profiles) return std::unexpected(profiles.error());
    for (const auto& profile : *profiles) {
        if (profile.identifier.starts_with(prefix)) return true;
    }
    return false;
}

std::expected<bool, std::string> ProfileInspector::isPoliciesProfileInstalled() { return anyWithPrefix(kPoliciesPrefix); }

std::expected<bool, std::string> ProfileInspector::isWebContentFilterProfileInstalled() {
    return anyWithPrefix(kWebFilterPrefix);
}

std::expected<std::optional<OtherMDMEnrollment>, std::string> ProfileInspector::detectOtherMDMEnrollment() {
    auto profiles = store_.installedProfiles();
    if (!profiles) return std::unexpected(profiles.error());
    for (const auto& profile : *profiles) {
        if (profile.identifier.starts_with("local.mirelane.")) continue;
        for (const auto& payload : profile.payloads) {
            if (payload.type != "com.apple.mdm") continue;
            return OtherMDMEnrollment{profile.identifier, payload.topic.value_or(""), payload.serverURL};
        }
    }
    return std::optional<OtherMDMEnrollment>();
}

}  // namespace mirelane
