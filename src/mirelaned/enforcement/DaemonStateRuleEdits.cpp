// The primitive edits of the rule list (add, switch, remove by id or by a
// predicate), and temporary allows: the one-shot timer at the next expiry and
// the run that announces the allows that have run out.
//
// Every edit and the expiry run hold the state's edit lock for their whole
// sequence (change, save, policy files), so edits from the local API, the
// server link and the timers never interleave. Quitting apps happens after
// the lock is released.

#include <algorithm>

#include "MirelaneApple/policy/PolicyText.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace {

// A saved state that cannot be written leaves nothing standing in memory that
// is not on disk: the edit is undone.
template <class Undo>
DaemonState::SaveOutcome savedOrUndone(DaemonState::SaveOutcome saved, Undo&& undo) {
    if (!saved) std::forward<Undo>(undo)();
    return saved;
}

}  // namespace

DaemonState::SaveOutcome DaemonState::addRule(PolicyRule rule) {
    std::lock_guard edit(editLock_);
    const std::size_t at = update([&](Fields& f) {
        f.rules.push_back(std::move(rule));
        return f.rules.size() - 1;
    });
    rebuildBlockedApps();
    auto saved = savedOrUndone(saveState(), [&] {
        update([&](Fields& f) {
            if (at < f.rules.size()) f.rules.erase(f.rules.begin() + static_cast<std::ptrdiff_t>(at));
        });
        rebuildBlockedApps();
    });
    if (saved) syncPolicyToDisk();
    return saved;
}

DaemonState::SaveOutcome DaemonState::setRuleEnabled(const std::string& id, bool enabled) {
    std::lock_guard edit(editLock_);
    // The first rule with the id only.
    const std::optional<bool> previous = update([&](Fields& f) -> std::optional<bool> {
        for (PolicyRule& rule : f.rules)
            if (rule.id == id) return std::exchange(rule.enabled, enabled);
        return std::nullopt;
    });
    auto saved = savedOrUndone(saveState(), [&] {
        if (!previous) return;
        update([&](Fields& f) {
            for (PolicyRule& rule : f.rules)
                if (rule.id == id) {
                    rule.enabled = *previous;
                    break;
                }
        });
    });
    if (saved) syncPolicyToDisk();
    return saved;
}

DaemonState::SaveOutcome DaemonState::removeRule(const std::string& id) {
    return removeRules([&](const PolicyRule& rule) { return rule.id == id; });
}

DaemonState::SaveOutcome DaemonState::removeRules(const std::function<bool(const PolicyRule&)>& predicate) {
    std::lock_guard edit(editLock_);
    // The removed rules with their places, to put back should the save fail.
    const std::vector<std::pair<std::size_t, PolicyRule>> removed = update([&](Fields& f) {
        std::vector<std::pair<std::size_t, PolicyRule>> taken;
        std::vector<PolicyRule> kept;
        kept.reserve(f.rules.size());
        for (std::size_t i = 0; i < f.rules.size(); ++i) {
            if (predicate(f.rules[i])) {
                taken.emplace_back(i, std::move(f.rules[i]));
            } else {
                kept.push_back(std::move(f.rules[i]));
            }
        }
        f.rules = std::move(kept);
        return taken;
    });
    rebuildBlockedApps();
    auto saved = savedOrUndone(saveState(), [&] {
        update([&](Fields& f) {
            for (const auto& [index, rule] : removed)
                f.rules.insert(f.rules.begin() + static_cast<std::ptrdiff_t>(std::min(index, f.rules.size())), rule);
        });
        rebuildBlockedApps();
    });
    if (saved) syncPolicyToDisk();
    return saved;
}

bool DaemonState::matchesAppUnblock(const PolicyRule& rule, const std::string& appName, std::optional<Date> until) {
    if (rule.type != PolicyRule::RuleType::app) return false;
    if (PolicyText::lowercased(rule.target) != PolicyText::lowercased(appName)) return false;
    return rule.action == PolicyRule::RuleAction::allow || (!until && rule.action == PolicyRule::RuleAction::block);
}

void DaemonState::scheduleAllowExpiryTimer() {
    const Date now = clock().now();
    // A run due for an expiry that has already passed, replaced before it
    // ran (another rewrite landed in that second): its announcement is still
    // owed, so the new timer keeps its moment. A run clears the deadline
    // before it announces.
    auto [previous, owed] = update([&](Fields& f) {
        std::optional<Date> due;
        if (f.allowExpiryDeadline && *f.allowExpiryDeadline - std::chrono::seconds(1) <= now)
            due = f.allowExpiryDeadline;
        f.allowExpiryDeadline.reset();
        return std::pair{std::exchange(f.allowExpiryTimer, nullptr), due};
    });
    if (previous) previous->cancel();
    if (shuttingDown_.load()) return;
    const std::optional<Date> earliest = read([&](const Fields& f) {
        std::optional<Date> e;
        for (const PolicyRule& rule : f.rules)
            if (rule.action == PolicyRule::RuleAction::allow && rule.expiresAt && *rule.expiresAt > now &&
                (!e || *rule.expiresAt < *e))
                e = rule.expiresAt;
        return e;
    });
    if (!earliest && !owed) return;
    // A second past the expiry, so that the rebuilt files no longer hold it.
    Date deadline = earliest ? addSaturating(*earliest, std::chrono::seconds(1)) : *owed;
    if (owed) deadline = std::min(deadline, *owed);
    auto timer = scheduleAt(deadline, [this] { expireTemporaryAllows(); });
    std::shared_ptr<Timer> replaced = update([&](Fields& f) {
        f.allowExpiryDeadline = deadline;
        return std::exchange(f.allowExpiryTimer, timer);
    });
    if (replaced) replaced->cancel();
}

void DaemonState::expireTemporaryAllows() {
    {
        std::lock_guard edit(editLock_);
        // What was due is announced now; the next timer is armed afresh.
        update([](Fields& f) { f.allowExpiryDeadline.reset(); });
        const Date now = clock().now();
        const std::vector<PolicyRule> expired = read([&](const Fields& f) {
            std::vector<PolicyRule> out;
            for (const PolicyRule& rule : f.rules)
                if (rule.action == PolicyRule::RuleAction::allow && rule.isExpired(now)) out.push_back(rule);
            return out;
        });
        for (const PolicyRule& rule : expired) {
            // Once per run of the daemon: the rule stays in the list, and
            // every later run would find it expired again.
            if (!announcedExpiries_.emplace(rule.id, *rule.expiresAt).second) continue;
            diagLogEnforcement(*opLog_, "temporary allow expired: " + std::string(wireText(rule.type)) + " " +
                                 rule.target + " — reverting to prior blocked state");
            MirelaneEventLog::append(MirelaneEvent{.t = toUnixSecondsFloor(now),
                                                   .cat = "enforcement",
                                                   .kind = "temp_allow_expired",
                                                   .target = rule.target,
                                                   .app = rule.target,
                                                   .detail = "temporary allow expired; prior block resumed"});
        }
        syncPolicyToDisk();
    }
    terminateBlockedRunningApps();
}

}  // namespace mirelane
