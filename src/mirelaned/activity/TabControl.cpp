#include "mirelaned/activity/TabControl.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>

#include "MirelanePlatform/BrowserControl.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelaneSharedCore/EventLog.h"
#include "MirelaneSharedCore/UTF8.h"
#include "mirelaned/core/ConsoleUser.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace {

std::string joinLines(std::initializer_list<std::pair<int, std::string>> lines) {
    std::string out;
    bool first = true;
    for (const auto& [indent, text] : lines) {
        if (!first) out += '\n';
        first = false;
        out.append(static_cast<std::size_t>(indent), ' ');
        out += text;
    }
    return out;
}

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view text) {
    std::size_t a = 0, b = text.size();
    while (a < b && isSpace(text[a])) ++a;
    while (b > a && isSpace(text[b - 1])) --b;
    return std::string(text.substr(a, b - a));
}


// Lower-cases the text and keeps the letters and digits and the given extra characters.
std::string keepOnly(std::string_view text, std::string_view extra) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c < 0) continue;
        c = u_tolower(c);
        const bool keep = (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) ||
                          u_isalpha(c) || u_isdigit(c);
        if (!keep) continue;
        char buf[4];
        int32_t len = 0;
        UBool error = false;
        U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, c, error);
        if (!error) out.append(buf, static_cast<std::size_t>(len));
    }
    return out;
}

std::string firstCharacters(std::string_view text, std::size_t n) {
    // Cut at a code point boundary.
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto size = static_cast<int32_t>(text.size());
    int32_t i = 0;
    for (std::size_t k = 0; k < n && i < size; ++k) U8_FWD_1(s, i, size);
    return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

std::optional<std::int64_t> wholeNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(first, text.data() + text.size(), value);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(", ", start)) != std::string::npos; start = at + 2)
        out.push_back(text.substr(start, at - start));
    out.push_back(text.substr(start));
    return out;
}

// The address after "scheme://", up to its path, query or fragment; none
// without a scheme.
std::optional<std::string_view> authorityOf(std::string_view address, std::string_view* rest) {
    const auto scheme = address.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    std::string_view after = address.substr(scheme + 3);
    const auto end = after.find_first_of("/?#");
    if (rest) *rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
    return after.substr(0, end);
}

}  // namespace

std::string decodedScriptOutput(const std::string& output) {
    return isValidUTF8(output) ? trimmed(output) : std::string();
}

TabControl::TabControl(Dependencies deps) : deps_(std::move(deps)) {
    if (!deps_.loadDetailed) deps_.loadDetailed = [] { return OpenTabsLoader::loadDetailed(); };
    if (!deps_.appendEvent) deps_.appendEvent = [](const MirelaneEvent& e) { MirelaneEventLog::append(e); };
    if (!deps_.diagLog)
        deps_.diagLog = [log = deps_.opLog](std::string_view m) { diagLogQuoting(log ? *log : OpLog::shared(), m); };
    if (!deps_.now) deps_.now = [] { return toUnixSecondsFloor(Clock::system().now()); };
    if (!deps_.mdmEnrolled) deps_.mdmEnrolled = [] { return std::optional<bool>(); };
    if (!deps_.tasks) deps_.tasks = &Dispatcher::shared();
}

const std::vector<std::pair<std::string, std::string>>& TabControl::tabCloseBrowsers() {
    static const std::vector<std::pair<std::string, std::string>> table{
        {"com.google.Chrome", "Google Chrome"},   {"com.google.Chrome.canary", "Google Chrome Canary"},
        {"com.brave.Browser", "Brave Browser"},   {"com.microsoft.edgemac", "Microsoft Edge"},
        {"com.vivaldi.Vivaldi", "Vivaldi"},       {"com.operasoftware.Opera", "Opera"},
        {"com.apple.Safari", "Safari"},           {"company.thebrowser.Browser", "Arc"}};
    return table;
}

const std::vector<std::string>& TabControl::tabCandidateBrowsers() {
    static const std::vector<std::string> order{
        "com.google.Chrome",       "com.apple.Safari",        "com.brave.Browser",
        "com.microsoft.edgemac",   "com.vivaldi.Vivaldi",     "com.operasoftware.Opera",
        "com.google.Chrome.canary", "company.thebrowser.Browser"};
    return order;
}

std::optional<std::string> TabControl::appName(std::string_view bundleId) {
    for (const auto& [id, name] : tabCloseBrowsers())
        if (id == bundleId) return name;
    return std::nullopt;
}

