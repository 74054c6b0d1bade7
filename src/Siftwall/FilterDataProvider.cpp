#include "Siftwall/FilterDataProvider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/policy/PolicyDefaults.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/FilterConfigStore.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelaneSharedCore/FileLog.h"
#include "MirelaneSharedCore/UTF8.h"
#include "Siftwall/FilterPolicy.h"
#include "Siftwall/OpenTabsStore.h"
#include "Siftwall/WouldHaveBlockedLog.h"

namespace mirelane {

namespace {

constexpr std::string_view kLogSubsystem = "local.mirelane.mac.Siftwall";
constexpr std::string_view kLogCategory = "filter";
// The source file the shared file log names for the filter's lines.
constexpr std::string_view kLogSource = "Siftwall/FilterDataProvider";
constexpr std::uint64_t kMaxBindEpochBytes = 4096;
constexpr mode_t kFilterStateMode = 0644;

template <class List>
TextSet textSet(const List& list) {
    TextSet out;
    out.reserve(list.size());
    for (const auto& entry : list) out.emplace(entry);
    return out;
}

template <class List>
TextSet lowercasedSet(const List& list) {
    TextSet out;
    out.reserve(list.size());
    for (const auto& entry : list) out.insert(PolicyText::lowercased(entry));
    return out;
}

// A file's modification time in seconds since 1970; none when unreadable.
std::optional<double> modificationTime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::vector<std::string> sortedSample(const TextSet& set, std::size_t limit) {
    std::vector<std::string> all(set.begin(), set.end());
    const auto keep = std::min(limit, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end());
    all.resize(keep);
    return all;
}

std::int64_t wholeSeconds(std::optional<Date> d, std::int64_t none) {
    if (!d) return none;
    return std::chrono::duration_cast<std::chrono::seconds>(d->time_since_epoch()).count();
}

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// --- FilterPolicySnapshot ----------------------------------------------------

FilterPolicySnapshot::FilterPolicySnapshot(const FilterPolicySnapshot& other)
    : blockedDomains(other.blockedDomains),
      blockedCategories(other.blockedCategories),
      blockedAppTeamIds(other.blockedAppTeamIds),
      allowedDomains(other.allowedDomains),
      competitionMode(other.competitionMode),
      dormantMode(other.dormantMode),
      safeSearchBypassDomains(other.safeSearchBypassDomains),
      gamingSiteDomains(other.gamingSiteDomains),
      browserAppNames(other.browserAppNames),
      serverBlocklists(other.serverBlocklists) {
    buildDomainIndex();
}

std::shared_ptr<const FilterPolicySnapshot> FilterPolicySnapshot::initial() {
    auto snapshot = std::make_shared<FilterPolicySnapshot>();
    snapshot->safeSearchBypassDomains = textSet(defaultSafeSearchBypassDomains);
    snapshot->gamingSiteDomains = textSet(defaultGamingSiteDomains);
    snapshot->browserAppNames.assign(defaultBrowserAppNames.begin(), defaultBrowserAppNames.end());
    snapshot->buildDomainIndex();
    return snapshot;
}

void FilterPolicySnapshot::buildDomainIndex() {
    DomainIndex index;
    const std::size_t total = blockedDomains.size() + allowedDomains.size() + gamingSiteDomains.size() +
                        safeSearchBypassDomains.size() + serverListDomainCount();
    index.reserve(total);
    auto mark = [&](const TextSet& set, std::uint8_t flag) {
        for (const auto& domain : set) index.mark(domain, flag);
    };
    mark(blockedDomains, DomainIndex::blocked);
    mark(allowedDomains, DomainIndex::allowed);
    mark(gamingSiteDomains, DomainIndex::gamingSite);
    mark(safeSearchBypassDomains, DomainIndex::safeSearchBypass);
    for (const auto& [category, domains] : serverBlocklists) {
        const std::uint8_t flag = blockedCategories.contains(category)
                                      ? DomainIndex::serverList | DomainIndex::blockedServerList
                                      : DomainIndex::serverList;
        mark(domains, flag);
    }
    index.gamingBlocked = blockedCategories.contains(std::string_view("gaming"));
    domainIndex = std::move(index);
}

std::size_t FilterPolicySnapshot::serverListDomainCount() const {
    std::size_t total = 0;
    for (const auto& [category, domains] : serverBlocklists) total += domains.size();
    return total;
}

// --- Construction -------------------------------------------------------------

FilterDataProvider::Environment FilterDataProvider::withBuildIdentity(Environment env) {
    env.shortVersion = build::kVersion;
    env.bundleVersion = build::kBuildNumber;
    return env;
}

std::shared_ptr<FilterDataProvider> FilterDataProvider::make(Environment env) {
    return std::shared_ptr<FilterDataProvider>(new FilterDataProvider(std::move(env)));
}

FilterDataProvider::FilterDataProvider(Environment env)
    : env_(std::move(env)),
      clock_(env_.clock ? env_.clock : &Clock::system()),
      policy_(FilterPolicySnapshot::initial()) {
    Dispatcher& dispatcher = env_.dispatcher ? *env_.dispatcher : Dispatcher::shared();
    notifyQueue_ = std::make_unique<SerialQueue>("local.mirelane.Siftwall.policy-changed", dispatcher);
    heartbeatQueue_ = std::make_unique<SerialQueue>("local.mirelane.Siftwall.heartbeat", dispatcher);
    pollQueue_ = std::make_unique<SerialQueue>("local.mirelane.Siftwall.policy-poll", dispatcher);
    flushQueue_ = std::make_unique<SerialQueue>("local.mirelane.Siftwall.visit-flush", dispatcher);
}

FilterDataProvider::~FilterDataProvider() {
    // Nothing may call into a half-destroyed provider: the observation and the
    // timers end here (their handlers already find the provider gone).
    policyObservation_.reset();
    configurationObservation_.reset();
    std::lock_guard lock(timersMutex_);
    if (heartbeatTimer_) heartbeatTimer_->cancel();
    if (policyReloadPollTimer_) policyReloadPollTimer_->cancel();
    if (flushTimer_) flushTimer_->cancel();
}

// --- Logging -----------------------------------------------------------------

void FilterDataProvider::logInfo(std::string_view text) const {
    SystemLog::log(LogLevel::info, kLogSubsystem, kLogCategory, text);
    if (env_.mirrorLogToStandardError)
        std::fprintf(stderr, "Siftwall: %.*s\n", static_cast<int>(text.size()), text.data());
}

void FilterDataProvider::logError(std::string_view text) const {
    SystemLog::log(LogLevel::error, kLogSubsystem, kLogCategory, text);
    if (env_.mirrorLogToStandardError)
        std::fprintf(stderr, "Siftwall: error: %.*s\n", static_cast<int>(text.size()), text.data());
}

void FilterDataProvider::logDebug(std::string_view text) const {
    std::uint64_t leftOut = 0;
    {
        std::lock_guard lock(connectionLinesMutex_);
        auto& lines = connectionLines_;
        const MonoTime now = clock_->monotonicNow();
        if (!lines.minuteBegun || now - *lines.minuteBegun >= std::chrono::minutes(1)) {
            lines.minuteBegun = now;
            lines.written = 0;
            leftOut = std::exchange(lines.leftOut, 0);
        }
        if (lines.written >= kConnectionLinesPerMinute) {
            ++lines.leftOut;
            return;
        }
        ++lines.written;
    }
    if (leftOut > 0)
        SystemLog::log(LogLevel::debug, kLogSubsystem, kLogCategory,
                       std::to_string(leftOut) + " more connection lines left out before this one (at most " +
                           std::to_string(kConnectionLinesPerMinute) + " a minute)");
    SystemLog::log(LogLevel::debug, kLogSubsystem, kLogCategory, text);
}

void FilterDataProvider::fileLog(const std::string& message, std::string_view function,
                                 std::optional<uid_t> causedBy) const {
    if (env_.fileLog) {
        env_.fileLog(message, function);
    } else {
        mllog(message, function, kLogSource, causedBy);
    }
}

std::string FilterDataProvider::shortVersionText() const { return env_.shortVersion.value_or("?"); }
std::string FilterDataProvider::bundleVersionText() const { return env_.bundleVersion.value_or("?"); }

// --- Lifecycle -----------------------------------------------------------------

std::vector<FilterRule> FilterDataProvider::localTrafficRules() {
    // Root's own services on the local link pass unjudged, as they must while
    // a filter is slow: name discovery (avahi's and resolved's answers are
    // judged, they run as users of their own), a cloud's metadata service on
    // 169.254.169.254, a router's link-local address. A user's flows there are
    // judged as any other: any device on the link (a proxy, a VPN) is
    // reachable at its fe80:: address, and a multicast group's members read
    // whatever is sent to it. Neighbour discovery and DHCP never come here
    // (ICMPv6 and raw sockets are not queued).
    using P = FilterRule::Protocol;
    constexpr std::uint32_t kRoot = 0;
    return {
        {"224.0.0.251", "5353", 32, P::udp, kRoot},      // multicast DNS, IPv4
        {"ff02::fb", "5353", 128, P::udp, kRoot},        // multicast DNS, IPv6
        {"239.255.255.250", "1900", 32, P::udp, kRoot},  // SSDP, IPv4
        {"ff02::c", "1900", 128, P::udp, kRoot},         // SSDP, IPv6
        {"224.0.0.252", "5355", 32, P::udp, kRoot},      // LLMNR, IPv4
        {"ff02::1:3", "5355", 128, P::udp, kRoot},       // LLMNR, IPv6
        {"fe80::", "0", 10, P::tcp, kRoot},              // IPv6 link-local
        {"fe80::", "0", 10, P::udp, kRoot},
        {"169.254.0.0", "0", 16, P::tcp, kRoot},  // IPv4 link-local
        {"169.254.0.0", "0", 16, P::udp, kRoot},
    };
}

void FilterDataProvider::startFilter(StartCompletion completion) {
    const std::string shortVersion = shortVersionText();
    const std::string bundleVersion = bundleVersionText();
    logInfo("Mirelane content filter started (build " + shortVersion + "/" + bundleVersion +
            " pid=" + std::to_string(::getpid()) + ")");
    loadPolicy();
    startVisitPersistence();

    if (env_.notifyCenter) {
        std::weak_ptr<FilterDataProvider> weak = weak_from_this();
        policyObservation_ = env_.notifyCenter->observe(kPolicyChangedNotification, *notifyQueue_, [weak] {
            if (auto provider = weak.lock()) provider->loadPolicy();
        });
        configurationObservation_ =
            env_.notifyCenter->observe(FilterConfigStore::kChangedNotification, *notifyQueue_, [weak] {
                if (auto provider = weak.lock()) provider->filterConfigurationChanged();
            });
    }

    FilterSettings settings;
    settings.rules = localTrafficRules();
    settings.defaultAction = FilterSettings::DefaultAction::filterData;
    if (!env_.flowSource) {
        filterSettingsApplied("no flow source", shortVersion, bundleVersion, completion);
        return;
    }
    std::weak_ptr<FilterDataProvider> weak = weak_from_this();
    env_.flowSource->applySettings(settings, [weak, shortVersion, bundleVersion,
                                              completion](std::optional<std::string> error) {
        if (auto provider = weak.lock()) {
            provider->filterSettingsApplied(std::move(error), shortVersion, bundleVersion, completion);
        } else if (completion) {
            completion(std::move(error));
        }
    });
}

void FilterDataProvider::filterSettingsApplied(std::optional<std::string> error, const std::string& shortVersion,
                                               const std::string& bundleVersion,
                                               const StartCompletion& completion) {
    if (error) {
        logError("Failed to apply filter settings: " + *error);
        if (completion) completion(std::move(error));
        return;
    }
    logInfo("Filter settings applied");

    std::optional<std::string> epoch;
    if (auto bytes = files::readFile(Paths::appSupport() / "filter-bind-epoch", kMaxBindEpochBytes);
        bytes && isValidUTF8(*bytes)) {
        epoch = std::string(PolicyText::trimmed(*bytes));
    }
    {
        std::lock_guard lock(lastSeenMutex_);
        policyLoadedAt_ = clock_->now();
        bindEpoch_ = epoch;
    }
    fileLog("Siftwall start: build=" + shortVersion + "/" + bundleVersion + " pid=" + std::to_string(::getpid()) +
                " bindEpoch=" + epoch.value_or("nil"),
            "startFilter(completionHandler:)");
    startHeartbeat();
    startPolicyReloadPoll();
    if (completion) completion(std::nullopt);
}

void FilterDataProvider::filterConfigurationChanged() {
    {
        std::lock_guard lock(timersMutex_);
        if (!heartbeatTimer_) return;  // not started: the start reads the epoch itself
    }
    std::optional<std::string> epoch;
    if (auto bytes = files::readFile(Paths::appSupport() / "filter-bind-epoch", kMaxBindEpochBytes);
        bytes && isValidUTF8(*bytes)) {
        epoch = std::string(PolicyText::trimmed(*bytes));
    }
    {
        std::lock_guard lock(lastSeenMutex_);
        bindEpoch_ = epoch;
    }
    fileLog("Siftwall rebind: build=" + shortVersionText() + "/" + bundleVersionText() +
                " pid=" + std::to_string(::getpid()) + " bindEpoch=" + epoch.value_or("nil"),
            "startFilter(completionHandler:)");
    std::weak_ptr<FilterDataProvider> weak = weak_from_this();
    heartbeatQueue_->async([weak] {
        if (auto provider = weak.lock()) provider->emitHeartbeat();
    });
}

void FilterDataProvider::stopFilter(FilterStopReason reason, std::function<void()> completion) {
    logInfo("Mirelane content filter stopped: " + std::string(stopReasonName(reason)));
    {
        std::lock_guard lock(sniLock_);
        trackedFlows_.clear();
    }
    if (completion) completion();
}

// --- Flows -------------------------------------------------------------------------

DataVerdict FilterDataProvider::handleOutboundDataComplete(const Flow& flow) {
    bool cutShort = false;
    {
        std::lock_guard lock(sniLock_);
        if (const auto it = trackedFlows_.find(flow.identifierText()); it != trackedFlows_.end()) {
            cutShort = !it->second.pendingBytes.empty();
            trackedFlows_.erase(it);
        }
    }
    // The app ended its stream inside what names the server: a server reads
    // what it has as the whole of it (an HTTP head without its blank line),
    // and none of it was judged. It is refused.
    if (cutShort) {
        logInfo("Dropped flow that ended before its server name could be read");
        return DataVerdict::drop();
    }
    return DataVerdict::allow();
}

void FilterDataProvider::flowRefusedBySource(const Flow& flow, std::string_view why) {
    {
        std::lock_guard lock(sniLock_);
        trackedFlows_.erase(flow.identifierText());
    }
    // The queue's own refusals belong in the filter's log, not only the
    // system's (which a machine may not keep).
    const std::string line = "Dropped flow: " + std::string(why);
    logInfo(line);
    // A user's flows are theirs to answer for: the daemon charges the line
    // to that user, so a flood of refused flows cannot push its own out.
    fileLog(line, "flowRefusedBySource", flow.sourceUser);
}

void FilterDataProvider::trackFlow(const Flow& flow, const std::optional<std::string>& host,
                                   const CodeInfo& codeInfo) {
    const std::string flowId = flow.identifierText();
    const Date now = clock_->now();
    std::lock_guard lock(sniLock_);
    trackedFlows_.insert_or_assign(flowId, TrackedFlow{.host = host,
                                                       .codeInfo = codeInfo,
                                                       .decidedEpoch = policyEpoch_,
                                                       .createdAt = now,
                                                       .reevalStartAt = std::nullopt,
                                                       .bigChunkCount = 0,
                                                       .bulkChecked = false});
}

void FilterDataProvider::noteFlow(Date at, std::string host) {
    std::lock_guard lock(lastSeenMutex_);
    lastSeen_.lastFlowAt = at;
    lastSeen_.lastFlowHost = std::move(host);
}

void FilterDataProvider::noteFlowHost(std::string host) {
    std::lock_guard lock(lastSeenMutex_);
    lastSeen_.lastFlowHost = std::move(host);
}

OpenTabsStore& FilterDataProvider::openTabs() const { return env_.openTabs ? *env_.openTabs : OpenTabsStore::shared(); }

void FilterDataProvider::recordWouldHaveBlocked(const std::string& host, const std::string& category, Date now) const {
    WouldHaveBlockedLog::record(host, category, now);
}

void FilterDataProvider::replacePolicyForTesting(FilterPolicySnapshot policy) {
    policy.buildDomainIndex();
    auto next = std::make_shared<const FilterPolicySnapshot>(std::move(policy));
    std::lock_guard lock(policyMutex_);
    policy_ = std::move(next);
}

void FilterDataProvider::noteBlock(Date at, std::string host) {
    std::lock_guard lock(lastSeenMutex_);
    lastSeen_.lastBlockedAt = at;
    lastSeen_.lastBlockedHost = std::move(host);
}

// --- Policy loading --------------------------------------------------------------

void FilterDataProvider::loadPolicy() {
    std::lock_guard load(loadMutex_);
    // Taken before the files are read: a rewrite made while this load reads
    // them is newer, and the next poll reloads it.
    const double resourceMtime = newestPolicyResourceMtime();

    std::vector<std::filesystem::path> candidates{Paths::appSupport()};
    if (env_.appGroup)
        if (auto container = env_.appGroup->containerPath(AppGroup::kMirelaneGroup)) candidates.push_back(*container);

    std::optional<std::filesystem::path> folder;
    std::string bytes;
    bool refused = false;
    for (const auto& candidate : candidates) {
        // Running as root, only a file root wrote is the parents' policy:
        // one another user owns, may write, or could have swapped in is not.
        auto read = files::readRootOwnedFile(candidate / "policy.json");
        if (read) {
            folder = candidate;
            bytes = std::move(*read);
            break;
        }
        if (read.error().code == EPERM || read.error().code == EINVAL) {
            logError("loadPolicy: refusing " + (candidate / "policy.json").string() + ": " + read.error().message());
            refused = true;
        }
    }
    if (!folder) {
        // The policy in force stays in force.
        if (!refused) logError("loadPolicy: no policy.json found in any known location");
        return;
    }
    logInfo("loadPolicy: reading from container " + folder->string());

    const auto decoded = FilterPolicy::decode(bytes);
    if (!decoded) {
        logError("loadPolicy: could not decode policy.json");
        return;
    }
    const FilterPolicy& file = *decoded;
    auto next = std::make_shared<FilterPolicySnapshot>();
    next->blockedDomains = textSet(file.blockedDomains);
    next->blockedCategories = textSet(file.blockedCategories);
    next->blockedAppTeamIds = textSet(file.blockedAppTeamIds);
    next->allowedDomains = file.allowedDomains ? lowercasedSet(*file.allowedDomains) : TextSet{};
    next->competitionMode = file.competitionMode;
    next->dormantMode = file.dormantMode.value_or(false);
    next->safeSearchBypassDomains = file.safeSearchBypassDomains ? lowercasedSet(*file.safeSearchBypassDomains)
                                                                 : textSet(defaultSafeSearchBypassDomains);
    next->gamingSiteDomains =
        file.gamingSiteDomains ? lowercasedSet(*file.gamingSiteDomains) : textSet(defaultGamingSiteDomains);
    if (file.browserAppNames) {
        for (const auto& name : *file.browserAppNames) next->browserAppNames.push_back(PolicyText::lowercased(name));
    } else {
        next->browserAppNames.assign(defaultBrowserAppNames.begin(), defaultBrowserAppNames.end());
    }
    next->serverBlocklists = loadServerBlocklists(*folder);
    next->buildDomainIndex();

    {
        std::lock_guard lock(policyMutex_);
        policy_ = next;
    }
    {
        std::lock_guard lock(codeInfoMutex_);
        codeInfoCache_.clear();
    }
    {
        std::lock_guard lock(sniLock_);
        ++policyEpoch_;  // wraps at the limit
    }
    logInfo("Policy loaded: " + std::to_string(next->blockedDomains.size()) + " domains, " +
            std::to_string(next->blockedCategories.size()) + " categories, " +
            std::to_string(next->blockedAppTeamIds.size()) + " apps, " +
            std::to_string(next->serverListDomainCount()) + " server-list domains, competition=" +
            boolText(next->competitionMode) + ", dormant=" + boolText(next->dormantMode));
    lastPolicyResourceMtime_.store(resourceMtime);
    reevaluateTrackedFlows();
}

std::map<std::string, TextSet> FilterDataProvider::loadServerBlocklists(const std::filesystem::path& folder) {
    std::map<std::string, TextSet> lists;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder / "blocklists", ec);
    if (ec) return lists;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        // Exactly ".json": "GAMING.JSON" is no blocklist.
        if (path.extension() != ".json") continue;
        auto bytes = files::readRootOwnedFile(path);
        if (!bytes) continue;
        // A list of texts, or no list at all.
        const auto entries = plainJSONDecoder().decode<std::vector<std::string>>(*bytes);
        if (!entries) continue;
        TextSet domains;
        domains.reserve(entries->size());
        for (const auto& entry : *entries) {
            const auto trimmed = PolicyText::trimmed(entry);
            if (trimmed.empty()) continue;
            domains.insert(PolicyText::lowercased(trimmed));
        }
        lists.insert_or_assign(path.stem().string(), std::move(domains));
    }
    return lists;
}

