#include "Mirelane/viewmodels/mainwindow/AppMenu.h"

namespace mirelane {

std::vector<AppMenuEntry> appMenuEntries(bool updateKnown, bool isCheckingForUpdate) {
    using A = AppMenuEntry::Action;
    std::vector<AppMenuEntry> entries;
    if (!updateKnown) {
        entries.push_back({A::checkForUpdates, isCheckingForUpdate ? "Checking…" : "Check for Updates…",
                           "arrow.down.circle", !isCheckingForUpdate, false});
    }
    entries.push_back({A::helpAndSupport, "Help & Support", "questionmark.circle", true, false});
    entries.push_back({A::divider, "", "", true, false});
    entries.push_back({A::about, "About Mirelane", "info.circle", true, false});
    entries.push_back({A::divider, "", "", true, false});
    entries.push_back({A::uninstall, "Uninstall Mirelane…", "trash", true, true});
    return entries;
}

}  // namespace mirelane
