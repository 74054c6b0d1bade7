#pragma once

#include "MirelanePlatform/Workspace.h"

namespace mirelane {

class ProcessRunner;

// The Linux desktop: http and https pages and files open with xdg-open (an
// argument vector, never a shell; waited for at most 10 seconds). The Mac's
// Users & Groups pane opens the desktop's users settings: GNOME's
// (gnome-control-center user-accounts) or KDE's (kcmshell6 kcm_users), the
// running desktop's first, whichever is installed, started as a transient
// unit of the user's service manager so the call does not wait for the
// window; with neither installed the call fails. The other settings panes
// have no faithful counterpart here, so they are only recorded in the sim's
// workspace.log, as the simulated workspace does.
class XdgWorkspace final : public Workspace {
public:
    explicit XdgWorkspace(ProcessRunner& runner) : runner_(runner) {}
    std::expected<void, std::string> openURL(const std::string& url) override;
    std::expected<void, std::string> openFile(const std::filesystem::path& file) override;
    // The file manager's ShowItems over the session bus (dbus-send), else
    // xdg-open of the file's folder.
    std::expected<void, std::string> shareFile(const std::filesystem::path& file) override;

    static constexpr const char* kUsersSettingsURL =
        "x-apple.systempreferences:com.apple.Users-Groups-Settings.extension";

private:
    std::expected<void, std::string> openUsersSettings();

    ProcessRunner& runner_;
};

}  // namespace mirelane
