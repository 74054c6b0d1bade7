#include "Mirelane/viewmodels/MenuModel.h"

namespace mirelane {

namespace {
const char* const kCheckForUpdates = "Check for Updates\u2026";
const char* const kUninstall = "Uninstall Mirelane\u2026";
}  // namespace

std::vector<MenuEntry> appMenuEntries() {
    return {
        {MenuAction::checkForUpdates, kCheckForUpdates, "Ctrl+U"},
        {MenuAction::separator, "", ""},
        {MenuAction::uninstall, kUninstall, ""},
    };
}

std::vector<MenuEntry> helpMenuEntries() { return {{MenuAction::help, "Mirelane Help", ""}}; }

std::vector<MenuEntry> trayMenuEntries() {
    return {
        {MenuAction::openMainWindow, "Open Mirelane", ""},
        {MenuAction::separator, "", ""},
        {MenuAction::checkForUpdates, kCheckForUpdates, ""},
        {MenuAction::about, "About Mirelane", ""},
        {MenuAction::separator, "", ""},
        {MenuAction::uninstall, kUninstall, ""},
        {MenuAction::separator, "", ""},
        {MenuAction::quit, "Quit Mirelane", ""},
    };
}

}  // namespace mirelane
