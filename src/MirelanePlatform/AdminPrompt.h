#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirelane {

// Why an administrator read did not give the file's text.
struct AdminPromptError {
    enum class Kind {
        canceled,  // the user dismissed the administrator dialog
        failed,    // anything else; `message` says why when the system did
    };
    Kind kind = Kind::failed;
    std::string message;  // may be empty
};

// The system's administrator prompt, as far as the app uses it: read one file
// that only root can read, after an administrator approved it in the
// system's own dialog showing `prompt`. The file's text proves the approval to
// the daemon. Blocks the calling thread while the dialog is up.
class AdminPrompt {
public:
    virtual ~AdminPrompt() = default;
    virtual std::expected<std::string, AdminPromptError> readFileAsAdmin(const std::filesystem::path& path,
                                                                         std::string_view prompt) = 0;
};

// The AppleScript that the macOS backend runs "with administrator privileges":
//   do shell script "cat '<path>'" with prompt "<prompt>" with administrator privileges
// Each single quote of the path becomes '\'' (so the path stays one shell word
// between single quotes); each double quote of the prompt becomes \" (so the
// prompt stays one AppleScript string). Nothing else is escaped: the path is
// a challenge file the client has checked, the prompt the app's own sentence.
std::string adminPromptAppleScript(std::string_view path, std::string_view prompt);

}  // namespace mirelane