double newestPolicyResourceMtime() {
    const auto support = Paths::appSupport();
    double newest = std::max(0.0, modificationTime(support / "policy.json").value_or(0.0));
    std::error_code ec;
    std::filesystem::directory_iterator it(support / "blocklists", ec);
    if (ec) return newest;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".json")) continue;
        if (auto mtime = modificationTime(support / "blocklists" / name)) newest = std::max(newest, *mtime);
    }
    return newest;
}

void FilterDataProvider::startPolicyReloadPoll() {
    std::weak_ptr<FilterDataProvider> weak = weak_from_this();
    auto timer = Timer::every(*pollQueue_, env_.timings.pollFirst, env_.timings.pollInterval, [weak] {
        if (auto provider = weak.lock()) {
            provider->checkPolicyResourceMtime();
            provider->checkSignerTable();
        }
    });
    std::lock_guard lock(timersMutex_);
    policyReloadPollTimer_ = std::move(timer);
}

void FilterDataProvider::checkPolicyResourceMtime() {
    const double newest = newestPolicyResourceMtime();
    if (newest <= 0) return;
    const double last = lastPolicyResourceMtime_.load();
    if (last >= newest) return;
    char delta[64];
    std::snprintf(delta, sizeof(delta), "%.1f", newest - last);
    logInfo(std::string("policy resource mtime moved (\u0394=") + delta + "s) \u2014 reloading via mtime backup");
    loadPolicy();
}

