#pragma once

#include "MirelanePlatform/Workspace.h"

namespace mirelane {

// The simulated workspace opens nothing: it appends "openURL <url>" or
// "openFile <path>" to workspace.log of the sim folder (control characters
// escaped), so tests and a sandbox can see what the app asked for.
//
// A machine under device management, scripted in
// "<root>/var/db/mirelane/sim/device-management.json":
//   {"approveProfiles": true, "delivers": ["local.mirelane.policies.rules"]}
// With "approveProfiles", opening a configuration profile (".mobileconfig")
// installs it, as the parent approving it in System Settings would: the file
// goes into the profile store. Then, when it enrolls the machine (it holds a
// device-management payload), the server delivers the profiles "delivers"
// names, each installed under that identifier. Each installation is written
// to device-management.log. Without the file, profiles stay uninstalled.
class SimWorkspace final : public Workspace {
public:
    std::expected<void, std::string> openURL(const std::string& url) override;
    std::expected<void, std::string> openFile(const std::filesystem::path& file) override;
    // Appends "shareFile <path>".
    std::expected<void, std::string> shareFile(const std::filesystem::path& file) override;

    // The line's text with control characters and backslashes escaped.
    static std::string printable(std::string_view text);

    static constexpr const char* kDeviceManagement = "device-management";
};

}  // namespace mirelane
