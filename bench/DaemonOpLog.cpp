// The operation log's append with a full queue (256 pending entries: every
// append drops the oldest, rewrites the pending snapshot and mirrors a line),
// against its floor: a plain write of the same snapshot bytes to a temporary
// file and a rename over the target.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "BenchFolders.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/OpLog.h"

using namespace mirelane;

namespace {

const std::string kMessage = "GET /status answered 200 in 3 ms (handler status)";

struct SandboxRoot : bench::SandboxRoot {
    SandboxRoot() { std::filesystem::create_directories(Paths::dbDir()); }
};

std::string fullSnapshot() {
    std::string line = *OpLog::encodeEntry("diag_log", nlohmann::json{{"msg", kMessage}}, false,
                                           fromUnixSeconds(1'781'069'280));
    std::string out;
    for (std::size_t i = 0; i < OpLog::kMaxEntries; ++i) out += line + "\n";
    return out;
}

void appendFull(benchmark::State& state, bool scrub) {
    SandboxRoot root;
    const std::string snapshot = fullSnapshot();
    if (!files::writeFileAtomically(OpLog::snapshotPath(), snapshot, 0600)) std::abort();
    OpLog oplog;
    const nlohmann::json fields{{"msg", kMessage}};
    for (auto _ : state) oplog.log("diag_log", fields, scrub);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot.size()));
    state.counters["dropped"] = static_cast<double>(oplog.takeDroppedCount());
}

void BM_OpLogAppendFullQueue(benchmark::State& state) { appendFull(state, false); }
void BM_OpLogAppendFullQueueScrubbed(benchmark::State& state) { appendFull(state, true); }

// Reference: the unavoidable part of every append, the snapshot's bytes
// written to a new file and renamed into place.
void BM_PlainWriteAndRename(benchmark::State& state) {
    SandboxRoot root;
    const std::string snapshot = fullSnapshot();
    const std::string target = OpLog::snapshotPath().string();
    const std::string temp = target + ".tmp";
    for (auto _ : state) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || !files::writeAll(fd, snapshot)) std::abort();
        ::close(fd);
        if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot.size()));
}

}  // namespace

BENCHMARK(BM_PlainWriteAndRename)->UseRealTime();
BENCHMARK(BM_OpLogAppendFullQueue)->UseRealTime();
BENCHMARK(BM_OpLogAppendFullQueueScrubbed)->UseRealTime();
