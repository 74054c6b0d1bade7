#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>

namespace mirelane {

class AppProcesses;
class AppState;
class ServiceManager;

// The summary page's Chrome restart prompt without its widgets: the banner's
// texts, "Dismiss" (the app's flag only), the confirmation, and the restart:
//   1. SIGTERM to Chrome's main processes (not their helpers), each held by
//      a process handle;
//   2. 2.0 s later, SIGKILL to those of them still running, through the same
//      handles, so a pid the system has reused meanwhile is never hit;
//   3. 1.0 s after that, Chrome opened again through the service manager and
//      the app's chromeRestartPending cleared.
// The delayed steps run on the app's main executor and hold the restart by
// shared ownership, so they finish after the page is gone.
class ChromeRestartVM {
public:
    static constexpr const char* kBundleId = "com.google.Chrome";
    static constexpr const char* kAppPath = "/Applications/Google Chrome.app";
    static constexpr std::chrono::milliseconds kForceQuitDelay{2000};
    static constexpr std::chrono::milliseconds kReopenDelay{1000};

    static constexpr const char* kTitle = "Chrome needs to restart";
    static constexpr const char* kDetail =
        "Blocked sites visited during Competition Mode may still appear from Chrome's cache. Restart Chrome to "
        "clear them. Tabs are restored if 'Continue where you left off' is on.";
    static constexpr const char* kDismiss = "Dismiss";
    static constexpr const char* kRestart = "Restart Chrome";
    static constexpr const char* kConfirmTitle = "Quit Chrome and reopen?";
    static constexpr const char* kConfirmMessage =
        "Chrome will quit and relaunch. Open tabs are restored if 'Continue where you left off' is enabled in "
        "Chrome's startup settings.";
    static constexpr const char* kRestartNow = "Restart now";
    static constexpr const char* kNotNow = "Not now";

    struct Environment {
        AppState* appState = nullptr;        // required; its executor runs the delayed steps
        AppProcesses* processes = nullptr;   // none: nothing is quit
        ServiceManager* services = nullptr;  // none: nothing is opened
        uid_t uid = 0;                       // whose session Chrome opens in
    };

    explicit ChromeRestartVM(Environment environment);

    bool showConfirm() const { return showConfirm_; }
    // "Dismiss": the app's flag false; nothing goes to the daemon, whose next
    // status raises it again while a restart is still pending.
    void dismiss();
    // "Restart Chrome" opens the confirmation; either of its buttons closes it.
    void askToRestart();
    void closeConfirm();
    // "Restart now": closes the confirmation and starts the restart.
    void restartChrome();

    void addObserver(std::function<void()> observer);

    // The restart on its own (the page's steps): returns at once.
    static void restart(const Environment& environment);

private:
    void changed();

    Environment environment_;
    bool showConfirm_ = false;
    std::vector<std::function<void()>> observers_;
};

}  // namespace mirelane
