#pragma once

// The main window's parts, made through one factory so the window does not
// change as they arrive: the parents strip with its key popovers, the
// header's parent badge, the parent summary, the gear menu, the pairing
// sheet and the removal's summary.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Mirelane/core/AppState.h"
#include "Mirelane/viewmodels/mainwindow/AppMenu.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowRecords.h"

class QDialog;
class QMenu;
class QWidget;

namespace mirelane {

class AppLog;
class DaemonClient;
class MainWindowVM;
class HardwareInfo;

class MainWindowParts {
public:
    struct GearActions {
        std::function<void()> checkForUpdates;
        std::function<void()> uninstall;
        std::function<void()> helpAndSupport;
        std::function<void()> about;
        // The entries as they are now; none: every entry, enabled.
        std::function<std::vector<AppMenuEntry>()> entries;
    };
    struct PairingSheetArgs {
        DaemonClient* daemonClient = nullptr;
        std::optional<std::string> kidName;
        bool isPaired = false;
        bool forceShowQR = false;
        std::optional<std::string> adminAuth;
        const HardwareInfo* hardware = nullptr;
        AppLog* appLog = nullptr;
    };

    virtual ~MainWindowParts() = default;

    // "Paired with:" and a badge per parent; the selected one's key popover
    // open. `select` gets a clicked badge's key, and none when the popover closes.
    virtual QWidget* parentsStrip(const std::vector<AppState::PairedParentInfo>& parents,
                                  const std::optional<std::string>& selectedKey,
                                  std::function<void(std::optional<std::string>)> select, QWidget* parent);
    // The header's badge: the seal, the first parent's emoji and name and a
    // "+N" pill for the others, or "Paired" while none is listed.
    virtual QWidget* parentBadges(const std::vector<AppState::PairedParentInfo>& parents, QWidget* parent);
    // The parent summary page; the window builds a fresh one each time it
    // shows the summary.
    virtual QWidget* parentSummary(MainWindowVM& model, QWidget* parent);
    // The update check (while no update is known), "Help & Support", "About
    // Mirelane" and "Uninstall Mirelane…", refreshed from `entries`.
    virtual QMenu* gearMenu(GearActions actions, QWidget* parent);
    // The window-modal pairing sheet; it asks the daemon for a code once shown.
    virtual QDialog* pairingSheet(const PairingSheetArgs& args, QWidget* parent);
    // The removal's summary; its "quitButton" is the window's to connect.
    virtual QDialog* uninstallSummarySheet(const UninstallSummary& summary, QWidget* parent);
};

}  // namespace mirelane
