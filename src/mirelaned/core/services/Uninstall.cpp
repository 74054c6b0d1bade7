#include "mirelaned/core/services/Uninstall.h"

#include <sys/stat.h>

#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

std::string removeAppBundle(const std::string& text) {
    namespace fs = std::filesystem;
    fs::path path = fs::path(text).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();  // "/Applications/Mirelane.app/"
    const std::string name = path.filename().string();
    std::error_code ec;
    const fs::path parent = path.is_absolute() ? fs::weakly_canonical(path.parent_path(), ec) : fs::path();
    const fs::path applications = fs::weakly_canonical(Paths::applications(), ec);
    if (parent.empty() || parent != applications) return "skipped:not in /Applications";
    const fs::path bundle = parent / name;
    struct stat st {};
    if (name != "Mirelane.app" || ::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "skipped:not the Mirelane app bundle";
    }
    fs::remove_all(bundle, ec);
    if (ec) return "failed:" + ec.message();
    return "removed";
}

UninstallOutcome runUninstall(DaemonState& state, OpLog& opLog, const std::optional<std::string>& appBundlePath,
                              const std::string& reason) {
    diagLog(opLog, "uninstall: starting (reason=" + reason + ")");
    state.update([](DaemonState::Fields& f) {
        f.uninstallRequested = true;
        f.isSetupComplete = false;
    });
    state.saveState();
    UninstallOutcome outcome;
    outcome.success = true;
    if (appBundlePath) {
        outcome.bundleRemovalNote = removeAppBundle(*appBundlePath);
        diagLog(opLog, "uninstall: app bundle " + *outcome.bundleRemovalNote);
    }
    return outcome;
}

}  // namespace mirelane
