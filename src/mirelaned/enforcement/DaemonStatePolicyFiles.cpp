// The two policy files the extensions read, built from the daemon's state:
// policy.json for the content filter and es_policy.json for the Endpoint
// Security extension, written to the support folder and the app-group
// container and announced with the policy-changed notification.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "MirelaneApple/policy/AppSignature.h"
#include "MirelaneApple/policy/FilterPolicyFile.h"
#include "MirelaneApple/policy/PolicyDefaults.h"
#include "MirelaneApple/policy/PolicyResolver.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/NotifyCenter.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonFolders.h"
#include "MirelanePlatform/UserDirectory.h"
#include "mirelaned/core/DaemonStateSupport.h"
#include "mirelaned/protections/SystemProtections.h"

namespace mirelane {

namespace {

template <std::size_t N>
std::vector<std::string> asStrings(const std::array<std::string_view, N>& list) {
    return {list.begin(), list.end()};
}

template <std::size_t N>
StringSet asSet(const std::array<std::string_view, N>& list) {
    return {list.begin(), list.end()};
}

// Where es_policy.json sees a browser app being launched, by path.
constexpr std::array<std::string_view, 8> kBrowserAppPathFragments{
    "/google chrome.app/", "/firefox.app/", "/brave browser.app/", "/microsoft edge.app/",
    "/opera.app/",         "/vivaldi.app/", "/arc.app/",           "/tor browser.app/"};
// Files the tamper guard protects beyond its own.
constexpr std::array<std::string_view, 2> kProtectedPathExtra{
    "/Library/Managed Preferences/com.google.Chrome.plist", "/Library/Preferences/com.apple.networkextension.plist"};

}  // namespace

std::optional<std::uint32_t> DaemonState::kidAccountUID() const {
    const auto name = read([](const Fields& f) { return f.kidAccountUsername; });
    if (!name || name->empty()) return std::nullopt;
    if (users_) {
        const auto account = users_->byName(*name);
        if (!account) return std::nullopt;
        return static_cast<std::uint32_t>(account->uid);
    }
    passwd entry{};
    passwd* found = nullptr;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    while (::getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found) return std::nullopt;
    return static_cast<std::uint32_t>(found->pw_uid);
}

std::optional<DaemonState::PolicySyncPayload> DaemonState::makePolicySyncPayload() {
    // Everything the build reads, in one look at the fields.
    struct Inputs {
        std::vector<PolicyRule> rules;
        StringSet exhausted;
        bool competitionMode, filterDebugDisarmed, esDebugDisarmed, lockdownActive;
        std::vector<std::string> lockdownAllowlist;
    };
    Inputs in = read([](const Fields& f) {
        return Inputs{f.rules,
                      StringSet(f.timeLimitBlockedApps.begin(), f.timeLimitBlockedApps.end()),
                      f.competitionMode,
                      f.filterDebugDisarmed,
                      f.esDebugDisarmed,
                      f.lockdownActive,
                      f.lockdownAllowlist};
    });

    // 1. A gaming window: the first unexpired category allow for "gaming"
    // (switched-off rules do nothing, as in the resolver).
    const Date now = clock().now();
    StringSet gamingDomains;
    for (const PolicyRule& rule : in.rules) {
        if (rule.enabled && rule.type == PolicyRule::RuleType::category &&
            rule.action == PolicyRule::RuleAction::allow && PolicyText::lowercased(rule.target) == "gaming" &&
            !rule.isExpired(now)) {
            const std::set<std::string> set = gamingDomainSet();
            gamingDomains.insert(set.begin(), set.end());
            break;
        }
    }

    // 2.-3. Resolve, and keep the blocked domains for the host lookups.
    static const StringSet blockedByDefault = asSet(defaultBlockedCategories);
    static const StringSet neverAllowed = asSet(nonAllowableCategories);
    ResolvedPolicy resolved = PolicyResolver::resolve(in.rules, gamingDomains, in.exhausted, blockedByDefault,
                                                      neverAllowed, AppSignature::exemptTeamIds(), build::kTeamID,
                                                      clock());
    update([&](Fields& f) { f.cachedBlockedDomains = resolved.blockedDomains; });

    // 4.-5. policy.json.
    FilterPolicyFile filter;
    filter.blockedDomains = resolved.blockedDomains;
    filter.blockedCategories = resolved.blockedCategories;
    filter.blockedAppTeamIds = resolved.blockedAppTeamIds;
    filter.competitionMode = in.competitionMode;
    filter.dormantMode = in.competitionMode || in.filterDebugDisarmed;
    filter.allowedDomains = resolved.allowedDomains;
    filter.safeSearchBypassDomains = asStrings(defaultSafeSearchBypassDomains);
    filter.gamingSiteDomains = asStrings(defaultGamingSiteDomains);
    filter.browserAppNames = asStrings(defaultBrowserAppNames);
    auto filterData = filter.encoded();
    if (!filterData) return std::nullopt;

    // 6.-8. es_policy.json.
    nlohmann::json es = nlohmann::json::object();
    es["blockedTeamIds"] = resolved.blockedAppTeamIds;
    es["tamperProtection"] = true;
    es["dormantMode"] = in.competitionMode || in.esDebugDisarmed;
    es["blockedBrowserBundleIds"] = asStrings(kBlockedBrowserBundleIds);
    es["lockdownMode"] = in.lockdownActive;
    es["lockdownAllowlist"] = in.lockdownAllowlist;
    es["lockdownUID"] = nullptr;
    if (in.lockdownActive)
        if (auto uid = kidAccountUID()) es["lockdownUID"] = *uid;
    es["browserAppPathFragments"] = asStrings(kBrowserAppPathFragments);
    es["protectedPathExtra"] = asStrings(kProtectedPathExtra);
    std::string esData;
    try {
        esData = es.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }

    // 9.
    return PolicySyncPayload{.filterData = std::move(*filterData),
                             .esData = std::move(esData),
                             .blockedAppTeamIds = std::move(resolved.blockedAppTeamIds),
                             .blockedBrowserBundleIds = asStrings(kBlockedBrowserBundleIds),
                             .blockedDomains = std::move(resolved.blockedDomains),
                             .blockedCategories = std::move(resolved.blockedCategories),
                             .allowedDomains = std::move(resolved.allowedDomains)};
}

void DaemonState::syncPolicyToDisk() {
    {
        // One rewrite at a time: each builds from the state at its turn, so
        // the files left on disk are always those of the latest state.
        std::lock_guard serialised(policySyncMutex_);
        const std::optional<PolicySyncPayload> payload = makePolicySyncPayload();
        if (!payload) {
            stateLog().error("syncPolicyToDisk: failed to build payload");
            return;
        }
        // A failed write leaves that copy as it was; the next rewrite tries
        // again, and the extensions hear of the others all the same.
        (void)systemProtections().writeSharedFile(payload->filterData, "policy.json");
        (void)systemProtections().writeSharedFile(payload->esData, "es_policy.json");
        if (const auto container = appGroup_ ? appGroup_->containerPath(AppGroup::kMirelaneGroup) : std::nullopt) {
            // The extensions load these copies too: written only into a
            // folder that is the daemon's own, readable by all and writable
            // by no one else, whatever the umask.
            if (auto secured = secureDaemonFolder(*container, 0755); !secured) {
                stateLog().error("syncPolicyToDisk: not writing the group container's copies: " + secured.error());
            } else {
                (void)files::writeFileAtomically(*container / "policy.json", payload->filterData, 0644);
                (void)files::writeFileAtomically(*container / "es_policy.json", payload->esData, 0644);
            }
        }
        if (notifyCenter_) notifyCenter_->post(kPolicyChangedNotification);
    }
    scheduleAllowExpiryTimer();
}

}  // namespace mirelane
