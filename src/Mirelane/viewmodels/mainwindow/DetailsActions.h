#pragma once

// The main window's details area and footer without widgets: the Active
// Protections card's inputs and row taps, the web-filter repair, the
// browser-lockdown Retry, the Full Disk Access Grant, the footer's texts and
// buttons, copying the Diagnostic ID and exporting the diagnostic log. It
// belongs to one MainWindowVM, whose fields it reads and writes, and runs on
// the same executor.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mirelane/viewmodels/dashboard/EnforcementDetails.h"
#include "Mirelane/viewmodels/mainwindow/ProtectionsCard.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class Clipboard;
class Dialogs;
class MainWindowVM;

// What the details need beyond the window's own environment; every member
// has a default.
struct DetailsEnvironment {
    // The export's time stamp and the heartbeat probe's clock; none: the system's.
    const Clock* clock = nullptr;
    // The save panel and the export's alerts; none: the export does nothing (logged).
    Dialogs* dialogs = nullptr;
    // The Diagnostic ID's copy; none: nothing is copied (logged).
    Clipboard* clipboard = nullptr;
    // The content filter's rebind with the parent's permission, started on
    // the executor; `done` (on the executor) gets whether the filter ended
    // enabled. None: ContentFilterManager::shared().
    std::function<void(const std::string& source, std::function<void(bool)> done)> recoverFilterBinding;
    // The filter's heartbeat with its bind epoch; none: filter-state.json
    // and filter-bind-epoch under the support folder, on `clock`.
    std::function<bool()> filterHeartbeatFresh;
    // The whole diagnostic export, handed to `done` on the executor; none:
    // DiagnosticBundle::generate().
    std::function<void(std::function<void(std::string)> done)> generateDiagnostics;
    // Writes the text to the file atomically, replacing it; none: a
    // temporary file in the same folder renamed into place.
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::string&)> saveFile;
};

class DetailsActions {
public:
    static constexpr const char* kWebDomain = "mirelane.app";
    static constexpr const char* kRecoverySource = "details_fix";
    static constexpr int kHeartbeatChecks = 24;
    static constexpr std::chrono::milliseconds kHeartbeatPause{500};
    static constexpr const char* kRetryLockdownPrompt = "Retry browser lockdown setup? Confirm you're the parent.";
    static constexpr const char* kFullDiskAccessURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
    static constexpr const char* kSaveFailedMessage = "Couldn't save diagnostic log";
    static constexpr const char* kSavedMessage = "Diagnostic log saved";
    static constexpr const char* kRevealButton = "Reveal in Finder";
    static constexpr const char* kShowDetails = "Show details";
    static constexpr const char* kPromoTitle = "Curious what's running under the hood?";
    static constexpr const char* kPromoText =
        "Mirelane enforces everything automatically. The details view shows each protection, with what to do about "
        "one that is off.";

    // The footer's tool buttons in their order.
    enum class Tool { back, debugDisarm, updateCheck, exportLogs, remove };
    enum class Tint { none, orange, red };
    struct ToolButton {
        Tool tool = Tool::back;
        std::string symbol;  // empty while a spinner shows instead
        std::string text;
        Tint tint = Tint::none;
        bool enabled = true;
        bool busy = false;
        bool operator==(const ToolButton&) const = default;
    };

    // The activity tabs: "Events", "Web", "Screen Time", "Rules".
    static const std::vector<std::string>& tabLabels();
    // Any value but 0, 1 and 2 shows the Rules tab.
    static int shownTab(std::int64_t selectedTab);
    // The privacy toggle shows above every tab but Rules.
    static bool privacyBarShown(std::int64_t selectedTab);

    // "<domain> · v<version> (<build>) · <commit> · <time>".
    static std::string versionLine(std::string_view domain, std::string_view version, std::string_view build,
                                   std::string_view commit, std::string_view time);
    // This build's line.
    static std::string versionLine();
    // "yyyy-MM-dd HH:mm UTC" from an ISO 8601 build time such as 2026-12-13T20:48:16Z.
    static std::string buildTimeText(std::string_view iso);
    // The first 16 characters of the ID and "…", always; none for an empty ID.
    static std::optional<std::string> shortDiagnosticID(std::string_view id);
    // "mirelane-diag-<yyyyMMddTHHmmssZ in UTC>.log".
    static std::string suggestedLogName(Date now);
    // Whole KB, rounded down.
    static std::uint64_t kilobytes(std::uint64_t bytes);
    static std::string saveFailedText(const std::filesystem::path& file);
    static std::string savedText(const std::filesystem::path& file, std::uint64_t kilobytes);
    // The tools row: the update check only while no update is available.
    static std::vector<ToolButton> toolButtons(bool updateAvailable, bool isCheckingForUpdate, bool isExportingLogs,
                                               bool uninstallInProgress);

    DetailsActions(MainWindowVM& window, DetailsEnvironment environment);
    ~DetailsActions();
    DetailsActions(const DetailsActions&) = delete;
    DetailsActions& operator=(const DetailsActions&) = delete;

    // The card as it stands (executor).
    ProtectionsCard::Card card() const;
    ProtectionsCard::RepairPanel repairPanel() const;
    bool filterConfirmedBound() const;
    std::vector<ToolButton> toolButtons() const;

    // What the layer enforces now, for its expanded row: read afresh from
    // the app's state, the event reader's tamper count and the clock.
    EnforcementDetails::Lines enforcementDetails(EventReader::Category category) const;
    // The layer whose row is expanded, if any.
    std::optional<EventReader::Category> expandedProtection() const;
    // A row's "View settings"/"Hide settings": collapses the row when it was
    // drawn expanded, else expands it (and so collapses any other).
    void toggleProtectionDetails(EventReader::Category category, bool isExpanded);

    void toggleCategoryFilter(std::optional<EventReader::Category> category, bool isSelected);
    void clearCategoryFilter();
    // Clears the refusal once the filter is confirmed bound (any route).
    void onFilterConfirmedBoundChange(bool bound);

    void startFilterRecovery();
    void confirmAndRetryBrowserLockdown();
    void openFullDiskAccessSettings();
    void copyDiagnosticID(const std::string& id);
    void exportDiagnosticLog();
    void setSelectedTab(std::int64_t tab);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirelane
