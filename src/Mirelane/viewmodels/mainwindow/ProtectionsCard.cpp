#include "Mirelane/viewmodels/mainwindow/ProtectionsCard.h"

#include "Mirelane/viewmodels/PlatformWording.h"

namespace mirelane {

namespace {

using C = ProtectionsCard::Category;
using Colour = ProtectionsCard::Colour;
using Mark = ProtectionsCard::Mark;
using Row = ProtectionsCard::Row;

std::optional<ExtensionApprovalState> filterState(const SystemExtensionManager::Published& e) {
    const auto found = e.approvalStates.find(ProtectionsCard::kFilterIdentifier);
    if (found == e.approvalStates.end()) return std::nullopt;
    return found->second;
}

bool filterRetrying(const SystemExtensionManager::Published& e) {
    return e.retryInProgress.count(ProtectionsCard::kFilterIdentifier) > 0;
}

ProtectionsCard::Counts countsOf(const ProtectionsCard::Inputs& in, C category) {
    const auto found = in.counts.find(category);
    return found == in.counts.end() ? ProtectionsCard::Counts{} : found->second;
}

Row baseRow(const ProtectionsCard::Inputs& in, C category, const char* symbol, const char* title) {
    Row row;
    row.category = category;
    row.symbol = symbol;
    row.title = title;
    const auto counts = countsOf(in, category);
    if (counts.incidents >= 1) row.badge = counts.incidents;
    row.selected = in.fields.selectedCategoryFilter == category;
    return row;
}

// Content Filter and Game Blocking share their colour, mark and override.
void filterRow(Row& row, const ProtectionsCard::Inputs& in, bool disarmed, const std::string& repairText,
               const std::string& idle) {
    const bool bound = ProtectionsCard::filterConfirmedBound(in.extensions);
    const bool repair = ProtectionsCard::filterNeedsRepair(in.extensions);
    const auto counts = ProtectionsCard::countText(*row.category, countsOf(in, *row.category));
    if (repair) {
        row.status = repairText;
    } else if (!bound) {
        row.status = ProtectionsCard::kConfirming;
    } else if (disarmed) {
        row.status = ProtectionsCard::kDisarmed;
    } else {
        row.status = counts.value_or(idle);
    }
    row.statusWarning = disarmed;
    row.iconColour = disarmed || repair ? Colour::orange : bound ? Colour::accent : Colour::secondary;
    // A broken binding never shows a green check beside "Not active — …".
    if (disarmed) {
        row.mark = Mark::triangleOrange;
    } else if (repair) {
        row.mark = Mark::xmarkOrange;
    } else if (bound) {
        row.mark = Mark::checkGreen;
    } else {
        row.mark = Mark::progress;
    }
}

// SafeSearch, Family DNS and Tamper Protection: disarmed, counts or their idle text.
void simpleRow(Row& row, const ProtectionsCard::Inputs& in, bool disarmed, const std::string& idle) {
    row.statusWarning = disarmed;
    if (disarmed) {
        row.status = ProtectionsCard::kDisarmed;
        row.iconColour = Colour::orange;
        row.mark = Mark::triangleOrange;
        return;
    }
    row.status = ProtectionsCard::countText(*row.category, countsOf(in, *row.category)).value_or(idle);
    row.iconColour = Colour::accent;
    row.mark = Mark::checkGreen;
}

// Browser Lockdown and App Launch Blocking: each disarmed, still loading, in
// force (with the day's count once something was blocked) or off until the
// parent acts.
struct Guard {
    bool disarmed = false;
    std::string disarmedText;
    bool loading = false;
    bool active = false;
    std::string idle;  // in force, nothing blocked yet
    std::string off;
    Mark offMark = Mark::retryButton;  // what the parent can do about it
    bool iconWarns = false;            // a change waits for a restart
};

void guardRow(Row& row, const ProtectionsCard::Inputs& in, const Guard& guard) {
    row.statusWarning = guard.disarmed;
    if (guard.disarmed) {
        row.status = guard.disarmedText;
    } else if (guard.loading) {
        row.status = "Checking…";
    } else if (guard.active) {
        row.status = ProtectionsCard::countText(*row.category, countsOf(in, *row.category)).value_or(guard.idle);
    } else {
        row.status = guard.off;
    }
    row.iconColour = guard.disarmed || guard.iconWarns ? Colour::orange
                     : guard.loading                   ? Colour::secondary
                     : guard.active                    ? Colour::accent
                                                       : Colour::orange;
    row.mark = guard.disarmed ? Mark::triangleOrange
               : guard.loading ? Mark::progress
               : guard.active  ? Mark::checkGreen
                               : guard.offMark;
}

void markUnknown(Row& row) {
    row.status = ProtectionsCard::kUnknown;
    row.statusWarning = false;
    row.iconColour = Colour::secondary;
    row.mark = Mark::unknown;
    row.repairPanel = false;
}

}  // namespace

bool ProtectionsCard::filterConfirmedBound(const SystemExtensionManager::Published& e) {
    return filterState(e) == ExtensionApprovalState::upToDate && e.filterBound && !filterRetrying(e);
}

bool ProtectionsCard::filterNeedsRepair(const SystemExtensionManager::Published& e) {
    const auto state = filterState(e);
    if (filterRetrying(e) || !state) return false;
    if (*state == ExtensionApprovalState::activationFailed) return true;
    return *state == ExtensionApprovalState::upToDate && e.filterBindingFailedConfirmed;
}

std::optional<std::string> ProtectionsCard::countText(Category category, const Counts& counts) {
    if (counts.blocks < 1) return std::nullopt;
    const std::string n = std::to_string(counts.blocks);
    if (counts.hasLastBlock && counts.lastBlockTarget) return n + " blocked today · last: " + *counts.lastBlockTarget;
    switch (category) {
    case C::browserLockdown: return n + " unapproved browser launches blocked";
    case C::appLaunchBlocking: return n + " app launches blocked today";
    default: return n + " blocked today";
    }
}

ProtectionsCard::Card ProtectionsCard::build(const Inputs& in) {
    const AppState::Fields& f = in.fields;
    Card card;
    card.clearFilterShown = f.selectedCategoryFilter.has_value();
    card.retryBusy = f.browserLockdownRetrying;

    Row content = baseRow(in, C::contentFilter, "network", "Content Filter");
    filterRow(content, in, f.filterDebugDisarmed, phrase(Phrase::filterNeedsPermission),
              "Blocking restricted domains and apps");
    content.repairPanel = filterNeedsRepair(in.extensions) || in.filterRecoverInProgress;
    card.rows.push_back(content);

    Row safe = baseRow(in, C::safeSearch, "magnifyingglass", "SafeSearch");
    simpleRow(safe, in, f.chromePrefsDebugDisarmed, "Enforced on Google, YouTube, Bing");
    card.rows.push_back(safe);

    Row dns = baseRow(in, C::familyDNS, "network.badge.shield.half.filled", "Family DNS");
    simpleRow(dns, in, f.dnsDebugDisarmed, "Healthy · Family DNS");
    // Off as the daemon finds it (nothing could set it, or a connection lost
    // it), with what brings it back.
    if (!f.dnsDebugDisarmed && !f.isFamilyDNSHealthy) {
        dns.status = "Off · " + phrase(Phrase::familyDNSStaysOff);
        dns.iconColour = Colour::orange;
        dns.mark = Mark::xmarkOrange;
    }
    card.rows.push_back(dns);

    Row games = baseRow(in, C::gameBlocking, "gamecontroller", "Game Blocking");
    filterRow(games, in, f.filterDebugDisarmed, "Not active — re-enable the Content Filter above",
              std::to_string(in.gamingDomainCount) + (in.gamingDomainCount == 1 ? " site blocked" : " sites blocked"));
    card.rows.push_back(games);

    const bool loading = !f.hasLoadedDaemonState;
    Row browser = baseRow(in, C::browserLockdown, "globe", "Browser Lockdown");
    guardRow(browser, in,
             {.disarmed = f.chromePrefsDebugDisarmed || f.esDebugDisarmed,
              .disarmedText = f.chromeRestartPending ? "Disarm pending — restart Chrome to apply" : kDisarmed,
              .loading = loading,
              .active = f.isBrowserLockedDown,
              .idle = "Incognito, DevTools, DoH disabled",
              .off = f.browserLockdownError.value_or("Managed prefs missing"),
              .offMark = Mark::retryButton,
              .iconWarns = f.chromeRestartPending});
    card.rows.push_back(browser);

    Row apps = baseRow(in, C::appLaunchBlocking, "lock.app.dashed", "App Launch Blocking");
    guardRow(apps, in,
             {.disarmed = f.esDebugDisarmed,
              .disarmedText = kDisarmed,
              .loading = loading,
              .active = f.isAppLaunchBlockingActive,
              .idle = phrase(Phrase::guardActive),
              .off = phrase(Phrase::guardNeedsAccess),
              // Where no setting grants the guard its access, there is nothing to grant.
              .offMark = guardAccessGrantedInSettings() ? Mark::grantButton : Mark::xmarkOrange,
              .iconWarns = false});
    // Running, but not watching everything: said as an attention line.
    if (!f.esDebugDisarmed && !loading && f.isAppLaunchBlockingActive && !in.appBlockingDegraded.empty()) {
        std::string missing;
        for (const auto& what : in.appBlockingDegraded) missing += (missing.empty() ? "" : ", ") + what;
        apps.status = "Degraded \u2014 can't watch: " + missing;
        apps.statusWarning = true;
        apps.iconColour = Colour::orange;
        apps.mark = Mark::triangleOrange;
    }
    card.rows.push_back(apps);

    Row tamper = baseRow(in, C::tamper, "exclamationmark.shield", "Tamper Protection");
    simpleRow(tamper, in, f.esDebugDisarmed, phrase(Phrase::tamperIdle));
    if (!f.esDebugDisarmed && countsOf(in, C::tamper).tamperEvents > 0) tamper.iconColour = Colour::orange;
    card.rows.push_back(tamper);

    // The background service does not answer (stopped, or not reached yet):
    // whatever an earlier status said may no longer hold, so no row shows a
    // tick, a count or a disarm from it.
    if (!f.daemonReachable)
        for (Row& row : card.rows) markUnknown(row);

    if (f.competitionMode) {
        Row competition;
        competition.symbol = "trophy";
        competition.title = "Competition Mode";
        competition.status = "Filtering temporarily relaxed";
        competition.iconColour = Colour::orange;
        competition.mark = Mark::xmarkOrange;
        card.rows.push_back(competition);
    }
    return card;
}

ProtectionsCard::RepairPanel ProtectionsCard::repairPanel(bool inProgress, bool denied) {
    RepairPanel panel;
    if (inProgress) {
        panel.message = phrase(Phrase::filterPromptWaiting);
        panel.buttonText = phrase(Phrase::filterRepairWaitingButton);
        panel.buttonEnabled = false;
        panel.buttonBusy = true;
    } else if (denied) {
        panel.message = kRepairDenied;
        panel.messageColour = Colour::orange;
        panel.buttonText = "Re-enable web filtering";
    } else {
        panel.message = phrase(Phrase::filterPromptNeeded);
        panel.buttonText = "Re-enable web filtering";
    }
    return panel;
}

std::vector<std::pair<std::string, bool>> ProtectionsCard::emphasisRuns(std::string_view text) {
    std::vector<std::pair<std::string, bool>> runs;
    auto add = [&runs](std::string_view piece, bool bold) {
        if (piece.empty()) return;
        if (!runs.empty() && runs.back().second == bold) {
            runs.back().first += piece;
        } else {
            runs.emplace_back(std::string(piece), bold);
        }
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const auto open = text.find("**", at);
        if (open == std::string_view::npos) break;
        const auto close = text.find("**", open + 2);
        if (close == std::string_view::npos) break;
        add(text.substr(at, open - at), false);
        add(text.substr(open + 2, close - open - 2), true);
        at = close + 2;
    }
    add(text.substr(at), false);
    return runs;
}

ProtectionsCard::Selection ProtectionsCard::selectionAfterTap(std::optional<Category> category, bool isSelected) {
    if (!category) return {};
    if (isSelected) return {true, std::nullopt};
    return {true, category};
}

}  // namespace mirelane
