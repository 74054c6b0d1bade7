#include "Mirelane/viewmodels/dashboard/TodayPanels.h"

#include <algorithm>
#include <optional>
#include <set>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/viewmodels/dashboard/ActivityLabels.h"
#include "Mirelane/viewmodels/dashboard/ParentSummaryVM.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelaneApple/policy/PublicSuffixList.h"

namespace mirelane {

namespace {

// A domain as the block keys compare it: lower case, no trailing full stop.
std::string comparable(std::string_view text) {
    // Plain ASCII, nearly every domain, lower-cases byte by byte exactly as
    // the full case mapping would; anything else takes the full mapping.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        while (!text.empty() && text.back() == '.') text.remove_suffix(1);
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    return std::string(PolicyText::withoutTrailingDots(PolicyText::lowercased(text)));
}

bool awaitsApproval(ExtensionApprovalState state) {
    return state == ExtensionApprovalState::pendingFirstInstall || state == ExtensionApprovalState::pendingUpdate ||
           state == ExtensionApprovalState::cancelled;
}

// A tally that remembers the order in which its keys first came.
template <class Extra>
struct Tally {
    std::map<std::string, std::size_t> index;
    std::vector<std::pair<std::string, std::int64_t>> counts;
    std::vector<Extra> extras;

    std::size_t add(const std::string& key, std::int64_t count) {
        auto [it, inserted] = index.try_emplace(key, counts.size());
        if (inserted) {
            counts.emplace_back(key, 0);
            extras.emplace_back();
        }
        counts[it->second].second += count;
        return it->second;
    }

    // Positions sorted by count, highest first, ties in first-seen order.
    std::vector<std::size_t> top(int limit) const {
        std::vector<std::size_t> order(counts.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return counts[a].second > counts[b].second; });
        if (limit < 0) limit = 0;
        if (order.size() > static_cast<std::size_t>(limit)) order.resize(static_cast<std::size_t>(limit));
        return order;
    }
};

}  // namespace

TodayPanels::Health TodayPanels::computeHealth(const HealthInputs& in) {
    if (serviceDown(in.hasLoadedDaemonState, in.daemonConnected)) {
        const bool installed = in.daemonInstalled && in.daemonInstalled();
        if (!installed) {
            return {"Background service not installed", "The daemon is not installed. Please reinstall Mirelane.",
                    "exclamationmark.triangle.fill", Colour::red, true};
        }
        return {"Background service not running",
                in.restartCommand.empty()
                    ? "The Mirelane daemon is not responding. Try restarting your computer."
                    : "The Mirelane daemon is installed but not running. Start it with: " + in.restartCommand,
                "exclamationmark.triangle.fill", Colour::red, false};
    }
    if (!in.hasLoadedDaemonState) {
        return {"Connecting to background service\u2026", "Loading current status.", "arrow.triangle.2.circlepath",
                Colour::secondary, false};
    }
    if (in.isBrowserLockedDown && in.isAppLaunchBlockingActive && in.isFamilyDNSHealthy && in.contentFilterEnabled) {
        return {"Your kid is protected", protectedSubtitle(in.eventsLoaded, in.totalBlocks), "checkmark.shield.fill",
                Colour::green, false};
    }
    for (const auto& [identifier, state] : in.approvalStates) {
        if (awaitsApproval(state)) {
            return {"Finishing setup", phrase(Phrase::finishingSetupDetail),
                    "gearshape.arrow.triangle.2.circlepath", Colour::orange, false};
        }
    }
    std::string off;
    const std::pair<bool, const char*> layers[] = {{in.contentFilterEnabled, "content filter"},
                                                   {in.isBrowserLockedDown, "browser lockdown"},
                                                   {in.isAppLaunchBlockingActive, "app launch blocking"},
                                                   {in.isFamilyDNSHealthy, "family DNS"}};
    for (const auto& [on, name] : layers) {
        if (on) continue;
        if (!off.empty()) off += ", ";
        off += name;
    }
    // Details fixes the first three; the service repairs Family DNS itself.
    std::string text = "Some protections are off: " + off + ".";
    if (off != "family DNS") text += " Open Details to fix.";
    if (!in.isFamilyDNSHealthy)
        text += " " + phrase(Phrase::familyDNSStaysOff);
    return {"Attention needed", text,
            "exclamationmark.triangle.fill", Colour::orange, false};
}

std::string TodayPanels::protectedSubtitle(bool eventsLoaded, std::int64_t totalBlocks) {
    if (!eventsLoaded) return "Everything is running.";
    if (totalBlocks == 0) return "Everything is running. No blocks needed today \u2014 yet.";
    return "Everything is running. " + std::to_string(totalBlocks) + (totalBlocks == 1 ? " block" : " blocks") +
           " today.";
}

TodayPanels::StatTile TodayPanels::blocksTile(bool eventsLoaded, std::int64_t totalBlocks) {
    if (!eventsLoaded) return {"\u2014", "", "Today"};
    return {std::to_string(totalBlocks), totalBlocks == 1 ? "block" : "blocks", "Today"};
}

