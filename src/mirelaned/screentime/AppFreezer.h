#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirelanePlatform/AppProcesses.h"

namespace mirelane {

// Stops the child's running applications for a screen-time lockdown: every
// process of the child whose executable is an application or a web-content
// helper is a root, everything descended from a root is stopped (SIGSTOP),
// and the report says which processes were stopped, each with its start
// time so that only that very process is ever continued. No state of its own.
namespace AppFreezer {

// One process that was stopped.
struct Frozen {
    pid_t pid = 0;
    std::optional<Date> startTime;
    bool operator==(const Frozen&) const = default;
};

struct FreezeReport {
    std::vector<Frozen> frozen;  // in the order signalled
    std::int64_t candidateCount = 0;
    std::int64_t webkitRenderCount = 0;
    std::int64_t guiAppCount = 0;
};

inline constexpr std::string_view kAppExecutable = ".app/Contents/MacOS/";
inline constexpr std::string_view kWebKit = "/WebKit.framework/";
inline constexpr std::string_view kXPCExecutable = ".xpc/Contents/MacOS/";

// Whether the path is never a root of the freeze: below the system's core
// services or the product's own app (prefixes under the filesystem root), or
// holding a non-empty allow-list entry.
bool isExempt(std::string_view path, const std::vector<std::string>& allowlist);

// The Mac's listing (`ps -axo pid=,ppid=,uid=,comm=`): one line to a
// process; none for a line of another form or numbers out of range.
std::optional<AppProcesses::ProcessInfo> parsePSLine(std::string_view line);
std::vector<AppProcesses::ProcessInfo> parsePSOutput(std::string_view output);

// Stops the child's apps and their descendants. Never signals 0, 1 or this
// process, and signals each process through a handle checked against the
// start time the listing gave.
FreezeReport freezeUserProcesses(AppProcesses& processes, uid_t uid, const std::vector<std::string>& allowlist);

}  // namespace AppFreezer
}  // namespace mirelane
