#pragma once

#include <optional>
#include <string_view>

namespace mirelane {

// What fills the main window. The first matching condition wins: the main
// view while an uninstall runs or setup is complete (so the uninstall's
// progress stays up while the daemon stops reporting setup complete), the
// not-responding panel once the start-up wait gave up, the progress state
// while it runs, and the setup wizard otherwise.
enum class RootView { main, notResponding, progress, wizard };

RootView selectRoot(bool uninstallActive, bool isSetupComplete, std::optional<bool> daemonReachableAfterStartup);

// "main", "not-responding", "progress", "wizard": the name used for snapshots.
std::string_view rootViewName(RootView view);

// Whether changing from one root to another needs a fresh starting view: the
// progress and not-responding states are separate branches, so each change
// between them starts the view over (its retry flag false again).
bool needsFreshView(RootView from, RootView to);

}  // namespace mirelane
