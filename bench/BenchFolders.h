#pragma once

// The temporary folders the benchmarks work in, and the sandbox root most of
// them run under.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane::bench {

// A new, empty folder under the temporary directory; the benchmark removes it.
inline std::filesystem::path makeTempFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "mirelane-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    return templ;
}

// A temporary folder as the filesystem root while it lives, its support
// folder made, the system log quiet (a benchmark measures its path, not
// syslog); removed at the end.
struct SandboxRoot {
    SandboxRoot() : path(makeTempFolder()) {
        Paths::setRootForTesting(path);
        std::filesystem::create_directories(Paths::appSupport());
        SystemLog::setSinkForTesting([](const SystemLogRecord&) {});
    }
    ~SandboxRoot() {
        SystemLog::setSinkForTesting({});
        Paths::setRootForTesting({});
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    SandboxRoot(const SandboxRoot&) = delete;
    SandboxRoot& operator=(const SandboxRoot&) = delete;
    std::filesystem::path path;
};

}  // namespace mirelane::bench
