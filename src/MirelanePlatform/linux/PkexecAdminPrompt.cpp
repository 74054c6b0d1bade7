#include "MirelanePlatform/linux/PkexecAdminPrompt.h"

#include <unistd.h>

#include <chrono>

#include "MirelanePlatform/base/Paths.h"

namespace mirelane {

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kCat = "/bin/cat";
// pkexec's status when the user dismissed the authentication dialog.
constexpr int kDismissed = 126;
// A person types a password here: wait long, but not for ever.
constexpr auto kDialogTimeout = std::chrono::minutes(10);

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

AdminPromptError failed(std::string message) {
    return {AdminPromptError::Kind::failed, std::move(message)};
}

}  // namespace

PkexecAdminPrompt::PkexecAdminPrompt(ProcessRunner& runner) : runner_(runner) {}

std::string PkexecAdminPrompt::readerProgram() {
    const auto own = Paths::under("/Applications/Mirelane.app/Contents/MacOS/admin-check");
    if (::access(own.c_str(), X_OK) == 0) return own.string();
    return kCat;
}

std::expected<std::string, AdminPromptError> PkexecAdminPrompt::readFileAsAdmin(const std::filesystem::path& path,
                                                                                std::string_view) {
    ProcessRequest request;
    request.argv = {kPkexec, readerProgram(), "--", path.string()};
    request.timeout = kDialogTimeout;
    request.maxOutputBytes = 64 * 1024;
    auto result = runner_.run(request);
    if (!result) return std::unexpected(failed(result.error().message()));
    if (result->succeeded()) return std::move(result->standardOutput);
    if (!result->timedOut && result->terminatingSignal == 0 && result->exitStatus == kDismissed) {
        return std::unexpected(AdminPromptError{AdminPromptError::Kind::canceled, {}});
    }
    std::string message = trimmed(result->standardError);
    return std::unexpected(failed(message.empty() ? "authorization failed" : std::move(message)));
}

}  // namespace mirelane
