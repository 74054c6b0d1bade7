#include "Mirelane/viewmodels/MenuModel.h"

namespace mirelane {

namespace {
const char* const kCheckForUpdates = "Check for Updates\u2026";
const char* const kUninstall = "Uninstall Mirelane\u2026";
const char* const kAbout = "About Mirelane";
const char* const kQuit = "Quit Mirelane";
}  // namespace

std::vector<MenuEntry> appMenuEntries() {
    return {
        {MenuAction::checkForUpdates, kCheckForUpdates, "Ctrl+U"},
        {MenuAction::separator, "", ""},
        {MenuAction::uninstall, kUninstall, ""},
        {MenuAction::separator, "", ""},
        {MenuAction::quit, kQuit, "Ctrl+Q"},
    };
}

std::vector<MenuEntry> helpMenuEntries() {
    return {{MenuAction::help, "Mirelane Help", ""}, {MenuAction::about, kAbout, ""}};
}

std::vector<MenuEntry> trayMenuEntries() {
    return {
        {MenuAction::openMainWindow, "Open Mirelane", ""},
        {MenuAction::separator, "", ""},
        {MenuAction::checkForUpdates, kCheckForUpdates, ""},
        {MenuAction::about, kAbout, ""},
        {MenuAction::separator, "", ""},
        {MenuAction::uninstall, kUninstall, ""},
        {MenuAction::separator, "", ""},
        {MenuAction::quit, kQuit, ""},
    };
}

}  // namespace mirelane
