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
};

}  // namespace mirelane
