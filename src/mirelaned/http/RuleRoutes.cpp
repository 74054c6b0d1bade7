// The rule-editing routes and the disarm routes: each changes the state
// through its own operations, which save it and rewrite the policy files.

#include "MirelaneApple/api/DebugDisarmRequest.h"
#include "MirelaneApple/api/DisarmRequest.h"
#include "MirelaneApple/api/SetupResponse.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/policy/RuleMutations.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateSupport.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/http/HTTPText.h"
#include "mirelaned/http/RouteRecords.h"
#include "mirelaned/http/StateRoutes.h"

#include <utility>

namespace mirelane {

namespace {

template <class T>
HTTPResponse reply(int status, const T& record) {
    auto body = daemonReplyJSONEncoder().encode(record);
    return HTTPResponse{status, body ? std::move(*body) : std::string("{}")};
}

HTTPResponse invalidBody() { return HTTPResponse{400, R"({"error":"invalid request body"})"}; }

HTTPResponse succeeded() { return reply(200, SetupResponse{.success = true}); }

template <class T>
std::optional<T> decodeBody(const HTTPRequest& request) {
    if (!request.body) return std::nullopt;
    auto decoded = wireJSONDecoder().decode<T>(*request.body);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

bool isBlank(std::string_view text) {
    return !httptext::isValidUTF8(text) || httptext::trimWhitespace(text).find_first_not_of(" \t\r\n\v\f") ==
                                               std::string_view::npos;
}

// What a parent's command does after a change that may block more, so that a
// rule edited here acts at once as one sent from the phone: an app or
// category rule quits the running apps the rules now block (and the
// unapproved browsers); a domain or category rule closes the open tabs of
// hosts now blocked. A block in force, or an allow or time limit no longer
// in force, may block more; the other changes only free. Every change is
// weighed against the screen-time lock.
void actOnWhatRuns(DaemonState& state, PolicyRule::RuleType type, PolicyRule::RuleAction action, bool inForce) {
    using Type = PolicyRule::RuleType;
    using Action = PolicyRule::RuleAction;
    const bool mayBlockMore = inForce ? action == Action::block : (action == Action::allow || action == Action::timeLimit);
    if (mayBlockMore) {
        if (type == Type::app || type == Type::category) state.terminateBlockedRunningApps();
        if (type == Type::domain || type == Type::category) state.closeTabsNowBlocked();
    }
    // A Bedtime, a pause or a budget added or lifted here locks or frees the
    // child's session now, as the parent's command does, not at the next
    // minute's tick.
    state.evaluateScreenTime();
}

// The kind of the rule an identifier names, before it changes.
std::optional<std::pair<PolicyRule::RuleType, PolicyRule::RuleAction>> kindOfRule(const DaemonState& state,
                                                                                  const std::string& id) {
    return state.read(
        [&](const DaemonState::Fields& f) -> std::optional<std::pair<PolicyRule::RuleType, PolicyRule::RuleAction>> {
            for (const PolicyRule& rule : f.rules)
                if (rule.id == id) return std::pair{rule.type, rule.action};
            return std::nullopt;
        });
}

}  // namespace

HTTPResponse handleRulesAdd(const HTTPRequest& request, DaemonState& state, const Clock& clock) {
    const auto body = decodeBody<AddRuleRequest>(request);
    if (!body) return invalidBody();
    const auto type = fromWireText<PolicyRule::RuleType>(body->type);
    const auto action = fromWireText<PolicyRule::RuleAction>(body->action);
    if (!type || !action) return HTTPResponse{400, R"({"error":"invalid rule type or action"})"};

    // A rule on nothing would be stored and sent to the extensions as a rule
    // matching nothing (or, for a domain, everything under the root): refuse
    // it. Domains take the form the parent commands give them.
    std::string target = body->target;
    if (!isBlank(target) && *type == PolicyRule::RuleType::domain) target = RuleMutations::normalizeDomain(target);
    if (isBlank(target)) return HTTPResponse::error(400, "rule target is empty");
    // A website rule names one site: a word ("Fortnite") would match nothing
    // and a domain ending ("com") every site under it.
    if (*type == PolicyRule::RuleType::domain) {
        if (auto problem = RuleMutations::websiteTargetProblem(target)) return HTTPResponse::error(400, *problem);
    }
    // An app block or allow acts through the app catalogue alone: a name it
    // does not know (or an app that is never blocked) would be stored and
    // enforce nothing. A time limit is kept by the app's name.
    if (*type == PolicyRule::RuleType::app &&
        (*action == PolicyRule::RuleAction::block || *action == PolicyRule::RuleAction::allow)) {
        switch (DaemonState::appTargetFit(target)) {
            case DaemonState::AppTargetFit::unknownApp:
                return HTTPResponse::error(
                    400, "Mirelane doesn't know an app named \"" + target + "\", so the rule would match nothing.");
            case DaemonState::AppTargetFit::systemApp:
                return HTTPResponse::error(400, target + " is never blocked, so the rule would do nothing.");
            case DaemonState::AppTargetFit::enforceable:
                break;
        }
    }

    PolicyRule rule;
    rule.id = newUUIDString();
    rule.type = *type;
    rule.action = *action;
    rule.target = std::move(target);
    if (body->schedule)
        rule.schedule = PolicyRule::RuleSchedule{body->schedule->daysOfWeek, body->schedule->startTime,
                                                 body->schedule->endTime};
    if (body->dailyMinutes) rule.timeLimit = PolicyRule::TimeLimit{*body->dailyMinutes, 0};
    rule.createdAt = clock.now();
    rule.enabled = true;
    const std::string id = rule.id;
    if (auto saved = state.addRule(std::move(rule)); !saved) return HTTPResponse::stateNotSaved(saved.error());
    state.syncPolicyToDisk();
    actOnWhatRuns(state, *type, *action, true);
    return reply(200, RuleResponse{.success = true, .ruleId = id, .error = std::nullopt});
}

HTTPResponse handleRulesToggle(const HTTPRequest& request, DaemonState& state) {
    const auto body = decodeBody<ToggleRuleRequest>(request);
    if (!body) return invalidBody();
    const auto kind = kindOfRule(state, body->id);
    if (auto saved = state.setRuleEnabled(body->id, body->enabled); !saved) return HTTPResponse::stateNotSaved(saved.error());
    state.syncPolicyToDisk();
    if (kind) actOnWhatRuns(state, kind->first, kind->second, body->enabled);
    return succeeded();
}

HTTPResponse handleRulesRemove(const HTTPRequest& request, DaemonState& state) {
    const auto body = decodeBody<RemoveRuleRequest>(request);
    if (!body) return invalidBody();
    const auto kind = kindOfRule(state, body->id);
    if (auto saved = state.removeRule(body->id); !saved) return HTTPResponse::stateNotSaved(saved.error());
    state.syncPolicyToDisk();
    if (kind) actOnWhatRuns(state, kind->first, kind->second, false);
    return succeeded();
}

HTTPResponse handleDisarm(const HTTPRequest& request, DaemonState& state) {
    const auto body = decodeBody<DisarmRequest>(request);
    if (!body) return invalidBody();
    if (body->enabled)
        state.startCompetitionMode(body->effectiveDurationMinutes());
    else
        state.endCompetitionMode();
    return succeeded();
}

HTTPResponse handleDebugDisarm(const HTTPRequest& request, DaemonState& state) {
    const auto body = decodeBody<DebugDisarmRequest>(request);
    if (!body) return invalidBody();
    const bool disarmed = body->disarmed;
    if (body->layer == "filter" || body->layer == "es") {
        const bool filter = body->layer == "filter";
        const bool previous = state.update([&](DaemonState::Fields& f) {
            bool& flag = filter ? f.filterDebugDisarmed : f.esDebugDisarmed;
            return std::exchange(flag, disarmed);
        });
        if (auto saved = state.saveState(); !saved) {
            state.update([&](DaemonState::Fields& f) { (filter ? f.filterDebugDisarmed : f.esDebugDisarmed) = previous; });
            return HTTPResponse::stateNotSaved(saved.error());
        }
        state.syncPolicyToDisk();
    } else if (body->layer == "dns") {
        state.setDNSDebugDisarmed(disarmed);
    } else if (body->layer == "chromePrefs") {
        state.setChromePrefsDebugDisarmed(disarmed);
    } else {
        // The layer is echoed JSON-escaped, so a caller cannot shape the reply.
        return HTTPResponse::error(400, "unknown layer: " + body->layer);
    }
    return succeeded();
}

void registerStateRoutes(RouteTable& table, const StateRouteServices& services) {
    DaemonState& state = services.state;
    OpLog& opLog = services.opLog;
    const Clock& clock = services.clock ? *services.clock : Clock::system();
    const std::filesystem::path eventsPath = services.eventsPath;

    // The app polls it: memory, two small files and the operation log's queue.
    table.add(
        "GET", "/status", AdminProof::none,
        [&state, &opLog, &clock](const HTTPRequest&) { return handleStatus(state, opLog, clock); }, std::nullopt,
        RouteKind::quick);
    table.add("GET", "/events", AdminProof::none,
              [eventsPath](const HTTPRequest& request) { return handleEvents(request, eventsPath); });
    table.add(
        "GET", "/rules", AdminProof::none, [&state](const HTTPRequest&) { return handleRules(state); }, std::nullopt,
        RouteKind::quick);
    table.add("GET", "/policy-snapshot", AdminProof::none,
              [&state](const HTTPRequest&) { return handlePolicySnapshot(state); });
    table.add("GET", "/screen-time", AdminProof::none,
              [&state](const HTTPRequest&) { return handleScreenTime(state); });
    table.add("GET", "/diag/why-blocked", AdminProof::none,
              [&state](const HTTPRequest& request) { return handleWhyBlocked(request, state); });
    table.add("POST", "/rules/add", AdminProof::challenge,
              [&state, &clock](const HTTPRequest& request) { return handleRulesAdd(request, state, clock); });
    table.add("POST", "/rules/toggle", AdminProof::challenge,
              [&state](const HTTPRequest& request) { return handleRulesToggle(request, state); });
    table.add("POST", "/rules/remove", AdminProof::challenge,
              [&state](const HTTPRequest& request) { return handleRulesRemove(request, state); });
    table.add("POST", "/disarm", AdminProof::challenge,
              [&state](const HTTPRequest& request) { return handleDisarm(request, state); });
    table.add("POST", "/debug-disarm", AdminProof::challengeOrSession,
              [&state](const HTTPRequest& request) { return handleDebugDisarm(request, state); });
}

}  // namespace mirelane
