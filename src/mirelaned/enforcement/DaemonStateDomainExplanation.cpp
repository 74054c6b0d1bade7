// Why the daemon's view of the policy blocks or allows one host: the same
// resolution that writes policy.json, the built-in game sites and the server
// blocklists, weighed by the specificity of the covering entries.

#include <algorithm>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/policy/PolicyDefaults.h"
#include "mirelaned/core/DaemonState.h"

using mirelane::DaemonState;

MIRELANE_RECORD_CODING(DaemonState::DomainDecisionExplanation,
                       field("host", &DaemonState::DomainDecisionExplanation::host),
                       field("blocked", &DaemonState::DomainDecisionExplanation::blocked),
                       field("verdict", &DaemonState::DomainDecisionExplanation::verdict),
                       optionalField("matchedSource", &DaemonState::DomainDecisionExplanation::matchedSource),
                       optionalField("matchedEntry", &DaemonState::DomainDecisionExplanation::matchedEntry),
                       field("allowedBySpecificity", &DaemonState::DomainDecisionExplanation::allowedBySpecificity),
                       field("blockedBySpecificity", &DaemonState::DomainDecisionExplanation::blockedBySpecificity),
                       field("blockedCategories", &DaemonState::DomainDecisionExplanation::blockedCategories),
                       field("serverBlocklistSizes", &DaemonState::DomainDecisionExplanation::serverBlocklistSizes),
                       field("cachedBlockedDomainsCount",
                             &DaemonState::DomainDecisionExplanation::cachedBlockedDomainsCount),
                       field("userBlockedDomains", &DaemonState::DomainDecisionExplanation::userBlockedDomains),
                       field("userAllowedDomains", &DaemonState::DomainDecisionExplanation::userAllowedDomains));

namespace mirelane {

namespace {

// Only such a name may become part of a path under the blocklist folder.
bool isCategoryName(std::string_view name) { return ServerBlocklists::isCategoryName(name); }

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

std::string joined(const std::vector<std::string>& labels, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < labels.size(); ++i) {
        if (i > from) out += '.';
        out += labels[i];
    }
    return out;
}

std::vector<std::string> sortedLower(std::vector<std::string> list) {
    for (auto& entry : list) entry = PolicyText::lowercased(entry);
    std::ranges::sort(list);
    return list;
}

}  // namespace

namespace {

template <class Contains>
DaemonState::SpecificMatch mostSpecific(const Contains& contains, const std::string& host,
                                        const std::vector<std::string>& labels) {
    const auto n = static_cast<std::int64_t>(labels.size());
    if (contains(host)) return {n, host};
    // "w.x.y.z." or "w..x" name the same host as "w.x.y.z" and "w.x".
    if (const std::string canonical = joined(labels, 0); !canonical.empty() && canonical != host &&
                                                         contains(canonical)) {
        return {n, canonical};
    }
    for (std::size_t i = 1; i < labels.size(); ++i) {
        std::string suffix = joined(labels, i);
        if (contains(suffix)) return {n - static_cast<std::int64_t>(i), std::move(suffix)};
    }
    return {};
}

}  // namespace

DaemonState::SpecificMatch DaemonState::mostSpecificMatch(const StringSet& set, const std::string& host,
                                                          const std::vector<std::string>& labels) {
    return mostSpecific([&](const std::string& name) { return set.contains(name); }, host, labels);
}

DaemonState::SpecificMatch DaemonState::mostSpecificMatch(const ServerBlocklists::Names& names,
                                                          const std::string& host,
                                                          const std::vector<std::string>& labels) {
    return mostSpecific([&](const std::string& name) { return names.contains(name); }, host, labels);
}

std::shared_ptr<const ServerBlocklists::Snapshot> DaemonState::serverBlocklists() {
    return ServerBlocklists::shared().current();
}

