#include "MirelanePlatform/sim/SimBrowserControl.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "MirelanePlatform/sim/SimControl.h"

namespace mirelane {

namespace {

constexpr std::string_view kFacility = "browsers";

const char* kindText(BrowserControl::ScriptKind kind) {
    switch (kind) {
        case BrowserControl::ScriptKind::frontTab: return "front-tab";
        case BrowserControl::ScriptKind::listTabs: return "list-tabs";
        case BrowserControl::ScriptKind::closeTabs: return "close-tabs";
    }
    return "?";
}

std::optional<std::string> textMember(const nlohmann::json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<std::vector<SimBrowserControl::Browser>> SimBrowserControl::fileModel() const {
    const auto text = simcontrol::readScript(kFacility);
    if (!text) return std::nullopt;
    const auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("browsers") || !j["browsers"].is_array()) {
        simcontrol::appendLog(kFacility, "script has no \"browsers\" list; ignored");
        return std::nullopt;
    }
    std::vector<Browser> out;
    for (const auto& b : j["browsers"]) {
        if (!b.is_object()) continue;
        Browser browser;
        browser.bundleId = textMember(b, "bundleId").value_or("");
        browser.appName = textMember(b, "appName").value_or("");
        if (auto it = b.find("installed"); it != b.end() && it->is_boolean()) browser.installed = it->get<bool>();
        if (auto it = b.find("running"); it != b.end() && it->is_boolean()) browser.running = it->get<bool>();
        if (auto it = b.find("windows"); it != b.end() && it->is_array()) {
            for (const auto& w : *it) {
                Window window;
                const auto tabs = w.is_object() ? w.find("tabs") : w.end();
                if (tabs != w.end() && tabs->is_array()) {
                    for (const auto& t : *tabs)
                        window.tabs.push_back(t.is_string() ? std::optional(t.get<std::string>()) : std::nullopt);
                }
                if (auto a = w.find("active"); a != w.end() && a->is_number_unsigned())
                    window.active = a->get<std::size_t>();
                browser.windows.push_back(std::move(window));
            }
        }
        if (auto it = b.find("failure"); it != b.end() && it->is_object()) {
            const auto status = it->find("status");
            const int code = status != it->end() && status->is_number_integer() ? status->get<int>() : 1;
            browser.failure = std::make_pair(code, textMember(*it, "stderr").value_or(""));
        }
        browser.launchError = textMember(b, "launchError");
        out.push_back(std::move(browser));
    }
    return out;
}

bool SimBrowserControl::isInstalled(std::string_view bundleId) const {
    const auto file = fileModel();
    std::lock_guard lock(mutex_);
    const auto& list = file ? *file : browsers_;
    return std::any_of(list.begin(), list.end(),
                       [&](const Browser& b) { return b.bundleId == bundleId && b.installed; });
}

std::optional<std::vector<std::string>> SimBrowserControl::chosenAddresses(const std::string& script) {
    static constexpr std::string_view kOpen = "tabURL is in {";
    const auto at = script.find(kOpen);
    if (at == std::string::npos) return std::nullopt;
    std::vector<std::string> out;
    std::size_t i = at + kOpen.size();
    while (i < script.size()) {
        while (i < script.size() && (script[i] == ' ' || script[i] == ',')) ++i;
        if (i >= script.size()) return std::nullopt;
        if (script[i] == '}') return out;
        if (script[i] != '"') return std::nullopt;
        std::string literal;
        for (++i; i < script.size() && script[i] != '"'; ++i) {
            if (script[i] == '\\' && i + 1 < script.size()) ++i;
            literal += script[i];
        }
        if (i >= script.size()) return std::nullopt;
        ++i;  // the closing quote
        out.push_back(std::move(literal));
    }
    return std::nullopt;
}

std::expected<BrowserControl::Outcome, std::string> SimBrowserControl::run(uid_t uid, const Script& script) {
    const auto file = fileModel();
    std::unique_lock lock(mutex_);
    runs_.push_back(Run{uid, script});
    std::vector<Browser> fileCopy = file.value_or(std::vector<Browser>{});
    std::vector<Browser>& model = file ? fileCopy : browsers_;
    const auto browser = std::find_if(model.begin(), model.end(), [&](const Browser& b) {
        return b.appName == script.appName && b.installed;
    });
    std::string line = std::string("run ") + kindText(script.kind) + " \"" + script.appName + "\" uid=" +
                       std::to_string(uid);
    std::vector<std::string> closedNow;
    std::expected<Outcome, std::string> result;
    if (browser != model.end() && browser->launchError) {
        result = std::unexpected(*browser->launchError);
    } else if (browser == model.end() || !browser->running) {
        result = Outcome{0, "NOT_RUNNING\n", ""};
    } else if (browser->failure) {
        result = Outcome{browser->failure->first, "", browser->failure->second + "\n"};
    } else if (script.kind == ScriptKind::frontTab) {
        std::string answer = "ERR";
        if (!browser->windows.empty() && !browser->windows.front().tabs.empty()) {
            const Window& w = browser->windows.front();
            answer = w.tabs[std::min(w.active, w.tabs.size() - 1)].value_or("missing value");
        }
        result = Outcome{0, answer + "\n", ""};
    } else if (script.kind == ScriptKind::listTabs) {
        std::string answer;
        for (const Window& w : browser->windows)
            for (const auto& t : w.tabs) answer += (answer.empty() ? "" : ", ") + t.value_or("missing value");
        result = Outcome{0, answer + "\n", ""};
    } else {
        const auto chosen = chosenAddresses(script.text);
        if (!chosen) {
            result = Outcome{1, "", "syntax error: no address list\n"};
        } else {
            const std::set<std::string> wanted(chosen->begin(), chosen->end());
            int count = 0;
            for (Window& w : browser->windows) {
                for (std::size_t i = w.tabs.size(); i-- > 0;) {
                    if (w.tabs[i] && wanted.contains(*w.tabs[i])) {
                        closedNow.push_back(*w.tabs[i]);
                        w.tabs.erase(w.tabs.begin() + static_cast<std::ptrdiff_t>(i));
                        ++count;
                    }
                }
            }
            result = Outcome{0, std::to_string(count) + "\n", ""};
        }
    }
    closed_.insert(closed_.end(), closedNow.begin(), closedNow.end());
    lock.unlock();
    if (!result) line += " launch failed: " + result.error();
    else line += " exit=" + std::to_string(result->exitStatus);
    simcontrol::appendLog(kFacility, line);
    for (const auto& address : closedNow) simcontrol::appendLog(kFacility, "closed " + address);
    return result;
}

void SimBrowserControl::setBrowsers(std::vector<Browser> browsers) {
    std::lock_guard lock(mutex_);
    browsers_ = std::move(browsers);
}

std::vector<SimBrowserControl::Browser> SimBrowserControl::browsers() const {
    std::lock_guard lock(mutex_);
    return browsers_;
}

std::vector<SimBrowserControl::Run> SimBrowserControl::runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
}

std::vector<std::string> SimBrowserControl::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace mirelane
