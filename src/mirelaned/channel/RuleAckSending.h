#pragma once

#include <optional>
#include <string>

namespace mirelane {

// The rule acknowledgement of the report sender as its callers see it (the
// command dispatcher, the protections-active notice, tab closing): the
// caller's verdict and text for one parent (requestedBy), or for every roster
// parent when absent. Blocks until the report is handed to the channel; run it
// from a task.
class RuleAckSending {
public:
    virtual ~RuleAckSending() = default;
    virtual void sendRuleAck(const std::optional<std::string>& toolId, const std::string& tool,
                             const std::string& status, const std::string& summary,
                             const std::optional<std::string>& target,
                             const std::optional<std::string>& requestedBy) = 0;
};

}  // namespace mirelane
