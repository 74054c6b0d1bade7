#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace mirelane {

// The desktop's workspace as the app uses it: a web page or a settings pane
// opened with the system's handler, a file opened with its application.
// Calls return once the request has been handed over; they never wait for
// the handler.
class Workspace {
public:
    virtual ~Workspace() = default;
    // The error says why the URL could not be handed over.
    virtual std::expected<void, std::string> openURL(const std::string& url) = 0;
    virtual std::expected<void, std::string> openFile(const std::filesystem::path& file) = 0;
    // Offers a file for sharing (on the Mac the share picker); where the
    // desktop has no picker, the file is shown in the file manager.
    virtual std::expected<void, std::string> shareFile(const std::filesystem::path& file) {
        return std::unexpected("sharing is not available for " + file.string());
    }
};

}  // namespace mirelane
