#pragma once

#include "MirelanePlatform/AdminPrompt.h"
#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane {

// The administrator read through polkit: "pkexec /bin/cat -- <path>" as an
// argument vector. pkexec shows its own authentication dialog (through the
// session's polkit agent); it cannot show the caller's prompt text, so the
// prompt is not passed on. Exit status 126 means the dialog was dismissed;
// any other failure carries pkexec's trimmed error output, or
// "authorization failed" when it printed none.
class PkexecAdminPrompt final : public AdminPrompt {
public:
    explicit PkexecAdminPrompt(ProcessRunner& runner = ProcessRunner::shared());

    std::expected<std::string, AdminPromptError> readFileAsAdmin(const std::filesystem::path& path,
                                                                 std::string_view prompt) override;

private:
    ProcessRunner& runner_;
};

}  // namespace mirelane
