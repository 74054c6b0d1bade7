#include "MirelanePlatform/SystemLogQuery.h"

namespace mirelane {

std::vector<std::string> SystemLogQuery::command(std::string_view last) const {
    std::vector<std::string> out = argv;
    for (auto& argument : out) {
        if (const auto at = argument.find("{last}"); at != std::string::npos) argument.replace(at, 6, last);
    }
    return out;
}

std::string SystemLogQuery::filter(std::string_view output) const {
    if (!messagePrefix) return std::string(output);
    std::string kept;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        const auto colon = line.find(": ");
        if (colon != std::string_view::npos && line.substr(colon + 2).starts_with(*messagePrefix)) {
            kept.append(line);
            kept.push_back('\n');
        }
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return kept;
}

SystemLogQuery SystemLogQuery::macOS() {
    return {{"/usr/bin/log", "show", "--predicate", "subsystem BEGINSWITH \"local.mirelane\"", "--info", "--last",
             "{last}", "--style", "compact"},
            std::nullopt};
}

SystemLogQuery SystemLogQuery::linuxJournal() {
    // journalctl takes a relative start as "-90s".
    return {{"journalctl", "--since=-{last}", "--priority=info", "--no-pager"}, "[local.mirelane"};
}

const SystemLogQuery& SystemLogQuery::native() {
#if defined(__APPLE__)
    static const SystemLogQuery query = macOS();
#else
    static const SystemLogQuery query = linuxJournal();
#endif
    return query;
}

}  // namespace mirelane