TodayPanels::StatTile TodayPanels::screenTimeTile(std::int64_t minutes) {
    return {ParentSummaryVM::minutesText(minutes), "", "Screen time today"};
}

TodayPanels::DomainKeys::DomainKeys(const std::vector<std::string>& domains) {
    // Most entries are already lower case without a trailing full stop:
    // those are used in place, the others converted once.
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < domains.size(); ++i) {
        const std::string& d = domains[i];
        const bool plain = (d.empty() || d.back() != '.') &&
                           std::none_of(d.begin(), d.end(), [](char c) {
                               return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
                           });
        if (!plain) changed.push_back(i);
    }
    converted_.reserve(changed.size());
    for (std::size_t i : changed) converted_.push_back(comparable(domains[i]));
    listed_.reserve(domains.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < domains.size(); ++i) {
        if (next < changed.size() && changed[next] == i) {
            listed_.insert(converted_[next++]);
        } else {
            listed_.insert(domains[i]);
        }
    }
}

std::string TodayPanels::DomainKeys::key(std::string_view host) const {
    const std::string h = comparable(host);
    if (!listed_.empty()) {
        // The host itself, then what follows each full stop: the candidates a
        // listed domain can be, longest first.
        if (listed_.contains(h)) return h;
        const std::string_view whole = h;
        for (std::size_t dot = h.find('.'); dot != std::string::npos; dot = h.find('.', dot + 1)) {
            const std::string_view suffix = whole.substr(dot + 1);
            if (listed_.contains(suffix)) return std::string(suffix);
        }
    }
    return PublicSuffixList::registrableDomain(host);
}

std::string TodayPanels::blockedAppName(std::string_view target) {
    constexpr std::string_view bundle = ".app/";
    const auto at = target.find(bundle);
    if (!target.starts_with('/') || at == std::string_view::npos) return std::string(target);
    const std::string_view before = target.substr(0, at);
    return std::string(before.substr(before.rfind('/') + 1));
}

TodayPanels::TopBlocks TodayPanels::topBlocks(const std::vector<EventReader::CountedEvent>& recent,
                                              const std::vector<std::string>& blockedDomains, int appLimit,
                                              int siteLimit) {
    struct None {};
    Tally<None> apps;
    Tally<std::set<std::string>> sites;
    std::optional<DomainKeys> keys;  // built at the first site block
    for (const auto& entry : recent) {
        const MirelaneEvent& event = entry.event;
        if (event.kind != "block" && event.kind != "drop") continue;
        if (!event.target || event.target->empty() || event.via) continue;
        if (event.cat == "launch" || event.cat == "browser") {
            apps.add(blockedAppName(*event.target), entry.count);
            continue;
        }
        if (!keys) keys.emplace(blockedDomains);
        const std::size_t at = sites.add(keys->key(*event.target), entry.count);
        for (auto& label : categoryLabels(event)) sites.extras[at].insert(std::move(label));
    }
    TopBlocks result;
    for (std::size_t i : apps.top(appLimit)) result.first.push_back({apps.counts[i].first, apps.counts[i].second});
    for (std::size_t i : sites.top(siteLimit)) {
        const auto& labels = sites.extras[i];
        result.second.push_back(
            {sites.counts[i].first, sites.counts[i].second, std::vector<std::string>(labels.begin(), labels.end())});
    }
    return result;
}

std::string TodayPanels::siteCategoryText(const TopBlockedSite& site) {
    return categoryLabelWords(std::set<std::string>(site.categories.begin(), site.categories.end()));
}

std::vector<TodayPanels::ChatServiceRow> TodayPanels::chatServiceRows(
    const std::map<std::string, WebActivityTracker::DomainStat>& stats) {
    std::vector<ChatServiceRow> rows;
    if (auto gmail = stats.find(kGmailHost); gmail != stats.end() && gmail->second.estimatedMinutes >= 1) {
        rows.push_back({"Gmail", gmail->second.estimatedMinutes, "envelope.fill", "chat panel hidden"});
    }
    std::int64_t discord = 0;
    for (const char* host : kDiscordHosts) {
        if (auto entry = stats.find(host); entry != stats.end()) discord += entry->second.estimatedMinutes;
    }
    if (discord > 0) rows.push_back({"Discord (web)", discord, "bubble.left.and.bubble.right.fill", "browser access"});
    return rows;
}

std::string TodayPanels::activeRulesText(const std::vector<PolicyRule>& rules, bool serviceDown) {
    if (serviceDown) return "\u2014";
    return std::to_string(std::ranges::count_if(rules, [](const PolicyRule& rule) { return rule.enabled; })) +
           " active";
}

bool TodayPanels::serviceDown(bool hasLoadedDaemonState, bool daemonConnected) {
    return hasLoadedDaemonState && !daemonConnected;
}

}  // namespace mirelane
