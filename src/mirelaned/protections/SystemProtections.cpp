#include "mirelaned/protections/SystemProtections.h"

#include "mirelaned/core/DaemonFolders.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/JSONParse.h"
#include "MirelanePlatform/BrowserPolicy.h"
#include "MirelanePlatform/NotifyCenter.h"
#include "MirelanePlatform/SystemExtensions.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAccountAdmin.h"
#include "MirelanePlatform/sim/SimBrowserPolicy.h"
#include "MirelanePlatform/sim/SimDiskEncryption.h"
#include "MirelanePlatform/sim/SimDnsSettings.h"
#include "MirelanePlatform/sim/SimNotifyCenter.h"
#include "MirelanePlatform/sim/SimProfileStore.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/SysextProbe.h"

namespace mirelane {

namespace {

template <class T>
T* processWide() {
    static T* instance = new T();  // never destroyed
    return instance;
}

std::optional<Date> modificationTime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::int64_t wholeMilliseconds(MonoTime::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// Small files the readiness checks read; anything larger is not theirs.
constexpr std::uint64_t kMaxStateBytes = 1u << 20;
constexpr std::uint64_t kMaxEpochBytes = 4096;

}  // namespace

SystemProtections::SystemProtections(const Clock& clock) : SystemProtections(clock, Facilities{}, Timing{}) {}

SystemProtections::SystemProtections(const Clock& clock, Facilities facilities)
    : SystemProtections(clock, facilities, Timing{}) {}

SystemProtections::SystemProtections(const Clock& clock, Facilities facilities, Timing timing)
    : clock_(clock), facilities_(facilities), timing_(timing) {
    if (!facilities_.accounts) facilities_.accounts = processWide<SimAccountAdmin>();
    if (!facilities_.dns) facilities_.dns = processWide<SimDnsSettings>();
    if (!facilities_.browser) facilities_.browser = processWide<SimBrowserPolicy>();
    if (!facilities_.disk) facilities_.disk = processWide<SimDiskEncryption>();
    if (!facilities_.extensions) facilities_.extensions = processWide<SimSystemExtensions>();
    if (!facilities_.notifyCenter) facilities_.notifyCenter = processWide<SimNotifyCenter>();
    if (!facilities_.profiles) facilities_.profiles = processWide<SimProfileStore>();
    // Without a log of its own the process's log is taken at the first line,
    // so an instance that never writes one never creates it.
    OpLog* opLog = facilities_.opLog;
    probe_ = std::make_unique<SysextProbe>(
        *facilities_.extensions, [opLog](std::string_view text) { diagLog(opLog ? *opLog : OpLog::shared(), text); });
}

SystemProtections::~SystemProtections() {
    if (refreshTimer_) {
        refreshTimer_->cancel();
        // A firing already under way finishes before the queue goes.
        refreshQueue_->sync([] {});
    }
    refreshWorkers_.stop();
}

SystemProtections& SystemProtections::shared() {
    static SystemProtections* instance = new SystemProtections();  // never destroyed
    return *instance;
}

void SystemProtections::diag(std::string_view text) const {
    diagLog(facilities_.opLog ? *facilities_.opLog : OpLog::shared(), text);
}

// ---- Paths.

std::filesystem::path SystemProtections::supportDir() { return Paths::appSupport(); }

std::filesystem::path SystemProtections::eventsPath() const { return Paths::eventsFile(); }

std::filesystem::path SystemProtections::chromeManagedPrefsPath() { return BrowserPolicy::managedPreferencesPath(); }

std::filesystem::path SystemProtections::esHeartbeatPath() { return supportDir() / "es_heartbeat.txt"; }

std::filesystem::path SystemProtections::filterStatePath() { return supportDir() / "filter-state.json"; }

std::filesystem::path SystemProtections::filterBindEpochPath() { return supportDir() / "filter-bind-epoch"; }

std::filesystem::path SystemProtections::resolverDir() { return Paths::under("/etc/resolver"); }

// ---- Refresh.

void SystemProtections::startRefreshing(std::chrono::milliseconds interval) {
    if (refreshTimer_) return;  // one timer for the instance's life
    refreshQueue_ = std::make_unique<SerialQueue>("local.mirelane.daemon.protections.refresh");
    refreshTimer_ = Timer::every(*refreshQueue_, std::chrono::milliseconds(0), interval, [this] { refresh(); });
}

void SystemProtections::refresh() {
    // The probe may wait for seconds (the listing up to its 30 s limit):
    // each refresh gets a thread of its own.
    refreshWorkers_.start([this] { runRefresh(); });
}

void SystemProtections::waitForRefreshes() {
    refreshWorkers_.waitForRunning();
}

void SystemProtections::runRefresh() {
    const std::optional<bool> granted = computeIsESPermissionGranted();
    auto integrity = computeDNSIntegrity();
    if (integrity) {
        storeRefreshResults(granted, std::move(*integrity));
        return;
    }
    // Noted when it begins or its reason changes, not at every refresh.
    bool changed = false;
    {
        std::lock_guard lock(cacheLock);
        changed = cachedDNSIntegrityError != integrity.error();
    }
    if (changed) diag("computeDNSIntegrity: " + integrity.error());
    storeRefreshResults(granted, {}, std::move(integrity.error()));
}

bool SystemProtections::pause(std::chrono::milliseconds d) {
    return refreshWorkers_.pause(d);
}

void SystemProtections::storeRefreshResults(std::optional<bool> esPermissionGranted,
                                            std::vector<std::string> dnsTampered,
                                            std::string dnsIntegrityError) {
    std::lock_guard lock(cacheLock);
    if (esPermissionGranted) cachedESPermissionGranted = *esPermissionGranted;
    cachedDNSIntegrityTampered = std::move(dnsTampered);
    cachedDNSIntegrityError = std::move(dnsIntegrityError);
    hasRefreshedAtLeastOnce = true;
}

std::optional<bool> SystemProtections::computeIsESPermissionGranted() {
    const MonoTime start = clock_.monotonicNow();
    std::string lastError;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const auto answer = probe_->properties(kExecwardenIdentifier, timing_.probeTimeout);
        if (answer) {
            bool granted = false;
            for (const auto& p : *answer) granted = granted || (p.enabled && !p.uninstalling);
            const auto elapsed = clock_.monotonicNow() - start;
            if (elapsed >= kSlowProbe)
                diag("computeIsESPermissionGranted: XPC propertiesRequest " + std::to_string(wholeMilliseconds(elapsed)) +
                     "ms (result=" + boolText(granted) + ")");
            return granted;
        }
        lastError = answer.error().description;
        if (attempt < 3 && !pause(timing_.probePause)) return std::nullopt;  // shutting down
    }
    diag("computeIsESPermissionGranted: XPC failed after 3 attempts (" + lastError +
         ") \u2014 falling back to systemextensionsctl list shellout");
    return esPermissionViaShellout();
}

std::optional<bool> SystemProtections::esPermissionViaShellout() {
    const MonoTime start = clock_.monotonicNow();
    const auto listing = facilities_.extensions->listText(timing_.listingLimit);
    if (!listing) {
        diag("computeIsESPermissionGranted (shellout fallback): could not determine after " +
             std::to_string(wholeMilliseconds(clock_.monotonicNow() - start)) +
             "ms (timeout/launch-fail) \u2014 retaining cached value");
        return std::nullopt;
    }
    // The extension's own line must read "activated enabled": another
    // extension's state says nothing about this one.
    bool granted = false;
    std::string_view text = *listing;
    while (!granted && !text.empty()) {
        const auto lf = text.find('\n');
        const std::string_view line = text.substr(0, lf);
        granted = line.find(kExecwardenIdentifier) != std::string_view::npos &&
                  line.find("activated enabled") != std::string_view::npos;
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    const auto elapsed = clock_.monotonicNow() - start;
    if (elapsed >= kSlowProbe)
        diag("computeIsESPermissionGranted (shellout fallback): systemextensionsctl list took " +
             std::to_string(wholeMilliseconds(elapsed)) + "ms (result=" + boolText(granted) + ")");
    return granted;
}

// ---- Readiness.

bool SystemProtections::isESHeartbeatFresh() const {
    const auto modified = modificationTime(esHeartbeatPath());
    return modified && clock_.now() - *modified < kHeartbeatFreshness;
}

bool SystemProtections::isFilterActive() const {
    const auto modified = modificationTime(filterStatePath());
    // A modification time in the future counts as fresh.
    if (!modified || clock_.now() - *modified >= kHeartbeatFreshness) return false;
    const auto epochText = files::readFile(filterBindEpochPath(), kMaxEpochBytes);
    if (!epochText) return true;  // no binding to compare with
    const std::string epoch = trimmed(*epochText);
    if (epoch.empty()) return true;
    const auto state = files::readFile(filterStatePath(), kMaxStateBytes);
    if (!state) return false;
    const auto parsed = parseJSON(*state);
    if (!parsed || !parsed->is_object()) return false;
    const auto bound = parsed->find("bindEpoch");
    return bound != parsed->end() && bound->is_string() && bound->get<std::string>() == epoch;
}

SystemProtections::Readiness SystemProtections::readiness() const {
    bool refreshed = false;
    bool granted = false;
    {
        std::lock_guard lock(cacheLock);
        refreshed = hasRefreshedAtLeastOnce;
        granted = cachedESPermissionGranted;
    }
    if (!refreshed) return {false, "initializing"};
    if (!isFilterActive()) return {false, "filter_not_active"};
    if (!granted) return {false, "es_not_approved"};
    if (!isESHeartbeatFresh()) return {false, "es_not_running"};
    return {true, "ready"};
}

SystemProtections::Inactivity SystemProtections::protectionInactiveState() {
    const Readiness r = readiness();
    const Date now = clock_.now();
    std::lock_guard lock(cacheLock);
    if (r.ready || r.reason == "initializing") {
        protectionInactiveSince.reset();
        return {false, r.reason};
    }
    if (!protectionInactiveSince) protectionInactiveSince = now;
    return {now - *protectionInactiveSince >= kInactiveGrace, r.reason};
}

// ---- The shared support folder.

SystemProtections::Outcome SystemProtections::ensureSupportDirectory() {
    // Made the daemon's own before every write, not only when it is created:
    // a folder others may write in would let them replace what is written.
    if (auto secured = secureDaemonFolder(supportDir(), 0755); !secured)
        return std::unexpected(SystemProtectionError{secured.error()});
    return {};
}

SystemProtections::Outcome SystemProtections::writeSharedFile(std::string_view data, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::unexpected(SystemProtectionError::operationFailed("writeSharedFile: not a file name: " + std::string(name)));
    if (auto folder = ensureSupportDirectory(); !folder) return folder;
    const std::filesystem::path file = supportDir() / std::string(name);
    if (auto written = files::writeFileAtomically(file, data, 0644); !written)
        return std::unexpected(SystemProtectionError{written.error().message()});
    if (::chmod(file.c_str(), 0644) != 0)
        return std::unexpected(SystemProtectionError{SysError::fromErrno("chmod " + file.string()).message()});
    return {};
}

bool SystemProtections::appendEvent(std::string_view line) {
    auto fail = [this](const std::string& why) {
        logger_.error("appendEvent failed: " + why);
        return false;
    };
    if (auto folder = ensureSupportDirectory(); !folder) return fail(folder.error().text);
    const auto path = eventsPath();
    // One write on an O_APPEND descriptor under the shared side lock: the
    // extensions append at the same moment, and a writer trimming the log
    // holds the lock exclusively.
    if (auto appended = files::appendRecord(path, line, 0600); !appended) return fail(appended.error().message());
    if (auto attributes = files::setModeAndOwner(path, 0600, uid_t{0}, gid_t{0}); !attributes)
        return fail(attributes.error().message());
    return true;
}

SystemProtections::Outcome SystemProtections::writeNeutralPolicies() {
    const nlohmann::json empty = nlohmann::json::array();
    const nlohmann::json filter = {{"blockedDomains", empty},    {"blockedCategories", empty},
                                   {"blockedAppTeamIds", empty}, {"competitionMode", false},
                                   {"dormantMode", true},        {"allowedDomains", empty}};
    const nlohmann::json es = {{"blockedTeamIds", empty},
                               {"tamperProtection", false},
                               {"dormantMode", true},
                               {"blockedBrowserBundleIds", empty}};
    if (auto r = writeSharedFile(filter.dump(), "policy.json"); !r) return r;
    if (auto r = writeSharedFile(es.dump(), "es_policy.json"); !r) return r;
    if (!facilities_.notifyCenter->post("local.mirelane.policy.changed"))
        logger_.error("writeNeutralPolicies: the policy-changed notification could not be posted");
    return {};
}

}  // namespace mirelane
