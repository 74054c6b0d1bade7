// Parent commands become state: each command edits the rules (or the day's
// screen-time bonus, or competition mode), saves, rewrites the policy files
// and then runs its follow-ups. Also the child's server id.
//
// The edits of one command run under the edit lock, so the rule routes, the
// expiry run and the policy pull never see half a command. The follow-ups
// (quitting apps, the screen-time evaluation, closing tabs, the status to the
// parents) run after it is released: they signal, script and call out.

#include <algorithm>
#include <cstdio>

#include "MirelaneApple/commands/MLCommand.h"
#include "MirelaneApple/policy/AppSignature.h"
#include "MirelaneApple/policy/PolicyDefaults.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "MirelaneApple/policy/RuleMutations.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateSupport.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace {

using Case = MLCommand::Case;
using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;

// How long the status pushed after a budget or downtime change stays valid.
constexpr std::int64_t kStatusAfterChangeTTL = 86400;
// The longest time-boxed category unblock, in minutes.
constexpr std::int64_t kLongestCategoryUnblock = 1440;
// Competition mode without a duration.
constexpr std::int64_t kDefaultCompetitionMinutes = 360;

PolicyRule newRule(Type type, std::string target, Action action, Date now) {
    PolicyRule rule;
    rule.id = newUUIDString();
    rule.type = type;
    rule.target = std::move(target);
    rule.action = action;
    rule.createdAt = now;
    rule.enabled = true;
    return rule;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return PolicyText::lowercased(a) == PolicyText::lowercased(b);
}

// The date as the parent-facing log lines print it: UTC to the second, then
// the offset ("2026-01-01 00:30:00 +0000").
std::string logDateText(Date when) {
    const LocalDateTime t = LocalCalendar::breakDownUTC(when);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d +0000", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

// The end of a temporary app or domain allow: none (permanent) without a
// duration of at least one minute.
std::optional<Date> allowEnd(Date now, const std::optional<std::int64_t>& minutes) {
    if (!minutes || *minutes < 1) return std::nullopt;
    return expiryAfterMinutes(now, *minutes);
}

bool isNonAllowable(const std::string& category) {
    return std::find(nonAllowableCategories.begin(), nonAllowableCategories.end(), category) !=
           nonAllowableCategories.end();
}

bool isBlockedByDefault(const std::string& category) {
    return std::find(defaultBlockedCategories.begin(), defaultBlockedCategories.end(), category) !=
           defaultBlockedCategories.end();
}

bool isSeededAtStart(const std::string& category) {
    return std::find(DaemonState::kDefaultCategories.begin(), DaemonState::kDefaultCategories.end(), category) !=
           DaemonState::kDefaultCategories.end();
}

bool hasText(const std::string& entry) { return entry.find_first_not_of(" \t") != std::string::npos; }

bool isCategoryRule(const PolicyRule& r, Action action, const std::string& lowerCategory) {
    return r.type == Type::category && r.action == action && PolicyText::lowercased(r.target) == lowerCategory;
}

// A category allow in force now: it opens its category (a window).
bool isOpenWindow(const PolicyRule& r, Date now) {
    return r.enabled && r.type == Type::category && r.action == Action::allow && !r.isExpired(now) &&
           !isNonAllowable(PolicyText::lowercased(r.target));
}

// Names `entry` as an exception of the window, so the window no longer frees it.
void keepBlockedThrough(PolicyRule& window, const std::string& entry) {
    std::vector<std::string> except = window.except.value_or(std::vector<std::string>{});
    const bool named = std::any_of(except.begin(), except.end(),
                                   [&](const std::string& e) { return sameIgnoringCase(e, entry); });
    if (!named) except.push_back(entry);
    window.except = std::move(except);
}

// Takes `entry` out of every window's exceptions: a lasting unblock undoes
// what its block named there, or the exception would keep the entry blocked
// through the window whatever the allow says. A timed unblock leaves them as
// they are (the resolution lets its allow through while it lasts), so the
// block takes effect again when it runs out.
void liftWindowExceptions(std::vector<PolicyRule>& rules, const std::string& entry) {
    for (PolicyRule& r : rules) {
        if (r.type != Type::category || r.action != Action::allow || !r.except) continue;
        std::erase_if(*r.except, [&](const std::string& e) { return sameIgnoringCase(e, entry); });
        if (r.except->empty()) r.except.reset();
    }
}

}  // namespace

