#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class AppState;

// The summary page's Competition Mode control without its widgets: which of
// the three cards shows (chosen at each render), the start and stop tasks
// (prompt, single-use token, POST /disarm with a 3 s time-out, fast polling),
// the transition they show while the change travels, and how their failures
// reach the parent. On the app's main executor.
//
// A transition ends when a status reports the target: a change to it, or,
// once the POST has succeeded, any status that holds it (the mode may have
// expired while the prompt was up, or been on without an end time, so no
// change would ever come). It ends at the latest kTransitionLimit after the
// POST; the card then follows the status.
class CompetitionModeVM {
public:
    static constexpr int kHours = 6;
    static constexpr std::chrono::seconds kTransitionLimit{10};
    static constexpr const char* kStarting = "starting";
    static constexpr const char* kStopping = "stopping";
    static constexpr const char* kStopPrompt = "End Competition Mode and restore all protections now?";
    static constexpr const char* kErrorTitle = "Competition Mode";

    enum class Card { transition, active, start };
    // One card as drawn: its icon and colour role, texts and trailing element.
    struct CardLook {
        Card card = Card::start;
        const char* icon = "trophy";
        const char* tint = "secondary";  // "orange" or "secondary"
        std::string title;
        std::string detail;
        std::optional<std::string> badge;   // the transition's spinner text
        std::optional<std::string> button;  // "Rearm now" or "Start (6 hours)"
        bool fullHeightDetail = true;
    };
    struct State {
        std::optional<std::string> transitioning;  // kStarting or kStopping
        bool showError = false;
        std::string errorMessage;
    };

    struct Environment {
        AppState* appState = nullptr;  // required; its daemon client and executor are used
        const Clock* clock = nullptr;   // the active card's countdown; none: the system's
        // The locale of the end time and the countdown; empty: the default.
        std::string locale;
    };

    // "Starting Competition Mode will pause … for <hours> hours so … Confirm you're the parent."
    static std::string startPrompt(int hours);
    // The card for these values at `now`.
    static CardLook cardFor(const std::optional<std::string>& transitioning, bool competitionMode,
                            std::optional<Date> expiresAt, Date now, const std::string& locale = "");
    // The end time as the locale's short time of day (the machine's time zone).
    static std::string timeOfDayText(Date when, const std::string& locale = "");
    // The time left in hours and minutes, short units ("5 hr, 59 min"); whole
    // minutes, the hours left out below one hour, never negative.
    static std::string timeLeftText(std::chrono::seconds left, const std::string& locale = "");

    explicit CompetitionModeVM(Environment environment);
    ~CompetitionModeVM();
    CompetitionModeVM(const CompetitionModeVM&) = delete;
    CompetitionModeVM& operator=(const CompetitionModeVM&) = delete;

    const State& state() const;
    // The card now, from the app state and the clock.
    CardLook card() const;

    // "Start (6 hours)": prompt, token, transition "starting", POST, fast
    // polling. A 401 (the prompt cancelled) is silent; any other failure
    // opens the page's alert.
    void start();
    // "Rearm now": the same with kStopPrompt, "stopping" and {"enabled":false};
    // any failure but 401 goes to the app state's daemonError.
    void stop();
    // The alert's "OK".
    void dismissError();

    // Runs after the card or the alert may have changed, on the executor.
    void addObserver(std::function<void()> observer);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirelane
