#pragma once

// What the benchmarks of the daemon's state share: a temporary root with its
// support folder, the system log silenced, and a DaemonState over it; the
// root goes with the object.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/DaemonState.h"

namespace mirelane::bench {

struct DaemonStateRoot {
    std::filesystem::path root;
    std::unique_ptr<DaemonState> state;

    DaemonStateRoot() {
        std::string templ = (std::filesystem::temp_directory_path() / "mirelane-bench-XXXXXX").string();
        if (!::mkdtemp(templ.data())) std::abort();
        root = templ;
        Paths::setRootForTesting(root);
        SystemLog::setSinkForTesting([](const SystemLogRecord&) {});
        std::filesystem::create_directories(Paths::appSupport());
        state = std::make_unique<DaemonState>();
    }
    ~DaemonStateRoot() {
        state.reset();
        SystemLog::setSinkForTesting({});
        Paths::setRootForTesting({});
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    DaemonStateRoot(const DaemonStateRoot&) = delete;
    DaemonStateRoot& operator=(const DaemonStateRoot&) = delete;
};

}  // namespace mirelane::bench
