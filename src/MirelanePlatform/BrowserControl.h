#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mirelane {

// Drives the browsers of the user at the screen. On the Mac a script runs as
// that user ("launchctl asuser <uid> osascript -e <script>") and speaks Apple
// Events to the browser; the daemon writes the scripts, this facility runs
// them. Linux has no equivalent: its backend finds no browser and runs
// nothing (a browser's remote-debugging port is never opened on the child's
// browser for this).
class BrowserControl {
public:
    enum class ScriptKind {
        frontTab,   // the address of the front window's current tab
        listTabs,   // the addresses of every tab, as osascript prints a list
        closeTabs,  // closes the listed addresses, answers how many closed
    };

    struct Script {
        ScriptKind kind = ScriptKind::frontTab;
        std::string appName;  // the browser's scripting name ("Google Chrome")
        std::string text;     // the exact script
    };

    // What the script run gave back, both outputs whole and undecoded.
    struct Outcome {
        int exitStatus = 0;
        std::string standardOutput;
        std::string standardError;
    };

    virtual ~BrowserControl() = default;

    // Whether an application with this bundle identifier is installed.
    virtual bool isInstalled(std::string_view bundleId) const = 0;

    // Runs the script as `uid` and waits for it. An error is the reason the
    // script could not be started.
    virtual std::expected<Outcome, std::string> run(uid_t uid, const Script& script) = 0;
};

// Linux: no browser is scriptable. Nothing is installed; every run fails to start.
class UnavailableBrowserControl final : public BrowserControl {
public:
    bool isInstalled(std::string_view) const override { return false; }
    std::expected<Outcome, std::string> run(uid_t, const Script&) override {
        return std::unexpected("browser scripting is not available on this system");
    }
};

}  // namespace mirelane
