#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mirelane {

// What the system knows of one installed version of a system extension.
struct SysextProperties {
    std::string identifier;    // the extension's bundle identifier
    std::string shortVersion;  // CFBundleShortVersionString, e.g. "1.0.1"
    std::string version;       // CFBundleVersion, the build number, e.g. "421"
    std::string bundlePath;
    bool enabled = false;
    bool awaitingApproval = false;
    bool uninstalling = false;

    bool operator==(const SysextProperties&) const = default;
};

// One callback of a submitted properties request. The system answers a
// properties request with foundProperties or failed; the other kinds are
// callbacks a properties request should never get, passed on so the caller
// can say so.
struct SysextRequestEvent {
    enum class Kind { foundProperties, failed, finishedWithResult, replacingExtension, needsUserApproval };
    Kind kind = Kind::foundProperties;
    std::vector<SysextProperties> properties;  // foundProperties (possibly empty)
    std::string error;                         // failed: the system's description
    std::string errorDomain = "OSSystemExtensionErrorDomain";  // failed
    int errorCode = 1;                         // failed: the code in errorDomain
    int result = 0;                            // finishedWithResult: the result's raw value
    SysextProperties existing;                 // replacingExtension: the copy being replaced
    SysextProperties replacement;              // replacingExtension: the copy replacing it
};

// The answer to a replacingExtension callback.
enum class SysextReplacementAction { cancel = 0, replace = 1 };

// The system-extension framework: the state of the installed versions of an
// extension, the listing of the system's command-line tool
// ("systemextensionsctl list"), and, for the app that carries the extensions,
// their activation and deactivation.
class SystemExtensions {
public:
    // Called on a thread of the backend's, possibly before submit returns,
    // possibly never, possibly more than once: the caller sorts that out. The
    // return value matters only for replacingExtension.
    using Callback = std::function<SysextReplacementAction(const SysextRequestEvent&)>;

    virtual ~SystemExtensions() = default;

    // Submits a properties request for the extension `identifier`; the
    // answers arrive through `callback`. Returns at once.
    virtual void submitPropertiesRequest(const std::string& identifier, Callback callback) = 0;

    // Submits an activation of the copy of `identifier` that the host app
    // carries (or a deactivation of every installed copy). The system answers
    // with finishedWithResult (0 completed, 1 will complete after a restart)
    // or failed; an activation may first ask for a replacement action and
    // report that the user's approval is needed. Returns at once. A facility
    // that cannot install extensions fails the request.
    virtual void submitActivationRequest(const std::string& identifier, Callback callback);
    virtual void submitDeactivationRequest(const std::string& identifier, Callback callback);

    // The tool's listing, one line per installed extension version with its
    // state ("activated enabled", "terminated waiting to uninstall on reboot",
    // ...). The error (a readable text) when the tool could not be started or
    // did not finish within `limit`: the listing then says nothing.
    virtual std::expected<std::string, std::string> listText(std::chrono::seconds limit) = 0;

    // The installed app bundle whose "Contents/Library/SystemExtensions"
    // holds the copies of the extensions the app activates. On macOS the
    // daemon's executable lives inside it (three levels below the bundle);
    // elsewhere it is "/Applications/Mirelane.app" under the root.
    virtual std::filesystem::path hostAppBundle() const = 0;
};

}  // namespace mirelane
