#include "mirelaned/protections/ProfileInspector.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "MirelaneApple/identity/CMSContent.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/ProfileStore.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/http/HTTPText.h"

namespace mirelane {

namespace {

// No real profile comes near this; a bigger file is not read whole.
constexpr std::uint64_t kMaxProfileBytes = 4u << 20;
constexpr const char* kMDMPayloadType = "com.apple.mdm";
constexpr const char* kIdentityPayloadType = "com.apple.security.pkcs12";
constexpr std::size_t kRemovalOutputShown = 400;

const SystemLogger& inspectorLog() {
    static const SystemLogger log("local.mirelane.daemon", "ProfileInspector");
    return log;
}

void freeNode(void* node) { plist_free(static_cast<plist_t>(node)); }

bool isType(plist_t node, plist_type type) { return node && plist_get_node_type(node) == type; }

std::optional<std::string> stringAt(plist_t dict, const char* key) {
    if (!isType(dict, PLIST_DICT)) return std::nullopt;
    plist_t node = plist_dict_get_item(dict, key);
    if (!isType(node, PLIST_STRING)) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string out(value);
    free(value);
    return out;
}

std::optional<std::string> dataAt(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!isType(node, PLIST_DATA)) return std::nullopt;
    char* value = nullptr;
    uint64_t length = 0;
    plist_get_data_val(node, &value, &length);
    if (!value) return std::string();
    std::string out(value, length);
    free(value);
    return out;
}

// A property list of any format libplist reads (XML, binary); null when the
// bytes are none.
plist_t parsePlist(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    return root;
}

// True when `node` is an array whose every element is a dictionary.
bool isListOfDictionaries(plist_t node) {
    if (!isType(node, PLIST_ARRAY)) return false;
    for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
        if (!isType(plist_array_get_item(node, i), PLIST_DICT)) return false;
    return true;
}

// The payload dictionaries of a profile's PayloadContent list.
std::vector<plist_t> payloadsOf(plist_t profile) {
    std::vector<plist_t> out;
    plist_t content = plist_dict_get_item(profile, "PayloadContent");
    if (!isType(content, PLIST_ARRAY)) return out;
    for (uint32_t i = 0; i < plist_array_get_size(content); ++i) {
        plist_t item = plist_array_get_item(content, i);
        if (isType(item, PLIST_DICT)) out.push_back(item);
    }
    return out;
}

// A copy of `item` over the keys of its own PayloadContent dictionary (the
// item's keys win).
plist_t mergedItem(plist_t item) {
    plist_t content = plist_dict_get_item(item, "PayloadContent");
    if (!isType(content, PLIST_DICT)) return plist_copy(item);
    plist_t merged = plist_copy(content);
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(item, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(item, it, &key, &value);
        if (!key) break;
        plist_dict_set_item(merged, key, plist_copy(value));
        free(key);
    }
    free(it);
    return merged;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// The first `count` code points of valid UTF-8 text.
std::string_view firstCodePoints(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

}  // namespace

ProfileDictionary::ProfileDictionary(void* dictionary) : node_(dictionary, freeNode) {}

std::optional<std::string> ProfileDictionary::text(const char* key) const { return stringAt(node_.get(), key); }

ProfileInspector::ProfileInspector(ProfileStore& store, OpLog& opLog, const Clock& clock, Options options)
    : store_(store),
      opLog_(opLog),
      clock_(clock),
      storeRoot_(options.storeRoot.empty() ? Paths::configurationProfileStore() : std::move(options.storeRoot)),
      bundledProfilePath_(options.bundledProfilePath.empty() ? defaultBundledProfilePath()
                                                             : std::move(options.bundledProfilePath)) {}

std::filesystem::path ProfileInspector::defaultBundledProfilePath() {
    return Paths::applications() / "Mirelane.app/Contents/Resources/MirelaneSetup.mobileconfig";
}

long long ProfileInspector::millisecondsSince(MonoTime start) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - start).count();
}

bool ProfileInspector::isProductProfile(std::string_view identifier) {
    return identifier.starts_with(kSetupPrefix) || identifier.starts_with(kPoliciesPrefix) ||
           identifier.starts_with(kWebFilterPrefix);
}

