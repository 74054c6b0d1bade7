#include "MirelanePlatform/linux/XdgWorkspace.h"

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimWorkspace.h"

namespace mirelane {

namespace {
bool isWebPage(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }
}  // namespace

std::expected<void, std::string> XdgWorkspace::openURL(const std::string& url) {
    if (!isWebPage(url)) return SimWorkspace().openURL(url);
    ProcessRequest request;
    // "--" is not understood by xdg-open; a URL that starts with "http" cannot
    // be taken for an option anyway.
    request.argv = {"xdg-open", url};
    request.timeout = std::chrono::seconds(10);
    auto result = runner_.run(request);
    if (!result) return std::unexpected("xdg-open could not be started: " + result.error().message());
    if (!result->succeeded()) return std::unexpected("xdg-open failed with status " + std::to_string(result->exitStatus));
    return {};
}

std::expected<void, std::string> XdgWorkspace::openFile(const std::filesystem::path& file) {
    // Absolute, so the argument can never be taken for an option.
    if (!file.is_absolute()) return std::unexpected("not an absolute path: " + file.string());
    ProcessRequest request;
    request.argv = {"xdg-open", file.string()};
    request.timeout = std::chrono::seconds(10);
    auto result = runner_.run(request);
    if (!result) return std::unexpected("xdg-open could not be started: " + result.error().message());
    if (!result->succeeded()) return std::unexpected("xdg-open failed with status " + std::to_string(result->exitStatus));
    return {};
}

}  // namespace mirelane
