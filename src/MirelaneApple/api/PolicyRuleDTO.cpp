#include "MirelaneApple/api/PolicyRuleDTO.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

namespace mirelane {

PolicyRuleDTO PolicyRuleDTO::from(const PolicyRule& rule) {
    PolicyRuleDTO dto;
    dto.id = rule.id;
    dto.type = std::string(wireText(rule.type));
    dto.target = rule.target;
    dto.action = std::string(wireText(rule.action));
    if (rule.timeLimit) dto.dailyMinutes = rule.timeLimit->dailyMinutes;
    dto.enabled = rule.enabled;
    dto.schedule = rule.schedule;
    return dto;
}

PolicyRule PolicyRuleDTO::toPolicyRule(Date now) const {
    PolicyRule rule;
    rule.id = id;
    rule.type = fromWireText<PolicyRule::RuleType>(type).value_or(PolicyRule::RuleType::domain);
    rule.target = target;
    rule.action = fromWireText<PolicyRule::RuleAction>(action).value_or(PolicyRule::RuleAction::block);
    if (dailyMinutes) rule.timeLimit = PolicyRule::TimeLimit{*dailyMinutes, 0};
    rule.schedule = schedule;
    rule.createdAt = now;
    rule.enabled = enabled;
    return rule;
}

}  // namespace mirelane

MIRELANE_RECORD_CODING(PolicyRuleDTO,
    field("id", &PolicyRuleDTO::id),
    field("type", &PolicyRuleDTO::type),
    field("target", &PolicyRuleDTO::target),
    field("action", &PolicyRuleDTO::action),
    optionalField("dailyMinutes", &PolicyRuleDTO::dailyMinutes),
    field("enabled", &PolicyRuleDTO::enabled),
    optionalField("source", &PolicyRuleDTO::source),
    optionalField("schedule", &PolicyRuleDTO::schedule));

MIRELANE_RECORD_CODING(PolicyRulesResponse,
    field("rules", &PolicyRulesResponse::rules));