// --- Health -------------------------------------------------------------------------

void FilterDataProvider::startHeartbeat() {
    std::weak_ptr<FilterDataProvider> weak = weak_from_this();
    auto timer = Timer::every(*heartbeatQueue_, env_.timings.heartbeatFirst, env_.timings.heartbeatInterval, [weak] {
        if (auto provider = weak.lock()) provider->emitHeartbeat();
    });
    std::lock_guard lock(timersMutex_);
    heartbeatTimer_ = std::move(timer);
}

std::string FilterDataProvider::heartbeatLine(const std::string& shortVersion,
                                              const std::string& bundleVersion) const {
    const LastSeen seen = lastSeen();
    const auto loadedAt = policyLoadedAt();
    const Date now = clock_->now();
    auto lastText = [](const std::optional<std::string>& host, const std::optional<Date>& at) {
        if (!host) return std::string("nil");
        return *host + "@" + std::to_string(wholeSeconds(at, 0));
    };
    const std::int64_t policyAge =
        loadedAt ? std::chrono::duration_cast<std::chrono::seconds>(now - *loadedAt).count() : -1;
    const std::size_t tracked = trackedFlowCount();
    const auto snapshot = policy();
    auto count = [](const std::atomic<std::int64_t>& c) { return std::to_string(c.load(std::memory_order_relaxed)); };
    const Counters& c = counters_;
    return "Siftwall heartbeat: build=" + shortVersion + "/" + bundleVersion + " pid=" + std::to_string(::getpid()) +
           " flows=" + count(c.flowsTotal) + " blocks=" + count(c.blocksTotal) +
           " sniAttempts=" + count(c.sniSniffsAttempted) + " sniResolved=" + count(c.sniSniffsResolved) +
           " bulkEscapes=" + count(c.bulkEscapesTotal) + " nonBrowserAllows=" + count(c.nonBrowserAllowsTotal) +
           " nonCategoryAllows=" + count(c.nonCategoryAllowsTotal) + " tracked=" + std::to_string(tracked) +
           " blockedDomains=" + std::to_string(snapshot->blockedDomains.size()) +
           " blockedCategories=" + std::to_string(snapshot->blockedCategories.size()) +
           " allowedDomains=" + std::to_string(snapshot->allowedDomains.size()) +
           " blockedAppTeamIds=" + std::to_string(snapshot->blockedAppTeamIds.size()) +
           " policyAgeSec=" + std::to_string(policyAge) + " dormant=" + boolText(snapshot->dormantMode) +
           " competition=" + boolText(snapshot->competitionMode) +
           " lastFlow=" + lastText(seen.lastFlowHost, seen.lastFlowAt) +
           " lastBlock=" + lastText(seen.lastBlockedHost, seen.lastBlockedAt);
}

