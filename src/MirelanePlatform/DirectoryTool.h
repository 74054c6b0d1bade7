#pragma once

#include <string>
#include <vector>

#include "MirelanePlatform/AccountAdmin.h"

namespace mirelane {

class ProcessRunner;

// Where the Mac keeps its directory service tool.
inline constexpr const char* kDirectoryToolPath = "/usr/bin/dscl";

// Runs the directory service tool `tool` with `arguments` (an argument
// vector, never a shell; 10 s at most): whether it started, its exit status
// and its standard output. What a Mac's account facility answers
// directoryTool() with.
DirectoryToolRun runDirectoryTool(ProcessRunner& runner, const std::string& tool,
                                  const std::vector<std::string>& arguments);

}  // namespace mirelane
