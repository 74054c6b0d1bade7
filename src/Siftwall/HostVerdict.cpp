#include "Siftwall/HostVerdict.h"

#include <algorithm>

#include "MirelaneApple/policy/PolicyText.h"
#include "MirelaneSharedCore/EventLog.h"
#include "Siftwall/HostNames.h"
#include "Siftwall/OpenTabsStore.h"
#include "Siftwall/WouldHaveBlockedLog.h"

namespace mirelane {

namespace verdict {

namespace {

// Calls fn(candidate, labels) for the host itself (all its labels), then for
// each parent suffix from the longest, until fn returns true. A host written
// with empty labels ("a..b.") is also tried in its canonical form ("a.b"),
// so a trailing dot changes no decision.
template <class Fn>
bool forEachCandidate(std::string_view lowerHost, Fn&& fn) {
    // Label starts, and whether the text is already canonical (no empty label).
    std::size_t starts[128];
    std::size_t count = 0;
    bool canonical = !lowerHost.empty() && lowerHost.front() != '.' && lowerHost.back() != '.';
    for (std::size_t i = 0; i < lowerHost.size(); ++i) {
        if (lowerHost[i] == '.' && i + 1 < lowerHost.size() && lowerHost[i + 1] == '.') canonical = false;
    }
    if (canonical) {
        starts[count++] = 0;
        for (std::size_t i = 0; i < lowerHost.size() && count < std::size(starts); ++i)
            if (lowerHost[i] == '.') starts[count++] = i + 1;
        if (count < std::size(starts)) {
            if (fn(lowerHost, count)) return true;
            for (std::size_t i = 1; i < count; ++i)
                if (fn(lowerHost.substr(starts[i]), count - i)) return true;
            return false;
        }
    }
    // The general form: labels joined again.
    const auto labels = hostnames::labels(lowerHost);
    if (fn(lowerHost, labels.size())) return true;
    std::string joined;
    for (const auto& label : labels) {
        if (!joined.empty()) joined += '.';
        joined += label;
    }
    if (!joined.empty() && joined != lowerHost && fn(joined, labels.size())) return true;
    if (labels.size() < 2) return false;
    for (std::size_t i = 1; i < labels.size(); ++i) {
        std::string suffix(labels[i]);
        for (std::size_t j = i + 1; j < labels.size(); ++j) {
            suffix += '.';
            suffix += labels[j];
        }
        if (fn(std::string_view(suffix), labels.size() - i)) return true;
    }
    return false;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::size_t rankOf(std::string_view category) {
    for (std::size_t i = 0; i < kCategoryRank.size(); ++i)
        if (kCategoryRank[i] == category) return i;
    return kCategoryRank.size();
}

}  // namespace

bool suffixMatches(std::string_view lowerHost, const TextSet& set) {
    if (set.empty()) return false;
    return forEachCandidate(lowerHost, [&](std::string_view candidate, std::size_t) { return set.contains(candidate); });
}

std::size_t matchSpecificity(std::string_view lowerHost, const TextSet& set) {
    if (set.empty()) return 0;
    std::size_t found = 0;
    forEachCandidate(lowerHost, [&](std::string_view candidate, std::size_t labels) {
        if (!set.contains(candidate)) return false;
        found = labels;
        return true;
    });
    return found;
}

bool isBrowserApp(const std::optional<std::string>& displayName, const std::vector<std::string>& browserNames) {
    if (!displayName) return false;
    const std::string name = PolicyText::lowercased(*displayName);
    return std::ranges::any_of(browserNames, [&](const std::string& entry) { return startsWith(name, entry); });
}

bool isBrowserOrWebKit(const std::optional<std::string>& displayName, const std::vector<std::string>& browserNames) {
    if (!displayName) return false;
    return isBrowserApp(displayName, browserNames) ||
           PolicyText::lowercased(*displayName) == "com.apple.webkit.networking";
}

bool isSafariOrChrome(const std::optional<std::string>& displayName) {
    if (!displayName) return false;
    const std::string name = PolicyText::lowercased(*displayName);
    return startsWith(name, "safari") || startsWith(name, "google chrome") || name == "chrome";
}

std::vector<std::string> sortedBlockedCategories(const TextSet& categories) {
    std::vector<std::string> out(categories.begin(), categories.end());
    std::ranges::sort(out, [](const std::string& a, const std::string& b) {
        const auto ra = rankOf(a), rb = rankOf(b);
        return ra != rb ? ra < rb : a < b;
    });
    return out;
}

std::vector<std::string> uniqueCaseInsensitive(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    TextSet seen;
    for (const auto& name : names)
        if (seen.insert(PolicyText::lowercased(name)).second) out.push_back(name);
    return out;
}

HostMatch matchHost(const FilterPolicySnapshot& policy, std::string_view lowerHost) {
    HostMatch match;
    const DomainIndex& index = policy.domainIndex;
    if (index.empty()) return match;
    forEachCandidate(lowerHost, [&](std::string_view candidate, std::size_t labels) {
        const std::uint8_t flags = index.flagsOf(candidate);
        if (flags == 0) return false;
        // The first (most specific) match of each list sets its specificity.
        if ((flags & DomainIndex::allowed) && !match.has(DomainIndex::allowed)) match.allowSpecificity = labels;
        if ((flags & DomainIndex::blocked) && !match.has(DomainIndex::blocked)) match.blockSpecificity = labels;
        match.flags |= flags;
        return false;
    });
    return match;
}

bool isBlockedBySpecificity(const HostMatch& match, const DomainIndex& index) {
    if (match.blockSpecificity >= 1) return match.blockSpecificity > match.allowSpecificity;
    if (match.allowSpecificity >= 1) return false;
    if (index.gamingBlocked && match.has(DomainIndex::gamingSite)) return true;
    return match.has(DomainIndex::blockedServerList);
}

bool isBlockedBySpecificity(const FilterPolicySnapshot& policy, std::string_view host) {
    return isBlockedBySpecificity(matchHost(policy, PolicyText::lowercased(host)), policy.domainIndex);
}

std::vector<std::pair<std::string, std::string>> categoryMatches(const FilterPolicySnapshot& policy,
                                                                 std::string_view host) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (policy.blockedCategories.empty()) return pairs;
    const std::string lower = PolicyText::lowercased(host);
    TextSet seen;
    for (const auto& category : sortedBlockedCategories(policy.blockedCategories)) {
        if (category == "gaming" && suffixMatches(lower, policy.gamingSiteDomains)) {
            pairs.emplace_back("games", "gaming");
            seen.insert("gaming");
        }
        const auto list = policy.serverBlocklists.find(category);
        if (list != policy.serverBlocklists.end() && suffixMatches(lower, list->second) &&
            seen.insert(PolicyText::lowercased(category)).second) {
            pairs.emplace_back("category:" + category, category);
        }
    }
    return pairs;
}

bool shouldTrackHost(const FilterPolicySnapshot& policy, std::string_view host) {
    const auto match = matchHost(policy, PolicyText::lowercased(host));
    return match.has(DomainIndex::serverList) || match.has(DomainIndex::gamingSite) ||
           match.has(DomainIndex::allowed);
}

bool isSafeSearchBypassHost(const FilterPolicySnapshot& policy, std::string_view host) {
    return matchHost(policy, PolicyText::lowercased(host)).has(DomainIndex::safeSearchBypass);
}

}  // namespace verdict

bool FilterDataProvider::isBlockedBySpecificity(std::string_view host) const {
    return verdict::isBlockedBySpecificity(*policy(), host);
}

std::vector<std::pair<std::string, std::string>> FilterDataProvider::categoryMatches(std::string_view host) const {
    return verdict::categoryMatches(*policy(), host);
}

bool FilterDataProvider::shouldTrackHost(std::string_view host) const {
    return verdict::shouldTrackHost(*policy(), host);
}

bool FilterDataProvider::shouldAllowHost(const std::string& host, const CodeInfo& info, std::string_view context) {
    const auto snapshot = policy();
    const FilterPolicySnapshot& p = *snapshot;
    const std::string lower = PolicyText::lowercased(host);
    const verdict::HostMatch match = verdict::matchHost(p, lower);
    const std::string_view where = context;
    // Taken when something is recorded: the allow path reads no clock.
    auto nowAndSeconds = [&] {
        const Date now = clock_->now();
        return std::pair{now, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()};
    };

    if (verdict::isBlockedBySpecificity(match, p.domainIndex)) {
        const auto [now, t] = nowAndSeconds();
        const bool explicitBlock = match.has(DomainIndex::blocked);
        const auto pairs = verdict::categoryMatches(p, host);
        const std::string eventCategory = pairs.empty() ? "filter" : pairs.front().first;
        std::vector<std::string> names;
        for (const auto& [label, name] : pairs) names.push_back(name);
        if (names.empty()) names.push_back("blocklist");
        const auto categories = verdict::uniqueCaseInsensitive(names);
        std::string joined;
        for (const auto& name : categories) joined += (joined.empty() ? "" : ", ") + name;
        const bool validated = std::ranges::any_of(categories, [](const std::string& name) {
            return std::ranges::find(verdict::kValidatedBlocklistCategories, PolicyText::lowercased(name)) !=
                   verdict::kValidatedBlocklistCategories.end();
        });

        if (!explicitBlock && verdict::isSafariOrChrome(info.displayName)) {
            OpenTabsStore& tabs = openTabs();
            if (!tabs.isAllowedByOpenTabs(host) && tabs.hasFreshSnapshot()) {
                const std::string text =
                    "(" + std::string(where) + "): " + host + " \u2014 would have blocked as " + joined;
                if (validated) {
                    logError("Allowed validated blocklist sub-resource " + text);
                } else {
                    logInfo("Allowed by tab-gate " + text);
                }
                recordWouldHaveBlocked(host, joined, now);
                return true;
            }
        }

        logInfo("Blocked domain (" + std::string(where) + "): " + host);
        counters_.blocksTotal.fetch_add(1, std::memory_order_relaxed);
        noteBlock(now, host);
        MirelaneEvent event;
        event.t = t;
        event.cat = eventCategory;
        event.kind = "block";
        event.target = host;
        event.app = info.teamId;
        event.detail = host + " \u2014 " + joined;
        event.categories = categories;
        MirelaneEventLog::append(event);
        return false;
    }

    if (!p.blockedDomains.empty() && match.has(DomainIndex::allowed)) {
        const std::int64_t t = nowAndSeconds().second;
        logDebug("ALLOW override (" + std::string(where) + "): " + host);
        bool first = false;
        {
            std::lock_guard lock(allowOverrideMutex_);
            first = allowOverrideLogged_.insert(lower).second;
        }
        if (first) {
            MirelaneEvent event;
            event.t = t;
            event.cat = "filter";
            event.kind = "allow_override";
            event.target = host;
            event.app = info.teamId;
            event.detail = "allow-list match beat block-list (" + std::string(where) + ")";
            MirelaneEventLog::append(event);
        }
    }

    if (match.has(DomainIndex::safeSearchBypass)) {
        const std::int64_t t = nowAndSeconds().second;
        logInfo("SafeSearch bypass attempt (" + std::string(where) + "): " + host);
        MirelaneEvent event;
        event.t = t;
        event.cat = "safesearch";
        event.kind = "block";
        event.target = host;
        event.app = info.teamId;
        event.detail = host + " \u2014 alternate search engine \u2014 does not honor Chrome managed SafeSearch";
        MirelaneEventLog::append(event);
        return false;
    }

    if (verdict::isBrowserOrWebKit(info.displayName, p.browserAppNames)) recordVisit(host);
    return true;
}

}  // namespace mirelane
