// The operation log's append with a full queue (256 pending entries: every
// append drops the oldest, rewrites the pending snapshot and mirrors a line),
// against its floor: a plain write of the same snapshot bytes to a temporary
// file and a rename over the target. And a hostile server's flood of lines
// that quote it (junk frames, each line different), against one appended
// line's write: past their budget such lines are counted, not written (the
// bytes written per line, from /proc/self/io, stay near zero); what is left
// is the entry's encoding and scrubbing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

std::uint64_t bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

void BM_OpLogQuotedFloodLine(benchmark::State& state) {
    SandboxRoot root;
    OpLog oplog;
    std::uint64_t i = 0;
    const std::uint64_t before = bytesWritten();
    for (auto _ : state) {
        diagLogQuoting(oplog, "ws frame dropped \u2014 JSON parse error: junk " + std::to_string(i++) + " {");
    }
    state.counters["written_per_line"] =
        static_cast<double>(bytesWritten() - before) / static_cast<double>(std::max<std::uint64_t>(i, 1));
}

// Reference: one line appended to a file, the least a line that is queued
// or mirrored costs.
void BM_PlainAppendLine(benchmark::State& state) {
    SandboxRoot root;
    const std::string path = (Paths::dbDir() / "append-reference.log").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const std::string line = "2026-06-10T05:28:00Z [diag_log] msg=ws frame dropped \u2014 JSON parse error: junk 1 {\n";
    for (auto _ : state) {
        if (!files::writeAll(fd, line)) std::abort();
    }
    ::close(fd);
}

}  // namespace

BENCHMARK(BM_PlainAppendLine)->UseRealTime();
BENCHMARK(BM_OpLogQuotedFloodLine)->UseRealTime();
BENCHMARK(BM_PlainWriteAndRename)->UseRealTime();
BENCHMARK(BM_OpLogAppendFullQueue)->UseRealTime();
BENCHMARK(BM_OpLogAppendFullQueueScrubbed)->UseRealTime();