void FilterDataProvider::emitHeartbeat() {
    const std::string shortVersion = shortVersionText();
    const std::string bundleVersion = bundleVersionText();
    fileLog(heartbeatLine(shortVersion, bundleVersion), "emitHeartbeat()");
    writeFilterState(shortVersion, bundleVersion);
    pruneTrackedFlows();
}

void FilterDataProvider::writeFilterState(const std::string& shortVersion, const std::string& bundleVersion) {
    std::size_t trackedCount = 0;
    TextSet trackedHosts;
    {
        std::lock_guard lock(sniLock_);
        trackedCount = trackedFlows_.size();
        for (const auto& [id, flow] : trackedFlows_)
            if (flow.host) trackedHosts.insert(*flow.host);
    }
    const auto snapshot = policy();
    const LastSeen seen = lastSeen();
    const auto loadedAt = policyLoadedAt();
    const auto epoch = bindEpoch();
    const Date now = clock_->now();
    const Counters& c = counters_;
    auto load = [](const std::atomic<std::int64_t>& v) { return v.load(std::memory_order_relaxed); };

    nlohmann::json state = nlohmann::json::object();  // members sorted by key
    state["allowedDomainsCount"] = snapshot->allowedDomains.size();
    state["allowedDomainsSample"] = sortedSample(snapshot->allowedDomains, kStateSampleSize);
    state["bindEpoch"] = epoch.value_or("");
    state["blockedAppTeamIdsCount"] = snapshot->blockedAppTeamIds.size();
    state["blockedCategoriesCount"] = snapshot->blockedCategories.size();
    state["blockedDomainsCount"] = snapshot->blockedDomains.size();
    state["blockedDomainsSample"] = sortedSample(snapshot->blockedDomains, kStateSampleSize);
    state["blocksTotal"] = load(c.blocksTotal);
    state["build"] = shortVersion + "/" + bundleVersion;
    state["bulkEscapesTotal"] = load(c.bulkEscapesTotal);
    state["competitionMode"] = snapshot->competitionMode;
    state["dormantMode"] = snapshot->dormantMode;
    state["flowsTotal"] = load(c.flowsTotal);
    state["lastBlockedAt"] = wholeSeconds(seen.lastBlockedAt, -1);
    state["lastBlockedHost"] = seen.lastBlockedHost ? nlohmann::json(*seen.lastBlockedHost) : nlohmann::json();
    state["lastFlowAt"] = wholeSeconds(seen.lastFlowAt, -1);
    state["lastFlowHost"] = seen.lastFlowHost ? nlohmann::json(*seen.lastFlowHost) : nlohmann::json();
    state["nonBrowserAllowsTotal"] = load(c.nonBrowserAllowsTotal);
    state["nonCategoryAllowsTotal"] = load(c.nonCategoryAllowsTotal);
    state["pid"] = static_cast<std::int64_t>(::getpid());
    state["policyAgeSec"] =
        loadedAt ? std::chrono::duration_cast<std::chrono::seconds>(now - *loadedAt).count() : std::int64_t{-1};
    state["trackedFlowsCount"] = trackedCount;
    state["trackedHostsSample"] = sortedSample(trackedHosts, kStateSampleSize);
    state["ts"] = wholeSeconds(now, 0);

    const std::string body = state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto path = Paths::appSupport() / "filter-state.json";
    // Failures stay silent: readers see the heartbeat go stale.
    (void)files::writeFileAtomically(path, body, kFilterStateMode);
    (void)files::setModeAndOwner(path, kFilterStateMode, std::nullopt, std::nullopt);
}

