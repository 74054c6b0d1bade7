#pragma once

#include <sys/types.h>

#include <optional>

namespace mirelane {

class AppProcesses;

// Whether Google Chrome runs, for the browser-restart reminder. Both block
// until the platform's probe has answered (a few seconds at most); a probe
// that cannot run or hangs answers "not running". Without a process lookup
// (none given) Chrome is never seen.

// Some process's command line mentions Google Chrome (the browser or one of
// its helpers).
bool isChromeRunning(AppProcesses* processes);
// The browser's main process: the first process named exactly Google Chrome.
std::optional<pid_t> chromeProcessIDs(AppProcesses* processes);

}  // namespace mirelane
