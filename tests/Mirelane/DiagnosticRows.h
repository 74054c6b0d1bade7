#pragma once

// Extensions' diagnostic rows as the tests start from them: this build's
// bundled copy, 1.0.1 (421).

#include <string>

#include "Mirelane/core/SystemExtensionManager.h"

namespace mirelane::testing {

// `name` bundled at 1.0.1 (421) with the short hash `hash`; nothing installed.
inline SystemExtensionManager::DiagnosticRow bundledRow(std::string name, std::string hash) {
    SystemExtensionManager::DiagnosticRow row;
    row.name = std::move(name);
    row.bundledShortVersion = "1.0.1";
    row.bundledBuildNumber = "421";
    row.bundledHashShort = std::move(hash);
    return row;
}

// The same with that copy installed and enabled: up to date.
inline SystemExtensionManager::DiagnosticRow upToDateRow(std::string name, const std::string& hash) {
    SystemExtensionManager::DiagnosticRow row = bundledRow(std::move(name), hash);
    row.installedShortVersion = "1.0.1";
    row.installedBuildNumber = "421";
    row.installedHashShort = hash;
    row.isEnabled = row.versionMatches = row.hashMatches = true;
    return row;
}

// `name` as the extensions card lists it: the row `id` of `identifier`,
// bundled at 1.0.1 (421) with `hash` and the functional version fv-421, and
// an installed copy of version 1.0.1.
inline SystemExtensionManager::DiagnosticRow cardRow(std::string id, std::string identifier, std::string name,
                                                     std::string hash) {
    SystemExtensionManager::DiagnosticRow row = bundledRow(std::move(name), std::move(hash));
    row.id = std::move(id);
    row.identifier = std::move(identifier);
    row.bundledFunctionalShort = "fv-421";
    row.installedShortVersion = "1.0.1";
    return row;
}

}  // namespace mirelane::testing