void FilterDataProvider::pruneTrackedFlows() {
    std::size_t removed = 0;
    std::vector<std::string> refused;
    {
        std::lock_guard lock(sniLock_);
        const Date now = clock_->now();
        auto refuse = [&](const std::string& id, TrackedFlow& flow) {
            // Forgotten undecided, a flow would be read from its middle and
            // name nothing: it is refused instead, and ended where it can be.
            flow.refused = true;
            flow.pendingBytes.clear();
            flow.quicHello = {};
            refused.push_back(id);
        };
        std::vector<std::pair<Date, const std::string*>> decided, undecided, tombstones;
        for (auto& [id, flow] : trackedFlows_) {
            if (flow.refused) {
                tombstones.emplace_back(flow.createdAt, &id);
            } else if (flow.host) {
                decided.emplace_back(flow.createdAt, &id);
            } else if (now - flow.createdAt >= kUndecidedFlowLimit) {
                refuse(id, flow);
                tombstones.emplace_back(flow.createdAt, &id);
            } else {
                undecided.emplace_back(flow.createdAt, &id);
            }
        }
        const auto byAge = [](const auto& a, const auto& b) { return a.first < b.first; };
        // Over the cap, the decided go first, the oldest first; only then
        // the undecided, refused.
        std::size_t excess = decided.size() + undecided.size() > kTrackedFlowsCap
                                 ? decided.size() + undecided.size() - kTrackedFlowsCap
                                 : 0;
        if (excess > 0) {
            std::sort(decided.begin(), decided.end(), byAge);
            const std::size_t fromDecided = std::min(excess, decided.size());
            for (std::size_t i = 0; i < fromDecided; ++i) trackedFlows_.erase(*decided[i].second);
            removed += fromDecided;
            excess -= fromDecided;
            std::sort(undecided.begin(), undecided.end(), byAge);
            for (std::size_t i = 0; i < excess && i < undecided.size(); ++i) {
                auto& flow = trackedFlows_.at(*undecided[i].second);
                refuse(*undecided[i].second, flow);
                tombstones.emplace_back(flow.createdAt, undecided[i].second);
            }
        }
        // The marks of refused flows are small; the oldest go past the cap.
        if (tombstones.size() > kTrackedFlowsCap) {
            std::sort(tombstones.begin(), tombstones.end(), byAge);
            std::vector<std::string> oldest;
            for (std::size_t i = 0; i < tombstones.size() - kTrackedFlowsCap; ++i) oldest.push_back(*tombstones[i].second);
            for (const auto& id : oldest) trackedFlows_.erase(id);
        }
    }
    if (!refused.empty()) {
        logInfo("Dropped " + std::to_string(refused.size()) + " flows still waiting for their server name");
        if (env_.flowSource && env_.flowSource->endsFlows())
            for (const auto& id : refused) env_.flowSource->endFlow(id);
    }
    if (removed > 0)
        logInfo("Pruned " + std::to_string(removed) + " tracked flows (cap " + std::to_string(kTrackedFlowsCap) + ")");
}

