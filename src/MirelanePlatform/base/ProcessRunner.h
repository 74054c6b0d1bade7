#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MirelanePlatform/base/SysError.h"

namespace mirelane {

struct ProcessRequest {
    // argv[0] is the program: an absolute path, or a name looked up on PATH.
    // Never a shell: arguments reach the program exactly as given.
    std::vector<std::string> argv;
    // Written to the child's standard input, which is then closed (secrets go
    // here, never on the command line). Without it the child reads /dev/null.
    std::optional<std::string> stdinData;
    // The child's whole process group is killed when this elapses.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Extra environment variables for the child (added to the parent's).
    std::map<std::string, std::string> environment;
    // Output beyond this many bytes per stream is read and discarded.
    std::size_t maxOutputBytes = 4u << 20;
    // The child's standard error goes into the standard-output pipe, so the
    // two streams arrive interleaved as written (standardError stays empty).
    bool standardErrorToOutput = false;
};

struct ProcessResult {
    int exitStatus = -1;        // the exit code when the child exited normally
    int terminatingSignal = 0;  // the signal that ended it, 0 when it exited
    bool timedOut = false;      // the time-out killed it
    std::string standardOutput;
    std::string standardError;

    bool succeeded() const { return !timedOut && terminatingSignal == 0 && exitStatus == 0; }
};

// Runs one child process: both pipes drained while it runs, a time-out that
// kills its process group, the exit status returned. A failure to start it
// (no such program, no resources) is an error value.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    virtual SysResult<ProcessResult> run(const ProcessRequest& request);

    static ProcessRunner& shared();
};

}  // namespace mirelane
