#pragma once

#include "MirelanePlatform/Workspace.h"

namespace mirelane {

// The simulated workspace opens nothing: it appends "openURL <url>" or
// "openFile <path>" to workspace.log of the sim folder (control characters
// escaped), so tests and a sandbox can see what the app asked for.
class SimWorkspace final : public Workspace {
public:
    std::expected<void, std::string> openURL(const std::string& url) override;
    std::expected<void, std::string> openFile(const std::filesystem::path& file) override;
    // Appends "shareFile <path>".
    std::expected<void, std::string> shareFile(const std::filesystem::path& file) override;

    // The line's text with control characters and backslashes escaped.
    static std::string printable(std::string_view text);
};

}  // namespace mirelane