// --- State ---------------------------------------------------------------------------------

std::shared_ptr<const FilterPolicySnapshot> FilterDataProvider::policy() const {
    std::lock_guard lock(policyMutex_);
    return policy_;
}

std::uint64_t FilterDataProvider::policyEpoch() const {
    std::lock_guard lock(sniLock_);
    return policyEpoch_;
}

std::size_t FilterDataProvider::trackedFlowCount() const {
    std::lock_guard lock(sniLock_);
    return trackedFlows_.size();
}

std::size_t FilterDataProvider::codeInfoCacheCount() const {
    std::lock_guard lock(codeInfoMutex_);
    return codeInfoCache_.size();
}

std::optional<std::string> FilterDataProvider::bindEpoch() const {
    std::lock_guard lock(lastSeenMutex_);
    return bindEpoch_;
}

std::optional<Date> FilterDataProvider::policyLoadedAt() const {
    std::lock_guard lock(lastSeenMutex_);
    return policyLoadedAt_;
}

bool FilterDataProvider::heartbeatRunning() const {
    std::lock_guard lock(timersMutex_);
    return heartbeatTimer_ != nullptr;
}

bool FilterDataProvider::policyPollRunning() const {
    std::lock_guard lock(timersMutex_);
    return policyReloadPollTimer_ != nullptr;
}

FilterDataProvider::LastSeen FilterDataProvider::lastSeen() const {
    std::lock_guard lock(lastSeenMutex_);
    return lastSeen_;
}

}  // namespace mirelane