DaemonState::DomainDecisionExplanation DaemonState::explainDomain(const std::string& host) {
    // 1. A fresh resolution (no file written); it also refreshes cachedBlockedDomains.
    const std::optional<PolicySyncPayload> payload = makePolicySyncPayload();
    const Date now = clock().now();
    auto [rules, cached] = read([](const Fields& f) { return std::pair{f.rules, f.cachedBlockedDomains}; });

    // 2. The inputs.
    const std::string h = PolicyText::lowercased(host);
    const std::vector<std::string> labels = labelsOf(h);
    StringSet blocked;
    for (const auto& entry : cached) blocked.insert(PolicyText::lowercased(entry));
    StringSet allowed;
    std::vector<std::string> categories;
    if (payload) {
        allowed.insert(payload->allowedDomains.begin(), payload->allowedDomains.end());
        categories = sortedLower(payload->blockedCategories);
    }
    std::vector<std::string> userBlocked, userAllowed;
    for (const PolicyRule& rule : rules) {
        if (rule.type != PolicyRule::RuleType::domain) continue;
        if (rule.action == PolicyRule::RuleAction::block) userBlocked.push_back(PolicyText::lowercased(rule.target));
        if (rule.action == PolicyRule::RuleAction::allow && !rule.isExpired(now))
            userAllowed.push_back(PolicyText::lowercased(rule.target));
    }
    const std::shared_ptr<const ServerBlocklists::Snapshot> lists = serverBlocklists();
    static const StringSet gameSites = [] {
        StringSet set;
        for (const auto d : defaultGamingSiteDomains) set.insert(PolicyText::lowercased(d));
        return set;
    }();

    DomainDecisionExplanation out;
    out.host = host;

    // 3.-4. The most specific entries, then the verdict.
    const SpecificMatch b = mostSpecificMatch(blocked, h, labels);
    const SpecificMatch a = mostSpecificMatch(allowed, h, labels);
    auto blockSource = [&] {
        return std::ranges::find(userBlocked, *b.entry) != userBlocked.end() ? "user-rule"
                                                                             : "category-or-app-expansion";
    };
    if (b.specificity >= 1 && a.specificity >= 1 && b.specificity > a.specificity) {
        out.blocked = true;
        out.verdict = "BLOCK — blockedDomains '" + *b.entry + "' (spec " + std::to_string(b.specificity) +
                      ") beats allow (spec " + std::to_string(a.specificity) + ")";
        out.matchedSource = blockSource();
        out.matchedEntry = b.entry;
    } else if (b.specificity >= 1 && a.specificity == 0) {
        out.blocked = true;
        out.verdict = "BLOCK — blockedDomains '" + *b.entry + "' (spec " + std::to_string(b.specificity) +
                      "), no allow override";
        out.matchedSource = blockSource();
        out.matchedEntry = b.entry;
    } else if (a.specificity >= 1) {
        out.verdict = "ALLOW — allowedDomains '" + *a.entry + "' (spec " + std::to_string(a.specificity) + ") wins";
        out.matchedSource = "user-allow";
        out.matchedEntry = a.entry;
    } else {
        for (const std::string& category : categories) {
            if (category == "gaming") {
                if (auto hit = mostSpecificMatch(gameSites, h, labels); hit.entry) {
                    out.blocked = true;
                    out.matchedSource = "gaming-builtin";
                    out.matchedEntry = hit.entry;
                    out.verdict = "BLOCK — gaming-builtin entry '" + *hit.entry + "'";
                    break;
                }
            }
            if (!isCategoryName(category)) continue;
            const ServerBlocklists::Names* list = lists->find(category);
            if (!list) continue;
            if (auto hit = mostSpecificMatch(*list, h, labels); hit.entry) {
                out.blocked = true;
                out.matchedSource = "server-blocklist:" + category;
                out.matchedEntry = hit.entry;
                out.verdict = "BLOCK — server-blocklist:" + category + " entry '" + *hit.entry + "'";
                break;
            }
        }
        if (!out.blocked) out.verdict = "ALLOW — no matching rule or blocklist entry (daemon view)";
    }
    // (Both 0 whenever a category or nothing decided.)
    out.allowedBySpecificity = a.specificity;
    out.blockedBySpecificity = b.specificity;

    // 5. The rest of the record.
    out.blockedCategories = categories;
    for (const auto& [name, list] : lists->lists)
        if (!list->problem) out.serverBlocklistSizes[name] = static_cast<std::int64_t>(list->names.size());
    out.cachedBlockedDomainsCount = static_cast<std::int64_t>(cached.size());
    std::ranges::sort(userBlocked);
    std::ranges::sort(userAllowed);
    out.userBlockedDomains = std::move(userBlocked);
    out.userAllowedDomains = std::move(userAllowed);
    return out;
}

}  // namespace mirelane