std::expected<ProfileDictionary, ProfileInspectorError> ProfileInspector::decodeProfileData(std::string_view bytes) {
    if (plist_t root = parsePlist(bytes)) {
        if (isType(root, PLIST_DICT)) return ProfileDictionary(root);
        plist_free(root);
    }
    const ProfileInspectorError notAProfile{-1, "profile bytes not parseable as plist or CMS-wrapped plist"};
    auto content = crypto::cmsSignedContent(bytes);
    if (!content) return std::unexpected(notAProfile);
    plist_t inner = parsePlist(*content);
    if (!inner) return std::unexpected(ProfileInspectorError{0, "the signed profile's content is not a property list"});
    if (!isType(inner, PLIST_DICT)) {
        plist_free(inner);
        return std::unexpected(notAProfile);
    }
    return ProfileDictionary(inner);
}

std::optional<std::vector<ProfileDictionary>> ProfileInspector::loadProfilesFromStore() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(storeRoot_, ec)) return std::nullopt;
    std::vector<std::string> names;
    fs::directory_iterator it(storeRoot_, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) {
        inspectorLog().error("loadProfilesFromStore: contentsOfDirectory failed: " + ec.message() +
                             " — falling back to CLI");
        return std::nullopt;
    }
    // The folder's own order is the filesystem's; sorted, a listing is stable.
    std::sort(names.begin(), names.end());
    std::vector<ProfileDictionary> kept;
    for (const auto& name : names) {
        auto bytes = files::readFile(storeRoot_ / name, kMaxProfileBytes);
        if (!bytes) continue;
        auto decoded = decodeProfileData(*bytes);
        if (!decoded) continue;
        if (decoded->identifier()) {
            kept.push_back(std::move(*decoded));
            continue;
        }
        plist_t inner = plist_dict_get_item(decoded->node(), "ConfigurationProfile");
        if (isType(inner, PLIST_DICT) && stringAt(inner, "PayloadIdentifier")) kept.emplace_back(plist_copy(inner));
    }
    return kept;
}

std::expected<std::vector<ProfileDictionary>, ProfileInspectorError> ProfileInspector::loadProfilesFromCLI() {
    const auto start = clock_.monotonicNow();
    auto answer = store_.showConfiguration();
    if (!answer) return std::unexpected(ProfileInspectorError{0, answer.error()});
    const auto ms = millisecondsSince(start);
    if (ms >= 200) {
        diagLog(opLog_, "loadProfilesFromCLI: /usr/bin/profiles took " + std::to_string(ms) +
                            "ms (term=" + std::to_string(answer->exitStatus) + ")");
    }
    std::vector<ProfileDictionary> profiles;
    plist_t root = parsePlist(answer->output);
    if (!root) return profiles;
    const ProfileDictionary listing(root);
    plist_t computer = isType(root, PLIST_DICT) ? plist_dict_get_item(root, "_computerlevel") : nullptr;
    if (!isListOfDictionaries(computer)) return profiles;
    for (uint32_t i = 0; i < plist_array_get_size(computer); ++i) {
        plist_t element = plist_copy(plist_array_get_item(computer, i));
        if (plist_t id = plist_dict_get_item(element, "ProfileIdentifier"))
            plist_dict_set_item(element, "PayloadIdentifier", plist_copy(id));
        plist_t items = plist_dict_get_item(element, "ProfileItems");
        if (isListOfDictionaries(items)) {
            plist_t content = plist_new_array();
            for (uint32_t j = 0; j < plist_array_get_size(items); ++j)
                plist_array_append_item(content, mergedItem(plist_array_get_item(items, j)));
            plist_dict_set_item(element, "PayloadContent", content);
        }
        profiles.emplace_back(element);
    }
    return profiles;
}

