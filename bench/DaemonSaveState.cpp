// saveState() with 1,000 rules (and a few parents and queue pairs): snapshot
// under the state's lock, encode, write daemon-state.json and
// coordination-state.json atomically. The reference writes the same two byte
// strings the plain way, each to a temporary file that is flushed and renamed
// into place, so the ratio is the cost of the snapshot and the encoding.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "DaemonStateBench.h"

namespace {

using mirelane::DaemonState;

struct Fixture : mirelane::bench::DaemonStateRoot {
    Fixture() {
        state->update([](DaemonState::Fields& f) {
            const auto created = mirelane::fromUnixSeconds(1'767'225'600);
            for (int i = 0; i < 1000; ++i) {
                mirelane::PolicyRule r;
                r.id = "00000000-0000-0000-0000-" + std::to_string(100000000000 + i);
                r.type = i % 3 == 0 ? mirelane::PolicyRule::RuleType::app : mirelane::PolicyRule::RuleType::domain;
                r.target = "site" + std::to_string(i) + ".example.com";
                r.action = i % 5 == 0 ? mirelane::PolicyRule::RuleAction::allow : mirelane::PolicyRule::RuleAction::block;
                r.createdAt = created;
                if (i % 7 == 0) r.expiresAt = created + std::chrono::hours(24);
                f.rules.push_back(std::move(r));
            }
            for (int p = 0; p < 3; ++p) {
                const std::string key = "parent-key-" + std::to_string(p) + "-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
                f.pairedParents.push_back({key, "Parent " + std::to_string(p), std::nullopt});
                f.familyParents.insert(key);
                mirelane::SMPQueuePair q;
                q.childToParentQueue = "c2p-" + std::to_string(p);
                q.parentToChildQueue = "p2c-" + std::to_string(p);
                q.sharedSecretBase64 = "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0MTI=";
                f.savedQueuePairs.emplace(key, q);
            }
            f.blocklistVersions = {{"gaming", 4}, {"socialmedia", 9}, {"adult", 2}};
        });
        state->saveState();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeAndRename(const std::filesystem::path& target, const std::string& bytes, mode_t mode) {
    const std::filesystem::path tmp = target.string() + ".bench-tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) std::abort();
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) std::abort();
}

void BM_SaveState1000Rules(benchmark::State& st) {
    DaemonState& state = *fixture().state;
    for (auto _ : st) state.saveState();
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(std::filesystem::file_size(DaemonState::stateFilePath())));
}
BENCHMARK(BM_SaveState1000Rules)->Unit(benchmark::kMicrosecond);

void BM_Reference_PlainWriteAndRenameOfTheSameBytes(benchmark::State& st) {
    fixture();
    const std::string stateBytes = slurp(DaemonState::stateFilePath());
    const std::string coordinationBytes = slurp(DaemonState::coordinationFilePath());
    const auto dir = mirelane::Paths::appSupport();
    for (auto _ : st) {
        writeAndRename(dir / "reference-state.json", stateBytes, 0600);
        writeAndRename(dir / "reference-coordination.json", coordinationBytes, 0644);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(stateBytes.size()));
}
BENCHMARK(BM_Reference_PlainWriteAndRenameOfTheSameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
