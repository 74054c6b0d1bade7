#pragma once

// One SystemProtections on a temporary root with a fake clock, sim DNS, a
// hand-answered extension framework, a notification centre and an operation
// log of its own; probe waits shortened.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "MirelanePlatform/sim/SimDnsSettings.h"
#include "MirelanePlatform/sim/SimNotifyCenter.h"
#include "ProtectionsTestSupport.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/SystemProtections.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane::testing {

inline SystemProtections::Timing shortWaits() {
    using namespace std::chrono_literals;
    return SystemProtections::Timing{.probeTimeout = 20ms, .probePause = 5ms, .listingLimit = 30s};
}

inline void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

inline void setModified(const std::filesystem::path& p, Date when) {
    const auto since = when.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.count();
    times[0].tv_nsec = times[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

inline unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

struct ProtectionsWorld {
    TempRoot root;
    FakeClock clock;
    OpLog opLog{clock};
    SimDnsSettings dns;
    SimNotifyCenter notify;
    ManualExtensions extensions;
    SystemProtections protections{clock,
                                  SystemProtections::Facilities{.dns = &dns,
                                                                .extensions = &extensions,
                                                                .notifyCenter = &notify,
                                                                .opLog = &opLog},
                                  shortWaits()};

    ProtectionsWorld() {
        root.makeSystemFolders();
        extensions.clock = &clock;
    }

    // Every extension healthy: a fresh filter state of the bound epoch, a
    // fresh heartbeat.
    void healthyExtensions() {
        writeFile(SystemProtections::filterBindEpochPath(), "7D3B1C2E-0000-4000-8000-000000000001\n");
        writeFile(SystemProtections::filterStatePath(), R"({"bindEpoch":"7D3B1C2E-0000-4000-8000-000000000001"})");
        setModified(SystemProtections::filterStatePath(), clock.now());
        writeFile(SystemProtections::esHeartbeatPath(), "1767225600");
        setModified(SystemProtections::esHeartbeatPath(), clock.now());
    }
};

}  // namespace mirelane::testing
