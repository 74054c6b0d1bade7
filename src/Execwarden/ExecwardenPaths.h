#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {
class AppGroup;
}

namespace mirelane::execwarden {

// The system locations the exec guard's rules name, resolved once under the
// filesystem root (see Paths). Prefixes keep their trailing "/" where the
// rules have one, since every test on them is textual.
struct ExecwardenPaths {
    // Where apps are installed, in order: /Applications/, /System/Applications/.
    std::vector<std::string> appRoots;
    // /System/Library/CoreServices/ (Finder, the login window, the Dock...).
    std::string coreServices;
    // Always guarded, in order: the app bundle, the support folder, the
    // daemon's launchd property list, root's app-group container, the
    // folder of the signer table (which says which programs are the
    // product's); on Debian also the guard's record of the kernel settings
    // it holds, the package's folder (the bundle and the tools root runs
    // from it: the maintainer scripts', the filter unit's) and the other
    // two units.
    std::vector<std::string> baseProtectedPaths;
    // Guarded when the policy names no extra paths: the Chrome managed
    // preferences and the network-extension preferences.
    std::vector<std::string> defaultExtraPaths;
    // The executables of the product's own processes.
    std::vector<std::string> ownProcessPrefixes;
    // es_policy.json in the support folder, then in the app-group container.
    std::vector<std::filesystem::path> policyCandidates;
    std::filesystem::path heartbeatFile;
    std::filesystem::path stateFile;
    // The package manager's window (see Execwarden::inPackageWindow): a
    // file only root can make, in the run folder.
    std::filesystem::path packageWindow;

    // The locations under the current root; the app-group container is the
    // one `appGroup` gives for the programs' group (its standard place when
    // it gives none, and then the policy has one candidate only).
    static ExecwardenPaths current(const AppGroup& appGroup);
    // One of the system's absolute paths (as the rules write it) under the
    // current root, as text; a trailing "/" is kept. Text that is not an
    // absolute path is returned as it is.
    static std::string systemPath(std::string_view absolute);
};

}  // namespace mirelane::execwarden