std::string TabControl::frontTabScript(const std::string& app, const std::string& noun) {
    return joinLines({{0, "if application \"" + app + "\" is running then"},
                      {4, "tell application \"" + app + "\""},
                      {8, "try"},
                      {12, "return URL of " + noun + " of front window"},
                      {8, "on error"},
                      {12, "return \"ERR\""},
                      {8, "end try"},
                      {4, "end tell"},
                      {0, "else"},
                      {4, "return \"NOT_RUNNING\""},
                      {0, "end if"}});
}

std::string TabControl::listTabsScript(const std::string& app) {
    return joinLines({{0, "if application \"" + app + "\" is running then"},
                      {4, "tell application \"" + app + "\""},
                      {8, "set urlList to {}"},
                      {8, "repeat with w in (every window)"},
                      {12, "repeat with t in (every tab of w)"},
                      {16, "set end of urlList to (URL of t)"},
                      {12, "end repeat"},
                      {8, "end repeat"},
                      {8, "return urlList"},
                      {4, "end tell"},
                      {0, "else"},
                      {4, "return \"NOT_RUNNING\""},
                      {0, "end if"}});
}

std::string TabControl::appleScriptLiteral(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string TabControl::closeTabsScript(const std::string& app, const std::vector<std::string>& addresses) {
    std::string list;
    for (const auto& a : addresses) list += (list.empty() ? "" : ", ") + appleScriptLiteral(a);
    return joinLines({{0, "if application \"" + app + "\" is running then"},
                      {4, "tell application \"" + app + "\""},
                      {8, "set closedCount to 0"},
                      {8, "repeat with w in (every window)"},
                      {12, "set theTabs to (every tab of w)"},
                      {12, "repeat with i from (count of theTabs) to 1 by -1"},
                      {16, "try"},
                      {20, "set theTab to item i of theTabs"},
                      {20, "set tabURL to (URL of theTab)"},
                      {20, "if tabURL is not missing value and tabURL is in {" + list + "} then"},
                      {24, "close theTab"},
                      {24, "set closedCount to closedCount + 1"},
                      {20, "end if"},
                      {16, "end try"},
                      {12, "end repeat"},
                      {8, "end repeat"},
                      {8, "return closedCount"},
                      {4, "end tell"},
                      {0, "else"},
                      {4, "return \"NOT_RUNNING\""},
                      {0, "end if"}});
}

std::optional<std::string> TabControl::addressHost(std::string_view address) {
    auto authority = authorityOf(address, nullptr);
    if (!authority) return std::nullopt;
    std::string_view a = *authority;
    if (const auto at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
    if (a.starts_with("[")) {
        const auto close = a.find(']');
        a = close == std::string_view::npos ? a : a.substr(0, close + 1);
    } else if (const auto colon = a.find(':'); colon != std::string_view::npos) {
        a = a.substr(0, colon);
    }
    return lowerASCII(a);
}

bool TabControl::addressMatchesHost(std::string_view address, std::string_view host) {
    if (host.empty() || address.find('\n') != std::string_view::npos || address.find(", ") != std::string_view::npos)
        return false;
    const auto h = addressHost(address);
    if (!h) return false;
    return *h == host || (h->size() > host.size() && h->ends_with(host) && (*h)[h->size() - host.size() - 1] == '.');
}

bool TabControl::addressMatchesRoute(std::string_view address, std::string_view host, std::string_view path) {
    if (!addressMatchesHost(address, host)) return false;
    std::string_view rest;
    authorityOf(address, &rest);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::string tabPath = rest.empty() ? std::string("/") : lowerASCII(rest);
    return tabPath.starts_with(path);
}

std::string TabControl::normalizedAddress(std::string_view address) {
    std::string a = lowerASCII(address);
    a = a.substr(0, a.find('#'));
    if (a.starts_with("https://")) a.erase(0, 8);
    else if (a.starts_with("http://")) a.erase(0, 7);
    if (a.ends_with("/")) a.pop_back();
    return a;
}

std::string TabControl::sanitizeHost(std::string_view host) { return keepOnly(host, ".-"); }
std::string TabControl::sanitizeRoute(std::string_view route) { return keepOnly(route, "./-_~"); }

void TabControl::log(const std::string& line) const { deps_.diagLog(line); }

std::optional<uid_t> TabControl::consoleUID() const { return consoleUserUID(deps_.console); }

bool TabControl::isInstalled(const std::string& bundleId) const {
    return bundleId == "com.apple.Safari" || deps_.browsers.isInstalled(bundleId);
}

std::vector<std::string> TabControl::closeTargets(const std::string& host,
                                                  const std::optional<std::string>& requested) const {
    std::vector<std::string> installed;
    for (const auto& id : tabCandidateBrowsers())
        if (isInstalled(id)) installed.push_back(id);
    if (requested && !requested->empty()) {
        if (std::find(installed.begin(), installed.end(), *requested) != installed.end()) return {*requested};
        return {};
    }
    const auto snapshot = deps_.loadDetailed();
    if (!snapshot) return installed;
    std::set<std::string> seen;
    for (const auto& tab : snapshot->tabs) {
        if (lowerASCII(tab.host).find(host) != std::string::npos || lowerASCII(tab.url).find(host) != std::string::npos)
            seen.insert(tab.browser);
    }
    std::vector<std::string> targets;
    for (const auto& id : installed)
        if (seen.contains(id)) targets.push_back(id);
    return targets.empty() ? installed : targets;
}

TabControl::TabList TabControl::listTabs(const std::string& app, uid_t uid) {
    const auto result = deps_.browsers.run(
        uid, BrowserControl::Script{BrowserControl::ScriptKind::listTabs, app, listTabsScript(app)});
    if (!result) return Failed{-1, result.error()};
    if (result->exitStatus == 0 && isValidUTF8(result->standardOutput)) {
        const std::string out = trimmed(result->standardOutput);
        if (out == "NOT_RUNNING") return NotRunning{};
        if (out.empty()) return std::vector<std::string>{};
        return splitList(out);
    }
    return Failed{result->exitStatus, decodedScriptOutput(result->standardError)};
}

TabControl::TabList TabControl::liveTabURLs(const std::string& app, uid_t uid) {
    auto list = listTabs(app, uid);
    if (const auto* failed = std::get_if<Failed>(&list); failed && failed->status != -1) {
        log("openTabs live-filter: " + app + " osascript exit=" + std::to_string(failed->status) +
            " stderr=" + firstCharacters(failed->error, 120));
    }
    return list;
}

TabControl::CloseTabsOutcome TabControl::runCloseTabsScript(const std::string& app,
                                                            const std::vector<std::string>& addresses, uid_t uid) {
    const auto result = deps_.browsers.run(
        uid, BrowserControl::Script{BrowserControl::ScriptKind::closeTabs, app, closeTabsScript(app, addresses)});
    if (!result) return Failed{-1, result.error()};
    if (result->exitStatus != 0) return Failed{result->exitStatus, decodedScriptOutput(result->standardError)};
    const std::string out = decodedScriptOutput(result->standardOutput);
    if (out == "NOT_RUNNING") return NotRunning{};
    return Closed{wholeNumber(out).value_or(0)};
}

std::optional<std::set<std::string>> TabControl::liveOpenTabHosts() {
    const auto uid = consoleUID();
    if (!uid) return std::nullopt;
    bool answered = false;
    std::set<std::string> result;
    for (const auto& id : tabCandidateBrowsers()) {
        const auto app = appName(id);
        if (!app || !isInstalled(id)) continue;
        const auto list = liveTabURLs(*app, *uid);
        const auto* addresses = std::get_if<std::vector<std::string>>(&list);
        if (!addresses) continue;
        answered = true;
        for (const auto& a : *addresses)
            if (!a.empty()) result.insert(normalizedAddress(a));
    }
    if (!answered) return std::nullopt;
    return result;
}

void TabControl::closeTab(const std::string& rawHost, const std::optional<std::string>& requestedBrowser,
                          const std::optional<std::string>& requestedBy, const std::optional<std::string>& commandId,
                          RuleAckSending* answer) {
    const std::string host = sanitizeHost(rawHost);
    if (host.empty()) {
        log("closeTab: empty/invalid host after sanitize (raw=" + firstCharacters(rawHost, 40) + ") \u2014 skipping");
        return;
    }
    auto reply = [&](const std::string& status, const std::string& summary) {
        if (!answer) return;
        deps_.tasks->post([answer, commandId, status, summary, host, requestedBy] {
            answer->sendRuleAck(commandId, "close_tab", status, summary, host, requestedBy);
        });
    };
    if (deps_.mdmEnrolled() != std::optional<bool>(true)) {
        log("closeTab: skipped \u2014 Mac is not MDM-enrolled (Apple Events would prompt the kid) host=" + host);
        reply("error", "Couldn't close that tab \u2014 closing tabs needs MDM management on this Mac.");
        return;
    }
    const auto uid = consoleUID();
    if (!uid) {
        log("closeTab: no console user (login window?) host=" + host);
        reply("error", "Couldn't close that tab \u2014 no one is logged in on the Mac right now.");
        return;
    }
    const auto targets = closeTargets(host, requestedBrowser);
    if (targets.empty()) {
        log("closeTab: no installed/known browser to target host=" + host +
            " requested=" + requestedBrowser.value_or("nil"));
        reply("info", host + " isn't open on the Mac right now.");
        return;
    }
    std::int64_t total = 0;
    for (const auto& id : targets) {
        const auto app = appName(id);
        if (!app) continue;
        CloseTabsOutcome outcome = NotRunning{};
        const auto list = listTabs(*app, *uid);
        if (const auto* addresses = std::get_if<std::vector<std::string>>(&list)) {
            std::vector<std::string> chosen;
            for (const auto& a : *addresses)
                if (addressMatchesHost(a, host) && std::find(chosen.begin(), chosen.end(), a) == chosen.end())
                    chosen.push_back(a);
            outcome = chosen.empty() ? CloseTabsOutcome(Closed{0}) : runCloseTabsScript(*app, chosen, *uid);
        } else if (const auto* failed = std::get_if<Failed>(&list)) {
            outcome = *failed;
        }
        if (const auto* closed = std::get_if<Closed>(&outcome)) {
            total += closed->count;
            if (closed->count >= 1)
                log("closeTab: " + *app + " closed=" + std::to_string(closed->count) + " host=" + host);
        } else if (const auto* failed = std::get_if<Failed>(&outcome)) {
            log("closeTab: " + *app + " osascript exit=" + std::to_string(failed->status) + " host=" + host +
                " stderr=" + firstCharacters(failed->error, 200));
        }
    }
    log("closeTab: done host=" + host + " totalClosed=" + std::to_string(total) +
        " candidates=" + std::to_string(targets.size()) + " uid=" + std::to_string(*uid));
    MirelaneEvent event;
    event.t = deps_.now();
    event.cat = "enforcement";
    event.kind = "close_tab";
    event.target = host;
    event.app = requestedBrowser;
    event.detail = "closed " + std::to_string(total) + " tab(s) via Apple Events";
    deps_.appendEvent(event);
    if (total >= 1) reply("ok", "Closed " + host + " on the Mac.");
    else reply("info", host + " wasn't open on the Mac.");
}

void TabControl::autoClose(const std::string& rawRoute) {
    const std::string route = sanitizeRoute(rawRoute);
    const auto slash = route.find('/');
    if (route.size() < 6 || slash == std::string::npos) {
        log("autoClose: route too short / no path after sanitize (raw=" + firstCharacters(rawRoute, 60) +
            ") \u2014 skipping");
        return;
    }
    if (deps_.mdmEnrolled() != std::optional<bool>(true)) {
        log("autoClose: skipped \u2014 Mac not MDM-enrolled, route=" + firstCharacters(route, 48));
        return;
    }
    const auto uid = consoleUID();
    if (!uid) {
        log("autoClose: no console user, route=" + firstCharacters(route, 48));
        return;
    }
    const std::string host = route.substr(0, slash);
    const std::string path = route.substr(slash);
    std::int64_t total = 0;
    for (const auto& id : closeTargets(host, std::nullopt)) {
        const auto app = appName(id);
        if (!app) continue;
        const auto list = listTabs(*app, *uid);
        const auto* addresses = std::get_if<std::vector<std::string>>(&list);
        if (!addresses) continue;
        std::vector<std::string> chosen;
        for (const auto& a : *addresses)
            if (addressMatchesRoute(a, host, path) && std::find(chosen.begin(), chosen.end(), a) == chosen.end())
                chosen.push_back(a);
        if (chosen.empty()) continue;
        const auto outcome = runCloseTabsScript(*app, chosen, *uid);
        if (const auto* closed = std::get_if<Closed>(&outcome)) {
            total += closed->count;
            if (closed->count >= 1)
                log("autoClose: " + *app + " closed=" + std::to_string(closed->count) + " route=" + route);
        }
    }
    if (total == 0) log("autoClose: no matching tab for route=" + route);
}

void TabControl::scheduleAutoClose(const std::string& route) {
    deps_.tasks->post([this, route] { autoClose(route); });
}

}  // namespace mirelane
