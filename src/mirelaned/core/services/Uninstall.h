#pragma once

#include <optional>
#include <string>

namespace mirelane {

class DaemonState;
class OpLog;

struct UninstallOutcome {
    bool success = false;
    std::optional<std::string> error;
    // "removed", "skipped:<why>" or "failed:<reason>"; absent when no bundle
    // path was given.
    std::optional<std::string> bundleRemovalNote;
};

// Removes the app bundle at `path`, but only the product's own: the path is
// made canonical without following its last component, and it is removed
// only when its parent is exactly the Applications folder under the root,
// its name is "Mirelane.app" and it is a real folder (not a link). Returns
// the note: "removed", "skipped:not in /Applications", "skipped:not the
// Mirelane app bundle" or "failed:<reason>".
std::string removeAppBundle(const std::string& path);

// The uninstall teardown.
//
// MINIMAL FORM: it records the uninstall in the state (uninstallRequested
// set, isSetupComplete cleared, saved) and removes the app bundle under the
// rules above. The uninstall subsystem replaces it with the whole teardown
// (profiles, family DNS and browser policy reset, extensions, launchd
// bootout after the reply); keep the signature and the outcome's meaning.
UninstallOutcome runUninstall(DaemonState& state, OpLog& opLog, const std::optional<std::string>& appBundlePath,
                              const std::string& reason);

}  // namespace mirelane