std::expected<std::vector<ProfileDictionary>, ProfileInspectorError> ProfileInspector::loadInstalledProfiles() {
    // Every local user may make the daemon load them (GET /managed-state
    // loads them four times a call): only a slow load is worth its line.
    constexpr long long kSlowLoadMs = 200;
    const auto start = clock_.monotonicNow();
    if (auto stored = loadProfilesFromStore()) {
        if (const auto ms = millisecondsSince(start); ms >= kSlowLoadMs)
            diagLog(opLog_, "loadInstalledProfiles: STORE n=" + std::to_string(stored->size()) + " ms=" + std::to_string(ms));
        return std::move(*stored);
    }
    const auto storeMs = millisecondsSince(start);
    const auto cliStart = clock_.monotonicNow();
    auto listed = loadProfilesFromCLI();
    if (!listed) return std::unexpected(listed.error());
    if (millisecondsSince(start) < kSlowLoadMs) return listed;
    diagLog(opLog_, "loadInstalledProfiles: CLI n=" + std::to_string(listed->size()) +
                        " total=" + std::to_string(millisecondsSince(start)) +
                        "ms (store_fallthrough=" + std::to_string(storeMs) +
                        "ms cli=" + std::to_string(millisecondsSince(cliStart)) + "ms)");
    return listed;
}

std::expected<std::vector<std::string>, ProfileInspectorError> ProfileInspector::installedProfileIdentifiers() {
    auto profiles = loadInstalledProfiles();
    if (!profiles) return std::unexpected(profiles.error());
    std::vector<std::string> identifiers;
    for (const auto& profile : *profiles) {
        auto id = profile.identifier();
        if (id && isProductProfile(*id)) identifiers.push_back(std::move(*id));
    }
    return identifiers;
}

std::expected<bool, ProfileInspectorError> ProfileInspector::anyInstalledWithPrefix(std::string_view prefix) {
    auto profiles = loadInstalledProfiles();
    if (!profiles) return std::unexpected(profiles.error());
    for (const auto& profile : *profiles) {
        const auto id = profile.identifier();
        if (id && id->starts_with(prefix)) return true;
    }
    return false;
}

std::expected<bool, ProfileInspectorError> ProfileInspector::isPoliciesProfileInstalled() {
    return anyInstalledWithPrefix(kPoliciesPrefix);
}

std::expected<bool, ProfileInspectorError> ProfileInspector::isWebcontentFilterProfileInstalled() {
    return anyInstalledWithPrefix(kWebFilterPrefix);
}

MirelaneProfileSnapshot ProfileInspector::snapshotOf(const ProfileDictionary& profile) {
    MirelaneProfileSnapshot snapshot{profile.identifier().value_or(""), std::nullopt, std::nullopt};
    for (plist_t payload : payloadsOf(profile.node())) {
        const auto type = stringAt(payload, "PayloadType");
        if (!snapshot.topic && type == kMDMPayloadType) snapshot.topic = stringAt(payload, "Topic");
        if (!snapshot.identitySHA256 && type == kIdentityPayloadType) {
            if (auto content = dataAt(payload, "PayloadContent")) {
                const auto digest = crypto::sha256(crypto::view(*content));
                snapshot.identitySHA256 = crypto::hex(crypto::ByteView(digest.data(), digest.size()));
            }
        }
    }
    return snapshot;
}

std::expected<std::optional<MirelaneProfileSnapshot>, ProfileInspectorError> ProfileInspector::inspectMirelaneProfile() {
    auto profiles = loadInstalledProfiles();
    if (!profiles) return std::unexpected(profiles.error());
    for (const auto& profile : *profiles) {
        const auto id = profile.identifier();
        if (id && id->starts_with(kSetupPrefix)) return snapshotOf(profile);
    }
    return std::optional<MirelaneProfileSnapshot>();
}

std::expected<std::optional<MirelaneProfileSnapshot>, ProfileInspectorError> ProfileInspector::inspectBundledProfile() {
    std::error_code ec;
    if (!std::filesystem::exists(bundledProfilePath_, ec)) return std::optional<MirelaneProfileSnapshot>();
    auto bytes = files::readFile(bundledProfilePath_, kMaxProfileBytes);
    if (!bytes) return std::unexpected(ProfileInspectorError{0, bytes.error().message()});
    auto decoded = decodeProfileData(*bytes);
    if (!decoded) return std::unexpected(decoded.error());
    if (!decoded->identifier()) return std::optional<MirelaneProfileSnapshot>();
    return snapshotOf(*decoded);
}

std::optional<MirelaneProfileSnapshot> ProfileInspector::shippedSnapshotQuietly() {
    auto shipped = inspectBundledProfile();
    return shipped ? *shipped : std::nullopt;
}

