#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "MirelanePlatform/SystemExtensions.h"

namespace mirelane {

class LinuxServiceManager;

// The system extensions of an installed Linux system are the units of the
// content filter (siftwall.service) and the exec guard (execwarden.service)
// that the Debian package installs. Activating one enables and starts its
// unit ("systemctl enable --now"); systemd asks polkit, whose prompt is the
// approval a person sees. Deactivating disables and stops it. Its state and
// version are systemd's: an extension is installed while its unit is enabled
// (or running), enabled while it is also active, and its version is the one
// the unit's environment names (MIRELANE_VERSION, MIRELANE_BUILD).
//
// Requests are answered on a thread of this backend's (a prompt may keep
// systemctl waiting for a while); the destructor waits for them.
class SystemdSystemExtensions final : public SystemExtensions {
public:
    explicit SystemdSystemExtensions(const LinuxServiceManager& services);
    ~SystemdSystemExtensions() override;
    SystemdSystemExtensions(const SystemdSystemExtensions&) = delete;
    SystemdSystemExtensions& operator=(const SystemdSystemExtensions&) = delete;

    void submitPropertiesRequest(const std::string& identifier, Callback callback) override;
    void submitActivationRequest(const std::string& identifier, Callback callback) override;
    void submitDeactivationRequest(const std::string& identifier, Callback callback) override;
    // systemextensionsctl's listing, made from the two units' states.
    std::expected<std::string, std::string> listText(std::chrono::seconds limit) override;
    // /Applications/Mirelane.app under the root (the package's bundle in the
    // Debian folders).
    std::filesystem::path hostAppBundle() const override;

    // What systemd says of the extension: its copy when its unit is enabled
    // or running, none when the unit is disabled and stopped or absent; the
    // error when systemd could not be asked.
    std::expected<std::vector<SysextProperties>, std::string> installedCopies(const std::string& identifier) const;

private:
    void answerLater(std::function<void()> work);

    const LinuxServiceManager& services_;
    struct Request {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace mirelane
