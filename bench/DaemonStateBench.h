#pragma once

// What the benchmarks of the daemon's state share: a sandbox root (its
// support folder made, the system log silenced) and a DaemonState over it;
// the root goes with the object.

#include <memory>

#include "BenchFolders.h"
#include "mirelaned/core/DaemonState.h"

namespace mirelane::bench {

struct DaemonStateRoot {
    SandboxRoot sandbox;
    std::unique_ptr<DaemonState> state = std::make_unique<DaemonState>();

    DaemonStateRoot() = default;
    // The state goes before its root.
    ~DaemonStateRoot() { state.reset(); }
    DaemonStateRoot(const DaemonStateRoot&) = delete;
    DaemonStateRoot& operator=(const DaemonStateRoot&) = delete;
};

}  // namespace mirelane::bench
