#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <variant>
#include <vector>

#include "mirelaned/activity/OpenTabsLoader.h"
#include "mirelaned/activity/TabCloser.h"
#include "mirelaned/channel/RuleAckSending.h"

namespace mirelane {

class OpLog;

class BrowserControl;
class ConsoleSession;
class Dispatcher;
struct MirelaneEvent;

// A browser script's output as text: invalid UTF-8 counts as empty, and
// surrounding white space goes.
std::string decodedScriptOutput(const std::string& output);

// Closes browser tabs of the child's session and lists the tabs open now,
// through scripts the browsers run for the user at the screen. Closing needs
// the Mac to be enrolled in device management (elsewhere the browsers would
// ask the child to allow it); both need a user at the screen.
//
// Tabs are chosen here, by host, never by a substring of the address: the
// tabs of each target browser are listed first, the addresses whose host is
// the host (or a subdomain of it) are picked, and the close script names
// exactly those addresses.
//
// Calls block their thread while the scripts run, one at a time; they keep no
// state and may overlap.
class TabControl {
public:
    struct Dependencies {
        BrowserControl& browsers;
        const ConsoleSession& console;
        // The device-management enrollment: yes, no, or unknown (none).
        std::function<std::optional<bool>()> mdmEnrolled;
        // The detailed open-tabs snapshot when fresh (default: OpenTabsLoader).
        std::function<std::optional<OpenTabsLoader::DetailedSnapshot>()> loadDetailed;
        // The shared event log (default: MirelaneEventLog::append).
        std::function<void(const MirelaneEvent&)> appendEvent;
        // The operation log's diagnostic entries (default: budgeted lines of
        // `opLog`: each quotes a host a parent's command, the server or a
        // user's browsing named, and a flood of commands must not write a
        // line each).
        std::function<void(std::string_view)> diagLog;
        // Unix seconds now (default: the system clock).
        std::function<std::int64_t()> now;
        // Where auto-close and the parents' answers run (default: the shared dispatcher).
        Dispatcher* tasks = nullptr;
        // The operation log of the default diagLog (default: OpLog::shared()).
        OpLog* opLog = nullptr;
    };

    // One close script in one browser.
    struct Closed {
        std::int64_t count = 0;
        bool operator==(const Closed&) const = default;
    };
    struct Failed {
        int status = 0;
        std::string error;
        bool operator==(const Failed&) const = default;
    };
    struct NotRunning {
        bool operator==(const NotRunning&) const = default;
    };
    using CloseTabsOutcome = std::variant<Closed, Failed, NotRunning>;
    using TabList = std::variant<std::vector<std::string>, NotRunning, Failed>;

    explicit TabControl(Dependencies deps);

    // Bundle identifier -> scripting name, and the order browsers are scripted in.
    static const std::vector<std::pair<std::string, std::string>>& tabCloseBrowsers();
    static const std::vector<std::string>& tabCandidateBrowsers();
    static std::optional<std::string> appName(std::string_view bundleId);

    // The scripts, exact to the character (lines joined by "\n", none at the end).
    static std::string frontTabScript(const std::string& appName, const std::string& tabNoun);
    static std::string listTabsScript(const std::string& appName);
    static std::string closeTabsScript(const std::string& appName, const std::vector<std::string>& addresses);
    // An AppleScript string literal: quotes around, "\" and '"' escaped.
    static std::string appleScriptLiteral(std::string_view text);

    // The lower-cased host of an address, without user and port; none when
    // it has no "scheme://".
    static std::optional<std::string> addressHost(std::string_view address);
    // Whether the address's host is `host` or one of its subdomains; never
    // for an address holding a line feed or ", " (the list's separator).
    static bool addressMatchesHost(std::string_view address, std::string_view host);
    // The same, and its lower-cased path (no query or fragment) begins with `path`.
    static bool addressMatchesRoute(std::string_view address, std::string_view host, std::string_view path);
    // Lower-cased, before any "#", without "https://" or "http://", without one trailing "/".
    static std::string normalizedAddress(std::string_view address);
    // Lower-cased letters, digits, "." and "-" only.
    static std::string sanitizeHost(std::string_view host);
    // Lower-cased letters, digits and ". / - _ ~" only.
    static std::string sanitizeRoute(std::string_view route);

    // Safari always; the others when installed.
    bool isInstalled(const std::string& bundleId) const;
    std::vector<std::string> closeTargets(const std::string& host, const std::optional<std::string>& requested) const;
    CloseTabsOutcome runCloseTabsScript(const std::string& appName, const std::vector<std::string>& addresses,
                                        uid_t uid);
    // Logs a failure ("openTabs live-filter: ...").
    TabList liveTabURLs(const std::string& appName, uid_t uid);
    // The normalised addresses of every open tab of the installed browsers;
    // none when no browser answered.
    std::optional<std::set<std::string>> liveOpenTabHosts();

    // Closes every tab of the host (and its subdomains), in one browser when
    // one is requested. With `answer`, the parent is told the outcome.
    void closeTab(const std::string& host, const std::optional<std::string>& requestedBrowser,
                  const std::optional<std::string>& requestedBy, const std::optional<std::string>& commandId,
                  RuleAckSending* answer);
    // Closes the tabs under a route ("host/path"); no answer, no event.
    void autoClose(const std::string& route);
    // Runs autoClose on a task and returns at once.
    void scheduleAutoClose(const std::string& route);

private:
    std::optional<uid_t> consoleUID() const;
    TabList listTabs(const std::string& appName, uid_t uid);
    void log(const std::string& line) const;

    Dependencies deps_;
};

// The close-on-block pass's closer: tab control's closeTab with no parent to
// answer (it still logs and writes its "close_tab" event).
class TabControlCloser final : public TabCloser {
public:
    explicit TabControlCloser(TabControl& control) : control_(control) {}
    void closeTab(const std::string& host, const std::optional<std::string>& browser) override {
        control_.closeTab(host, browser, std::nullopt, std::nullopt, nullptr);
    }

private:
    TabControl& control_;
};

}  // namespace mirelane
