#pragma once

// What the app can tell of its two system extensions without asking them:
// their identities, the metadata of an extension bundle, the state files the
// extensions keep in the shared support folder, and the classification of
// the errors the system-extension service returns. Probes never fail: a
// missing or malformed file gives false or nothing. They keep no state and
// may run on any thread; the code hash blocks while it reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MirelanePlatform/PlatformError.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class CodeSigning;
class Workspace;

inline constexpr const char* kSiftwallIdentifier = "local.mirelane.mac.Siftwall";
inline constexpr const char* kExecwardenIdentifier = "local.mirelane.mac.Execwarden";
inline constexpr const char* kSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

// false: Siftwall, true: Execwarden.
std::string extensionIdentifier(bool security);
// "Network Filter" or "App Launch Guard".
std::string extensionDisplayName(bool security);

// The codes of the system-extension service that the app acts on.
namespace sysextcode {
inline constexpr std::int64_t extensionNotFound = 4;
inline constexpr std::int64_t codeSignatureInvalid = 8;
inline constexpr std::int64_t validationFailed = 9;
inline constexpr std::int64_t requestCanceled = 11;
inline constexpr std::int64_t requestSuperseded = 12;
}  // namespace sysextcode

// An error of a system-extension request (or of the wait for its answer).
struct SysextError {
    std::string domain = kSystemExtensionErrorDomain;
    std::int64_t code = 0;
    std::string description;  // the localized description

    bool operator==(const SysextError&) const = default;
};

// What one extension bundle carries.
struct LocalExtensionMetadata {
    std::filesystem::path bundleURL;       // the .systemextension folder read
    std::string version = "unknown";       // CFBundleVersion
    std::string shortVersion = "unknown";  // CFBundleShortVersionString
    std::optional<std::string> binarySHA256;       // the bundle's code hash
    std::optional<std::string> functionalVersion;  // MLFunctionalVersion, when a string

    // Never fails: a missing or damaged Info.plist (XML or binary) gives
    // "unknown" versions, a failed code-hash probe no hash. The hash comes
    // from `codeSigning` (none: the bundle's executable digest).
    static LocalExtensionMetadata read(const std::filesystem::path& bundleURL,
                                       const CodeSigning* codeSigning = nullptr);
};

// The app's own copy of an extension:
// <appBundle>/Contents/Library/SystemExtensions/<identifier>.systemextension
LocalExtensionMetadata bundledMetadata(const std::filesystem::path& appBundle, bool security,
                                       const CodeSigning* codeSigning = nullptr);

namespace extensionprobes {

// The heartbeat window: a state file younger than this is fresh.
inline constexpr double kFreshSeconds = 90;

// The extension points of the two extensions, for the settings link.
inline constexpr const char* kNetworkExtensionPoint = "com.apple.system_extension.network_extension";
inline constexpr const char* kEndpointSecurityExtensionPoint = "com.apple.system_extension.endpoint_security";

// The code hash of a bundle through the platform's code signing (none: the
// lower-case SHA-256 of its main executable, Contents/MacOS/
// <CFBundleExecutable>); nothing for an unsigned or unreadable bundle.
std::optional<std::string> cdHash(const std::filesystem::path& bundleURL, const CodeSigning* codeSigning = nullptr);
// es_heartbeat.txt younger than 90 s.
bool isESHeartbeatFresh(const Clock& clock);
// filter-state.json younger than 90 s and, when the bind epoch file holds
// an epoch, bound to it; without an epoch: !requireBindEpoch.
bool isFilterHeartbeatFresh(bool requireBindEpoch, const Clock& clock);
// Seconds since filter-bind-epoch was written; nothing without the file.
std::optional<double> filterBindEpochAge(const Clock& clock);
// The "build" of es-state.json (true) or filter-state.json (false) while
// its "ts" (else the file's time) is younger than 90 s.
std::optional<std::string> runningBuild(bool security, const Clock& clock);

// What the exec guard says it cannot watch on this system: the strings of
// es-state.json's "appBlockingDegraded" while the state is as fresh as
// runningBuild asks; empty when nothing is missing or nothing fresh is known.
std::vector<std::string> appBlockingDegraded(const Clock& clock);

// "isMDMProfileBasedSetup" of coordination-state.json when it is a Boolean.
std::optional<bool> isMDMProfileBasedSetup();

// Codes 4 and 12 of the service, or a description naming a superseded or
// replaced request.
bool isTransientActivationError(const SysextError& error);
// "requestSuperseded(12)", "extensionNotFound(4)" or "code=<n>".
std::string transientErrorLabel(const SysextError& error);
// "<description without final spaces and full stops> (<domain> <code>)",
// the domains shortened to "SystemExtension" and "NEFilter".
std::string describeExtensionError(const SysextError& error);
// The user (or the system on the user's behalf) cancelled: code 11 of the
// service, or a description that speaks of cancelling.
bool isCancellationError(const SysextError& error);
// The same for an error of another framework (the filter configuration's).
std::string describeExtensionError(const PlatformError& error);
bool isCancellationError(const PlatformError& error);

// "x-apple.systempreferences:com.apple.ExtensionsPreferences?
// extensionPointIdentifier=<identifier, percent-encoded for a query>".
std::string extensionSettingsURL(const std::string& extensionPointIdentifier);
// Opens that pane through the workspace; its answer is ignored.
void openExtensionSettings(Workspace& workspace, const std::string& extensionPointIdentifier);

}  // namespace extensionprobes

}  // namespace mirelane
