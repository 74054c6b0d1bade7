#include "Execwarden/PolicyValues.h"

#include "MirelaneApple/policy/ESPolicy.h"
#include "MirelaneApple/policy/PolicyText.h"

namespace mirelane::execwarden {

namespace {

std::vector<std::string> protectedPathsWith(const ExecwardenPaths& paths, const std::vector<std::string>& extra) {
    std::vector<std::string> out = paths.baseProtectedPaths;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

}  // namespace

PolicyValues PolicyValues::defaults(const ExecwardenPaths& paths) {
    PolicyValues v;
    for (auto f : kDefaultBrowserFragments) v.browserAppPathFragments.emplace_back(f);
    v.protectedPaths = protectedPathsWith(paths, paths.defaultExtraPaths);
    return v;
}

PolicyValues PolicyValues::fromPolicy(const ESPolicy& policy, const ExecwardenPaths& paths) {
    PolicyValues v = defaults(paths);
    v.blockedTeamIds = TextSet(policy.blockedTeamIds.begin(), policy.blockedTeamIds.end());
    v.tamperProtection = policy.tamperProtection.value_or(false);
    v.dormantMode = policy.dormantMode.value_or(false);
    v.lockdownMode = policy.lockdownMode.value_or(false);
    if (policy.lockdownAllowlist)
        v.lockdownAllowlist = TextSet(policy.lockdownAllowlist->begin(), policy.lockdownAllowlist->end());
    v.lockdownUID = policy.lockdownUID;
    if (policy.blockedBrowserBundleIds)
        for (const auto& id : *policy.blockedBrowserBundleIds) v.blockedBrowserBundleIds.insert(PolicyText::lowercased(id));
    if (policy.browserAppPathFragments) {
        v.browserAppPathFragments.clear();
        for (const auto& f : *policy.browserAppPathFragments) v.browserAppPathFragments.push_back(PolicyText::lowercased(f));
    }
    if (policy.protectedPathExtra) {
        std::vector<std::string> extra;
        for (const auto& p : *policy.protectedPathExtra) extra.push_back(ExecwardenPaths::systemPath(p));
        v.protectedPaths = protectedPathsWith(paths, extra);
    }
    return v;
}

}  // namespace mirelane::execwarden
