#pragma once

#include <sys/types.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "MirelanePlatform/base/Files.h"

namespace mirelane {

// The kernel's process events (the connector's process group): which
// processes started, executed another program or changed their user since
// the last look, so a map of the processes' programs is kept current without
// looking at each of them again.
//
// The events come only to a socket of the first network namespace, from the
// first PID namespace, as root: the socket is made there (on a thread of its
// own). Whether they come is checked once, by a thread started for it whose
// start must be told; where it is not, the events are not live and nothing
// may be taken from them. Events the kernel could not deliver (a full
// socket, a lost message: a gap in a processor's numbering) are reported as
// lost, never passed over: whoever keeps a map then builds it again.
//
// Not thread-safe: one thread at a time drains.
class ProcessEvents {
public:
    ProcessEvents();
    ~ProcessEvents();
    ProcessEvents(const ProcessEvents&) = delete;
    ProcessEvents& operator=(const ProcessEvents&) = delete;

    bool live() const { return live_; }

    struct Changes {
        // Processes (not threads) started, that executed a program, or whose
        // user changed, in the order told (a pid may come more than once).
        std::vector<pid_t> changed;
        // Some events were lost: what is known of any process may be stale.
        bool lost = false;
    };
    // Everything the kernel told since the last drain (never waits).
    Changes drain();

    // For tests: how many times events were lost.
    std::uint64_t lostSoFar() const { return lostSoFar_; }
    // For tests: the events of the next drain are dropped, as when the
    // socket overran.
    void loseEventsForTest() { lostForTest_ = true; }

private:
    bool read(Changes& out, pid_t* probe, bool* probed);

    files::UniqueFd socket_;
    bool live_ = false;
    bool lostForTest_ = false;
    std::uint64_t lostSoFar_ = 0;
    // The number of the last message from each processor.
    std::unordered_map<std::uint32_t, std::uint32_t> seq_;
};

}  // namespace mirelane
