#pragma once

// The main window's parts that the parent dashboard and the details area
// build, made through one factory so the window does not change when they
// arrive. Until then each is its least form: the parents strip and badges
// name the parents, the parent summary and the activity tabs are titled
// frames, the privacy bar is a check box, the gear menu has its items, and
// the pairing sheet is a dialog with Close.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Mirelane/core/AppState.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowRecords.h"

class QDialog;
class QMenu;
class QWidget;

namespace mirelane {

class DaemonClient;

class MainWindowParts {
public:
    struct GearActions {
        std::function<void()> checkForUpdates;
        std::function<void()> uninstall;
        std::function<void()> helpAndSupport;
        std::function<void()> about;
    };
    struct PairingSheetArgs {
        DaemonClient* daemonClient = nullptr;
        std::optional<std::string> kidName;
        bool isPaired = false;
        bool forceShowQR = false;
        std::optional<std::string> adminAuth;
    };

    virtual ~MainWindowParts() = default;

    // Each parent's name (or "Parent"), selectable; `select` gets its key.
    virtual QWidget* parentsStrip(const std::vector<AppState::PairedParentInfo>& parents,
                                  const std::optional<std::string>& selectedKey,
                                  std::function<void(const std::string&)> select, QWidget* parent);
    // One small badge per parent, 4 points apart.
    virtual QWidget* parentBadges(const std::vector<AppState::PairedParentInfo>& parents, QWidget* parent);
    virtual QWidget* parentSummary(QWidget* parent);
    // The privacy toggle above the activity tabs; `set` stores a change.
    virtual QWidget* privacyBar(bool privacyMode, std::function<void(bool)> set, QWidget* parent);
    // The content of activity tab 0-3 ("Events", "Web", "Screen Time", "Rules").
    virtual QWidget* activityTab(int tab, QWidget* parent);
    // "Check for Updates…", "Uninstall Mirelane…", "Help & Support", "About Mirelane".
    virtual QMenu* gearMenu(GearActions actions, QWidget* parent);
    // A window-modal dialog; it closes with Close (rejected).
    virtual QDialog* pairingSheet(const PairingSheetArgs& args, QWidget* parent);
    // The removal's summary, one line per step; Close ends it.
    virtual QDialog* uninstallSummarySheet(const UninstallSummary& summary, QWidget* parent);
};

}  // namespace mirelane
