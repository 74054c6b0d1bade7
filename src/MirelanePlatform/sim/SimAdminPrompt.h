#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MirelanePlatform/AdminPrompt.h"

namespace mirelane {

// An administrator prompt that shows nothing: it records what it was asked and
// reads the file directly, as the calling user (under a sandbox root the
// daemon's challenge files belong to that user).
//
// Scripted by tests with setOutcome(); otherwise by a shell user through
// <root>/var/db/mirelane/sim/admin-prompt.json, read at each call:
//   {"outcome": "allow" | "cancel" | "fail", "message": "<failure text>"}
// (missing or unreadable file: allow). Each call appends one line to
// admin-prompt.log beside it: the path, the prompt and the outcome, never the
// file's content.
class SimAdminPrompt final : public AdminPrompt {
public:
    enum class Outcome { allow, cancel, fail };
    struct Script {
        Outcome outcome = Outcome::allow;
        std::string message;  // the failure's text (fail only)
    };
    struct Request {
        std::string path;
        std::string prompt;
    };

    std::expected<std::string, AdminPromptError> readFileAsAdmin(const std::filesystem::path& path,
                                                                 std::string_view prompt) override;

    // Every later call follows this script instead of the file.
    void setOutcome(Script script);
    // The calls so far, in order.
    std::vector<Request> requests() const;

private:
    Script currentScript() const;

    mutable std::mutex mutex_;
    std::optional<Script> script_;    // guarded by mutex_
    std::vector<Request> requests_;   // guarded by mutex_
};

}  // namespace mirelane
