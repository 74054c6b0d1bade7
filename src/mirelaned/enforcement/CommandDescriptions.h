#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace mirelane {

struct MLCommand;

// What an applied parent command is called in its acknowledgement (a short
// kind) and the sentence the parent reads. None for the commands that change
// no rule (reports, app lists, tab closing). Only the command is read, as
// sent: the sentence says what was asked for.
std::optional<std::pair<std::string, std::string>> describeCommand(const MLCommand& command);

// The tail of an unblock sentence for a temporary allow: " for <n> hr
// (auto-reverts)" for whole hours, " for <n> min (auto-reverts)" otherwise,
// nothing for no duration, zero or a negative one.
std::string durationSuffix(std::optional<std::int64_t> minutes);

}  // namespace mirelane
