#pragma once

// The Active Protections card without widgets: one row per protection layer
// with its status text, count badge, icon colour and trailing mark, the
// Competition Mode row, the header's "Clear filter", and the web-filter
// repair panel. Everything is derived afresh from its inputs; nothing is kept.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Mirelane/core/AppState.h"
#include "Mirelane/core/EventReader.h"
#include "Mirelane/core/SystemExtensionManager.h"

namespace mirelane {

class ProtectionsCard {
public:
    using Category = EventReader::Category;

    enum class Colour { accent, secondary, orange, green };
    enum class Mark {
        checkGreen,      // checkmark.circle.fill
        xmarkOrange,     // xmark.circle
        triangleOrange,  // exclamationmark.triangle.fill
        progress,        // a small indeterminate indicator
        retryButton,     // the browser-lockdown Retry
        grantButton,     // the Full Disk Access Grant
        unknown,         // questionmark.circle: the state cannot be known now
    };

    // What the card reads of the event reader, per category.
    struct Counts {
        std::int64_t blocks = 0;
        std::int64_t tamperEvents = 0;
        std::int64_t incidents = 0;
        bool hasLastBlock = false;
        std::optional<std::string> lastBlockTarget;
    };

    struct Inputs {
        AppState::Fields fields;
        SystemExtensionManager::Published extensions;
        std::map<Category, Counts> counts;
        bool filterRecoverInProgress = false;
        bool filterRecoverDenied = false;
        std::size_t gamingDomainCount = 0;
        // What the running exec guard reports it cannot watch here.
        std::vector<std::string> appBlockingDegraded;
    };

    struct Row {
        std::optional<Category> category;  // none: the Competition Mode row
        std::string symbol;
        std::string title;
        std::string status;
        bool statusWarning = false;  // orange status (the layer is disarmed)
        int statusMaxLines = 0;      // 0: as many as it needs
        Colour iconColour = Colour::accent;
        std::optional<std::int64_t> badge;
        Mark mark = Mark::checkGreen;
        bool selected = false;
        bool repairPanel = false;  // the filter repair panel under the header
        bool operator==(const Row&) const = default;
    };

    struct RepairPanel {
        std::string message;  // with **bold** runs
        Colour messageColour = Colour::secondary;
        std::string buttonText;
        bool buttonEnabled = true;
        bool buttonBusy = false;  // progress instead of the arrow symbol
        bool operator==(const RepairPanel&) const = default;
    };

    struct Card {
        bool clearFilterShown = false;
        std::vector<Row> rows;  // the seven layers, then Competition Mode when on
        bool retryBusy = false;  // browser-lockdown Retry disabled, with progress
    };

    static constexpr const char* kFilterIdentifier = "local.mirelane.mac.Siftwall";
    // The app has no Settings: the debug sheet in Details re-arms.
    static constexpr const char* kDisarmed = "Disarmed for debugging — re-arm in Details";
    static constexpr const char* kConfirming = "Confirming filter is active…";
    // Every layer's status while the background service does not answer:
    // what was last heard may no longer hold.
    static constexpr const char* kUnknown = "Unknown — the background service isn't running";
    static constexpr const char* kRepairWaiting =
        "Waiting for the macOS prompt — choose **Allow** on “Mirelane would like to filter network content.”";
    static constexpr const char* kRepairDenied =
        "You clicked **Don't Allow** — web filtering can't run without it. Click **Re-enable web filtering** and "
        "choose **Allow** this time.";
    static constexpr const char* kRepairIdle =
        "Web filtering isn't running — macOS needs your permission. Click **Re-enable web filtering**, then choose "
        "**Allow** on the “Mirelane would like to filter network content” prompt.";

    // Up to date, bound, and no retry of the filter running.
    static bool filterConfirmedBound(const SystemExtensionManager::Published& extensions);
    // Failed activation, or up to date with the binding confirmed broken;
    // never while a retry runs or before any state is known.
    static bool filterNeedsRepair(const SystemExtensionManager::Published& extensions);

    // The row's count text when its block count is at least 1.
    static std::optional<std::string> countText(Category category, const Counts& counts);
    static Card build(const Inputs& inputs);
    static RepairPanel repairPanel(bool inProgress, bool denied);

    // The text cut into runs, each with whether it is bold: a part between
    // double asterisks is bold and the asterisks are dropped; an unpaired
    // "**" stays as it is.
    static std::vector<std::pair<std::string, bool>> emphasisRuns(std::string_view text);

    // The selection after a tap on a row: cleared when the row was selected,
    // else the row's category. A row without a category changes nothing.
    struct Selection {
        bool changes = false;
        std::optional<Category> value;
        bool operator==(const Selection&) const = default;
    };
    static Selection selectionAfterTap(std::optional<Category> category, bool isSelected);
};

}  // namespace mirelane
