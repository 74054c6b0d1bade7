#include "MirelanePlatform/DirectoryTool.h"

#include <chrono>

#include "MirelanePlatform/base/ProcessRunner.h"

namespace mirelane {

DirectoryToolRun runDirectoryTool(ProcessRunner& runner, const std::string& tool,
                                  const std::vector<std::string>& arguments) {
    ProcessRequest request;
    request.argv = {tool};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.timeout = std::chrono::seconds(10);
    DirectoryToolRun run;
    auto result = runner.run(request);
    if (!result) {
        run.launchError = result.error().message();
        return run;
    }
    // Killed by a signal or the time-out: a failure, never an empty success.
    run.exitStatus = result->succeeded() ? 0 : (result->exitStatus > 0 ? result->exitStatus : 1);
    run.output = std::move(result->standardOutput);
    return run;
}

}  // namespace mirelane
