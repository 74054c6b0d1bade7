#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirelane {

class AppProcesses;
class AppState;
class ServiceManager;
class Workspace;

// The debug disarm sheet without its widgets: a parent switches single
// enforcement layers off while diagnosing a legitimate site or app that the
// system blocks, and back on afterwards. Every change is one request to the
// daemon; the sheet never keeps a layer's state of its own: each switch,
// badge and note shows the flag that the app's state publishes from the
// daemon's status. Beside the layers: the Chrome restart prompt, the
// configuration-profile box and "Re-arm all".
//
// It lives on the app's main executor (the daemon client's): every call and
// completion runs there. Requests and the delayed steps it starts keep
// running after the sheet is closed (a late failure still reaches
// daemonError); the app's state and the facilities outlive them.
class DisarmVM {
public:
    enum class Layer { filter, es, dns, chromePrefs };
    enum class Tint { orange, red, green, secondary };

    struct Row {
        Layer layer;
        const char* title;
        const char* description;
        const char* layerName;  // the daemon's name of the layer
    };
    struct Badge {
        std::string text;
        Tint tint = Tint::green;
        bool operator==(const Badge&) const = default;
    };
    struct ProfileBox {
        std::string text;
        Badge badge;
        bool buttonsVisible = false;
    };

    static constexpr const char* kTitle = "Debug: Disarm Protections";
    static constexpr const char* kSubtitle =
        "Turn individual enforcement layers off while diagnosing a legit site or app. Mirelane will keep the disarm "
        "across restarts \u2014 remember to re-arm when you're done.";
    static constexpr const char* kChromeNote = "Pending \u2014 Chrome must restart for this to apply";
    static constexpr const char* kDisarmedTooltip = "DISARMED \u2014 toggle on to re-arm";
    static constexpr const char* kArmedTooltip = "Armed";
    static constexpr const char* kRearmAll = "Re-arm all";
    static constexpr const char* kDone = "Done";
    static constexpr const char* kErrorTitle = "Mirelane Error";
    static constexpr const char* kChromePromptTitle = "Restart Chrome?";
    static constexpr const char* kChromePromptMessage =
        "Chrome caches managed policies in-process and won't pick up the change until it restarts. Restart it now? "
        "(Tabs will restore if 'Continue where you left off' is on.)";
    static constexpr const char* kRestartNow = "Restart now";
    static constexpr const char* kRestartMyself = "I'll do it myself";
    static constexpr const char* kProfileTitle = "MDM configuration profile";
    static constexpr const char* kProfileInstalled =
        "Installed \u2014 enforces system-wide content restrictions independently of the sysex. Can only be removed "
        "from System Settings > Privacy & Security > Profiles.";
    static constexpr const char* kProfileAbsent = "Not installed or not detectable \u2014 nothing to remove from here.";
    static constexpr const char* kOpenProfiles = "Open Profiles in System Settings";
    static constexpr const char* kRecheck = "Re-check";
    static constexpr const char* kProfilesURL = "x-apple.systempreferences:com.apple.Profiles-Settings.extension";
    static constexpr const char* kChromeBundleId = "com.google.Chrome";
    static constexpr const char* kChromeApp = "/Applications/Google Chrome.app";
    static constexpr std::chrono::milliseconds kChromePromptCheck{400};
    static constexpr std::chrono::milliseconds kForceTerminateDelay{2000};
    static constexpr std::chrono::milliseconds kReopenDelay{1000};

    struct Environment {
        // Required: the app's state; its daemon client carries the requests
        // and its executor is the sheet's.
        AppState* appState = nullptr;
        // The X-Admin-Auth value of every request; none sends no header.
        std::optional<std::string> adminAuth;
        // Chrome's restart; none: that step is skipped.
        AppProcesses* processes = nullptr;
        ServiceManager* services = nullptr;
        // Opens the Profiles settings pane; none: nothing opens.
        Workspace* workspace = nullptr;
        // The user in whose session Chrome is opened again.
        uid_t uid = 0;
    };

    // The four rows in display order.
    static const std::array<Row, 4>& rows();
    static const Row& row(Layer layer);
    // "PENDING" (orange) when pending, else "DISARMED" (red) when disarmed,
    // else "PROTECTED" (green).
    static Badge badge(bool disarmed, bool pending);

    explicit DisarmVM(Environment environment);
    ~DisarmVM();
    DisarmVM(const DisarmVM&) = delete;
    DisarmVM& operator=(const DisarmVM&) = delete;

    // Runs on the executor after a field the sheet shows has changed: its
    // own, or one of the app state's it reads.
    void addObserver(std::function<void()> observer);

    // The sheet's own fields, false at every opening.
    bool mdmInstalled() const;
    bool showChromeRestartPrompt() const;

    // What the widgets show, read from the app state, or the value a moved
    // switch asked for while its request is pending.
    bool disarmed(Layer layer) const;
    bool pending(Layer layer) const;
    // A switch is on while its layer is armed.
    bool switchOn(Layer layer) const;
    std::string tooltip(Layer layer) const;
    Badge rowBadge(Layer layer) const;
    bool armedButOff(Layer layer) const;
    // Only the Chrome row, and only while a restart is pending.
    std::optional<std::string> note(Layer layer) const;
    // The browser lockdown's error, shown under the header.
    std::optional<std::string> lockdownError() const;
    bool rearmAllEnabled() const;
    // The "Mirelane Error" alert's message while there is one.
    std::optional<std::string> errorAlert() const;
    ProfileBox profileBox() const;

    // The sheet came on screen: asks the daemon whether the profile is installed.
    void onAppear();
    // A switch moved (off: disarmed true). Nothing when the switch already
    // shows that value; else the switch shows it at once as pending, one
    // request goes out, not waited for, and for Chrome the restart-prompt
    // check runs 0.4 s later whether or not the reply has come.
    void setLayer(Layer layer, bool disarmed);
    // One request with the token (3 s); a failure goes to daemonError. A
    // success changes nothing here: the next status does.
    void postDisarm(Layer layer, bool disarmed);
    // setLayer(armed) for filter, es, dns, chromePrefs in that order.
    void rearmAll();
    // The error alert's OK, or any other dismissal.
    void dismissError();
    // "I'll do it myself", or any other dismissal of the Chrome prompt.
    void dismissChromePrompt();
    // "Restart now": Chrome asked to quit, force-quit 2 s later, opened again
    // 1 s after that, when the pending flag is cleared.
    void restartChrome();
    void openProfilesSettings();
    // Shows the profile as not installed, then asks the daemon again.
    void recheckProfile();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace mirelane
