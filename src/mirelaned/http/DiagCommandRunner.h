#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mirelaned/http/RouteRecords.h"

namespace mirelane {

class ProcessRunner;

// Runs system tools for the diagnostics routes, each under its own time
// limit, and assembles their plain-text reports.
class DiagCommandRunner {
public:
    explicit DiagCommandRunner(ProcessRunner& runner);

    // The tool's standard output followed by its standard error (both drained
    // while it runs). "<launch failed: <reason>>" when it cannot start,
    // "<binary>" in place of output that is not UTF-8, and
    // "\n<truncated: timeout <limit>s>" appended when the limit stopped it;
    // on time-out its whole process group is killed.
    std::string runDiagCommand(const std::vector<std::string>& argv, int limitSeconds) const;

    // Runs every task at once, each on a thread of its own, and returns
    // "## <label>\n<output>\n\n" per task, in task order.
    static std::string runDiagShellTasks(const std::vector<DiagShellTask>& tasks);

    // The lines of `output` in which the ICU pattern finds a match, joined by
    // "\n"; "<no matches>" when none does; `output` as it is when the pattern
    // does not compile.
    static std::string filterLines(std::string_view output, std::string_view pattern);

private:
    ProcessRunner& runner_;
};

}  // namespace mirelane
