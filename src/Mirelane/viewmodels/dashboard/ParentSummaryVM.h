#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Mirelane/viewmodels/dashboard/TodayPanels.h"

namespace mirelane {

class AppNames;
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
        // The Chrome restart's processes; none: that step is skipped.
        AppProcesses* processes = nullptr;
        // Reopening Chrome (none: that step is skipped) and whether the daemon is
        // installed (none: its launchd property list under the root).
        ServiceManager* services = nullptr;
        // The system extensions' approval states; none: no extension known.
        std::function<std::map<std::string, ExtensionApprovalState>()> approvalStates;
        // Applications' names and files for the panels; none: names from identifiers, no icons.
        const AppNames* appNames = nullptr;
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

    // The health header's verdict and the top blocks (limits 4 and 4 on the
    // page), from the state at this moment.
    TodayPanels::Health health() const;
    TodayPanels::TopBlocks topBlocks(int appLimit, int siteLimit) const;
    const AppNames* appNames() const;
    // The top-blocks card's "Clear": empties the event reader.
    void clearEvents();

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
