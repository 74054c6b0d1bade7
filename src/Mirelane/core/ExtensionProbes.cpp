#include "Mirelane/core/ExtensionProbes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "MirelaneApple/coding/JSONParse.h"
#include "Mirelane/core/PlistText.h"
#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/Workspace.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

constexpr std::uint64_t kMaxInfoPlistBytes = 1u << 20;
constexpr std::uint64_t kMaxStateBytes = 1u << 20;

// The Info.plist of a bundle as a dictionary; none when missing or damaged.
std::unique_ptr<void, void (*)(plist_t)> infoPlist(const std::filesystem::path& bundle) {
    std::unique_ptr<void, void (*)(plist_t)> none(nullptr, plist_free);
    const auto bytes = files::readFile(bundle / "Contents" / "Info.plist", kMaxInfoPlistBytes);
    if (!bytes || bytes->empty()) return none;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return none;
    return owned;
}

// Seconds from the file's modification time to now (negative: in the future).
std::optional<double> fileAge(const std::filesystem::path& file, const Clock& clock) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return toUnixSeconds(clock.now()) - modified;
}

std::optional<nlohmann::json> stateObject(const std::filesystem::path& file) {
    const auto text = files::readFile(file, kMaxStateBytes);
    if (!text) return std::nullopt;
    auto parsed = parseJSON(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::string trimmed(std::string_view text, std::string_view drop) {
    const auto first = text.find_first_not_of(drop);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(drop);
    return std::string(text.substr(first, last - first + 1));
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::string extensionIdentifier(bool security) { return security ? kExecwardenIdentifier : kSiftwallIdentifier; }

std::string extensionDisplayName(bool security) { return security ? "App Launch Guard" : "Network Filter"; }

LocalExtensionMetadata LocalExtensionMetadata::read(const std::filesystem::path& bundleURL,
                                                    const CodeSigning* codeSigning) {
    LocalExtensionMetadata m;
    m.bundleURL = bundleURL;
    if (const auto plist = infoPlist(bundleURL)) {
        m.version = plistString(plist.get(), "CFBundleVersion").value_or("unknown");
        m.shortVersion = plistString(plist.get(), "CFBundleShortVersionString").value_or("unknown");
        m.functionalVersion = plistString(plist.get(), "MLFunctionalVersion");
    }
    m.binarySHA256 = extensionprobes::cdHash(bundleURL, codeSigning);
    return m;
}

LocalExtensionMetadata bundledMetadata(const std::filesystem::path& appBundle, bool security,
                                       const CodeSigning* codeSigning) {
    return LocalExtensionMetadata::read(
        appBundle / "Contents" / "Library" / "SystemExtensions" / (extensionIdentifier(security) + ".systemextension"),
        codeSigning);
}

namespace extensionprobes {

std::optional<std::string> cdHash(const std::filesystem::path& bundleURL, const CodeSigning* codeSigning) {
    if (codeSigning) return codeSigning->bundleCodeHash(bundleURL);
    return CodeSigning::bundleExecutableDigest(bundleURL);
}

bool isESHeartbeatFresh(const Clock& clock) {
    const auto age = fileAge(Paths::appSupport() / "es_heartbeat.txt", clock);
    return age && *age < kFreshSeconds;
}

bool isFilterHeartbeatFresh(bool requireBindEpoch, const Clock& clock) {
    const auto state = Paths::appSupport() / "filter-state.json";
    const auto age = fileAge(state, clock);
    if (!age || *age >= kFreshSeconds) return false;
    const auto epochText = files::readFile(Paths::appSupport() / "filter-bind-epoch", kMaxStateBytes);
    const std::string epoch = epochText ? trimmed(*epochText, " \t\r\n") : std::string();
    if (epoch.empty()) return !requireBindEpoch;
    const auto object = stateObject(state);
    if (!object) return false;
    const auto it = object->find("bindEpoch");
    return it != object->end() && it->is_string() && it->get<std::string>() == epoch;
}

std::optional<double> filterBindEpochAge(const Clock& clock) {
    return fileAge(Paths::appSupport() / "filter-bind-epoch", clock);
}

namespace {

// The state file's object while its "ts" (else the file's time) is younger
// than kFreshSeconds.
std::optional<nlohmann::json> freshStateObject(const std::filesystem::path& file, const Clock& clock) {
    auto object = stateObject(file);
    if (!object) return std::nullopt;
    std::optional<double> age;
    if (const auto ts = object->find("ts"); ts != object->end() && ts->is_number())
        age = toUnixSeconds(clock.now()) - ts->get<double>();
    else
        age = fileAge(file, clock);
    if (!age || *age >= kFreshSeconds) return std::nullopt;
    return object;
}

}  // namespace

std::optional<std::string> runningBuild(bool security, const Clock& clock) {
    const auto object =
        freshStateObject(Paths::appSupport() / (security ? "es-state.json" : "filter-state.json"), clock);
    if (!object) return std::nullopt;
    const auto build = object->find("build");
    if (build == object->end() || !build->is_string()) return std::nullopt;
    return build->get<std::string>();
}

std::vector<std::string> appBlockingDegraded(const Clock& clock) {
    std::vector<std::string> missing;
    const auto object = freshStateObject(Paths::appSupport() / "es-state.json", clock);
    if (!object) return missing;
    const auto list = object->find("appBlockingDegraded");
    if (list == object->end() || !list->is_array()) return missing;
    for (const auto& item : *list)
        if (item.is_string()) missing.push_back(item.get<std::string>());
    return missing;
}

std::optional<bool> isMDMProfileBasedSetup() {
    const auto object = stateObject(Paths::appSupport() / "coordination-state.json");
    if (!object) return std::nullopt;
    const auto it = object->find("isMDMProfileBasedSetup");
    if (it == object->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

bool isTransientActivationError(const SysextError& error) {
    if (error.domain != kSystemExtensionErrorDomain) return false;
    if (error.code == sysextcode::extensionNotFound || error.code == sysextcode::requestSuperseded) return true;
    const auto text = lower(error.description);
    return text.find("superseded") != std::string::npos || text.find("request was replaced") != std::string::npos;
}

std::string transientErrorLabel(const SysextError& error) {
    if (error.code == sysextcode::requestSuperseded) return "requestSuperseded(12)";
    if (error.code == sysextcode::extensionNotFound) return "extensionNotFound(4)";
    return "code=" + std::to_string(error.code);
}

std::string describeExtensionError(const SysextError& error) {
    std::string domain = error.domain;
    if (domain == kSystemExtensionErrorDomain) domain = "SystemExtension";
    else if (domain == "NEFilterErrorDomain") domain = "NEFilter";
    return trimmed(error.description, " .") + " (" + domain + " " + std::to_string(error.code) + ")";
}

bool isCancellationError(const SysextError& error) {
    if (error.domain == kSystemExtensionErrorDomain && error.code == sysextcode::requestCanceled) return true;
    return lower(error.description).find("cancel") != std::string::npos;
}

std::string describeExtensionError(const PlatformError& error) {
    return describeExtensionError(SysextError{error.domain, error.code, error.text});
}

bool isCancellationError(const PlatformError& error) {
    return isCancellationError(SysextError{error.domain, error.code, error.text});
}

std::string extensionSettingsURL(const std::string& extensionPointIdentifier) {
    // The query characters that stand for themselves; the rest is escaped.
    static constexpr std::string_view kQueryCharacters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : extensionPointIdentifier) {
        if (kQueryCharacters.find(static_cast<char>(c)) != std::string_view::npos) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0xf];
        }
    }
    return "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier=" + encoded;
}

void openExtensionSettings(Workspace& workspace, const std::string& extensionPointIdentifier) {
    (void)workspace.openURL(extensionSettingsURL(extensionPointIdentifier));
}

}  // namespace extensionprobes

}  // namespace mirelane
