#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirelane {

class AppProcesses;
class AppState;
class ChromeRestartVM;
class Clock;
class CompetitionModeVM;
class ContentFilterManager;
class ServiceManager;

// The parent dashboard's summary page without its widgets: the page's own
// fields, which sections show, and the loop that keeps the content filter's
// enabled state current (a load every 5 s while the page exists; a failed
// load counts as off). It lives on the app's main executor: call it there.
// A new page starts from the starting values; destroying it stops the loop,
// and a load that completes afterwards changes nothing of the page.
class ParentSummaryVM {
public:
    static constexpr std::chrono::seconds kFilterRefreshInterval{5};

    struct Environment {
        AppState* appState = nullptr;                  // required
        ContentFilterManager* contentFilter = nullptr;  // none: ContentFilterManager::shared()
        // Competition Mode's countdown; none: the system's.
        const Clock* clock = nullptr;
        // The Chrome restart's processes and reopening; none: that step is skipped.
        AppProcesses* processes = nullptr;
        ServiceManager* services = nullptr;
    };

    // The page's own fields; Competition Mode's and the Chrome prompt's are
    // their models' (competition(), chromeRestart()), made with the page.
    struct State {
        bool showRules = false;
    };

    // The page's items, top to bottom.
    enum class Section { healthHeader, screenTimeRow, chromeBanner, competitionCard, panels, rulesRow };

    explicit ParentSummaryVM(Environment environment);
    ~ParentSummaryVM();
    ParentSummaryVM(const ParentSummaryVM&) = delete;
    ParentSummaryVM& operator=(const ParentSummaryVM&) = delete;

    const State& state() const;
    AppState& appState() const;
    CompetitionModeVM& competition() const;
    ChromeRestartVM& chromeRestart() const;
    // With Competition Mode on only the screen-time row, the Chrome banner
    // (while a restart is pending) and the Competition Mode card.
    static std::vector<Section> sections(bool competitionMode, bool chromeRestartPending);
    std::vector<Section> sections() const;
    // The content filter's enabled state as last loaded.
    bool filterEnabled() const;

    // "<m> min" up to 59, "<h> h" for whole hours, else "<h> h <m> m".
    static std::string minutesText(std::int64_t minutes);

    // Starts the filter-state loop: the first load at once. Once only.
    void start();
    void setShowRules(bool show);
    // Runs after every change the page shows (its fields, the app state's,
    // the filter's state), on the executor.
    void addObserver(std::function<void()> observer);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirelane
