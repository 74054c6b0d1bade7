#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirelane {

// Everything the starting view shows, decided from the two state fields it
// reads and its own retry flag.
struct StartingVM {
    static constexpr const char* kTitle = "Starting Mirelane\u2026";
    static constexpr const char* kWaitingLine = "Waiting for the Mirelane daemon to come online\u2026";
    static constexpr const char* kNotRespondingTitle = "Mirelane background service isn't responding";
    static constexpr const char* kNotRespondingDetail =
        "The mirelaned daemon didn't answer within 30 seconds. Your settings are intact \u2014 this is a "
        "service-not-running condition, not a setup problem.";
    static constexpr const char* kRestartHint = "Try restarting the service:";
    static constexpr const char* kRetry = "Retry";
    static constexpr const char* kRetrying = "Retrying\u2026";

    // The not-responding panel; otherwise the waiting state (also when the
    // daemon did answer, which the window never shows here).
    bool notResponding = false;
    // Waiting state: the line under the title from the second attempt on.
    std::optional<std::string> waitingLine;
    // Not-responding state: the button's label, spinner and enabled state.
    std::string retryLabel = kRetry;
    bool retrySpinner = false;
    bool retryEnabled = true;

    static StartingVM make(std::optional<bool> daemonReachableAfterStartup, std::int64_t daemonRetryAttempt,
                           bool retrying);
};

}  // namespace mirelane
