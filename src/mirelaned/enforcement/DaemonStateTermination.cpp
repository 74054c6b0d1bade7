// Acting on what already runs when the rules now block it: quitting the
// catalogue apps of blocked Team IDs and the unapproved browsers, and
// closing the open tabs of hosts that are now blocked.
//
// Apps are quit through a held process handle: SIGTERM, then SIGKILL two
// seconds later through the same handle if the process is still there, so a
// pid the system gave to another process meanwhile is never hit. None of this
// runs under the state's locks.

#include <csignal>

#include <algorithm>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/policy/AppSignature.h"
#include "MirelaneApple/policy/PolicyDefaults.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/AppProcesses.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/activity/TabCloser.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace {

constexpr auto kKillFollowUp = std::chrono::seconds(2);

// Only such a name may become part of a path under the blocklist folder.
bool isCategoryName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::vector<std::string> labelsOf(const std::string& host) {
    std::vector<std::string> labels;
    std::size_t start = 0;
    while (start <= host.size()) {
        const std::size_t end = std::min(host.find('.', start), host.size());
        if (end > start) labels.push_back(host.substr(start, end - start));
        start = end + 1;
    }
    return labels;
}

}  // namespace

bool killIfStillRunning(ProcessHandle& process) {
    if (!process.isAlive()) return false;
    return process.signal(SIGKILL);
}

void DaemonState::terminateBlockedRunningApps() {
    const std::optional<PolicySyncPayload> payload = makePolicySyncPayload();
    if (!payload) {
        diagLog(*opLog_, "terminateBlockedRunningApps: no payload");
        return;
    }
    const std::set<std::string> teams(payload->blockedAppTeamIds.begin(), payload->blockedAppTeamIds.end());
    std::set<std::string> bundles(payload->blockedBrowserBundleIds.begin(), payload->blockedBrowserBundleIds.end());
    if (!teams.empty())
        for (const AppSignature& app : AppSignature::knownApps())
            if (teams.contains(app.teamId)) bundles.insert(app.bundleId);
    diagLog(*opLog_, "terminateBlockedRunningApps: " + std::to_string(bundles.size()) + " blocked bundles, " +
                         std::to_string(teams.size()) + " blocked teams");
    if (bundles.empty()) return;
    for (const AppSignature& app : AppSignature::knownApps()) {
        if (!bundles.contains(app.bundleId)) continue;
        if (!terminateApp(app.bundleId)) continue;
        diagLogEnforcement(*opLog_, "killed " + app.appName + " (" + app.bundleId + ")");
        MirelaneEventLog::append(MirelaneEvent{.t = toUnixSecondsFloor(clock().now()),
                                               .cat = "enforcement",
                                               .kind = "terminate_blocked",
                                               .target = app.bundleId,
                                               .app = app.appName,
                                               .detail = "terminated because app is now blocked"});
    }
    for (const std::string_view browser : kBlockedBrowserBundleIds)
        if (terminateApp(std::string(browser))) diagLogEnforcement(*opLog_, "killed browser " + std::string(browser));
}

bool DaemonState::terminateApp(const std::string& bundleId) {
    if (!appProcesses_) return false;
    const std::optional<pid_t> pid = appProcesses_->pidForBundleId(bundleId);
    // Never init, a process group or the daemon itself, whatever a lookup says.
    if (!pid || !AppProcesses::isSignallable(*pid)) return false;
    std::shared_ptr<ProcessHandle> process = appProcesses_->open(*pid);
    if (!process) return false;
    process->signal(SIGTERM);
    scheduleKillFollowUp(std::move(process));
    return true;
}

void DaemonState::scheduleKillFollowUp(std::shared_ptr<ProcessHandle> process) {
    if (shuttingDown_.load()) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The handler holds the process handle and the flag only, never the state.
    auto timer = Timer::after(timerQueue_, kKillFollowUp, [process = std::move(process), done] {
        killIfStillRunning(*process);
        done->store(true);
    });
    std::lock_guard lock(killFollowUpsMutex_);
    std::erase_if(killFollowUps_, [](const KillFollowUp& f) { return f.done->load(); });
    killFollowUps_.push_back(KillFollowUp{std::move(timer), std::move(done)});
}

DaemonState::BlockView DaemonState::makeBlockView() {
    // A fresh resolution (no file written): the same lists the filter gets.
    const std::optional<PolicySyncPayload> payload = makePolicySyncPayload();
    const std::vector<std::string> cached = read([](const Fields& f) { return f.cachedBlockedDomains; });
    BlockView view;
    for (const auto& entry : cached) view.blockedDomains.insert(PolicyText::lowercased(entry));
    if (payload) {
        for (const auto& entry : payload->allowedDomains) view.allowedDomains.insert(PolicyText::lowercased(entry));
        for (const auto& entry : payload->blockedCategories)
            view.blockedCategories.insert(PolicyText::lowercased(entry));
    }
    if (!view.blockedCategories.empty()) view.serverLists = serverBlocklists();
    for (const auto domain : defaultGamingSiteDomains) view.gamingSiteDomains.insert(PolicyText::lowercased(domain));
    return view;
}

bool DaemonState::isHostNowBlocked(const std::string& host, const BlockView& view) {
    const std::string h = PolicyText::lowercased(host);
    const std::vector<std::string> labels = labelsOf(h);
    if (labels.empty()) return false;
    const std::int64_t b = mostSpecificMatch(view.blockedDomains, h, labels).specificity;
    const std::int64_t a = mostSpecificMatch(view.allowedDomains, h, labels).specificity;
    if (b >= 1) return a < b;
    if (a >= 1) return false;
    for (const std::string& category : view.blockedCategories) {
        if (category == "gaming" && mostSpecificMatch(view.gamingSiteDomains, h, labels).entry) return true;
        if (!view.serverLists || !isCategoryName(category)) continue;
        const ServerBlocklists::Names* list = view.serverLists->find(category);
        if (list && mostSpecificMatch(*list, h, labels).entry) return true;
    }
    return false;
}

void DaemonState::closeTabsNowBlocked() {
    if (read([](const Fields& f) { return f.competitionMode || f.lockdownActive; })) return;
    if (!loadDetailedTabs_) return;
    const std::optional<OpenTabsLoader::DetailedSnapshot> snapshot = loadDetailedTabs_();
    if (!snapshot) return;
    std::set<std::string> hosts;
    for (const TabEntry& tab : snapshot->tabs) {
        std::string host = PolicyText::lowercased(tab.host);
        if (!host.empty()) hosts.insert(std::move(host));
    }
    if (hosts.empty()) return;
    const BlockView view = makeBlockView();
    std::vector<std::string> blocked;
    for (const std::string& host : hosts)
        if (isHostNowBlocked(host, view)) blocked.push_back(host);
    if (blocked.empty()) return;
    std::string list;
    for (const std::string& host : blocked) list += (list.empty() ? "" : ",") + host;
    diagLog(*opLog_, "close-on-block: " + std::to_string(blocked.size()) +
                         " open host(s) now blocked, closing tab(s): " + list);
    if (!tabCloser_) return;
    // Each closing on its own, none waiting for another.
    for (const std::string& host : blocked)
        Dispatcher::shared().post([closer = tabCloser_, host] { closer->closeTab(host, std::nullopt); });
}

}  // namespace mirelane
