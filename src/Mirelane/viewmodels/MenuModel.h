#pragma once

#include <string>
#include <vector>

namespace mirelane {

// The app's menu commands, shared by the window's menus and the tray item.
enum class MenuAction { separator, openMainWindow, checkForUpdates, about, uninstall, quit, help };

struct MenuEntry {
    MenuAction action = MenuAction::separator;
    std::string title;     // empty for a separator
    std::string shortcut;  // a key sequence in portable text ("Ctrl+U"), or empty
};

// The window's "Mirelane" menu: Check for Updates… (Ctrl+U), a separator,
// Uninstall Mirelane…, a separator, Quit Mirelane (Ctrl+Q).
inline constexpr const char* kAppMenuTitle = "Mirelane";
std::vector<MenuEntry> appMenuEntries();
// The window's "Help" menu: Mirelane Help, About Mirelane.
inline constexpr const char* kHelpMenuTitle = "Help";
std::vector<MenuEntry> helpMenuEntries();
// The tray item's menu, shown while setup is complete.
std::vector<MenuEntry> trayMenuEntries();

// The product's support page, opened by Mirelane Help.
inline constexpr const char* kSupportURL = "https://mirelane.app/support";

}  // namespace mirelane
