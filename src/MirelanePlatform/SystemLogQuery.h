#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

// The system tool that shows the recent system log of the product's
// components, kept as data per platform: its argument vector for a duration
// ("90s"), and, where the tool cannot filter by subsystem itself, the text a
// kept line's message begins with.
struct SystemLogQuery {
    // The argument vector; "{last}" in an argument stands for the duration
    // text (each argument stays one argument, never a shell word).
    std::vector<std::string> argv;
    // When set, only lines whose message (the text after the first ": ")
    // begins with it are kept.
    std::optional<std::string> messagePrefix;

    // The command for `last` (e.g. "90s").
    std::vector<std::string> command(std::string_view last) const;
    // The tool's output with the lines that are not the product's left out
    // (unchanged without a message prefix).
    std::string filter(std::string_view output) const;

    // /usr/bin/log show with a subsystem predicate, info level and up, compact.
    static SystemLogQuery macOS();
    // journalctl for the same window at info level and up; the product's
    // lines carry "[subsystem:category] message" as written through syslog.
    static SystemLogQuery linuxJournal();
    // The query of the platform this build runs on.
    static const SystemLogQuery& native();
};

}  // namespace mirelane