std::expected<std::optional<OtherMDMEnrollment>, ProfileInspectorError> ProfileInspector::detectOtherMDMEnrollment() {
    auto profiles = loadInstalledProfiles();
    if (!profiles) return std::unexpected(profiles.error());
    const auto shipped = shippedSnapshotQuietly();
    const std::optional<std::string> shippedTopic = shipped ? shipped->topic : std::nullopt;
    std::vector<std::string> foreign;
    for (const auto& profile : *profiles) {
        const std::string id = profile.identifier().value_or("");
        if (isProductProfile(id)) continue;
        foreign.push_back(id);
        for (plist_t payload : payloadsOf(profile.node())) {
            if (stringAt(payload, "PayloadType") != kMDMPayloadType) continue;
            const auto topic = stringAt(payload, "Topic");
            if (!topic) continue;
            // The product's own enrollment under another identifier.
            if (shippedTopic && *shippedTopic == *topic) continue;
            OtherMDMEnrollment conflict{id, *topic, stringAt(payload, "ServerURL")};
            writeDetectionSummary("detectOtherMDMEnrollment: CONFLICT — " + id + " topic=" + *topic +
                                      " server=" + conflict.serverURL.value_or("<nil>") +
                                      " (installed=" + std::to_string(profiles->size()) +
                                      ", non-ml=" + std::to_string(foreign.size()) + ")",
                                  profiles->size(), foreign.size(), true);
            return conflict;
        }
    }
    writeDetectionSummary("detectOtherMDMEnrollment: clear (installed=" + std::to_string(profiles->size()) +
                              ", non-ml=" + std::to_string(foreign.size()) + ": [" + joined(foreign, ", ") + "])",
                          profiles->size(), foreign.size(), false);
    return std::optional<OtherMDMEnrollment>();
}

void ProfileInspector::writeDetectionSummary(const std::string& summary, std::size_t installed, std::size_t foreign,
                                             bool conflict) {
    {
        std::lock_guard lock(summaryMutex_);
        if (summary == lastDetectionSummary_) return;
        lastDetectionSummary_ = summary;
    }
    inspectorLog().info(summary);
    diagLog(opLog_, summary);
    opLog_.log("mdm_conflict_detected",
               nlohmann::json{{"installed_count", installed}, {"non_mirelane_count", foreign}, {"conflict", conflict}},
               /*scrub=*/false);
}

std::expected<void, ProfileInspectorError> ProfileInspector::removeProfile(const std::string& identifier) {
    const auto start = clock_.monotonicNow();
    auto answer = store_.remove(identifier);
    if (!answer) return std::unexpected(ProfileInspectorError{0, answer.error()});
    const auto ms = millisecondsSince(start);
    const std::string output(httptext::isValidUTF8(answer->output) ? PolicyText::trimmed(answer->output) : "");
    const std::string prefix = "removeProfile(" + identifier + "): ";
    diagLog(opLog_, prefix + "exit=" + std::to_string(answer->exitStatus) + " ms=" + std::to_string(ms) + " out=\"" +
                        (output.empty() ? std::string("<empty>") : std::string(firstCodePoints(output, kRemovalOutputShown))) +
                        "\"");
    if (answer->exitStatus != 0) {
        const bool alreadyAbsent = output.find("CPProfileManager error -205") != std::string::npos ||
                                   output.find("returned -205") != std::string::npos ||
                                   output.find("not found") != std::string::npos;
        if (alreadyAbsent) {
            diagLog(opLog_, prefix + "profile already absent (-205); treating as success");
            return {};
        }
        return std::unexpected(ProfileInspectorError{answer->exitStatus, "profiles remove failed: " + output});
    }
    auto after = installedProfileIdentifiers();
    if (!after) {
        diagLog(opLog_, prefix + "post-check query failed: " + after.error().description());
        return {};
    }
    const bool stillPresent = std::find(after->begin(), after->end(), identifier) != after->end();
    diagLog(opLog_, prefix + "post-check still_present=" + (stillPresent ? "true" : "false") + " post_ids=[" +
                        joined(*after, ",") + "]");
    if (stillPresent) {
        return std::unexpected(ProfileInspectorError{
            -100, "profiles remove exited 0 but " + identifier + " is still installed (post-check)"});
    }
    return {};
}

}  // namespace mirelane
