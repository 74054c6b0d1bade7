#pragma once

namespace mirelane {

// The self-update checker: the update manifest poll, the functional-version
// refresh and the system-extension version comparison.
//
// MINIMAL FORM. Only the comparison the status snapshot asks for exists here,
// answering from the cache that the functional-version refresh fills. Until
// the updates subsystem replaces this file with the whole checker (manifest
// poll, refresh timers, install) nothing fills that cache, so the answer is
// false: no extension is known to lag.
class UpdateChecker {
public:
    // True when the running system extensions' versions, as last cached, are
    // behind the versions of the extensions inside the app.
    static bool sysextsLagBundle();
};

}  // namespace mirelane
