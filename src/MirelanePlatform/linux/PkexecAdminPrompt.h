#pragma once

#include "MirelanePlatform/AdminPrompt.h"
#include "MirelanePlatform/base/ProcessRunner.h"

#include <string>

namespace mirelane {

// The administrator read through polkit: "pkexec <reader> -- <path>" as an
// argument vector. The reader is the installed app's own "admin-check" (its
// polkit action, local.mirelane.mac.administrator, names the product in the
// dialog), else /bin/cat. pkexec shows its own authentication dialog (through the
// session's polkit agent); it cannot show the caller's prompt text, so the
// prompt is not passed on. Exit status 126 means the dialog was dismissed;
// any other failure carries pkexec's trimmed error output, or
// "authorization failed" when it printed none.
class PkexecAdminPrompt final : public AdminPrompt {
public:
    explicit PkexecAdminPrompt(ProcessRunner& runner = ProcessRunner::shared());

    std::expected<std::string, AdminPromptError> readFileAsAdmin(const std::filesystem::path& path,
                                                                 std::string_view prompt) override;

    // <app bundle>/Contents/MacOS/admin-check when it is an executable, else /bin/cat.
    static std::string readerProgram();

private:
    ProcessRunner& runner_;
};

}  // namespace mirelane