DaemonState::AppTargetFit DaemonState::appTargetFit(std::string_view appName) {
    const AppSignature* app = AppSignature::lookup(appName);
    if (!app) return AppTargetFit::unknownApp;
    const bool blockableTeam = !app->teamId.empty() && !AppSignature::exemptTeamIds().contains(app->teamId) &&
                               app->teamId != build::kTeamID;
    return blockableTeam || !app->domains.empty() ? AppTargetFit::enforceable : AppTargetFit::systemApp;
}

std::optional<std::string> DaemonState::apply(const MLCommand& command) {
    // Competition mode takes the edit lock itself and releases it before it
    // quits apps.
    if (const auto* p = command.get<Case::competitionMode>()) {
        if (p->enabled)
            startCompetitionMode(p->durationMinutes.value_or(kDefaultCompetitionMinutes));
        else
            endCompetitionMode();
        return std::nullopt;
    }

    struct FollowUps {
        bool terminate = false;
        bool evaluate = false;
        bool closeTabs = false;
        bool status = false;
    } after;
    std::optional<std::string> refused;
    auto refuse = [&](std::string sentence, const std::string& why) {
        diagLogEnforcement(*opLog_, why);
        refused = std::move(sentence);
    };

    {
        std::lock_guard edit(editLock_);
        const Date now = clock().now();
        auto currentRules = [this] { return read([](const Fields& f) { return f.rules; }); };
        auto setRules = [this](std::vector<PolicyRule> rules) {
            update([&](Fields& f) { f.rules = std::move(rules); });
        };
        // Remove and Add save and publish themselves (and undo themselves
        // when the save fails).
        auto remove = [this](const std::function<bool(const PolicyRule&)>& matches) { (void)removeRules(matches); };
        auto add = [this](PolicyRule rule) { (void)addRule(std::move(rule)); };
        auto append = [this](PolicyRule rule) { update([&](Fields& f) { f.rules.push_back(std::move(rule)); }); };
        // Saves the rules as they stand; when that fails they go back to
        // `saved`, what the file still holds. The files are rewritten either way.
        auto saveOrRestore = [&](std::vector<PolicyRule> saved) {
            if (!saveState()) {
                setRules(std::move(saved));
                rebuildBlockedApps();
            }
            syncPolicyToDisk();
        };
        auto finish = [&](std::vector<PolicyRule> saved) {
            rebuildBlockedApps();
            saveOrRestore(std::move(saved));
            after.evaluate = true;
        };

        switch (command.kind()) {
            case Case::blockApp: {
                const std::string& app = command.get<Case::blockApp>()->appName;
                switch (appTargetFit(app)) {
                    case AppTargetFit::unknownApp:
                        refuse("Couldn't block " + app + ": it isn't an app Mirelane knows, so blocking it would do "
                                   "nothing on the kid's Mac.",
                               "blockApp refused \u2014 " + app + " is not in the app catalogue");
                        break;
                    case AppTargetFit::systemApp:
                        refuse("Couldn't block " + app + ": it's part of the kid's Mac and can't be blocked.",
                               "blockApp refused \u2014 " + app + " is never blocked");
                        break;
                    case AppTargetFit::enforceable:
                        break;
                }
                if (refused) break;
                const AppSignature& entry = *AppSignature::lookup(app);
                const std::string appCategory = PolicyText::lowercased(wireText(entry.category));
                std::vector<PolicyRule> before = currentRules();
                std::vector<PolicyRule> rules = before;
                // Its allows and its time limit would keep it open.
                std::erase_if(rules, [&](const PolicyRule& r) {
                    return r.type == Type::app && (r.action == Action::allow || r.action == Action::timeLimit) &&
                           sameIgnoringCase(r.target, app);
                });
                auto isBlock = [&](const PolicyRule& r) {
                    return r.type == Type::app && r.action == Action::block && sameIgnoringCase(r.target, app);
                };
                if (std::none_of(rules.begin(), rules.end(), [&](const PolicyRule& r) { return isBlock(r) && r.enabled; })) {
                    auto off = std::find_if(rules.begin(), rules.end(), isBlock);
                    if (off != rules.end())
                        off->enabled = true;  // a block switched off blocks nothing
                    else
                        rules.push_back(newRule(Type::app, app, Action::block, now));
                }
                // A window open on the app's category would free it.
                for (PolicyRule& r : rules)
                    if (isOpenWindow(r, now) && PolicyText::lowercased(r.target) == appCategory)
                        keepBlockedThrough(r, app);
                setRules(std::move(rules));
                rebuildBlockedApps();
                saveOrRestore(std::move(before));
                after.terminate = true;
                break;
            }
            case Case::unblockApp: {
                const auto& p = *command.get<Case::unblockApp>();
                const std::optional<Date> until = allowEnd(now, p.durationMinutes);
                std::vector<PolicyRule> before = currentRules();
                std::vector<PolicyRule> rules = before;
                std::erase_if(rules, [&](const PolicyRule& r) { return matchesAppUnblock(r, p.appName, until); });
                if (!until) liftWindowExceptions(rules, p.appName);
                PolicyRule rule = newRule(Type::app, p.appName, Action::allow, now);
                rule.expiresAt = until;
                rules.push_back(std::move(rule));
                setRules(std::move(rules));
                rebuildBlockedApps();
                saveOrRestore(std::move(before));
                break;
            }
            case Case::blockDomain: {
                const std::string& domain = command.get<Case::blockDomain>()->domain;
                std::vector<PolicyRule> before = currentRules();
                std::vector<PolicyRule> rules = RuleMutations::blockDomain(domain, before, clock());
                // A gaming window frees the game sites that block rules name.
                const std::string site = RuleMutations::normalizeDomain(domain);
                auto isGamingWindow = [&](const PolicyRule& r) {
                    return isOpenWindow(r, now) && PolicyText::lowercased(r.target) == "gaming";
                };
                if (std::any_of(rules.begin(), rules.end(), isGamingWindow) && gamingDomainSet().contains(site))
                    for (PolicyRule& r : rules)
                        if (isGamingWindow(r)) keepBlockedThrough(r, site);
                setRules(std::move(rules));
                saveOrRestore(std::move(before));
                after.closeTabs = true;
                break;
            }
            case Case::unblockDomain: {
                const auto& p = *command.get<Case::unblockDomain>();
                std::vector<PolicyRule> before = currentRules();
                const std::optional<Date> until = allowEnd(now, p.durationMinutes);
                std::vector<PolicyRule> rules = RuleMutations::allowDomain(p.domain, before, until, clock());
                if (!until) liftWindowExceptions(rules, RuleMutations::normalizeDomain(p.domain));
                setRules(std::move(rules));
                saveOrRestore(std::move(before));
                break;
            }
            case Case::setTimeLimit: {
                const auto& p = *command.get<Case::setTimeLimit>();
                const std::string target = p.appName ? *p.appName : p.category ? *p.category : "unknown";
                remove([&](const PolicyRule& r) {
                    return r.action == Action::timeLimit && sameIgnoringCase(r.target, target);
                });
                PolicyRule rule = newRule(Type::app, target, Action::timeLimit, now);
                rule.timeLimit = PolicyRule::TimeLimit{p.dailyMinutes, 0};
                add(std::move(rule));
                break;
            }
            case Case::removeTimeLimit: {
                const auto& p = *command.get<Case::removeTimeLimit>();
                const std::string target = p.appName ? *p.appName : p.category ? *p.category : "";
                remove([&](const PolicyRule& r) {
                    return r.action == Action::timeLimit && sameIgnoringCase(r.target, target);
                });
                finish(currentRules());
                break;
            }
            case Case::setSchedule: {
                const auto& p = *command.get<Case::setSchedule>();
                // Schedule names are matched exactly: letter case tells two apart.
                remove([&](const PolicyRule& r) { return r.schedule && r.target == p.name; });
                PolicyRule rule = newRule(Type::category, p.name, Action::block, now);
                rule.schedule = PolicyRule::RuleSchedule{p.daysOfWeek, p.startTime, p.endTime};
                add(std::move(rule));
                break;
            }
            case Case::removeSchedule: {
                const std::string& name = command.get<Case::removeSchedule>()->name;
                remove([&](const PolicyRule& r) { return r.schedule && r.target == name; });
                finish(currentRules());
                break;
            }
            case Case::getReport:
            case Case::listApps:
            case Case::closeTab:
                // Answered by the dispatcher; nothing changes here.
                return std::nullopt;
            case Case::blockCategory: {
                const std::string cat = PolicyText::lowercased(command.get<Case::blockCategory>()->category);
                std::vector<PolicyRule> before = currentRules();
                std::vector<PolicyRule> rules = before;
                // An allow of the category, timed or not, would keep it open.
                std::erase_if(rules, [&](const PolicyRule& r) { return isCategoryRule(r, Action::allow, cat); });
                // A scheduled rule of that name is a named schedule, not the block.
                auto isBlock = [&](const PolicyRule& r) { return isCategoryRule(r, Action::block, cat) && !r.schedule; };
                if (std::none_of(rules.begin(), rules.end(), [&](const PolicyRule& r) { return isBlock(r) && r.enabled; })) {
                    auto off = std::find_if(rules.begin(), rules.end(), isBlock);
                    if (off != rules.end())
                        off->enabled = true;
                    else
                        rules.push_back(newRule(Type::category, cat, Action::block, now));
                }
                setRules(std::move(rules));
                after.terminate = true;
                finish(std::move(before));
                after.closeTabs = true;
                break;
            }
            case Case::unblockCategory: {
                const auto& p = *command.get<Case::unblockCategory>();
                const std::string cat = PolicyText::lowercased(p.category);
                const std::optional<std::int64_t> minutes =
                    p.durationMinutes ? std::optional(std::min(*p.durationMinutes, kLongestCategoryUnblock))
                                      : std::nullopt;
                std::optional<std::vector<PolicyRule>> beforeAppend;
                if (isNonAllowable(cat)) {
                    // Nothing lifts these: say so rather than "Unblocked".
                    refuse("Couldn't unblock " + p.category + ": it's always blocked on the kid's Mac.",
                           minutes && *minutes >= 1
                               ? "unblockCategory ignored \u2014 " + cat + " is hard always-on, not time-boxable"
                               : "unblockCategory ignored \u2014 " + cat + " is hard always-on");
                    break;
                }
                if (minutes && *minutes >= 1) {
                    const Date until = expiryAfterMinutes(now, *minutes);
                    remove([&](const PolicyRule& r) {
                        return r.type == Type::category && r.action == Action::allow &&
                               PolicyText::lowercased(r.target) == cat;
                    });
                    std::vector<std::string> kept;
                    // A site among them is kept as the filter sees hosts.
                    for (const std::string& entry : p.except.value_or(std::vector<std::string>{}))
                        if (hasText(entry)) kept.push_back(RuleMutations::asciiException(entry));
                    PolicyRule rule = newRule(Type::category, cat, Action::allow, now);
                    rule.expiresAt = until;
                    if (!kept.empty()) rule.except = kept;
                    beforeAppend = currentRules();
                    append(std::move(rule));
                    std::string line = "unblockCategory " + cat + " temporarily allowed until " +
                                       logDateText(until) + " (" + std::to_string(*minutes) + "m)";
                    if (!kept.empty()) {
                        line += " except=";
                        for (std::size_t i = 0; i < kept.size(); ++i) line += (i ? "," : "") + kept[i];
                    }
                    diagLogEnforcement(*opLog_, line);
                } else {
                    // A permanent unblock lifts the block; allows stay. A
                    // category the start-up seeds keeps its block switched off
                    // (removed, the next start would seed it again); one
                    // blocked by default is opened by a lasting allow.
                    beforeAppend = currentRules();
                    std::vector<PolicyRule> rules = *beforeAppend;
                    if (isSeededAtStart(cat)) {
                        for (PolicyRule& r : rules)
                            if (isCategoryRule(r, Action::block, cat)) r.enabled = false;
                    } else {
                        std::erase_if(rules, [&](const PolicyRule& r) { return isCategoryRule(r, Action::block, cat); });
                    }
                    if (isBlockedByDefault(cat)) {
                        std::erase_if(rules, [&](const PolicyRule& r) { return isCategoryRule(r, Action::allow, cat); });
                        rules.push_back(newRule(Type::category, cat, Action::allow, now));
                    }
                    setRules(std::move(rules));
                }
                finish(beforeAppend ? std::move(*beforeAppend) : currentRules());
                break;
            }
            case Case::syncPolicy: {
                std::vector<PolicyRule> before = currentRules();
                // Hosts as the filter compares them, whatever form the server sent.
                setRules(RuleMutations::withASCIIHosts(command.get<Case::syncPolicy>()->rules));
                rebuildBlockedApps();
                finish(std::move(before));
                after.closeTabs = true;
                break;
            }
            case Case::setScreenTimeBudget: {
                remove([](const PolicyRule& r) { return r.type == Type::device && r.action == Action::timeLimit; });
                std::vector<PolicyRule> before = currentRules();
                PolicyRule rule = newRule(Type::device, "device", Action::timeLimit, now);
                rule.timeLimit = PolicyRule::TimeLimit{command.get<Case::setScreenTimeBudget>()->dailyMinutes, 0};
                append(std::move(rule));
                finish(std::move(before));
                after.status = true;
                break;
            }
            case Case::setDowntime: {
                const auto& p = *command.get<Case::setDowntime>();
                // Every device block goes, a pause included: downtime replaces it.
                remove([](const PolicyRule& r) { return r.type == Type::device && r.action == Action::block; });
                std::vector<PolicyRule> before = currentRules();
                PolicyRule rule = newRule(Type::device, "device", Action::block, now);
                rule.schedule = PolicyRule::RuleSchedule{p.daysOfWeek, p.startTime, p.endTime};
                append(std::move(rule));
                finish(std::move(before));
                after.status = true;
                break;
            }
            case Case::grantScreenTimeMinutes: {
                const std::int64_t minutes = command.get<Case::grantScreenTimeMinutes>()->minutes;
                after.status = true;
                if (!deviceTimeLimitMinutes()) {
                    diagLogEnforcement(*opLog_, "screen-time grant +" + std::to_string(minutes) +
                                         "m IGNORED \u2014 no daily budget configured (screen time off)");
                    break;
                }
                const std::string today = LocalCalendar::dayString(now);
                const auto [previousMinutes, previousDay, bonus] = update([&](Fields& f) {
                    auto previous = std::tuple{f.screenTimeBonusMinutes, f.screenTimeBonusDay, std::int64_t{0}};
                    if (f.screenTimeBonusDay != today) {
                        f.screenTimeBonusDay = today;
                        f.screenTimeBonusMinutes = 0;
                    }
                    f.screenTimeBonusMinutes = addSaturating(f.screenTimeBonusMinutes, std::max<std::int64_t>(minutes, 0));
                    std::get<2>(previous) = f.screenTimeBonusMinutes;
                    return previous;
                });
                const std::optional<std::int64_t> budget = deviceTimeLimitMinutes();
                diagLogEnforcement(*opLog_, "screen-time grant +" + std::to_string(minutes) + "m today bonus=" +
                                     std::to_string(bonus) + "m used=" + std::to_string(totalUsageMinutesToday()) +
                                     "m effectiveBudget=" +
                                     (budget ? std::to_string(addSaturating(*budget, bonusMinutesToday())) : "none"));
                if (!saveState()) {
                    update([&, previousMinutes = previousMinutes, previousDay = previousDay](Fields& f) {
                        f.screenTimeBonusMinutes = previousMinutes;
                        f.screenTimeBonusDay = previousDay;
                    });
                }
                after.evaluate = true;
                break;
            }
            case Case::autoCloseRecreational: {
                const std::string host =
                    RuleMutations::asciiHost(PolicyText::lowercased(command.get<Case::autoCloseRecreational>()->host));
                remove([&](const PolicyRule& r) {
                    return r.type == Type::domain && PolicyText::lowercased(r.target) == host;
                });
                add(newRule(Type::domain, host, Action::autoCloseRecreational, now));
                break;
            }
            case Case::removeAutoCloseRecreational: {
                const std::string host = RuleMutations::asciiHost(
                    PolicyText::lowercased(command.get<Case::removeAutoCloseRecreational>()->host));
                remove([&](const PolicyRule& r) {
                    return r.type == Type::domain && r.action == Action::autoCloseRecreational &&
                           PolicyText::lowercased(r.target) == host;
                });
                break;
            }
            case Case::clearScreenTimeBudget:
                remove([](const PolicyRule& r) { return r.type == Type::device && r.action == Action::timeLimit; });
                finish(currentRules());
                after.status = true;
                break;
            case Case::clearDowntime:
                remove([](const PolicyRule& r) { return r.type == Type::device && r.action == Action::block; });
                finish(currentRules());
                after.status = true;
                break;
            case Case::competitionMode:
                break;  // handled above
        }
    }

    if (after.terminate) terminateBlockedRunningApps();
    if (after.evaluate) evaluateScreenTime();
    if (after.closeTabs) closeTabsNowBlocked();
    if (after.status) sendScreenTimeStatusAfterExit(kStatusAfterChangeTTL);
    return refused;
}

void DaemonState::notePairingCodeShown() {
    update([&](Fields& f) { f.pairingCodeShownAt = clock().now(); });
    (void)saveState();
}

void DaemonState::setKidId(std::optional<std::string> kidId) {
    update([&](Fields& f) {
        if (f.kidId != kidId) f.policyVersion = 0;
        f.kidId = std::move(kidId);
    });
}

}  // namespace mirelane
