#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MirelanePlatform/BrowserControl.h"

namespace mirelane {

// Browsers scripted by tests or by "<root>/var/db/mirelane/sim/browsers.json".
// Each script is recorded and answered from the model the way osascript
// would print the browser's answer: the front tab's address ("missing value"
// for a blank tab, "ERR" without a window), the list of addresses joined by
// ", ", the number of tabs closed; "NOT_RUNNING" for a browser that does not
// run. A close script's chosen addresses are read from its text, and the
// tabs go from each window's last to its first, as the script visits them.
//
// The file, when present, replaces the model at every call:
//   {"browsers": [{"bundleId": "com.google.Chrome", "appName": "Google Chrome",
//                  "installed": true, "running": true,
//                  "windows": [{"tabs": ["https://a.test/", null], "active": 0}],
//                  "failure": {"status": 1, "stderr": "..."},   (optional)
//                  "launchError": "..."}]}                      (optional)
// Closing tabs of a file's model is logged, not written back. Each run is
// appended to browsers.log beside it.
class SimBrowserControl final : public BrowserControl {
public:
    struct Window {
        std::vector<std::optional<std::string>> tabs;  // none: a tab without an address
        std::size_t active = 0;
    };
    struct Browser {
        std::string bundleId;
        std::string appName;
        bool installed = true;
        bool running = true;
        std::vector<Window> windows;
        std::optional<std::pair<int, std::string>> failure;  // exit status, standard error
        std::optional<std::string> launchError;
    };
    struct Run {
        uid_t uid = 0;
        Script script;
    };

    bool isInstalled(std::string_view bundleId) const override;
    std::expected<Outcome, std::string> run(uid_t uid, const Script& script) override;

    void setBrowsers(std::vector<Browser> browsers);
    // The model now (after closes).
    std::vector<Browser> browsers() const;
    std::vector<Run> runs() const;
    // Addresses closed, in closing order.
    std::vector<std::string> closed() const;

    // The addresses a close script chooses: the AppleScript string literals
    // of its "tabURL is in {...}" list, unescaped; none when it has no list.
    static std::optional<std::vector<std::string>> chosenAddresses(const std::string& script);

private:
    std::optional<std::vector<Browser>> fileModel() const;

    mutable std::mutex mutex_;
    std::vector<Browser> browsers_;     // guarded by mutex_
    std::vector<Run> runs_;             // guarded by mutex_
    std::vector<std::string> closed_;   // guarded by mutex_
};

}  // namespace mirelane
